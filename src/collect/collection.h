// One collection: every station of the configuration in a process of its own,
// as many at once as allowed, their reports counted and printed, then the
// summary, the measurements database and the report.
#pragma once

#include "collect/config.h"
#include "collect/options.h"

// SIGINT and SIGTERM ask the stations to stop after their current file.
void InstallStopSignals();

// The program's exit code: 0 when every file came in, 1 when one failed, was
// lost or the run was interrupted, kExitConfig when the archive cannot be
// taken or the system's limits do not allow the stations at once.
int Collect(const sCollectConfig& config, const sCollectOptions& o);
