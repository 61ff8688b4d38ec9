// What a collection does with each file of a catalogue.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "collect/core_access.h"
#include "archive/manifest.h"

enum class eAction {
    kNew,        // not in the archive: download
    kUpdate,     // in the archive, but grown or still being recorded then: download again
    kUnchanged,  // in the archive complete and of the same size: nothing to exchange
};

// Unknown: new. Known complete and of the same size: unchanged. Known but of
// another size now, or known as partial: update.
eAction Decide(const sCollectEntry& entry, const std::optional<sRecordingRow>& known);

// The key of an entry of a device of a station.
sRecordingKey KeyOf(const std::string& station, const sCollectDevice& device,
                    const sCollectEntry& entry);

// No bus brings more datasets a second (a dataset's 261-byte answer alone
// takes 11 ms at 230400 bit/s).
constexpr int64_t kMostDatasetsPerSecond = 100;
// The most datasets a station can fetch within its time limit.
int64_t MostDatasets(int maxTimeSeconds);

// The datasets of the archived copy `known` of `entry`'s recording: `counted`
// (as its download counted them) when known, else, where the catalogue's size
// counts datasets, its catalogue size; 0 when neither tells.
int64_t ArchivedDatasets(const sCollectEntry& entry, const sRecordingRow& known, int64_t counted);

// Whether a copy of `datasets` may take the place of the archived copy of
// `archivedDatasets`: never a shorter one.
bool MayReplace(int64_t datasets, int64_t archivedDatasets);

// The entries `stoppedBefore` says a time limit stopped in an earlier run go
// from `entries` to the end of `later`, in their order; the others stay.
void MoveStoppedLast(std::vector<sCollectEntry>& entries, std::vector<sCollectEntry>& later,
                     const std::function<bool(const sCollectEntry&)>& stoppedBefore);
