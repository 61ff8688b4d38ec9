/*
 * Joins the collection to the device code: identifies a device, lists its recordings and writes
 * one recording to a staging file. DownloadEntry identifies the device again, describes the file,
 * checks it against its catalogue entry and fetches it; ContinueEntry starts from a description
 * its caller has checked and copies the old part from the archived file. Both write through a
 * cStagingSink, which turns a stop request into a refused write, and both end in Finish, which
 * tells a stop from a failure.
 */
#include "collect/core_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "data/data_sink.h"
#include "data/download_engine.h"
#include "data/file_catalogue.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"
#include "protocol/device_families.h"
#include "protocol/device_identity.h"

namespace {

// The data file, refusing every write once a stop is asked for: the engine
// then ends after the exchange whose dataset it was.
class cStagingSink : public cDataSink {
  public:
    // Keeps a reference to the function, so it must outlive the sink. An empty function means that
    // nothing can stop the download.
    explicit cStagingSink(const std::function<bool()>& stop) : stop_(stop) {}
    bool Open(const std::string& path) { return file_.Open(path); }
    bool Close() { return file_.Close(); }
    bool Write(const std::string& text) override {
        if (stop_ && stop_()) {
            // Remembered because the engine sees only a failed write; Finish uses it to report
            // "interrupted" instead.
            stopped_ = true;
            return false;
        }
        return file_.Write(text);
    }
    bool Stopped() const { return stopped_; }
    // The system's reason of a failed write or close: ": No space left on
    // device"; "" when the system gave none.
    std::string Why() const {
        return file_.Error() != 0 ? std::string(": ") + std::strerror(file_.Error()) : "";
    }

  private:
    cFileDataSink file_;
    const std::function<bool()>& stop_;
    bool stopped_ = false;
};

class cProgress : public cDownloadObserver {
  public:
    explicit cProgress(const ProgressFn& fn) : fn_(fn) {}
    void Fetching(uint64_t done, uint64_t total, uint32_t) override {
        if (fn_)
            fn_(done, total);
    }

