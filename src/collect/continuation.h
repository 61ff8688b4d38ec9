// A recording the archive holds, grown on the device: its archived file is
// continued with the new datasets alone when the device still holds what the
// file holds, and downloaded whole otherwise, saying why.
#pragma once

#include <functional>
#include <string>

#include "archive/manifest.h"
#include "collect/core_access.h"

class cSimpleComProc;

// How a file came into the staging folder.
struct sFetched {
    bool continued = false;  // only the datasets after the archived ones crossed the bus
    // Why a file that the archive holds with a point to continue from was
    // downloaded whole; empty when it was continued or was not to be.
    std::string wholeBecause;
    sResumeColumns resume;  // where the staged file ends, for its row
};

// Fetches `entry` into the staging folder `folder` as DownloadEntry does
// (`mostDatasets` and `datasets` as there).
// With `archived`, the archive's row of the recording (its file under the
// archive folder `archive`), the file is continued when:
// - the row holds where the file ends, and the file is there as the row says;
// - the file's description starts at the archived first index and spans the
//   archived last one;
// - the device answers with the archived last dataset unchanged.
// Else it is downloaded whole, and `fetched.wholeBecause` says why. False,
// with `reason`, when the device or the staging file fails.
bool FetchEntry(cSimpleComProc& proc, int address, const sCollectEntry& entry,
                const sRecordingRow* archived, const std::string& archive, int64_t mostDatasets,
                const std::string& folder, std::string& staged, int64_t& datasets,
                const ProgressFn& progress, const std::function<bool()>& stopRequested,
                sFetched& fetched, std::string& reason);
