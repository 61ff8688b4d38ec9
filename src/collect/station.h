// One station's collection, in a process of its own: the channel, the
// devices, their catalogues and the downloads. What happens is reported as
// one JSON object per line on a descriptor that the parent reads.
#pragma once

#include <csignal>
#include <string>

#include "archive/manifest.h"
#include "collect/config.h"

struct sStationJob {
    sStation station;
    std::string archive;  // the archive folder, absolute
    bool dryRun = false;
    bool progress = false;  // report datasets as they come
    bool verify = false;    // compare archived files by SHA-256 too, not by size alone
};

// Set by SIGINT and SIGTERM: finish the exchange in progress, then stop.
extern volatile std::sig_atomic_t gStopRequested;

// Collects `job` and writes its reports to `fd`: first {"t":"run"} with the
// id of the station's run row, then one report per file and one for the
// station; that one says "counted" when its failure is that of its files and
// devices, already reported. When the manifest cannot record the run at all,
// {"t":"unrecorded"} says why. Files of the devices it reaches that the
// archive lost or holds changed are fetched again ("restored"); a device's
// copy shorter than the archived one is kept beside it and fails. The station
// stops as on SIGTERM once its max_time is over: the file it stopped fails,
// naming the limit, and goes after the station's other files in the next run.
// Returns the process's exit code: 0 all collected, 1 something failed, 3
// interrupted.
int CollectStation(const sStationJob& job, int fd);

constexpr int kStationInterrupted = 3;

// Counts one file report of a station into the facts of its run row. A
// failure whose file is "-" is its device's: it did not answer, or its
// catalogue could not be read.
void CountFile(sRunFacts& facts, int address, const std::string& file, const std::string& result,
               const std::string& reason);
