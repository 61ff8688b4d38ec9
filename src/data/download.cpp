#include "data/download.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/console.h"
#include "data/data_format.h"
#include "data/data_sink.h"
#include "data/data_writers.h"
#include "data/file_answers.h"
#include "data/logger_download.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"
#include "protocol/device_identity.h"

namespace {

enum class eFamily { kWater, kSecond };

struct sFamily {
    eFamily family;
    char letter;
    eDeviceModel model;  // of the one device line of the second family
};

// The instrument families by the type text of the identity answer.
bool FindFamily(const std::string& type, sFamily& found) {
    static const struct {
        const char* type;
        sFamily family;
    } kFamilies[] = {
        {"70", {eFamily::kWater, 'W', eDeviceModel::DrellinBlue}},
        {"71", {eFamily::kWater, 'W', eDeviceModel::DrellinBlue}},
        {"72", {eFamily::kWater, 'W', eDeviceModel::DrellinBlue}},
        {"73", {eFamily::kWater, 'W', eDeviceModel::DrellinBlue}},
        {"03", {eFamily::kSecond, 'D', eDeviceModel::SorbelKrx}},
        {"04", {eFamily::kSecond, 'D', eDeviceModel::SorbelKrx}},
        {"06", {eFamily::kSecond, 'D', eDeviceModel::SorbelKrx}},
        {"05", {eFamily::kSecond, 'D', eDeviceModel::TolvaKrxII}},
    };
    for (const auto& f : kFamilies) {
        if (type == f.type) {
            found = f.family;
            return true;
        }
    }
    return false;
}

// One measuring head as the file description names it.
struct sHead {
    int number = 0;
    std::string id;
    std::string name;
};

// The description answer "aaMF..": positions count in the whole answer.
struct sFileDescription {
    int fileStatus = 0;
    int fileNumber = 0;
    int deviceNumber = 0;
    cRingSpan span;
    std::vector<sHead> heads;
};

// A description must reach at least to the capacity (positions 24-27);
// anything shorter would have its checksum read as ring indices.
constexpr size_t kDescriptionRingEnd = 28;
// Head i (0..2) starts at 28 + 46 i: number (2), id (4), name (40).
constexpr size_t kHeadStart = 28;
constexpr size_t kHeadLength = 46;
constexpr size_t kNameBytes = 20;

sHead DecodeHead(const std::string& body, size_t at) {
    sHead head;
    head.number = static_cast<int>(BodyNumber(body, at, 2));
    if (at + 2 < body.size())
        head.id = body.substr(at + 2, 4);
    for (size_t i = 0; i < kNameBytes; ++i) {
        int byte = static_cast<int>(BodyNumber(body, at + 6 + 2 * i, 2));
        if (byte == 0xff)
            byte = 0;
        if (byte == 0)
            break;
        head.name += static_cast<char>(byte);
    }
    return head;
}

sFileDescription DecodeDescription(const std::string& body, size_t heads) {
    sFileDescription d;
    d.fileStatus = static_cast<int>(BodyNumber(body, 6, 2));
    d.fileNumber = static_cast<int>(BodyNumber(body, 8, 4));
    d.deviceNumber = static_cast<int>(BodyNumber(body, 12, 4));
    d.span.first = BodyNumber(body, 16, 4);
    d.span.last = BodyNumber(body, 20, 4);
    d.span.capacity = BodyNumber(body, 24, 4);
    for (size_t i = 0; i < heads; ++i)
        d.heads.push_back(DecodeHead(body, kHeadStart + i * kHeadLength));
    return d;
}

std::string HeaderText(const cDateTime& started, const sFamily& family,
                       const std::vector<sHead>& heads) {
    std::string text = InstrumentVersionLine(started);
    if (family.family == eFamily::kWater) {
        const eDeviceModel models[] = {eDeviceModel::DrellinBlue, eDeviceModel::DrellinRed,
                                       eDeviceModel::DrellinGreen};
        for (size_t i = 0; i < heads.size(); ++i)
            text += InstrumentDeviceLine(started, models[i], heads[i].number, heads[i].id,
                                         heads[i].name);
    } else {
        text += InstrumentDeviceLine(started, family.model, heads[0].number, heads[0].id,
                                     heads[0].name);
    }
    return text;
}

// The data file for the writers' program-wide form, for as long as it lives.
class cOpenDataFile {
  public:
    cOpenDataFile() { gWriterState = cWriterState(); }
    ~cOpenDataFile() {
        krxfile = nullptr;
        file_.Close();
    }
    cOpenDataFile(const cOpenDataFile&) = delete;
    cOpenDataFile& operator=(const cOpenDataFile&) = delete;

