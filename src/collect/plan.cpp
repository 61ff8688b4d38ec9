/*
 * Holds the decisions of a collection as functions without input or output: whether a file is
 * fetched, under which key it is archived, how many datasets may be asked for, and whether a new
 * copy may replace the old one. The results depend on the arguments alone.
 */
#include "collect/plan.h"

#include <algorithm>

eAction Decide(const sCollectEntry& entry, const std::optional<sRecordingRow>& known) {
    if (!known)
        return eAction::kNew;
    if (known->complete && known->catalogueSize == entry.size)
        return eAction::kUnchanged;
    return eAction::kUpdate;
}

sRecordingKey KeyOf(const std::string& station, const sCollectDevice& device,
                    const sCollectEntry& entry) {
    sRecordingKey key;
    key.station = station;
    key.deviceType = device.type;
    key.deviceNumber = device.deviceNumber;
    key.fileNumber = entry.fileNumber;
    key.startTime = entry.startTime;
    return key;
}

int64_t MostDatasets(int maxTimeSeconds) {
    // At least 1 second is counted, so the bound is at least 100 and cannot become 0, which
    // DownloadEntry reads as no bound; 600 s gives 60000.
    return std::max<int64_t>(1, maxTimeSeconds) * kMostDatasetsPerSecond;
}

int64_t ArchivedDatasets(const sCollectEntry& entry, const sRecordingRow& known, int64_t counted) {
    if (counted > 0)
        return counted;
    return entry.sizeInDatasets ? known.catalogueSize : 0;
}

bool MayReplace(int64_t datasets, int64_t archivedDatasets) {
    return datasets >= archivedDatasets;
}

void MoveStoppedLast(std::vector<sCollectEntry>& entries, std::vector<sCollectEntry>& later,
                     const std::function<bool(const sCollectEntry&)>& stoppedBefore) {
    std::vector<sCollectEntry> now;
    for (sCollectEntry& entry : entries)
        (stoppedBefore(entry) ? later : now).push_back(std::move(entry));
    // The entries were moved from, so the list is replaced as a whole.
    entries = std::move(now);
}
