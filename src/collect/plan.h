// What a collection does with each file of a catalogue.
#pragma once

#include <optional>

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
