/*
 * Serves the modes that show an archive, and the reports written after a run. Each function turns
 * the configuration into what the status or report code takes, prints failures on standard error,
 * and maps them to exit codes: kExitConfig when the archive's data cannot be had, 1 when the
 * output fails. WriteRunReports returns nothing, so its failures end at the message.
 */
#include "collect/reports.h"

#include <cstdio>
#include <exception>
#include <iostream>

#include "archive/manifest.h"
#include "collect/options.h"
#include "collect/status.h"
#include "report/report.h"

namespace {

sReportSettings ReportSettings(const sCollectConfig& config) {
    sReportSettings settings;
    settings.archive = config.archive;
    for (const sStation& s : config.stations) settings.stations.push_back(s.name);
    settings.lateAfter = config.report.lateAfter;
    return settings;
}

}  // namespace

int ShowStatus(const sCollectConfig& config, bool configStations, bool asJson) {
    std::string report;
    std::string error;
    if (!StatusReport(config, configStations, asJson, report, error)) {
        std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
        return kExitConfig;
    }
    std::cout << report;
    std::cout.flush();
    // The flush comes first because a failed write, as on a full disk, may show just then in the
    // stream's state.
    return std::cout ? 0 : 1;
}

int ShowReport(const sCollectConfig& config, const std::string& site) {
    std::string error;
    {
        // Opened solely to find out whether it can be, so that this failure gets its own exit
        // code; the block ends its life before WriteSite runs.
        cManifest manifest;
        if (!manifest.Open(config.archive, true, error)) {
            std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
            return kExitConfig;
        }
    }
    if (!WriteSite(ReportSettings(config), site, error)) {
        std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

void WriteRunReports(const sCollectConfig& config) {
    const sReportSettings settings = ReportSettings(config);
    std::string error;
    try {
        // A site that fails by returning false does not keep the metrics from being written; an
        // exception skips whatever is left.
        if (!config.report.path.empty() && !WriteSite(settings, config.report.path, error))
            std::fprintf(stderr, "vondrel-collect: the report was not written: %s\n",
                         error.c_str());
        if (!config.report.metrics.empty() && !WriteMetrics(settings, config.report.metrics, error))
            std::fprintf(stderr, "vondrel-collect: the metrics were not written: %s\n",
                         error.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vondrel-collect: the report was not written: %s\n", e.what());
    }
}
