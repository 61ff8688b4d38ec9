// The pictures of a device page: its newest recording and its last 7 days
// across recordings, drawn as SVG beside the page. A device's pictures are
// drawn again only when what they draw changed since they were drawn (its
// newest recording, or any of its recordings, which the 7 days may take in);
// a small stamp file beside them says what that was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/manifest.h"
#include "export/archive_records.h"
#include "plot/drawing.h"
#include "report/drawing_process.h"
#include "report/files.h"
#include "report/report.h"

struct sDevicePlot {
    std::string file;     // beside the page: "Sorbel-KRX-2024-newest.svg"; empty: none
    std::string alt;      // what the picture shows, for the alt text
    std::string problem;  // why there is no picture; empty when there is one
};

// The parameters of one light curve as the device page shows them (platt);
// NaN where the fit gave none.
struct sCurveFacts {
    std::string start;  // the first step's time, "2024-05-01T11:46:10Z"
    double alpha = 0, etrMax = 0, ik = 0, rSquared = 0;
    std::string reason;  // "ok", or why the curve has no parameters
};

struct sDevicePlots {
    sDevicePlot newest, week;
    sDevicePlot trend;     // its light curves' alpha and ETRmax over the 7 days; none: no file
    bool drawn = false;    // drawn in this call (not kept from before)
    bool noData = false;   // the newest recording's data file is not in the archive
    // What the data files drawn from say besides, kept with the pictures:
    int64_t newestReading = 0;        // the time of the newest reading; 0: not known
    bool readingUtc = true;           // false: on the logger's clock
    std::vector<sCurveFacts> curves;  // the newest light curves, newest first
};

// How many of a device's newest light curves its page shows.
constexpr size_t kCurvesShown = 10;

// What the pictures of one device are drawn from. Preparing reads the data
// files and the extracts (any thread); drawing goes through PLplot, which
// keeps its state in the process (one thread), so the next device can be
// prepared while this one is drawn.
struct sDeviceDrawing {
    sDevicePlots plots;  // kept pictures, or why there are none, when not to be drawn
    bool draw = false;   // the figures are to be drawn
    cFigure newest, week;
    cFigure trend;  // no panels: the device has no fitted curve in the 7 days
    std::string newestError;  // the newest recording could not be read
    std::string folder, station, device, stamp;
};

// Decides whether one device's pictures in `folder`, the folder of its page,
// are drawn again (its recordings changed since they were drawn) and if so
// prepares their figures. `recordings` newest first.
sDeviceDrawing PrepareDevicePlots(const sReportSettings& settings, const std::string& folder,
                                  const std::string& station, const std::string& device,
                                  const std::vector<sRecordingRow>& recordings,
                                  cReplacedFiles& replaced);

// Draws what was prepared, through `process` (see cDrawingProcess).
// Failures are said on standard error and in the result; they never stop the
// site. The files it replaces are closed through `replaced`.
sDevicePlots DrawDevicePlots(const sDeviceDrawing& drawing, cReplacedFiles& replaced,
                             cDrawingProcess& process);
