/*
 * Fits a curve in stages, several of which can end the work with a reason. The measured steps are
 * collected, checked for whether they can be fitted at all, turned into starting values, solved,
 * and summarised into figures that are checked against the measured range. The solver sees only
 * logarithms; ModelParameters turns them into the model's own parameters, which ModelEtr evaluates
 * and the result keeps for drawing. The order matters, because the later stages divide and take
 * logarithms on the strength of the first check.
 */
#include "curves/light_curve_fit.h"

#include <cminpack.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fit is shown only when the measured steps support it: the maximum rate
// at most this many times the highest ETR measured, the saturation at most
// this many times the highest PAR.
constexpr double kEtrMaxReach = 2.0;
constexpr double kIkReach = 1.5;
// An optimum (i_opt) is named only within this many times the highest PAR.
constexpr double kOptimumReach = 2.0;

// The solver works on the logarithms of the parameters, so that every
// parameter stays positive; exponents are held where a double keeps them.
double Positive(double x) {
    // exp(60) is about 1e26, so the products and quotients formed from a few such values stay
    // within a double's range.
    return std::exp(std::clamp(x, -60.0, 60.0));
}

// Parallel arrays: entry i of both belongs to the same step, and only finite values are put in.
struct sMeasured {
    std::vector<double> par, etr;
};

// The model's own parameters from the solver's three (logarithms).
void ModelParameters(eCurveModel model, const double* x, double* p) {
    switch (model) {
        case eCurveModel::kPlatt:  // Ps, alpha, beta
            p[0] = Positive(x[0]);
            p[1] = Positive(x[1]);
            p[2] = Positive(x[2]);
            return;
        case eCurveModel::kEilersPeeters: {
            // Solved as alpha, ETRmax and Iopt, all positive; a, b and c
            // from them: the denominator is then (PAR / Iopt - 1)^2 / alpha
            // + PAR / ETRmax, positive for every PAR.
            const double alpha = Positive(x[0]), etrMax = Positive(x[1]), iOpt = Positive(x[2]);
            // For alpha 0.5, ETRmax 50 and Iopt 400 this gives a = 1.25e-5, b = 0.02 - 0.01 = 0.01
            // and c = 2. At PAR 400 the denominator is 2 + 4 + 2 = 8, so ETR is 50, the maximum.
            p[0] = 1 / (alpha * iOpt * iOpt);
            p[1] = 1 / etrMax - 2 / (alpha * iOpt);
            p[2] = 1 / alpha;
            return;
        }
        case eCurveModel::kTanh:  // ETRmax, alpha
            p[0] = Positive(x[0]);
            p[1] = Positive(x[1]);
            p[2] = 0;
            return;
    }
}

double ModelEtr(eCurveModel model, const double* p, double par) {
    switch (model) {
        case eCurveModel::kPlatt:
            return p[0] * (1 - std::exp(-p[1] * par / p[0])) * std::exp(-p[2] * par / p[0]);
        case eCurveModel::kEilersPeeters:
            return par / ((p[0] * par + p[1]) * par + p[2]);
        case eCurveModel::kTanh:
            return p[0] * std::tanh(p[1] * par / p[0]);
    }
    return kNaN;
}

// Must agree with the entries that StartingValues fills and ModelParameters reads for the model.
int ParameterCount(eCurveModel model) {
    return model == eCurveModel::kTanh ? 2 : 3;
}

struct sProblem {
    eCurveModel model;
    const sMeasured* steps;
};

// The callback that lmdif evaluates: the problem arrives through the untyped pointer, and each
// step yields one difference, model minus measured. A negative return stops the solver, which
// hands that value back as its status, so Solve reports failure.
int Residuals(void* data, int m, int, const double* x, double* fvec, int) {
    const sProblem& problem = *static_cast<const sProblem*>(data);
    double p[3];
    ModelParameters(problem.model, x, p);
    for (int i = 0; i < m; ++i) {
        fvec[i] = ModelEtr(problem.model, p, problem.steps->par[i]) - problem.steps->etr[i];
        if (!std::isfinite(fvec[i]))
            return -1;
    }
    return 0;
}

