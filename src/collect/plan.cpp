#include "collect/plan.h"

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
