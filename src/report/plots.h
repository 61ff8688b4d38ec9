// The pictures of a device page: its newest recording and its last 7 days
// across recordings, drawn as SVG beside the page. A device's pictures are
// drawn again only when its newest recording changed since they were drawn;
// a small stamp file beside them says which recording that was.
#pragma once

#include <string>
#include <vector>

#include "archive/manifest.h"
#include "export/archive_records.h"
#include "report/report.h"

struct sDevicePlot {
    std::string file;     // beside the page: "Sorbel-KRX-2024-newest.svg"; empty: none
    std::string alt;      // what the picture shows, for the alt text
    std::string problem;  // why there is no picture; empty when there is one
};

struct sDevicePlots {
    sDevicePlot newest, week;
    bool drawn = false;    // drawn in this call (not kept from before)
    bool noData = false;   // the newest recording's data file is not in the archive
};

// Draws (or keeps) the pictures of one device into `folder`, the folder of
// its page. `recordings` newest first. Failures are said on standard error
// and in the result; they never stop the site.
sDevicePlots DevicePlots(const sReportSettings& settings, const std::string& folder,
                         const std::string& station, const std::string& device,
                         const std::vector<sRecordingRow>& recordings);
