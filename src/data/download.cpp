#include "data/download.h"

#include <cstdint>
#include <string>

#include "common/console.h"
#include "data/data_sink.h"
#include "data/download_engine.h"
#include "data/file_identity.h"
#include "protocol/clock.h"
#include "protocol/scomproc.h"
#include "services/device_families.h"

namespace {

// The lines a failed exchange ends the download with, where they differ
// between the instrument and the logger download.
struct sFailureLines {
    const char* description;  // "MF"
    const char* deviceList;   // the logger's first dataset
    const char* dataset;      // "MD", "MRL01"
};
constexpr sFailureLines kInstrumentLines = {"error: failed", "error: failed", "error: failed MD"};
constexpr sFailureLines kLoggerLines = {"error: failed (2)", "error: failed (3)",
                                        "error: failed (4)"};

cOutcome FailedLine(const char* line) {
    WriteMsg(line, -1);
    return cOutcome::Exit(1);
}

cOutcome FailedText(const char* text) {
    console::Print(text);
    console::Flush();
    return cOutcome::Exit(1);
}

// What the user reads when a download fails; the run ends with exit code 1.
cOutcome Failed(const sDownloadOutcome& o, const sFailureLines& lines) {
    switch (o.failure) {
        case eDownloadFailure::kNotSupported:
            return FailedLine("downloading not supported for this device!");
        case eDownloadFailure::kNotAvailable:
            return FailedText("\nerror: file not available\n\n");
        case eDownloadFailure::kBadRing:
            return FailedLine("error: file indices out of range");
        case eDownloadFailure::kNotDeviceList:
            return FailedLine("error");
        case eDownloadFailure::kWriteFailed:
            return FailedText("File Error!\n\n");
        case eDownloadFailure::kNone:
        case eDownloadFailure::kTimeout:
        case eDownloadFailure::kBadAnswer:
            break;
    }
    switch (o.step) {
        case eDownloadStep::kIdentity:
            return FailedLine("error: failed (1)");
        case eDownloadStep::kDescription:
            return FailedLine(lines.description);
        case eDownloadStep::kDeviceList:
            return FailedLine(lines.deviceList);
        case eDownloadStep::kDatasets:
            break;
    }
    return FailedLine(lines.dataset);
}

// What "-d" prints around the engine's steps for one kind of download.
class cDownloadFront : public cDownloadObserver {
  public:
    explicit cDownloadFront(const sFailureLines& lines) : lines_(lines) {}
    const sFailureLines& Lines() const { return lines_; }
    // The file is described; its ring is not checked yet.
    virtual void Described(const sFileDescription&) {}
    // The ring is sound; the data file is about to be created.
    virtual void Starting(const sFileDescription& file) = 0;
    // Every dataset is in the closed data file.
    virtual void Done(uint64_t datasets) = 0;

  private:
    const sFailureLines& lines_;
};

// The instrument download: the file's description, a line per dataset, the
// time and rate at the end.
class cInstrumentFront : public cDownloadFront {
  public:
    cInstrumentFront(cClock& clock, int64_t startTime)
        : cDownloadFront(kInstrumentLines), clock_(clock), startTime_(startTime) {}

    void Described(const sFileDescription& file) override {
        console::Printf("\nfilename : %s\nvon      : %u\nbis      : %u\nmax      : %u\n\n",
                        file.dataFileName.c_str(), file.span.first, file.span.last,
                        file.span.capacity);
    }
    void Starting(const sFileDescription& file) override {
        console::Printf("downloading \"%s\"....\n", file.dataFileName.c_str());
        console::Flush();
    }
    void Fetching(uint64_t, uint64_t, uint32_t index) override {
        console::Printf("reading %u\n", index);
        console::Flush();
    }
    // A download of less than a second counts as one second.
    void Done(uint64_t datasets) override {
        int64_t finished = clock_.EpochSeconds();
        if (finished <= startTime_)
            finished = startTime_ + 1;
        const long seconds = static_cast<long>(finished - startTime_);
        const long count = static_cast<long>(datasets);
        console::Printf("done, %ld:%02ld, %ld datasets, %.02f datasets/s\n", seconds / 60,
                        seconds % 60, count,
                        static_cast<double>(count) / static_cast<double>(seconds));
        console::Flush();
    }

  private:
    cClock& clock_;
    int64_t startTime_;
};

// The logger download: the number of datasets, a percentage on one console
// line while it runs, "done" over it at the end.
class cLoggerFront : public cDownloadFront {
  public:
    cLoggerFront() : cDownloadFront(kLoggerLines) {}

    void Starting(const sFileDescription& file) override {
        console::Printf("\ndownloading %llu datasets to \"%s\"\n",
                        static_cast<unsigned long long>(file.span.Count()),
                        file.dataFileName.c_str());
        console::Flush();
    }
    void Fetching(uint64_t done, uint64_t total, uint32_t) override {
        console::Printf(" %4llu%%\r", static_cast<unsigned long long>(done * 100 / total));
        console::Flush();
    }
    void Done(uint64_t) override {
        console::Print("done" + std::string(16, ' ') + "\n");
        console::Flush();
    }
};

// The data file named by the description, created or emptied, with the
// file's text fetched into it.
sDownloadOutcome WriteDataFile(cSimpleComProc& proc, const sRecordingDevice& device,
                               const sFileDescription& file, cDownloadObserver& observer) {
    sDownloadOutcome o;
    o.step = eDownloadStep::kDatasets;
    o.failure = eDownloadFailure::kWriteFailed;
    o.reason = "cannot write " + file.dataFileName;
    cFileDataSink dataFile;
    if (!dataFile.Open(file.dataFileName))
        return o;
    const sDownloadOutcome fetched = FetchFile(proc, device, file, dataFile, &observer);
    if (!fetched.Ok())
        return fetched;
    o.datasets = fetched.datasets;
    return dataFile.Close() ? fetched : o;
}

// Describe, check the ring, fetch into the data file, with the front's lines
// between the steps. Always ends the run.
cOutcome RunDownload(cSimpleComProc& proc, const sRecordingDevice& device, int fileId,
                     cDownloadFront& front) {
    sFileDescription file;
    sDownloadOutcome o = DescribeFile(proc, device, fileId, file);
    if (o.Ok()) {
        front.Described(file);
        o = CheckRing(file);
    }
    if (o.Ok()) {
        front.Starting(file);
        o = WriteDataFile(proc, device, file, front);
    }
    if (!o.Ok())
        return Failed(o, front.Lines());
    front.Done(o.datasets);
    return cOutcome::Exit(0);
}

}  // namespace

cOutcome DownloadFile(cSimpleComProc& proc, int address, const std::string& cmdDownloadName) {
    sRecordingDevice device;
    const sDownloadOutcome identified = IdentifyRecordingDevice(proc, address, device);
    if (!identified.Ok())
        return Failed(identified, kInstrumentLines);
    const int fileId = FileIdFromText(cmdDownloadName);
    if (device.family->download == eDownloadKind::kLogger)
        return DownloadLoggerFile(proc, device, fileId);
    cInstrumentFront front(proc.Clock(), device.startTime);
    return RunDownload(proc, device, fileId, front);
}

cOutcome DownloadLoggerFile(cSimpleComProc& proc, const sRecordingDevice& device, int fileId) {
    cLoggerFront front;
    return RunDownload(proc, device, fileId, front);
}