// Starting values from the curve itself: the slope of its first lit steps
// and its highest ETR.
void StartingValues(eCurveModel model, const sMeasured& s, double* x) {
    std::vector<size_t> lit;
    for (size_t i = 0; i < s.par.size(); ++i)
        if (s.par[i] > 0)
            lit.push_back(i);
    // Steps may come in any order of PAR. Sorting indices instead of values keeps each PAR with
    // its ETR.
    std::sort(lit.begin(), lit.end(), [&](size_t a, size_t b) { return s.par[a] < s.par[b]; });
    double alpha = 0;
    // Takes the steepest of the three dimmest lit steps: ETR 9 at PAR 20 and 24 at PAR 50 give
    // 0.45 and 0.48, so 0.48 is kept.
    for (size_t k = 0; k < lit.size() && k < 3; ++k)
        alpha = std::max(alpha, s.etr[lit[k]] / s.par[lit[k]]);
    const size_t top =
        static_cast<size_t>(std::max_element(s.etr.begin(), s.etr.end()) - s.etr.begin());
    const double etrMax = s.etr[top];
    const double maxPar = *std::max_element(s.par.begin(), s.par.end());
    // Reached when none of those steps has a positive rate. Fittable has made sure that both
    // maxima are above 0, so the logarithms below are defined.
    if (alpha <= 0)
        alpha = etrMax / maxPar;
    switch (model) {
        case eCurveModel::kPlatt:
            x[0] = std::log(etrMax);
            x[1] = std::log(alpha);
            // Starts with weak photoinhibition; it cannot start at 0, which has no logarithm.
            x[2] = std::log(alpha * 0.01);
            return;
        case eCurveModel::kEilersPeeters:
            x[0] = std::log(alpha);
            x[1] = std::log(etrMax);
            // If the highest ETR is at the brightest PAR, no optimum was seen, and the search
            // starts beyond the measured range.
            x[2] = std::log(s.par[top] < maxPar ? s.par[top] : 2 * maxPar);
            return;
        case eCurveModel::kTanh:
            x[0] = std::log(etrMax);
            x[1] = std::log(alpha);
            return;
    }
}

// The Levenberg-Marquardt solution from `x`; false when the solver gave up.
bool Solve(eCurveModel model, const sMeasured& s, int evaluationsPerParameter, double* x) {
    const int m = static_cast<int>(s.par.size());
    const int n = ParameterCount(model);
    sProblem problem{model, &s};
    std::vector<double> fvec(m), fjac(static_cast<size_t>(m) * n), wa4(m);
    double diag[3], qtf[3], wa1[3], wa2[3], wa3[3];
    int ipvt[3];
    int nfev = 0;
    // On entry `x` holds the starting values, on return the solution. The budget counts model
    // evaluations over all steps: 400 per parameter allows 400 * 4 = 1600 for a model with three.
    // Running out of it gives status 5, which counts as failure.
    const int info = lmdif(Residuals, &problem, m, n, x, fvec.data(), 1e-12, 1e-12, 0.0,
                           evaluationsPerParameter * (n + 1), 0.0, diag, 1, 100.0, 0, &nfev,
                           fjac.data(), m, ipvt, qtf, wa1, wa2, wa3, wa4.data());
    // 1 to 4: a tolerance met; 6 and 7: no further progress possible at
    // the tolerances asked, which is a solution too.
    return (info >= 1 && info <= 4) || info == 6 || info == 7;
}

void Summarise(sCurveFit& fit, const sMeasured& s, const double* x) {
    ModelParameters(fit.model, x, fit.p);
    const double* p = fit.p;
    // Set first, because not every model below has these two figures.
    fit.beta = kNaN;
    fit.iOpt = kNaN;
    switch (fit.model) {
        case eCurveModel::kPlatt: {
            const double ps = p[0], alpha = p[1], beta = p[2];
            fit.alpha = alpha;
            fit.beta = beta;
            // The slope is zero where exp(-alpha PAR / Ps) = beta / (alpha + beta). Solving that
            // for PAR gives iOpt, and putting it back into the model gives etrMax.
            fit.etrMax =
                ps * (alpha / (alpha + beta)) * std::pow(beta / (alpha + beta), beta / alpha);
            fit.iOpt = ps / alpha * std::log((alpha + beta) / beta);
            break;
        }
        case eCurveModel::kEilersPeeters:
            // Undoes the conversion in ModelParameters: a = 1.25e-5, b = 0.01 and c = 2 give alpha
            // 0.5, ETRmax 1 / (0.01 + 0.01) = 50 and Iopt 400.
            fit.alpha = 1 / p[2];
            fit.etrMax = 1 / (p[1] + 2 * std::sqrt(p[0] * p[2]));
            fit.iOpt = std::sqrt(p[2] / p[0]);
            break;
        case eCurveModel::kTanh:
            fit.etrMax = p[0];
            fit.alpha = p[1];
            break;
    }
    fit.ik = fit.etrMax / fit.alpha;
    const double maxPar = *std::max_element(s.par.begin(), s.par.end());
    // Only the optimum is dropped, not the fit: with a highest PAR of 800, an optimum of 1700 is
    // not named. The negated comparison also catches NaN.
    if (!(fit.iOpt <= kOptimumReach * maxPar))
        fit.iOpt = kNaN;
    double mean = 0;
    for (const double e : s.etr) mean += e;
    mean /= static_cast<double>(s.etr.size());
    double residual = 0, total = 0;
    for (size_t i = 0; i < s.par.size(); ++i) {
        const double d = ModelEtr(fit.model, p, s.par[i]) - s.etr[i];
        residual += d * d;
        total += (s.etr[i] - mean) * (s.etr[i] - mean);
    }
    // The steps cannot all have the same ETR, since Fittable asks for one above the first;
    // otherwise `total` would be 0.
    fit.rSquared = 1 - residual / total;
    fit.rmse = std::sqrt(residual / static_cast<double>(s.par.size()));
}

