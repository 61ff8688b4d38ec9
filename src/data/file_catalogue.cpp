#include "data/file_catalogue.h"

#include <cstdint>
#include <string>

#include "common/console.h"
#include "common/text_printf.h"
#include "data/answer_fields.h"
#include "data/dataset.h"
#include "data/file_identity.h"
#include "data/ring_span.h"
#include "protocol/scomproc.h"
#include "protocol/tools.h"
#include "services/identity.h"

namespace {

const char* const kFailed = "error: failed";

// The catalogue being read, and who is told of it.
struct sReading {
    const sDeviceFamily& family;
    sCatalogue& catalogue;
    cCatalogueObserver& observer;

    void Open() {
        catalogue.opened = true;
        observer.Opened(catalogue.kind);
    }
    // Names the entry and adds it.
    void Add(sCatalogueEntry& e) {
        e.listedName = DataFileName(family.listedLetter, e.deviceNumber, e.fileNumber);
        if (family.fileLetter)
            e.dataFileName = DataFileName(family.fileLetter, e.deviceNumber, e.fileNumber);
        catalogue.entries.push_back(e);
        observer.Entry(e);
    }
};

// "ML": every record in one answer, records of `length` characters from
// position 8; status 0 is an empty record, 1 a complete file.
eCatalogueResult ReadRecords(cSimpleComProc& proc, int address, int listParameter,
                             sReading& reading) {
    const bool modem = reading.catalogue.kind == eCatalogueKind::kModemRecords;
    const size_t length = modem ? 28 : 24;
    std::string answer;
    if (proc.BusPollJob(address, "ML" + FileIdDigits(listParameter), answer, 100, 5) != kJobOk ||
        !Echoes(answer, "ML"))
        return eCatalogueResult::kFailed;
    reading.Open();
    const std::string body = AnswerBody(answer);
    const int deviceNumber = modem ? 0 : static_cast<int>(BodyNumber(body, 4, 4));
    // Whole records only: the 8 leading and 3 trailing characters never make
    // up one more.
    const size_t records = answer.size() / length;
    for (size_t i = 0; i < records; ++i) {
        const size_t at = 8 + i * length;
        sCatalogueEntry e;
        e.id = static_cast<int>(BodyNumber(body, at, 2));
        e.status = static_cast<int>(BodyNumber(body, at + 2, 2));
        if (e.status == 0)
            continue;
        e.complete = e.status == 1;
        e.fileNumber = static_cast<int>(BodyNumber(body, at + 4, 4));
        e.startTime = BodyNumber(body, at + 8, 8);
        e.size = BodyNumber(body, at + 16, 8);
        e.deviceNumber = modem ? static_cast<int>(BodyNumber(body, at + 24, 4)) : deviceNumber;
        reading.Add(e);
    }
    return eCatalogueResult::kRead;
}

// "MS", then "MI" per slot from the newest backwards with wrap-around, until an
// empty slot or after every slot; status 2 is a complete file.
eCatalogueResult ReadSlots(cSimpleComProc& proc, int address, sReading& reading) {
    std::string answer;
    if (proc.BusPollJob(address, "MS", answer, 5, 3) != kJobOk || !Echoes(answer, "MS"))
        return eCatalogueResult::kFailed;
    reading.Open();
    std::string body = AnswerBody(answer);
    const int newestId = static_cast<int>(BodyNumber(body, 4, 2));
    const int slotCount = static_cast<int>(BodyNumber(body, 6, 2));
    const int deviceNumber = static_cast<int>(BodyNumber(body, 8, 4));

    int id = newestId;
    for (int n = 0; n < slotCount; ++n) {
        if (proc.BusPollJob(address, "MI" + itoh(id), answer, 5, 3) != kJobOk ||
            !Echoes(answer, "MI"))
            return eCatalogueResult::kFailed;
        body = AnswerBody(answer);
        sCatalogueEntry e;
        e.id = id;
        e.status = static_cast<int>(BodyNumber(body, 6, 2));
        if (e.status == 0)
            break;
        e.complete = e.status == 2;
        e.fileNumber = static_cast<int>(BodyNumber(body, 8, 4));
        e.startTime = BodyNumber(body, 12, 8);
        cRingSpan span;
        span.first = BodyNumber(body, 20, 4);
        span.last = BodyNumber(body, 24, 4);
        span.capacity = BodyNumber(body, 28, 4);
        e.size = span.Size();
        e.deviceNumber = deviceNumber;
        reading.Add(e);
        id = id == 0 ? slotCount - 1 : id - 1;
    }
    return eCatalogueResult::kRead;
}

std::string StartTimeField(uint32_t seconds) {
    const cDateTime t = UtcDateTime(seconds);
    return StringPrintf("%04d-%02d-%02d %02d:%02d:%02d    ", t.year, t.month, t.day, t.hour,
                        t.minute, t.second);
}

// One listing line, " (partial)" on an incomplete file.
void PrintEntry(const sCatalogueEntry& e) {
    // A record's size is an unsigned 32-bit device value; a slot's size is
    // computed and may come out negative for indices beyond the capacity.
    console::Print(StringPrintf("%3d    ", e.id) + StartTimeField(e.startTime) +
                   StringPrintf("%6lld    ", static_cast<long long>(e.size)) + e.listedName +
                   (e.complete ? "\n" : " (partial)\n"));
}

// "-l" prints the catalogue as it comes in: the header of its kind, a line
// per entry.
class cListing : public cCatalogueObserver {
  public:
    void Opened(eCatalogueKind kind) override {
        slots_ = kind == eCatalogueKind::kSlots;
        console::Print(slots_ ? "\n id    start date/time          size    filename \n"
                              : "\n id    start date/time          size      filename\n");
        console::Flush();
    }
    void Entry(const sCatalogueEntry& entry) override {
        PrintEntry(entry);
        console::Flush();
    }
    // A complete slot listing ends with an empty line.
    void Finished() {
        if (slots_)
            console::Print("\n");
        console::Flush();
    }

