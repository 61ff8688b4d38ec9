// What the collector shows of an archive besides collecting: the status
// table, and the site and metrics of the report.
#pragma once

#include <string>

#include "collect/config.h"

// --status: the table (or JSON) of every station; `configStations` when the
// stations of the configuration are to be shown even before their first run.
// The program's exit code.
int ShowStatus(const sCollectConfig& config, bool configStations, bool asJson);

// --report SITE: the site alone, from the manifest. The program's exit code.
int ShowReport(const sCollectConfig& config, const std::string& site);

// After a run: the site and the metrics the configuration asks for. A failure
// is said on standard error and changes nothing of the run's outcome.
void WriteRunReports(const sCollectConfig& config);
