#include "data/file_catalogue.h"

#include <cstdint>
#include <string>

#include "common/console.h"
#include "common/text_printf.h"
#include "data/dataset.h"
#include "data/file_answers.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"
#include "protocol/device_identity.h"

namespace {

const char* const kFailed = "error: failed";

// A catalogue entry of either kind, decoded.
struct sCatalogueEntry {
    int id = 0;
    int status = 0;
    int fileNumber = 0;
    uint32_t startTime = 0;
    int64_t size = 0;
    int deviceNumber = 0;
};

std::string StartTimeField(uint32_t seconds) {
    const cDateTime t = UtcDateTime(seconds);
    return StringPrintf("%04d-%02d-%02d %02d:%02d:%02d    ", t.year, t.month, t.day, t.hour,
                        t.minute, t.second);
}

// One listing line; `complete` tells whether the " (partial)" mark is left out.
void PrintEntry(const sCatalogueEntry& e, char letter, bool complete) {
    // A record's size is an unsigned 32-bit device value; a slot's size is
    // computed and may come out negative for indices beyond the capacity.
    console::Print(StringPrintf("%3d    ", e.id) + StartTimeField(e.startTime) +
                   StringPrintf("%6lld    ", static_cast<long long>(e.size)) +
                   DataFileName(letter, e.deviceNumber, e.fileNumber) +
                   (complete ? "\n" : " (partial)\n"));
}

bool Echoes(const std::string& answer, const char* letters) {
    return answer.size() >= 4 && answer.compare(2, 2, letters) == 0;
}

// "ML": every record in one answer, records of `length` characters from
// position 8; status 0 is an empty record, 1 a complete file.
cOutcome ListRecordCatalogue(cSimpleComProc& proc, int address, const std::string& parameter,
                             bool modem) {
    const size_t length = modem ? 28 : 24;
    std::string answer;
    if (proc.BusPollJob(address, "ML" + parameter, answer, 100, 5) != kJobOk ||
        !Echoes(answer, "ML")) {
        WriteMsg(kFailed, -1);
        return cOutcome::Exit(1);
    }
    const std::string body = AnswerBody(answer);
    const int deviceNumber = modem ? 0 : static_cast<int>(BodyNumber(body, 4, 4));
    console::Print("\n id    start date/time          size      filename\n");
    // Whole records only: the 8 leading and 3 trailing characters never make
    // up one more.
    const size_t records = answer.size() / length;
    for (size_t i = 0; i < records; ++i) {
        const size_t at = 8 + i * length;
        sCatalogueEntry e;
        e.id = static_cast<int>(BodyNumber(body, at, 2));
        e.status = static_cast<int>(BodyNumber(body, at + 2, 2));
        e.fileNumber = static_cast<int>(BodyNumber(body, at + 4, 4));
        e.startTime = BodyNumber(body, at + 8, 8);
        e.size = BodyNumber(body, at + 16, 8);
        e.deviceNumber = modem ? static_cast<int>(BodyNumber(body, at + 24, 4)) : deviceNumber;
        if (e.status != 0)
            PrintEntry(e, 'M', e.status == 1);
    }
    console::Flush();
    return cOutcome::Continue();
}

// "MS", then "MI" per slot from the newest backwards with wrap-around, until an
// empty slot or after every slot; status 2 is a complete file.
cOutcome ListSlotCatalogue(cSimpleComProc& proc, int address, char letter) {
    std::string answer;
    if (proc.BusPollJob(address, "MS", answer, 5, 3) != kJobOk || !Echoes(answer, "MS")) {
        WriteMsg(kFailed, -1);
        return cOutcome::Exit(1);
    }
    std::string body = AnswerBody(answer);
    const int newestId = static_cast<int>(BodyNumber(body, 4, 2));
    const int slotCount = static_cast<int>(BodyNumber(body, 6, 2));
    const int deviceNumber = static_cast<int>(BodyNumber(body, 8, 4));
    console::Print("\n id    start date/time          size    filename \n");
    console::Flush();

    int id = newestId;
    for (int n = 0; n < slotCount; ++n) {
        if (proc.BusPollJob(address, "MI" + itoh(id), answer, 5, 3) != kJobOk ||
            !Echoes(answer, "MI")) {
            WriteMsg(kFailed, -1);
            return cOutcome::Exit(1);
        }
        body = AnswerBody(answer);
        sCatalogueEntry e;
        e.id = id;
        e.status = static_cast<int>(BodyNumber(body, 6, 2));
        if (e.status == 0)
            break;
        e.fileNumber = static_cast<int>(BodyNumber(body, 8, 4));
        e.startTime = BodyNumber(body, 12, 8);
        const int64_t first = BodyNumber(body, 20, 4);
        const int64_t last = BodyNumber(body, 24, 4);
        const int64_t capacity = BodyNumber(body, 28, 4);
        e.size = first <= last ? last - first + 1 : capacity + 1 + last - first;
        e.deviceNumber = deviceNumber;
        PrintEntry(e, letter, e.status == 2);
        console::Flush();
        id = id == 0 ? slotCount - 1 : id - 1;
    }
    console::Print("\n");
    console::Flush();
    return cOutcome::Continue();
}

}  // namespace

cOutcome ListFiles(cSimpleComProc& proc, int address, const std::string& cmdDownloadName) {
    std::string answer;
    if (proc.BusPollJob(address, "V", answer, 25, 3) != kJobOk || answer[2] != 'V' ||
        !HoldsIdentity(answer)) {
        WriteMsg(kFailed, -1);
        return cOutcome::Exit(1);
    }
    // Compared as text: devices send lower-case digits.
    const std::string type = answer.substr(3, 2);
    if (type == "88" || type == "f1")
        return ListRecordCatalogue(proc, address, FileIdDigits(cmdDownloadName), type == "f1");
    if (type == "03")
        return ListSlotCatalogue(proc, address, 'D');
    if (type == "04" || type == "05" || type == "06" || type == "70" || type == "71" ||
        type == "72" || type == "73") {
        return ListSlotCatalogue(proc, address, 'W');
    }
    WriteMsg("downloading not supported for this device!", -1);
    return cOutcome::Exit(1);
}
