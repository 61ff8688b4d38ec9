// What each device type keeps and how its files come off it: the file
// catalogue it answers, the letter of the names the listing shows, the way a
// file is downloaded and the letter of the data file the download writes. The
// one table of these facts; the listing, the download and every other job that
// needs them ask it.
#pragma once

#include <string>

// The catalogue a device answers.
enum class eCatalogueKind {
    kNone,
    kLoggerRecords,  // "ML": every record at once, 24 characters each
    kModemRecords,   // "ML": 28-character records, each with its device number
    kSlots,          // "MS" for the size, then "MI" per slot
};

// The way a device's files are downloaded.
enum class eDownloadKind {
    kNone,
    kLogger,  // "MF" with 32-bit ring indices, "MRL01" per dataset
    kWater,   // "MF" with three heads, "MD" per dataset, the water records
    kSecond,  // "MF" with one head, "MD" per dataset, the light-curve records
};

// The measuring-head model that a second-family download names in its device
// line (the water family names its three heads by colour).
enum class eHeadModel { kNone, kSorbel, kTolva };

struct sDeviceFamily {
    const char* type;  // the type digits of the "V" answer, lower case as devices send them
    eCatalogueKind catalogue;
    char listedLetter;  // first letter of the names in the listing
    eDownloadKind download;
    char fileLetter;  // first letter of the data file a download writes
    eHeadModel head;
};

// The family of the type digits at positions 3-4 of a "V" answer, compared as
// text: "F1" is not "f1". Null for a type that keeps no files.
const sDeviceFamily* FindDeviceFamily(const std::string& typeText);
