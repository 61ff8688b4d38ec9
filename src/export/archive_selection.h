// The options that choose what to take from an archive, --station, --device,
// --since and --until, read and checked alike by every program that takes
// them.
#pragma once

#include <string>
#include <vector>

#include "archive/manifest_reader.h"
#include "export/archive_records.h"

// The forms a selection time may take, as messages name them.
extern const char kSelectionTimeForms[];

enum class eSelectionOption {
    kOther,  // not a selection option
    kRead,
    kBad,  // a time that does not read, told in `why`
};

// Reads `option` with its `value` into `selection` when it is one of the
// selection options. A bad time is told as "--since yesterday: not a date or
// time (expected ...)" or with what the calendar lacks ("no such date ...").
eSelectionOption ReadSelectionOption(const std::string& option, const std::string& value,
                                     sArchiveSelection& selection, std::string& why);

// False when the period chosen is empty (its start after its end), told in
// `why`. Needs no archive, so it is checked before the archive is opened.
bool CheckSelectionPeriod(const sArchiveSelection& selection, std::string& why);

// False when a station or device chosen is not in the archive's recordings,
// told in `why` with those it holds ("--station nosuch: no such station in the
// archive (stations: north, south)"). Devices are named without regard to case.
bool CheckSelectionNames(const sArchiveSelection& selection,
                         const std::vector<sArchivedRecording>& all, std::string& why);

// Whether two device names are the same device ("sorbel-krx-2024" is
// Sorbel-KRX-2024).
bool SameDeviceName(const std::string& a, const std::string& b);