  private:
    bool slots_ = false;
};

}  // namespace

void cCatalogueObserver::Opened(eCatalogueKind) {}
void cCatalogueObserver::Entry(const sCatalogueEntry&) {}

eCatalogueResult ReadCatalogue(cSimpleComProc& proc, int address, int listParameter,
                               sCatalogue& catalogue, cCatalogueObserver* observer) {
    catalogue = sCatalogue();
    std::string type;
    sIdentity identity{};
    if (AskIdentity(proc, address, 25, 3, type, identity) != kJobOk)
        return eCatalogueResult::kNoIdentity;
    const sDeviceFamily* family = FindDeviceFamily(type);
    if (!family || family->catalogue == eCatalogueKind::kNone)
        return eCatalogueResult::kNoCatalogue;
    catalogue.kind = family->catalogue;
    cCatalogueObserver none;
    sReading reading{*family, catalogue, observer ? *observer : none};
    if (family->catalogue == eCatalogueKind::kSlots)
        return ReadSlots(proc, address, reading);
    return ReadRecords(proc, address, listParameter, reading);
}

cOutcome ListFiles(cSimpleComProc& proc, int address, const std::string& cmdDownloadName) {
    sCatalogue catalogue;
    cListing listing;
    switch (ReadCatalogue(proc, address, FileIdFromText(cmdDownloadName), catalogue, &listing)) {
        case eCatalogueResult::kRead:
            listing.Finished();
            return cOutcome::Continue();
        case eCatalogueResult::kNoCatalogue:
            WriteMsg("downloading not supported for this device!", -1);
            return cOutcome::Exit(1);
        case eCatalogueResult::kNoIdentity:
        case eCatalogueResult::kFailed:
            break;
    }
    WriteMsg(kFailed, -1);
    return cOutcome::Exit(1);
}
