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

void NameEntry(const sDeviceFamily& family, sCatalogueEntry& e) {
    e.listedName = DataFileName(family.listedLetter, e.deviceNumber, e.fileNumber);
    if (family.fileLetter)
        e.dataFileName = DataFileName(family.fileLetter, e.deviceNumber, e.fileNumber);
}

// "ML": every record in one answer, records of `length` characters from
// position 8; status 0 is an empty record, 1 a complete file.
eCatalogueResult ReadRecords(cSimpleComProc& proc, int address, int listParameter,
                             const sDeviceFamily& family, sCatalogue& catalogue) {
    const bool modem = family.catalogue == eCatalogueKind::kModemRecords;
    const size_t length = modem ? 28 : 24;
    std::string answer;
    if (proc.BusPollJob(address, "ML" + FileIdDigits(listParameter), answer, 100, 5) != kJobOk ||
        !Echoes(answer, "ML"))
        return eCatalogueResult::kFailed;
    catalogue.opened = true;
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
        NameEntry(family, e);
        catalogue.entries.push_back(e);
    }
    return eCatalogueResult::kRead;
}

// "MS", then "MI" per slot from the newest backwards with wrap-around, until an
// empty slot or after every slot; status 2 is a complete file.
eCatalogueResult ReadSlots(cSimpleComProc& proc, int address, const sDeviceFamily& family,
                           sCatalogue& catalogue) {
    std::string answer;
    if (proc.BusPollJob(address, "MS", answer, 5, 3) != kJobOk || !Echoes(answer, "MS"))
        return eCatalogueResult::kFailed;
    catalogue.opened = true;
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
        NameEntry(family, e);
        catalogue.entries.push_back(e);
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

// The entries under the header of their catalogue kind; the slot listing
// ends with an empty line when it is complete.
void PrintCatalogue(const sCatalogue& catalogue, bool complete) {
    const bool slots = catalogue.kind == eCatalogueKind::kSlots;
    console::Print(slots ? "\n id    start date/time          size    filename \n"
                         : "\n id    start date/time          size      filename\n");
    console::Flush();
    for (const sCatalogueEntry& e : catalogue.entries) {
        PrintEntry(e);
        console::Flush();
    }
    if (slots && complete)
        console::Print("\n");
    console::Flush();
}

}  // namespace

eCatalogueResult ReadCatalogue(cSimpleComProc& proc, int address, int listParameter,
                               sCatalogue& catalogue) {
    catalogue = sCatalogue();
    std::string type;
    sIdentity identity{};
    if (AskIdentity(proc, address, 25, 3, type, identity) != kJobOk)
        return eCatalogueResult::kNoIdentity;
    const sDeviceFamily* family = FindDeviceFamily(type);
    if (!family || family->catalogue == eCatalogueKind::kNone)
        return eCatalogueResult::kNoCatalogue;
    catalogue.kind = family->catalogue;
    if (family->catalogue == eCatalogueKind::kSlots)
        return ReadSlots(proc, address, *family, catalogue);
    return ReadRecords(proc, address, listParameter, *family, catalogue);
}

cOutcome ListFiles(cSimpleComProc& proc, int address, const std::string& cmdDownloadName) {
    sCatalogue catalogue;
    const eCatalogueResult result =
        ReadCatalogue(proc, address, FileIdFromText(cmdDownloadName), catalogue);
    if (catalogue.opened)
        PrintCatalogue(catalogue, result == eCatalogueResult::kRead);
    switch (result) {
        case eCatalogueResult::kRead:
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