    bool Open(const std::string& name) {
        if (!file_.Open(name))
            return false;
        krxfile = &file_;
        return true;
    }
    bool Write(const std::string& text) { return file_.Write(text); }
    bool Close() {
        krxfile = nullptr;
        return file_.Close();
    }

  private:
    cFileDataSink file_;
};

// The dataset of an "MD" answer: 256 digits right after the address.
constexpr size_t kDatasetStart = 2;
constexpr size_t kDatasetDigits = 256;

std::string IndexDigits(uint32_t index) {
    return itoh(static_cast<int>((index >> 8) & 0xff)) + itoh(static_cast<int>(index & 0xff));
}

cOutcome Failed(const char* line) {
    WriteMsg(line, -1);
    return cOutcome::Exit(1);
}

cOutcome DownloadInstrumentFile(cSimpleComProc& proc, int address, const std::string& fileId,
                                int64_t startTime, const sFamily& family) {
    std::string answer;
    if (proc.BusPollJob(address, "MF" + fileId, answer, 25, 3) != kJobOk ||
        answer.compare(2, 2, "MF") != 0 || AnswerBody(answer).size() < kDescriptionRingEnd) {
        return Failed("error: failed");
    }
    const std::string body = AnswerBody(answer);
    if (BodyNumber(body, 6, 2) == 0) {
        console::Print("\nerror: file not available\n\n");
        console::Flush();
        return cOutcome::Exit(1);
    }
    const sFileDescription d = DecodeDescription(body, family.family == eFamily::kWater ? 3 : 1);
    const std::string name = DataFileName(family.letter, d.deviceNumber, d.fileNumber);
    console::Printf("\nfilename : %s\nvon      : %u\nbis      : %u\nmax      : %u\n\n",
                    name.c_str(), d.span.first, d.span.last, d.span.capacity);
    if (!d.span.IsWalkable())
        return Failed(kBadRingMessage);
    console::Printf("downloading \"%s\"....\n", name.c_str());
    console::Flush();

    cOpenDataFile file;
    if (!file.Open(name))
        return FileErrorExit();
    if (!file.Write(HeaderText(LocalDateTime(startTime), family, d.heads)))
        return FileErrorExit();

    const uint32_t end = d.span.End();
    uint32_t index = d.span.first;
    long count = 0;
    do {
        console::Printf("reading %u\n", index);
        console::Flush();
        int result = proc.BusPollJob(address, "MD" + IndexDigits(index), answer, 100, 10);
        // An answer too short to hold the dataset is a bad answer, not a
        // record made of checksum digits and zeros.
        if (result == kJobOk && answer.size() < kDatasetStart + kDatasetDigits + 3)
            result = kJobBadAnswer;
        if (result != kJobOk)
            return Failed("error: failed MD");
        index = d.span.Next(index);
        const std::string dataset = answer.substr(kDatasetStart, kDatasetDigits);
        const bool written = family.family == eFamily::kWater
                                 ? WriteDataWater(dataset)
                                 : WriteDataIsrael(dataset, index == end ? 1 : 0);
        if (!written)
            return FileErrorExit();
        ++count;
    } while (index != end);
    if (!file.Close())
        return FileErrorExit();

    int64_t finished = proc.Clock().EpochSeconds();
    if (finished <= startTime)
        finished = startTime + 1;
    const long seconds = static_cast<long>(finished - startTime);
    console::Printf("done, %ld:%02ld, %ld datasets, %.02f datasets/s\n", seconds / 60, seconds % 60,
                    count, static_cast<double>(count) / static_cast<double>(seconds));
    console::Flush();
    return cOutcome::Exit(0);
}

}  // namespace

cOutcome DownloadFile(cSimpleComProc& proc, int address, const std::string& cmdDownloadName) {
    const int64_t startTime = proc.Clock().EpochSeconds();
    const std::string fileId = FileIdDigits(cmdDownloadName);
    std::string answer;
    if (proc.BusPollJob(address, "V", answer, 100, 10) != kJobOk || answer[2] != 'V' ||
        !HoldsIdentity(answer))
        return Failed("error: failed (1)");
    const int revision = DecodeIdentity(answer).revision;
    const std::string type = answer.substr(3, 2);
    if (type == "88")
        return DownloadLoggerFile(proc, address, fileId, startTime, revision);
    sFamily family;
    if (!FindFamily(type, family))
        return Failed("downloading not supported for this device!");
    return DownloadInstrumentFile(proc, address, fileId, startTime, family);
}
