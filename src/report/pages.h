// The pages of the status site as HTML: the index, a page per station and a
// page per device, from the model and what the archive's files gave.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/manifest.h"
#include "report/model.h"
#include "report/plots.h"
#include "report/report.h"

// How many runs a station's page lists, and how many of them a device page
// shows first.
constexpr int kRunsShown = 50;
constexpr size_t kRunsOnDevicePage = 5;

// The time of a device's newest reading, by "STATION/DEVICE", for the index.
struct sReadingTime {
    int64_t seconds = 0;  // 0: not known
    bool utc = true;      // false: on the logger's clock
};
using tNewestReadings = std::map<std::string, sReadingTime>;

// The pages' paths below the site's folder.
std::string StationPagePath(const std::string& station);
std::string DevicePagePath(const std::string& station, const std::string& device);

std::string IndexPage(const sReportModel& model, const sReportSettings& settings,
                      const tNewestReadings& readings);

// A station's page: its state, its devices and its last runs (newest first).
std::string StationPage(const sReportModel& model, const sStationView& s,
                        const std::vector<sRunRow>& runs);

// A device page in two parts, around its pictures and its light curves: the
// pictures are drawn (or kept) while the next pages are prepared.
struct sDevicePage {
    std::string before, after;
};

// `plots` as prepared: what the data files said besides the pictures.
sDevicePage DevicePageParts(const sReportModel& model, const sReportSettings& settings,
                            const std::string& dir, const sStationView& s, const sDeviceView& d,
                            const std::vector<sRecordingRow>& recordings,
                            const std::vector<sRunRow>& runs, const sDevicePlots& plots);

// The whole device page with its pictures as drawn.
std::string DeviceHtml(const sDevicePage& page, const sDevicePlots& plots);
