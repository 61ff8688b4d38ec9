/*
 * Downloads one logger file in a single pass: the "MF" description gives the status, the numbers
 * and the ring span, then each slot of the span is fetched with "MRL01" and handed to WriteData.
 * The text writers find their output through the global krxfile, so the file must be open and
 * registered before the first WriteHeader or WriteData. Every path ends the run, with exit code 0
 * only after the last dataset is written and the file has closed without error.
 */
#include "data/logger_download.h"

#include <string>

#include "common/console.h"
#include "data/data_format.h"
#include "data/data_sink.h"
#include "data/data_writers.h"
#include "data/file_answers.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"

namespace {

// The logger's description "aaMF..": 32-bit indices at 16, 24 and 32.
constexpr size_t kDescriptionEnd = 40;
// The dataset of an "MRL01" answer: 256 digits from position 5.
constexpr size_t kDatasetStart = 5;
// With the 3 further characters that FetchDataset asks for, an answer must be at least 5 + 256 + 3
// = 264 characters long.
constexpr size_t kDatasetDigits = 256;

// The two limits that one BusPollJob call gets; the walk moves to the next stage only after a call
// has failed.
struct sStage {
    int polls;
    int tries;
};
// A dataset that does not come is asked for again with more patience.
constexpr sStage kStages[] = {{15, 10}, {40, 5}, {80, 5}};

// Eight hexadecimal digits, highest byte first: index 0x00012345 is sent as "00012345".
std::string IndexDigits(uint32_t index) {
    return itoh(static_cast<int>(index >> 24)) + itoh(static_cast<int>((index >> 16) & 0xff)) +
           itoh(static_cast<int>((index >> 8) & 0xff)) + itoh(static_cast<int>(index & 0xff));
}

// One "MRL01" exchange; an answer too short to hold the dataset counts as a
// bad answer.
int FetchDataset(cSimpleComProc& proc, int address, uint32_t index, const sStage& stage,
                 std::string& dataset) {
    std::string answer;
    const int result =
        proc.BusPollJob(address, "MRL01" + IndexDigits(index), answer, stage.polls, stage.tries);
    if (result != kJobOk)
        return result;
    if (answer.size() < kDatasetStart + kDatasetDigits + 3)
        return kJobBadAnswer;
    // `dataset` is set only on success; after a failure it still holds the dataset before, so
    // callers must look at the result first.
    dataset = answer.substr(kDatasetStart, kDatasetDigits);
    return kJobOk;
}

cOutcome Failed(const char* line) {
    WriteMsg(line, -1);
    return cOutcome::Exit(1);
}

// Clears the writers' file when the download ends, however it ends.
class cFileInUse {
  public:
    explicit cFileInUse(cFileDataSink& file) { krxfile = &file; }
    ~cFileInUse() { krxfile = nullptr; }
    cFileInUse(const cFileInUse&) = delete;
    cFileInUse& operator=(const cFileInUse&) = delete;
};

}  // namespace

cOutcome DownloadLoggerFile(cSimpleComProc& proc, int address, const std::string& fileId,
                            int64_t startTime, int revision) {
    std::string answer;
    // The length check covers the last field read below, the capacity at 32..39, so all the
    // BodyNumber calls stay inside the body.
    if (proc.BusPollJob(address, "MF" + fileId, answer, 100, 10) != kJobOk ||
        answer.compare(2, 2, "MF") != 0 || AnswerBody(answer).size() < kDescriptionEnd) {
        return Failed("error: failed (2)");
    }
    const std::string body = AnswerBody(answer);
    const int fileStatus = static_cast<int>(BodyNumber(body, 6, 2));
    if (fileStatus == 0) {
        console::Print("\nerror: file not available\n\n");
        console::Flush();
        return cOutcome::Exit(1);
    }
    const int fileNumber = static_cast<int>(BodyNumber(body, 8, 4));
    const int deviceNumber = static_cast<int>(BodyNumber(body, 12, 4));
    cRingSpan span;
    span.first = BodyNumber(body, 16, 8);
    span.last = BodyNumber(body, 24, 8);
    span.capacity = BodyNumber(body, 32, 8);
    // Refused before anything is created: the walk would never end, and the
    // count and percentages would be meaningless.
    if (!span.IsWalkable())
        return Failed(kBadRingMessage);
    const uint64_t total = span.Count();  // 1 .. 2^32 - 1
    const std::string name = DataFileName('M', deviceNumber, fileNumber);
    console::Printf("\ndownloading %llu datasets to \"%s\"\n",
                    static_cast<unsigned long long>(total), name.c_str());
    console::Flush();

    cFileDataSink file;
    if (!file.Open(name))
        return FileErrorExit();
    // Declared after `file`, so it is destroyed first: krxfile is null again before the sink it
    // pointed to goes away, on early returns too.
    cFileInUse inUse(file);
    if (!file.Write(LoggerVersionLine(LocalDateTime(startTime), revision)))
        return FileErrorExit();

    std::string dataset;
    // With status 2 the first dataset is fetched once more ahead of the walk, for its device list.
    // The walk still begins at the same slot, so that dataset also yields its own record line.
    if (fileStatus == 2) {
        if (FetchDataset(proc, address, span.first, {100, 10}, dataset) != kJobOk)
            return Failed("error: failed (3)");
        switch (WriteHeader(dataset)) {
            case eHeaderResult::Written:
                break;
            case eHeaderResult::NotDeviceList:
                return Failed("error");
            case eHeaderResult::WriteFailed:
                return FileErrorExit();
        }
    }

    const uint32_t end = span.End();
    uint32_t index = span.first;
    uint64_t fetched = 0;
    // The test comes last because a file that fills the ring has end equal to first: with capacity
    // 10, first 5 and last 4, end is 5, and a test at the top would fetch nothing.
    do {
        // Shown before the fetch, so it counts finished datasets and stays below 100; the "\r"
        // lets the next output overwrite it.
        console::Printf(" %4llu%%\r", static_cast<unsigned long long>(fetched * 100 / total));
        console::Flush();
        int result = kJobTimeout;
        for (const sStage& stage : kStages) {
            result = FetchDataset(proc, address, index, stage, dataset);
            if (result == kJobOk)
                break;
        }
        if (result != kJobOk)
            return Failed("error: failed (4)");
        index = span.Next(index);
        if (!WriteData(dataset))
            return FileErrorExit();
        ++fetched;
    } while (index != end);
    if (!file.Close())
        return FileErrorExit();
    // The blanks wipe what is left of the percentage on the same line.
    console::Print("done" + std::string(16, ' ') + "\n");
    console::Flush();
    return cOutcome::Exit(0);
}