bool Supported(const sCurveFit& fit, const sMeasured& s) {
    const double maxPar = *std::max_element(s.par.begin(), s.par.end());
    const double maxEtr = *std::max_element(s.etr.begin(), s.etr.end());
    // beta and iOpt are left out because NaN is a regular value for them.
    for (const double v : {fit.alpha, fit.etrMax, fit.ik, fit.rSquared, fit.rmse})
        if (!std::isfinite(v))
            return false;
    // With a highest ETR of 40 and a highest PAR of 1000, ETRmax may reach 80 and Ik 1500.
    return fit.alpha > 0 && fit.etrMax > 0 && fit.etrMax <= kEtrMaxReach * maxEtr &&
           fit.ik <= kIkReach * maxPar;
}

// Why the measured steps cannot be fitted at all; kOk when they can.
eFitResult Fittable(const sMeasured& s) {
    // The solver needs at least as many steps as parameters, and three parameters on three steps
    // would leave nothing to judge the fit by.
    if (s.par.size() < 4)
        return eFitResult::kTooFewSteps;
    if (*std::max_element(s.par.begin(), s.par.end()) <= 0)
        return eFitResult::kNoLight;
    const double maxEtr = *std::max_element(s.etr.begin(), s.etr.end());
    // The first step is the first in the given order, not the dimmest. Rates of 30, 25, 20, 10
    // have their maximum there and are refused.
    if (maxEtr <= 0 || maxEtr <= s.etr.front())
        return eFitResult::kNoRise;
    return eFitResult::kOk;
}

// Works on a copy, so the model and the step counts survive while every figure becomes NaN. `p` is
// not cleared; FittedEtr checks the result before using it.
sCurveFit Refused(sCurveFit fit, eFitResult why) {
    fit.result = why;
    fit.alpha = fit.etrMax = fit.ik = fit.beta = fit.iOpt = kNaN;
    fit.rSquared = fit.rmse = kNaN;
    return fit;
}

}  // namespace

const char* CurveModelName(eCurveModel model) {
    switch (model) {
        case eCurveModel::kPlatt:
            return "platt";
        case eCurveModel::kEilersPeeters:
            return "eilers-peeters";
        case eCurveModel::kTanh:
            return "tanh";
    }
    return "";
}

bool ParseCurveModel(std::string_view text, eCurveModel& model) {
    for (const eCurveModel m :
         {eCurveModel::kPlatt, eCurveModel::kEilersPeeters, eCurveModel::kTanh}) {
        // Comparing with CurveModelName keeps reading and writing on the same spellings. `model`
        // is left alone when none matches.
        if (text == CurveModelName(m)) {
            model = m;
            return true;
        }
    }
    return false;
}

const char* FitResultText(eFitResult result) {
    switch (result) {
        case eFitResult::kOk:
            return "ok";
        case eFitResult::kPartial:
            return "partial curve";
        case eFitResult::kTooFewSteps:
            return "fewer than 4 steps";
        case eFitResult::kNoLight:
            return "no PAR above 0";
        case eFitResult::kNoRise:
            return "ETR does not rise";
        case eFitResult::kNoConvergence:
            return "did not converge";
        case eFitResult::kOutOfRange:
            return "parameters out of range";
    }
    return "";
}

sCurveFit FitLightCurve(const std::vector<sCurveStep>& steps, eCurveModel model, bool partial,
                        int evaluationsPerParameter) {
    sCurveFit fit;
    fit.model = model;
    sMeasured s;
    for (const sCurveStep& step : steps) {
        // A NaN or infinite value counts as not measured, since it would spoil the maxima and sums
        // later on.
        if (!step.measured || !std::isfinite(step.par) || !std::isfinite(step.etr)) {
            ++fit.skipped;
            continue;
        }
        s.par.push_back(step.par);
        s.etr.push_back(step.etr);
    }
    // Filled in before the first refusal, so a refused curve still reports its counts.
    fit.steps = static_cast<int>(s.par.size());
    // Comes before the other checks, so a cut curve is reported as partial even if it also has too
    // few steps.
    if (partial)
        return Refused(fit, eFitResult::kPartial);
    if (const eFitResult why = Fittable(s); why != eFitResult::kOk)
        return Refused(fit, why);
    double x[3] = {0, 0, 0};
    StartingValues(model, s, x);
    if (!Solve(model, s, evaluationsPerParameter, x))
        return Refused(fit, eFitResult::kNoConvergence);
    Summarise(fit, s, x);
    if (!Supported(fit, s))
        return Refused(fit, eFitResult::kOutOfRange);
    // The result still has its initial kOk, as every failure has returned through Refused.
    return fit;
}

double FittedEtr(const sCurveFit& fit, double par) {
    if (fit.result != eFitResult::kOk)
        return kNaN;
    return ModelEtr(fit.model, fit.p, par);
}

std::string FitFigureText(double v) {
    if (!std::isfinite(v))
        return "-";
    char text[32];
    // The # flag keeps trailing zeros for three significant digits: 0.5 reads "0.500". It also
    // leaves a bare period, as in "123." for 123.4, which is removed below.
    std::snprintf(text, sizeof text, "%#.3g", v);
    std::string s = text;
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}
