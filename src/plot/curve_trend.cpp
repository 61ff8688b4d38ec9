/*
 * Turns the light curves of one device into trend points over time. The curves are gathered from
 * its recordings, fitted one by one with the chosen model, and each good fit adds a point to two
 * series that grow in step. The figure builder wraps the resulting panels with titles.
 */
#include "plot/curve_trend.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "common/time_text.h"
#include "export/light_curve_export.h"

std::vector<cTimePanel> LightCurveTrendPanels(const std::string& dir,
                                              const std::vector<const sArchivedRecording*>& device,
                                              int64_t since, int64_t until, eCurveModel model,
                                              const std::string& series, bool& clean) {
    std::map<std::string, sHeldCurve> held;
    // The call stands left of && so that it runs even when `clean` is already false, and an
    // earlier failure is kept.
    clean = DeviceLightCurves(dir, device, held,
                              [](const std::string& problem) {
                                  std::fprintf(stderr, "%s\n", problem.c_str());
                              }) &&
            clean;
    cNamedSeries alpha{series, {}}, etrMax{series, {}};
    // With this set, the drawing derives no gap limit from the spacing of points; only the NaN
    // values below end a run.
    alpha.breaksGiven = etrMax.breaksGiven = true;
    for (const auto& [start, h] : held) {
        int64_t t = 0;
        if (!RecordSeconds(start.c_str(), t) || t < since || t > until)
            continue;
        const sCurveFit fit = FitLightCurve(h.curve.steps, model, h.curve.partial);
        if (fit.result != eFitResult::kOk)
            continue;
        // Each curve a point of its own: a break after it.
        const double at = static_cast<double>(t);
        alpha.points.push_back(cPoint{at, fit.alpha});
        alpha.points.push_back(cPoint{at, std::nan("")});
        etrMax.points.push_back(cPoint{at, fit.etrMax});
        etrMax.points.push_back(cPoint{at, std::nan("")});
    }
    // Both series are filled together, so an empty alpha means no ETRmax either.
    if (alpha.points.empty())
        return {};
    const std::string of = std::string(" (") + CurveModelName(model) + ")";
    return {cTimePanel{"Curve alpha" + of, "", {std::move(alpha)}},
            cTimePanel{"Curve ETRmax" + of, "µmol m⁻² s⁻¹", {std::move(etrMax)}}};
}

bool BuildLightCurveTrendFigure(const std::string& dir,
                                const std::vector<const sArchivedRecording*>& device,
                                int64_t since, int64_t until, eCurveModel model, cFigure& figure) {
    if (device.empty())
        return false;
    // Stays local: a failed read shows only on standard error, not in the return value.
    bool clean = true;
    figure.panels =
        LightCurveTrendPanels(dir, device, since, until, model, device.front()->device, clean);
    figure.title = "Light curves of " + device.front()->device;
    figure.subtitle = UtcText(since, "%Y-%m-%d %H:%M") + " to " + UtcText(until, "%Y-%m-%d %H:%M");
    return !figure.panels.empty();
}
