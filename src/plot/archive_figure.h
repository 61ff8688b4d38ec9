// vondrel-plot --archive: the time series of a station's devices across all
// their recordings over a period, one panel per quantity, one series per
// device. A device's line runs on across its recordings and breaks at a gap
// in its data (the drawing's rule, counted over all its recordings in the
// period); light-curve steps stay out of the series. The time axis spans the
// data, or the period where its end was given.
#pragma once

#include <string>
#include <vector>

#include "curves/light_curve_fit.h"
#include "export/archive_records.h"
#include "plot/archive_extract.h"
#include "plot/drawing.h"

// Without a period: the last 7 days that hold data (up to the newest record).
constexpr int64_t kDefaultArchivePeriod = 7 * 86400;

// Exit codes: 0 drawn; 1 a line or file could not be read (drawn from the
// rest) or nothing to draw; 2 the manifest is missing, locked or foreign.
// Messages go to standard error.
// With `trends`, each device that has light curves in the period gets the
// panels of their alpha and ETRmax over time (see LightCurveTrendPanels),
// fitted with that model, after the quantities.
int BuildArchiveFigure(const std::string& dir, sArchiveSelection selection, cFigure& figure,
                       const eCurveModel* trends = nullptr);
// The same from the manifest's recordings read before (by ReadArchiveManifest),
// for a caller that draws many figures of one archive. With `cache`, the
// series come from the extracts of the recordings (read from the data files
// only for recordings the cache does not hold) wherever they stand for the
// records, which they do unless recordings overlap in time: the series of a
// device whose recordings overlap come from its records, merged. Both give
// the same lines, broken by one rule.
int BuildArchiveFigure(const std::string& dir, const std::vector<sArchivedRecording>& all,
                       sArchiveSelection selection, cFigure& figure,
                       cExtractCache* cache = nullptr, const eCurveModel* trends = nullptr);

// vondrel-plot --archive DIR --station NAME [...] -o OUT: parses its options
// (argv[0] is the program) and draws. The program's exit code.
int PlotArchive(int argc, char** argv);
