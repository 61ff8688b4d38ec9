/*
 * Brings one recording into the staging folder, reusing the archived file where it can. FetchEntry
 * first lets TryContinue compare the archived row with the file on disk and then with the device.
 * When both agree, ContinueEntry fetches the rest; when the archived part no longer fits,
 * DownloadEntry fetches everything; other failures end the fetch. Either way the point reached is
 * turned into row columns, from which a later run can continue.
 */
#include "collect/continuation.h"

#include "archive/archive.h"
#include "data/download_engine.h"
#include "protocol/scomproc.h"

namespace {

// The columns are wider and signed, so the casts hold only for a row that ArchivedFileProblem has
// passed: it checks both ring indexes against 32 bits and the offsets against negative values.
sResumePoint PointOf(const sResumeColumns& c) {
    sResumePoint p;
    p.firstIndex = static_cast<uint32_t>(c.ringFirst);
    p.lastIndex = static_cast<uint32_t>(c.ringLast);
    p.lastDataset = c.lastDataset;
    p.headerBytes = static_cast<uint64_t>(c.headerBytes);
    p.recordsStart = static_cast<uint64_t>(c.recordsStart);
    p.tailStart = static_cast<uint64_t>(c.tailStart);
    p.deviceList = c.deviceList;
    p.state.FirstDataSetWritten = c.chartStarted;
    // One stored mode byte fills both fields, the reverse of what ColumnsOf relies on.
    p.state.ThisDataset = static_cast<uint8_t>(c.lastMode);
    p.state.LastDataset = static_cast<uint8_t>(c.lastMode);
    p.state.LastTs = static_cast<uint32_t>(c.lastTime);
    return p;
}

sResumeColumns ColumnsOf(const sResumePoint& p) {
    sResumeColumns c;
    // Marks the row as one that can be continued; ArchivedFileProblem turns away a row without it.
    c.known = true;
    c.ringFirst = p.firstIndex;
    c.ringLast = p.lastIndex;
    c.lastDataset = p.lastDataset;
    c.headerBytes = static_cast<int64_t>(p.headerBytes);
    c.recordsStart = static_cast<int64_t>(p.recordsStart);
    c.tailStart = static_cast<int64_t>(p.tailStart);
    c.deviceList = p.deviceList;
    c.chartStarted = p.state.FirstDataSetWritten;
    // The writers leave the current and the previous mode byte alike after
    // every dataset.
    c.lastMode = p.state.LastDataset;
    c.lastTime = p.state.LastTs;
    return c;
}

bool InRing(int64_t index) {
    return index >= 0 && index <= 0xffffffffLL;
}

// Empty when the archived file is there as its row says and the row's resume
// columns fit it; else why not.
std::string ArchivedFileProblem(const sRecordingRow& row, const std::string& archive) {
    const sResumeColumns& r = row.resume;
    if (!r.known)
        return "its row holds no point to continue from";
    const std::string differs = FileDisagreement(archive, row.path, row.bytes, row.sha256, true);
    if (!differs.empty())
        return differs;
    // The offsets must rise within the file: header 200, records from 260 and tail at 900 fit a
    // file of 1000 bytes. An empty last dataset is refused because there would be nothing to
    // compare the device's answer with.
    if (r.headerBytes < 0 || r.headerBytes > r.recordsStart || r.recordsStart > r.tailStart ||
        r.tailStart > row.bytes || !InRing(r.ringFirst) || !InRing(r.ringLast) ||
        r.lastDataset.empty())
        return "the archived file is not what its row says";
    return "";
}

// Empty when the description still holds the archived datasets where they
// were; else why not.
std::string RingProblem(const sResumeColumns& r, const sFileDescription& file) {
    const cRingSpan& span = file.span;
    if (static_cast<int64_t>(span.first) != r.ringFirst) {
        return "the first index moved from " + std::to_string(r.ringFirst) + " to " +
               std::to_string(span.first) + ": the ring wrapped over the file's start";
    }
    // How far the archived last index lies behind the first one, across the ring's end. With
    // capacity 100, first 90 and last 5 it is (5 + 100 - 90) % 100 = 15, so the span must count at
    // least 16. Adding the capacity before subtracting keeps the unsigned sum from wrapping. A
    // capacity of 0 would divide by zero; TryContinue calls this only after CheckRing.
    const uint64_t offset =
        (static_cast<uint64_t>(r.ringLast) + span.capacity - span.first) % span.capacity;
    // The index is also tested by itself, since the modulo would hide an impossible one: in a ring
    // of 100, index 105 would pass for 5.
    if (r.ringLast >= static_cast<int64_t>(span.capacity) || offset >= span.Count()) {
        return "the description (ring " + std::to_string(span.first) + " to " +
               std::to_string(span.last) + " of " + std::to_string(span.capacity) +
               ") does not hold the archived last index " + std::to_string(r.ringLast);
    }
    return "";
}

// Whether the device still holds the archived last dataset: empty, or why not.
std::string LastDatasetProblem(cSimpleComProc& proc, const sRecordingDevice& device,
                               const sResumeColumns& r) {
    std::string dataset;
    // Matching indexes do not prove that the data is the same, so the dataset at the archived last
    // index is read again and compared as a whole.
    const sDownloadOutcome o =
        FetchDatasetAt(proc, device, static_cast<uint32_t>(r.ringLast), dataset);
    if (!o.Ok())
        return "the last archived dataset does not answer (" + o.reason + ")";
    if (dataset != r.lastDataset)
        return "the last archived dataset changed";
    return "";
}

// kWhole leads on to a full download, while kFailed ends the fetch of this entry without one.
enum class eContinued { kDone, kFailed, kWhole };

// Continues the archived file when everything fits. kWhole, with `why`, when
// it is to be downloaded whole.
eContinued TryContinue(cSimpleComProc& proc, int address, const sCollectEntry& entry,
                       const sRecordingRow& row, const std::string& archive,
                       int64_t mostDatasets, const std::string& folder, std::string& staged,
                       int64_t& datasets, const ProgressFn& progress,
                       const std::function<bool()>& stop, sFetched& fetched, std::string& why) {
    const std::string path = archive + "/" + row.path;
    // Comes before any exchange with the device, so an unusable archived file costs no time on the
    // bus.
    why = ArchivedFileProblem(row, archive);
    if (!why.empty())
        return eContinued::kWhole;
    sRecordingDevice device;
    sFileDescription file;
    sDownloadOutcome o = IdentifyRecordingDevice(proc, address, device);
    if (o.Ok())
        o = DescribeFile(proc, device, entry.id, file);
    if (o.Ok())
        o = CheckRing(file);
    if (!o.Ok()) {
        why = o.reason.empty() ? "failed" : o.reason;
        return eContinued::kFailed;
    }
    why = DescriptionDisagreement(entry, file, mostDatasets);
    // Not kWhole: DownloadEntry applies the same check to its own description of the file.
    if (!why.empty())
        return eContinued::kFailed;
    // The ring is compared first, from the description already at hand; the dataset is asked for
    // only when the ring fits.
    why = RingProblem(row.resume, file);
    if (why.empty())
        why = LastDatasetProblem(proc, device, row.resume);
    if (!why.empty())
        return eContinued::kWhole;
    sResumePoint reached;
    // Once staging has begun a failure is final; it does not fall back to a whole download.
    if (!ContinueEntry(proc, device, file, PointOf(row.resume), path, folder, staged, datasets,
                       progress, stop, why, reached))
        return eContinued::kFailed;
    fetched.continued = true;
    fetched.resume = ColumnsOf(reached);
    return eContinued::kDone;
}

}  // namespace