  private:
    const ProgressFn& fn_;
};

// Ends a download into the staging file: the reason of a failure, or the
// final progress and the number of datasets the file holds.
bool Finish(cStagingSink& sink, const sDownloadOutcome& outcome, const ProgressFn& progress,
            uint64_t held, int64_t& datasets, std::string& reason) {
    // Closes before anything is judged, so the file is closed on every way out.
    const bool closed = sink.Close();
    // Comes before the outcome, which after a refused write would read as a write failure. A stop
    // asked for after the last write is not seen here, and the finished file counts.
    if (sink.Stopped()) {
        reason = "interrupted";
        return false;
    }
    if (!outcome.Ok()) {
        reason = outcome.reason.empty() ? "failed" : outcome.reason;
        // Only a failed write has a system reason worth adding; other failures come from the
        // exchange with the device.
        if (outcome.failure == eDownloadFailure::kWriteFailed)
            reason += sink.Why();
        return false;
    }
    // Buffered data may reach the disk only on closing, so a download that went well can still
    // fail here.
    if (!closed) {
        reason = "write error on the staging file" + sink.Why();
        return false;
    }
    if (progress)
        progress(outcome.datasets, outcome.datasets);
    // `held` counts what is in the file, the archived datasets of a continued one included. On
    // failure `datasets` keeps the 0 its caller set.
    datasets = static_cast<int64_t>(held);
    return true;
}

// Bytes `at` to `to` of the open file `fd` into `out`, a piece at a time.
bool CopyRange(int fd, uint64_t at, uint64_t to, cDataSink& out) {
    std::string piece;
    while (at < to) {
        // Pieces of at most 65536 bytes keep the memory small: 150000 bytes go as 65536, 65536 and
        // 18928.
        piece.resize(static_cast<size_t>(std::min<uint64_t>(to - at, 65536)));
        const ssize_t n = pread(fd, piece.data(), piece.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means that the file ends before `to`: a short copy is a failure, not a shorter result.
        if (n <= 0)
            return false;
        // pread may return less than asked for; only the bytes read are written, and the next
        // round goes on behind them.
        piece.resize(static_cast<size_t>(n));
        if (!out.Write(piece))
            return false;
        at += static_cast<uint64_t>(n);
    }
    return true;
}

// A steady clock, so setting the system time does not change the age of a catalogue entry.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string DescriptionDisagreement(const sCollectEntry& entry, const sFileDescription& file,
                                    int64_t mostDatasets) {
    if (file.fileNumber != entry.fileNumber || file.deviceNumber != entry.deviceNumber)
        return "the device's catalogue changed";
    const int64_t datasets = file.span.Size();
    if (!entry.sizeInDatasets) {
        // A walkable ring (CheckRing) holds the span already.
        if (mostDatasets > 0 && datasets > mostDatasets) {
            return "the file's description spans " + std::to_string(datasets) +
                   " datasets, more than the station's time limit can fetch (" +
                   std::to_string(mostDatasets) + ")";
        }
        return "";
    }
    // A complete recording must match its entry exactly, as `most` stays at the entry's size. One
    // still growing may have gained datasets since it was listed: after 12500 ms, 12 *
    // kMaxGrowthPerSecond + kGrowthSlack of them.
    int64_t most = entry.size;
    if (!entry.complete) {
        const int64_t seconds = std::max<int64_t>(0, (SteadyMs() - entry.listedAt) / 1000);
        most += seconds * kMaxGrowthPerSecond + kGrowthSlack;
    }
    // Fewer datasets than listed are refused too, even for a growing recording.
    if (datasets < entry.size || datasets > most) {
        return "the file's description spans " + std::to_string(datasets) +
               " datasets, its catalogue entry " + std::to_string(entry.size);
    }
    return "";
}

namespace {

const sDeviceFamily* FamilyOf(int type) {
    // The range check comes first, so the -1 that IdentifyDevice gives for an odd type text finds
    // no family.
    return type >= 0 && type <= 0xff ? FindDeviceFamily(itoh(type)) : nullptr;
}

}  // namespace

// True means that the device answered, not that its type is usable: `type` may be -1, for which
// KeepsFiles says no.
bool IdentifyDevice(cSimpleComProc& proc, int address, int& type) {
    std::string typeText;
    sIdentity identity{};
    if (AskIdentity(proc, address, 10, 3, typeText, identity) != kJobOk)
        return false;
    type = identity.type;
    // The core compares the type as the two lower-case digits devices send.
    if (typeText != itoh(type))
        type = -1;
    return true;
}

bool KeepsFiles(int type) {
    const sDeviceFamily* family = FamilyOf(type);
    // Both are needed: a catalogue to list the recordings and a way to download them.
    return family && family->catalogue != eCatalogueKind::kNone &&
           family->download != eDownloadKind::kNone;
}

bool ReadCatalogue(cSimpleComProc& proc, int address, int type, sCollectDevice& device,
                   std::string& reason) {
    // Filled and emptied before the device is asked, so a failed read leaves no entries of an
    // earlier one.
    device.address = address;
    device.type = type;
    device.deviceNumber = 0;
    device.entries.clear();
    sCatalogue catalogue;
    // The overload with four arguments, which reads from the device; this function takes five.
    switch (::ReadCatalogue(proc, address, 0, catalogue)) {
        case eCatalogueResult::kRead:
            break;
        case eCatalogueResult::kNoIdentity:
            reason = "the device does not answer";
            return false;
        case eCatalogueResult::kNoCatalogue:
            reason = "the device keeps no catalogue";
            return false;
        case eCatalogueResult::kFailed:
            reason = "the catalogue did not come";
            return false;
    }
    const sDeviceFamily* family = FamilyOf(type);
    // Decides how DescriptionDisagreement judges the size: against the entry for slot catalogues,
    // against `mostDatasets` for the others.
    const bool slots = family && family->catalogue == eCatalogueKind::kSlots;
    for (const sCatalogueEntry& c : catalogue.entries) {
        // The name becomes the name of the staging file, so an entry without one cannot be
        // fetched.
        if (c.dataFileName.empty())
            continue;
        sCollectEntry e;
        e.id = c.id;
        e.fileNumber = c.fileNumber;
        e.startTime = c.startTime;
        e.size = c.size;
        e.complete = c.complete;
        e.sizeInDatasets = slots;
        e.name = c.dataFileName;
        e.deviceNumber = c.deviceNumber;
        e.listedAt = SteadyMs();
        // Ends up as the number of the last entry kept, and stays 0 when none is.
        device.deviceNumber = c.deviceNumber;
        device.entries.push_back(e);
    }
    return true;
}

bool DownloadEntry(cSimpleComProc& proc, int address, const sCollectEntry& entry,
                   int64_t mostDatasets, const std::string& folder, std::string& staged,
                   int64_t& datasets, const ProgressFn& progress,
                   const std::function<bool()>& stopRequested, std::string& reason,
                   sResumePoint* reached) {
    staged = folder + "/" + entry.name;
    datasets = 0;
    sRecordingDevice device;
    sFileDescription file;
    cStagingSink sink(stopRequested);
    // Opened before the device is asked, so a folder that cannot be written costs no exchange.
    // `staged` is cleared because there is no file; after later failures it still names the one
    // left behind.
    if (!sink.Open(staged)) {
        staged.clear();
        reason = "the staging file cannot be created";
        return false;
    }
    cProgress observer(progress);
    sDownloadOutcome outcome = IdentifyRecordingDevice(proc, address, device);
    if (outcome.Ok())
        outcome = DescribeFile(proc, device, entry.id, file);
    if (outcome.Ok())
        outcome = CheckRing(file);
    if (outcome.Ok()) {
        const std::string differs = DescriptionDisagreement(entry, file, mostDatasets);
        if (!differs.empty()) {
            // Leaves without Finish, which would take the outcome, still good at this point, for a
            // finished download; so the sink is closed here.
            sink.Close();
            reason = differs;
            return false;
        }
        outcome = FetchFile(proc, device, file, sink, &observer, reached);
    }
    return Finish(sink, outcome, progress, outcome.datasets, datasets, reason);
}

// Does not identify the device or check the file again: `device`, `file` and `from` must already
// have been found to fit, as TryContinue does.
bool ContinueEntry(cSimpleComProc& proc, const sRecordingDevice& device,
                   const sFileDescription& file, const sResumePoint& from,
                   const std::string& archived, const std::string& folder, std::string& staged,
                   int64_t& datasets, const ProgressFn& progress,
                   const std::function<bool()>& stopRequested, std::string& reason,
                   sResumePoint& reached) {
    staged = folder + "/" + file.dataFileName;
    datasets = 0;
    cStagingSink sink(stopRequested);
    if (!sink.Open(staged)) {
        staged.clear();
        reason = "the staging file cannot be created";
        return false;
    }
    const int fd = open(archived.c_str(), O_RDONLY | O_CLOEXEC);
    const auto copy = [fd](uint64_t at, uint64_t to, cDataSink& out) {
        // An archived file that did not open makes each copy fail, so the error comes back through
        // ContinueFile's outcome.
        return fd >= 0 && CopyRange(fd, at, to, out);
    };
    cProgress observer(progress);
    const sDownloadOutcome outcome =
        ContinueFile(proc, device, file, from, copy, sink, &observer, &reached);
    // Only after ContinueFile has returned, since `copy` reads through this descriptor.
    if (fd >= 0)
        close(fd);
    // The count of the whole span, not of the datasets fetched now, because the staged file holds
    // the archived ones as well.
    return Finish(sink, outcome, progress, file.span.Count(), datasets, reason);
}
