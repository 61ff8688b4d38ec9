// Rapid light curves: the steps of rising PAR between a curve's markers, each
// with its electron transport rate, fitted to a photosynthesis-irradiance
// model by least squares (MINPACK's Levenberg-Marquardt). A fit gives the
// initial slope alpha, the maximum rate ETRmax and the light saturation
// Ik = ETRmax / alpha, or no parameters and the reason why.
#pragma once

#include <limits>
#include <string>
#include <string_view>
#include <vector>

// The models, each with its formula:
//   platt           ETR = Ps (1 - exp(-alpha PAR / Ps)) exp(-beta PAR / Ps),
//                   ETRmax = Ps (alpha / (alpha + beta)) (beta / (alpha + beta))^(beta / alpha)
//                   (Platt, Gallegos & Harrison 1980)
//   eilers-peeters  ETR = PAR / (a PAR^2 + b PAR + c), alpha = 1 / c,
//                   ETRmax = 1 / (b + 2 sqrt(a c)), Iopt = sqrt(c / a) (Eilers & Peeters 1988)
//   tanh            ETR = ETRmax tanh(alpha PAR / ETRmax) (Jassby & Platt 1976)
enum class eCurveModel { kPlatt, kEilersPeeters, kTanh };

// Why a curve has no parameters; kOk when it has them.
enum class eFitResult {
    kOk,
    kPartial,        // the file holds only part of the curve
    kTooFewSteps,    // fewer than 4 measured steps
    kNoLight,        // no step with PAR above 0
    kNoRise,         // ETR does not rise above its first step
    kNoConvergence,  // the solver gave up
    kOutOfRange,     // parameters that the measured steps do not support
};

// One step of a curve as the data file prints it. A step whose PAR or ETR
// is a dash (not measured) is passed with `measured` false: it is left out
// of the fit and counted.
struct sCurveStep {
    double par = 0;
    double etr = 0;
    bool measured = true;
    // The step's yield, drawn beside its rate; no part of the fit. NaN: none.
    double yield = std::numeric_limits<double>::quiet_NaN();
};

// The outcome of one fit. Parameters are set only when result is kOk; beta
// only for platt, iOpt only for the models with an optimum (platt with
// photoinhibition, eilers-peeters); unset values are NaN.
struct sCurveFit {
    eCurveModel model = eCurveModel::kPlatt;
    eFitResult result = eFitResult::kOk;
    int steps = 0;    // measured steps used
    int skipped = 0;  // steps left out (not measured)
    double alpha = 0, etrMax = 0, ik = 0, beta = 0, iOpt = 0;
    double rSquared = 0, rmse = 0;
    double p[3] = {0, 0, 0};  // the model's own parameters (see FittedEtr)
};

// The model's name as written in files and on the command line, and back.
const char* CurveModelName(eCurveModel model);
bool ParseCurveModel(std::string_view text, eCurveModel& model);
// "ok", or the reason a curve has no fit.
const char* FitResultText(eFitResult result);

// How many evaluations of the model the solver may spend on one curve, per
// parameter; a curve that needs more did not converge.
constexpr int kFitEvaluationsPerParameter = 400;

// Fits the steps of one curve, in their order. `partial` marks a curve whose
// beginning or end lies outside the file: it gets no parameters.
sCurveFit FitLightCurve(const std::vector<sCurveStep>& steps, eCurveModel model,
                        bool partial = false,
                        int evaluationsPerParameter = kFitEvaluationsPerParameter);

// The fitted model's ETR at `par` (for drawing the curve over its steps).
double FittedEtr(const sCurveFit& fit, double par);
