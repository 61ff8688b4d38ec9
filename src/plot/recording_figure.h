// The figure of one recording: its quantities over time, one panel each, and
// its light curves in panels of their own.
#pragma once

#include <string>
#include <vector>

#include "curves/light_curve_fit.h"
#include "plot/drawing.h"

struct cFigureOptions {
    // Which light curves to draw (numbers from 1); `allCurves` draws every one,
    // an empty list with allCurves false none.
    bool allCurves = false;
    bool defaultCurves = true;  // no --curves: the first kDefaultCurves
    std::vector<std::pair<int, int>> curveRanges;
    int width = 0, height = 0;
    eCurveModel model = eCurveModel::kPlatt;  // the fit drawn over each light curve
};

// Light curves drawn when none are asked for; the title says how many there are.
constexpr int kDefaultCurves = 16;

// "all", "none", or numbers and ranges "1-4,9". False with `why` when the
// list does not read; an empty text keeps the default.
bool ParseCurveList(const std::string& text, cFigureOptions& options, std::string& why);

// The fit of a light curve's steps with `model` into its panel: the fitted
// line over the PAR the steps span and the text that names the parameters,
// or why the curve has none (a `partial` curve gets none).
void FitCurvePanel(cCurvePanel& panel, eCurveModel model, bool partial);

// Reads the data file open on `fd` into `figure`. `name` goes into messages,
// `title` into the figure's title. Bad lines are reported on standard error
// and make the result false; the figure holds what did read.
bool ReadRecordingFigure(int fd, const std::string& name, const std::string& title,
                         const cFigureOptions& options, cFigure& figure);
