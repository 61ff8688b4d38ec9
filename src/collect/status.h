// --status: what the archive holds and how each station's collection went,
// from the manifest alone.
#pragma once

#include <cstdint>
#include <string>

#include "collect/config.h"

// The report of --status for `config` (its archive; with `configStations`
// its stations in their order, else every station the manifest knows), as
// text or as one JSON object per line. False, with `error`, when the
// manifest cannot be read.
bool StatusReport(const sCollectConfig& config, bool configStations, bool asJson,
                  std::string& report, std::string& error);

// A time as ISO 8601 in the local zone with its offset:
// "2026-12-16T03:52:30+01:00".
std::string IsoTime(int64_t seconds);
