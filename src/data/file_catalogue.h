// The recording files a device holds: its catalogue read as data, and "-l",
// which prints it, one line per file with the id that -d takes, the start
// time, the size and the name of the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/outcome.h"
#include "services/device_families.h"

class cSimpleComProc;

// One file of a catalogue.
struct sCatalogueEntry {
    int id = 0;          // catalogue id: the number -d takes, 0..255
    int status = 0;      // as the device sent it; never 0 (empty) in a read catalogue
    bool complete = false;
    int fileNumber = 0;  // the device's running number of the file
    uint32_t startTime = 0;  // seconds since 1970, UTC
    // Records: the size the device reports. Slots: the number of datasets
    // from the first index round to the last (negative for indices beyond
    // the capacity).
    int64_t size = 0;
    int deviceNumber = 0;
    std::string listedName;    // the name "-l" shows
    std::string dataFileName;  // the data file a download writes; empty: none
};

enum class eCatalogueResult {
    kRead,         // every entry is in
    kNoIdentity,   // no valid answer to "V"
    kNoCatalogue,  // the device type keeps no catalogue
    kFailed,       // a catalogue answer did not come or was bad
};

struct sCatalogue {
    eCatalogueKind kind = eCatalogueKind::kNone;
    // The catalogue's first answer ("ML", "MS") came; entries read before a
    // later failure are kept.
    bool opened = false;
    std::vector<sCatalogueEntry> entries;  // in listing order; empty records left out
};

// Told of a catalogue as it comes in, for a caller that shows it while it is
// read. Every call has an empty default.
class cCatalogueObserver {
  public:
    virtual ~cCatalogueObserver() = default;
    // The catalogue's first answer came; entries follow.
    virtual void Opened(eCatalogueKind kind);
    // One more entry, as it is added to the catalogue.
    virtual void Entry(const sCatalogueEntry& entry);
};

// Asks the device at `address` for its catalogue without printing anything.
// Data loggers and satellite modems send their whole catalogue at once ("ML"
// with `listParameter`, 0..255); instruments report its size ("MS") and one
// slot at a time ("MI"), read newest first.
eCatalogueResult ReadCatalogue(cSimpleComProc& proc, int address, int listParameter,
                               sCatalogue& catalogue, cCatalogueObserver* observer = nullptr);

// "-l": reads the catalogue and prints it. `cmdDownloadName` (the text of -d,
// may be empty) gives the list parameter of "ML". Continues the run after a
// listing; ends it with exit code 1 when the device fails or keeps no
// catalogue.
cOutcome ListFiles(cSimpleComProc& proc, int address, const std::string& cmdDownloadName);
