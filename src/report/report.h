// The status site and the metrics file of an archive: what every station and
// device last did, read from the manifest alone, written as static files that
// any web server (or none) shows and that node_exporter's textfile collector
// reads. Nothing here touches a bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sReportSettings {
    std::string archive;  // the archive folder, absolute
    // The stations to show, in the order of the configuration; empty: every
    // station the manifest knows. A station named here that the manifest
    // does not know is shown as never collected.
    std::vector<std::string> stations;
    // A station without a collection without failure for longer is late.
    int64_t lateAfter = 3 * 3600;
    int64_t now = 0;  // 0: the clock
};

// Writes DIR/index.html and a page per device under DIR/stations, each file
// through a temporary name and a rename. False, with `error`, when the
// manifest cannot be read or a file cannot be written.
bool WriteSite(const sReportSettings& settings, const std::string& dir, std::string& error);

// Writes the Prometheus text-format metrics to `path`, through a temporary
// name in its folder and a rename.
bool WriteMetrics(const sReportSettings& settings, const std::string& path, std::string& error);
