// Light-curve fits against reference values computed independently for the
// same points (SciPy's least_squares on each model's own formula: trust-region
// reflective with positive bounds for platt and tanh, Levenberg-Marquardt on
// a, b and c for eilers-peeters, tolerances 1e-15), and every reason a curve
// gets no parameters.
#include "curves/light_curve_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

const std::vector<double> kPar = {0, 10, 45, 95, 165, 265, 405, 600, 860, 1200};

struct sCurve {
    const char* name;
    std::vector<double> etr;
    int dash;  // the step printed as a dash, or -1
};

// ETR as a data file prints it (one decimal), from known curves with small
// deterministic noise.
const sCurve kCurves[] = {
    {"saturating", {0.2, 4.3, 20.5, 40.7, 66.3, 90.6, 109.4, 117.2, 119.9, 119.7}, -1},
    {"photoinhibited", {0.2, 3.7, 17.0, 32.0, 50.0, 67.4, 83.5, 91.9, 92.3, 83.2}, -1},
    {"not inhibited", {0.1, 2.8, 12.9, 24.4, 38.8, 53.5, 68.8, 80.6, 89.0, 92.7}, -1},
    {"noisy", {1.2, 1.8, 17.8, 25.8, 45.6, 56.1, 76.8, 82.8, 90.4, 84.5}, -1},
    {"a dash step", {0.2, 3.5, 16.2, 30.5, 47.9, 64.9, 81.1, 90.7, 93.3, 87.4}, 4},
};

struct sReference {
    const char* curve;
    eCurveModel model;
    double alpha, etrMax, ik, beta, iOpt;  // NaN where the model has none
};

const double kNone = NAN;

const sReference kReferences[] = {
    {"saturating", eCurveModel::kPlatt, 0.553132, 121.848, 220.287, 0.0241559, 838.165},
    {"saturating", eCurveModel::kEilersPeeters, 0.544266, 122.473, 225.024, kNone, 812.969},
    {"saturating", eCurveModel::kTanh, 0.449794, 119.999, 266.785, kNone, kNone},
    {"photoinhibited", eCurveModel::kPlatt, 0.398231, 93.2782, 234.231, 0.0848341, 715.907},
    {"photoinhibited", eCurveModel::kEilersPeeters, 0.380765, 92.5802, 243.143, kNone, 701.408},
    {"photoinhibited", eCurveModel::kTanh, 0.347847, 89.653, 257.737, kNone, kNone},
    {"not inhibited", eCurveModel::kPlatt, 0.298979, 94.1158, 314.79, 0.000993838, 1837.94},
    {"not inhibited", eCurveModel::kEilersPeeters, 0.305648, 92.7677, 303.512, kNone, 1305.87},
    {"not inhibited", eCurveModel::kTanh, 0.234953, 90.8544, 386.692, kNone, kNone},
    {"noisy", eCurveModel::kPlatt, 0.338567, 88.5001, 261.397, 0.0401236, 856.332},
    {"noisy", eCurveModel::kEilersPeeters, 0.338722, 88.1921, 260.367, kNone, 872.769},
    {"noisy", eCurveModel::kTanh, 0.28428, 87.1678, 306.627, kNone, kNone},
    {"a dash step", eCurveModel::kPlatt, 0.376555, 93.3524, 247.912, 0.055827, 789.349},
    {"a dash step", eCurveModel::kEilersPeeters, 0.366987, 92.9303, 253.225, kNone, 786.389},
    {"a dash step", eCurveModel::kTanh, 0.322183, 91.1234, 282.832, kNone, kNone},
};

std::vector<sCurveStep> Steps(const sCurve& curve) {
    std::vector<sCurveStep> steps;
    for (size_t i = 0; i < kPar.size(); ++i)
        steps.push_back({kPar[i], curve.etr[i], static_cast<int>(i) != curve.dash});
    return steps;
}

const sCurve& CurveNamed(const std::string& name) {
    for (const sCurve& c : kCurves)
        if (name == c.name)
            return c;
    throw std::logic_error("no curve " + name);
}

void ExpectWithin(double expected, double actual, const char* what) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << " = " << actual;
        return;
    }
    EXPECT_NEAR(actual, expected, std::abs(expected) * 0.005) << what;
}

