// The light curves of a device over time: for each curve, at its start, the
// alpha and ETRmax of its fit. A curve that overlapping recordings hold
// counts once (as vondrel-export --light-curves lists it); a curve without a
// fit shows no point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "curves/light_curve_fit.h"
#include "export/archive_records.h"
#include "plot/drawing.h"

// The two panels, alpha and ETRmax, of the curves of one device's recordings
// (of one station and device, by start time) that start within [since,
// until], as a series named `series`; none when no such curve has a fit.
// False in `clean` when a line or a file could not be read (said on
// standard error).
std::vector<cTimePanel> LightCurveTrendPanels(const std::string& dir,
                                              const std::vector<const sArchivedRecording*>& device,
                                              int64_t since, int64_t until, eCurveModel model,
                                              const std::string& series, bool& clean);

// A figure of those panels alone for one device, titled with its name; false
// when it has no curve with a fit in the period.
bool BuildLightCurveTrendFigure(const std::string& dir,
                                const std::vector<const sArchivedRecording*>& device,
                                int64_t since, int64_t until, eCurveModel model, cFigure& figure);