bool FetchEntry(cSimpleComProc& proc, int address, const sCollectEntry& entry,
                const sRecordingRow* archived, const std::string& archive, int64_t mostDatasets,
                const std::string& folder, std::string& staged, int64_t& datasets,
                const ProgressFn& progress, const std::function<bool()>& stopRequested,
                sFetched& fetched, std::string& reason) {
    // Clears what an earlier call left, so `continued` and `wholeBecause` speak of this entry
    // alone.
    fetched = sFetched();
    if (archived) {
        std::string why;
        switch (TryContinue(proc, address, entry, *archived, archive, mostDatasets, folder,
                            staged, datasets, progress, stopRequested, fetched, why)) {
            case eContinued::kDone:
                return true;
            case eContinued::kFailed:
                reason = why;
                return false;
            case eContinued::kWhole:
                // `staged` and `datasets` are still untouched here, because TryContinue decides on
                // kWhole before ContinueEntry runs.
                fetched.wholeBecause = why;
                break;
        }
    }
    // Reached without an archived row as well as after kWhole. `reached` is turned into columns
    // only when the download succeeds.
    sResumePoint reached;
    if (!DownloadEntry(proc, address, entry, mostDatasets, folder, staged, datasets, progress,
                       stopRequested, reason, &reached))
        return false;
    fetched.resume = ColumnsOf(reached);
    return true;
}