TEST(LightCurveFit, EveryModelMatchesTheReferenceWithinHalfAPercent) {
    for (const sReference& ref : kReferences) {
        SCOPED_TRACE(std::string(ref.curve) + ", " + CurveModelName(ref.model));
        const sCurve& curve = CurveNamed(ref.curve);
        const sCurveFit fit = FitLightCurve(Steps(curve), ref.model);
        ASSERT_EQ(FitResultText(fit.result), std::string("ok"));
        EXPECT_EQ(fit.steps, curve.dash < 0 ? 10 : 9);
        EXPECT_EQ(fit.skipped, curve.dash < 0 ? 0 : 1);
        ExpectWithin(ref.alpha, fit.alpha, "alpha");
        ExpectWithin(ref.etrMax, fit.etrMax, "ETRmax");
        ExpectWithin(ref.ik, fit.ik, "Ik");
        ExpectWithin(ref.beta, ref.model == eCurveModel::kPlatt ? fit.beta : NAN, "beta");
        ExpectWithin(ref.iOpt, fit.iOpt, "Iopt");
        EXPECT_GT(fit.rSquared, 0.99);
        EXPECT_LT(fit.rmse, 3.0);
        // The fitted curve through its own parameters: its highest point is
        // ETRmax where the model has an optimum.
        if (!std::isnan(fit.iOpt)) {
            EXPECT_NEAR(FittedEtr(fit, fit.iOpt), fit.etrMax, fit.etrMax * 1e-6);
        }
    }
}

TEST(LightCurveFit, ACurveThatCannotGiveSoundParametersGetsNoneAndItsReason) {
    struct sCase {
        const char* reason;
        std::vector<sCurveStep> steps;
        bool partial;
        int evaluations = kFitEvaluationsPerParameter;
    };
    const sCase cases[] = {
        {"partial curve", Steps(kCurves[0]), true},
        {"fewer than 4 steps", {{0, 0}, {100, 40}, {200, 70}}, false},
        {"fewer than 4 steps",
         {{0, 0}, {100, 40}, {200, 0, false}, {400, 0, false}, {800, 90}},
         false},
        {"no PAR above 0", {{0, 3}, {0, 4}, {0, 5}, {0, 6}}, false},
        {"ETR does not rise", {{0, 30}, {100, 20}, {200, 10}, {400, 5}, {800, 1}}, false},
        {"ETR does not rise", {{0, 0}, {100, 0}, {200, 0}, {400, 0}}, false},
        // Still straight at the highest PAR: the saturation lies far beyond
        // the measured steps and no model can place it.
        {"parameters out of range", {{0, 0}, {100, 30}, {200, 60}, {400, 120}, {800, 240}}, false},
        // A sound curve whose solver is stopped after a handful of steps.
        {"did not converge", Steps(kCurves[1]), false, 1},
    };
    for (const eCurveModel model :
         {eCurveModel::kPlatt, eCurveModel::kEilersPeeters, eCurveModel::kTanh}) {
        for (const sCase& c : cases) {
            SCOPED_TRACE(std::string(CurveModelName(model)) + ": " + c.reason);
            const sCurveFit fit = FitLightCurve(c.steps, model, c.partial, c.evaluations);
            EXPECT_EQ(FitResultText(fit.result), std::string(c.reason));
            for (const double v : {fit.alpha, fit.etrMax, fit.ik, fit.beta, fit.iOpt, fit.rSquared})
                EXPECT_TRUE(std::isnan(v));
            EXPECT_TRUE(std::isnan(FittedEtr(fit, 100)));
        }
    }
}

TEST(LightCurveFit, ModelNamesReadBack) {
    for (const eCurveModel model :
         {eCurveModel::kPlatt, eCurveModel::kEilersPeeters, eCurveModel::kTanh}) {
        eCurveModel back = eCurveModel::kTanh;
        ASSERT_TRUE(ParseCurveModel(CurveModelName(model), back));
        EXPECT_EQ(back, model);
    }
    eCurveModel model;
    EXPECT_FALSE(ParseCurveModel("Platt", model));
    EXPECT_FALSE(ParseCurveModel("", model));
}

}  // namespace
