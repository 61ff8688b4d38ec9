// Pictures of measured data: panels of quantities over time, each with one or
// more named series, and panels of light curves, drawn with PLplot into an SVG
// (text kept as text, in plain UTF-8), PNG or PDF file chosen by the output's
// extension.
//
// The caller gathers the points; the drawing chooses the page, the panel
// sizes, the ticks, and where a line breaks:
//  - a point whose value is not a number (NaN) ends a line: the next point
//    starts a new one;
//  - a line also breaks where two neighbouring points of a series lie further
//    apart than kGapFactor times the series' median spacing (see GapLimit).
// Many points are reduced to the lowest and highest value of each pixel
// column of the panel before they reach the library, so a single spike still
// shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

// One measured value at a time: seconds since 1970 on the figure's clock.
struct cPoint {
    double t;
    double v;  // NaN: a break in the line
};

// A named series of one quantity (the name shows in the legend when a panel
// has more than one series).
struct cNamedSeries {
    std::string name;
    std::vector<cPoint> points;
    // The caller has broken the line (NaN) wherever it breaks: no gap rule.
    bool breaksGiven = false;
};

// A quantity over time: its name and unit make the axis title.
struct cTimePanel {
    std::string quantity;  // "Temperature"
    std::string unit;      // "°C"; empty for a number without unit
    std::vector<cNamedSeries> series;
};

// One step of a light curve; NaN where the record has no value.
struct cCurveStep {
    double par, etr, yield;
};

// One light curve: its steps in order, drawn as ETR and yield over PAR, and
// the ETR of its fitted model, drawn as a dashed line under a text that names
// the parameters (or why there are none).
struct cCurvePanel {
    std::string title;  // "Light curve 3, 2024-05-01 11:45:10 UTC"
    std::vector<cCurveStep> steps;
    std::vector<double> fitPar, fitEtr;  // empty: no fitted line
    std::string fitText;                 // "alpha 0.40, ETRmax 93.0, Ik 233 (platt)"
};

struct cFigure {
    std::string title;
    std::string subtitle;  // a second line under the title, may be empty
    // What the times are: "UTC" or "logger clock"; the time axes say it.
    std::string clock = "UTC";
    // The period the time axes show; NaN: from the first to the last point.
    double from = std::numeric_limits<double>::quiet_NaN();
    double to = std::numeric_limits<double>::quiet_NaN();
    std::vector<cTimePanel> panels;
    std::vector<cCurvePanel> curves;
    // Names shown once under the titles, each with its colour, where the
    // series of that name are drawn in that colour in every panel. Empty: a
    // panel of several series names them beside it.
    std::vector<std::string> legend;
    // The page in pixels; 0 lets the drawing choose from the panels.
    int width = 0, height = 0;
};

// The picture formats by output extension.
enum class ePictureFormat { None, Svg, Png, Pdf };
ePictureFormat PictureFormatOf(const std::string& path);

// A line breaks where neighbouring points lie further apart than this many
// times the median spacing of the series.
constexpr double kGapFactor = 5.0;
// The largest spacing that the line still bridges in a series sorted by time,
// from the spacing of its points that have values (infinity for fewer than
// three of them).
double GapLimit(const std::vector<cPoint>& sorted);
// The same from the spacings of a series counted by length (a spacing of more
// than 0: how often it occurs), for a series kept reduced.
double GapLimit(const std::map<int64_t, int64_t>& spacings);

// Draws the figure into `path` (format by extension) through a temporary file
// in the same folder (its TemporaryPath and "-XXXXXX") that is renamed at the
// end, so no half picture ever stands under the name. False with `error` set
// when it could not. One figure at a time: PLplot keeps its state in the
// process, so calls may follow each other but not overlap (no threads).
bool DrawFigure(const cFigure& figure, const std::string& path, std::string& error);

// What a fatal error of PLplot does: PLplot ends the process with exit code 1
// (its exit handler picks only the code), after the drawing's temporary is
// removed. A caller that draws in a process of its own passes a `stop` that
// never returns (it hands `message` on and calls _exit); null: PLplot's exit.
void SetDrawingFatalStop(void (*stop)(const char* message));
