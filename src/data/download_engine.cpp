/*
 * Fetches a recording file from a device over the bus and writes it as text to a sink. The steps
 * build on each other: identify the device, describe the file, check its ring of dataset indices,
 * then fetch the datasets one by one through the writers of the device's family. The family also
 * picks the command letters, index width and patience. While writing, a resume point collects byte
 * offsets, the last dataset and the writers' state, from which ContinueFile can later extend a
 * copy without fetching its datasets again.
 */
#include "data/download_engine.h"

#include "data/answer_fields.h"
#include "data/data_format.h"
#include "data/data_sink.h"
#include "data/data_writers.h"
#include "data/file_catalogue.h"
#include "data/file_identity.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"
#include "protocol/device_families.h"
#include "protocol/device_identity.h"

namespace {

// One exchange's patience: polls per try, tries.
struct sStage {
    int polls;
    int tries;
};

// How a family's "MF" answer and dataset answers are laid out and asked for.
struct sDownloadProtocol {
    sStage description;
    size_t indexBytes;          // width of the ring indices, in the answer and the commands
    const char* datasetLetters;  // the dataset command before its index
    // Equal to the length of datasetLetters in both tables below: 2 for "MD", 5 for "MRL01".
    size_t datasetStart;        // where the 256 dataset digits start in the answer
    const sStage* stages;       // a dataset that does not come is asked for again, with these
    size_t stageCount;
};

constexpr sStage kInstrumentStages[] = {{100, 10}};
// Patience grows from stage to stage: 10 tries of 15 polls, then 5 of 40, then 5 of 80.
// FetchDataset goes on to the next stage only after the one before has failed.
constexpr sStage kLoggerStages[] = {{15, 10}, {40, 5}, {80, 5}};
// The logger's device list: its file's first dataset.
constexpr sStage kDeviceListStage = {100, 10};

constexpr sDownloadProtocol kInstrumentProtocol = {{25, 3}, 2, "MD", 2, kInstrumentStages, 1};
constexpr sDownloadProtocol kLoggerProtocol = {{100, 10}, 4, "MRL01", 5, kLoggerStages, 3};

// Needs a device whose family is set; a family that is not a logger gets the instrument layout.
const sDownloadProtocol& ProtocolOf(const sRecordingDevice& device) {
    return device.family->download == eDownloadKind::kLogger ? kLoggerProtocol
                                                             : kInstrumentProtocol;
}

constexpr size_t kDatasetDigits = 256;
// The ring indices of a description start here, three of them.
constexpr size_t kRingStart = 16;
// Head i (0..2) of an instrument description starts at 28 + 46 i: number (2),
// id (4), name (40).
constexpr size_t kHeadStart = 28;
// 2 + 4 + 40 digits. With two-byte indices the ring ends at 16 + 3 x 4 = 28, just where the first
// head starts; the logger's wider indices run past that, but HeadCount gives a logger no heads.
constexpr size_t kHeadLength = 46;
constexpr size_t kNameBytes = 20;

sDownloadOutcome Success(eDownloadStep step, uint64_t datasets = 0) {
    sDownloadOutcome o;
    o.step = step;
    o.datasets = datasets;
    return o;
}

sDownloadOutcome Failure(eDownloadStep step, eDownloadFailure failure, const std::string& reason,
                         uint64_t datasets = 0) {
    sDownloadOutcome o;
    o.step = step;
    o.failure = failure;
    o.reason = reason;
    o.datasets = datasets;
    return o;
}

// Meant for failed jobs only: a result other than a time-out, even kJobOk, becomes a bad answer.
eDownloadFailure JobFailure(int result) {
    return result == kJobTimeout ? eDownloadFailure::kTimeout : eDownloadFailure::kBadAnswer;
}

std::string JobReason(int result, const std::string& command) {
    return (result == kJobTimeout ? "time-out on " : "bad answer to ") + command;
}

sFileHead DecodeHead(const std::string& body, size_t at) {
    sFileHead head;
    head.number = static_cast<int>(BodyNumber(body, at, 2));
    // substr throws when its start lies beyond the text, so a body that ends before the id leaves
    // the id empty.
    if (at + 2 < body.size())
        head.id = body.substr(at + 2, 4);
    for (size_t i = 0; i < kNameBytes; ++i) {
        int byte = static_cast<int>(BodyNumber(body, at + 6 + 2 * i, 2));
        // 0xff ends the name just as 0 does, so bytes after the first of either are not looked at.
        if (byte == 0xff)
            byte = 0;
        if (byte == 0)
            break;
        head.name += static_cast<char>(byte);
    }
    return head;
}

size_t HeadCount(const sRecordingDevice& device) {
    switch (device.family->download) {
        case eDownloadKind::kWater:
            return 3;
        case eDownloadKind::kSecond:
            return 1;
        default:
            return 0;
    }
}

void DecodeDescription(const std::string& body, const sRecordingDevice& device,
                       sFileDescription& file) {
    // Four digits per index for instruments, eight for loggers: first, last and capacity start at
    // 16, 20 and 24, or at 16, 24 and 32.
    const size_t digits = 2 * ProtocolOf(device).indexBytes;
    file.fileStatus = static_cast<int>(BodyNumber(body, 6, 2));
    file.fileNumber = static_cast<int>(BodyNumber(body, 8, 4));
    file.deviceNumber = static_cast<int>(BodyNumber(body, 12, 4));
    file.span.first = BodyNumber(body, kRingStart, digits);
    file.span.last = BodyNumber(body, kRingStart + digits, digits);
    file.span.capacity = BodyNumber(body, kRingStart + 2 * digits, digits);
    file.heads.clear();
    for (size_t i = 0; i < HeadCount(device); ++i)
        file.heads.push_back(DecodeHead(body, kHeadStart + i * kHeadLength));
    file.dataFileName =
        DataFileName(device.family->fileLetter, file.deviceNumber, file.fileNumber);
}

// The version and device lines at the top of the data file.
std::string HeaderText(const sRecordingDevice& device, const sFileDescription& file) {
    const cDateTime started = LocalDateTime(device.startTime);
    if (device.family->download == eDownloadKind::kLogger)
        return LoggerVersionLine(started, device.revision);
    std::string text = InstrumentVersionLine(started);
    // Used for the second family only; the water family takes its models from the table below by
    // head position.
    const eDeviceModel secondModel = device.family->head == eHeadModel::kTolva
                                         ? eDeviceModel::TolvaKrxII
                                         : eDeviceModel::SorbelKrx;
    const eDeviceModel waterModels[] = {eDeviceModel::DrellinBlue, eDeviceModel::DrellinRed,
                                        eDeviceModel::DrellinGreen};
    for (size_t i = 0; i < file.heads.size(); ++i) {
        // The table has three entries, as many as HeadCount gives the water family. The
        // description must therefore come from DescribeFile for this same device, or the index
        // could run past the table.
        const eDeviceModel model =
            device.family->download == eDownloadKind::kWater ? waterModels[i] : secondModel;
        const sFileHead& head = file.heads[i];
        text += InstrumentDeviceLine(started, model, head.number, head.id, head.name);
    }
    return text;
}

// One dataset exchange through the given stages; an answer too short to hold
// the dataset is a bad answer, not a record made of checksum digits and zeros.
// Returns the last job result and, on success, the dataset text.
int FetchDataset(cSimpleComProc& proc, int address, const sDownloadProtocol& protocol,
                 uint32_t index, const sStage* stages, size_t stageCount, std::string& dataset) {
    const std::string command = protocol.datasetLetters + IndexDigits(index, protocol.indexBytes);
    // Stands as the result only when there are no stages to try.
    int result = kJobTimeout;
    for (size_t i = 0; i < stageCount; ++i) {
        std::string answer;
        result = proc.BusPollJob(address, command, answer, stages[i].polls, stages[i].tries);
        // The answer must hold the dataset and three more characters: at least 2 + 256 + 3 = 261
        // for instruments and 264 for loggers. A shorter one counts as a failed stage, so the
        // dataset is asked for again if a stage is left.
        if (result == kJobOk && answer.size() < protocol.datasetStart + kDatasetDigits + 3)
            result = kJobBadAnswer;
        if (result == kJobOk) {
            // The caller's text changes only on success; after a failure it still holds the
            // earlier dataset.
            dataset = answer.substr(protocol.datasetStart, kDatasetDigits);
            return kJobOk;
        }
    }
    return result;
}

// Sets the writers' program-wide file to the download's sink while it runs.
class cSinkInUse {
  public:
    explicit cSinkInUse(cDataSink& sink) { krxfile = &sink; }
    // The pointer goes back to null, not to its former value, so two of these must not be nested.
    // As a destructor it also covers the early returns of FetchFile and ContinueFile.
    ~cSinkInUse() { krxfile = nullptr; }
    cSinkInUse(const cSinkInUse&) = delete;
    cSinkInUse& operator=(const cSinkInUse&) = delete;
};

// A logger file of status 2: the device lines from its first dataset.
sDownloadOutcome WriteDeviceList(cSimpleComProc& proc, const sRecordingDevice& device,
                                 const sFileDescription& file, cDataSink& sink) {
    const sDownloadProtocol& protocol = ProtocolOf(device);
    std::string dataset;
    // The list is the file's first dataset, asked for with a single stage of its own instead of
    // the logger's three. FetchRecords fetches the same dataset again as an ordinary record.
    const int result = FetchDataset(proc, device.address, protocol, file.span.first,
                                    &kDeviceListStage, 1, dataset);
    if (result != kJobOk) {
        return Failure(eDownloadStep::kDeviceList, JobFailure(result),
                       JobReason(result, protocol.datasetLetters +
                                             IndexDigits(file.span.first, protocol.indexBytes)));
    }
    switch (WriteHeader(dataset, sink)) {
        case eHeaderResult::Written:
            return Success(eDownloadStep::kDeviceList);
        case eHeaderResult::NotDeviceList:
            return Failure(eDownloadStep::kDeviceList, eDownloadFailure::kNotDeviceList,
                           "first dataset holds no device list");
        case eHeaderResult::WriteFailed:
            break;
    }
    return Failure(eDownloadStep::kDeviceList, eDownloadFailure::kWriteFailed,
                   "data file write failed");
}

// One dataset through the family's writer, as one that is not the file's
// final dataset: the closing marker is written on its own (WriteClosing).
bool WriteRecord(const sRecordingDevice& device, const std::string& dataset, cDataSink& sink,
                 cWriterState& state) {
    switch (device.family->download) {
        case eDownloadKind::kWater:
            return WriteDataWater(dataset, sink, state);
        case eDownloadKind::kSecond:
            // Passing 0 even for the final dataset leaves an open curve open, so that CloseFile
            // can note the offset before the end marker is written.
            return WriteDataIsrael(dataset, 0, sink, state);
        default:
            return WriteData(dataset, sink);
    }
}

// The text after the final dataset's own lines.
bool WriteClosing(const sRecordingDevice& device, cDataSink& sink, const cWriterState& state) {
    // Families other than the second have no closing text and succeed without a write.
    return device.family->download != eDownloadKind::kSecond || WriteClosingMarker(sink, state);
}

// Passes every write on and counts the bytes that arrived.
class cCountingSink : public cDataSink {
  public:
    explicit cCountingSink(cDataSink& sink) : sink_(sink) {}
    bool Write(const std::string& text) override {
        if (!sink_.Write(text))
            return false;
        // Counted only after a write that succeeded, so the total is the offset at which the next
        // text begins, provided the sink started empty.
        bytes_ += text.size();
        return true;
    }
    uint64_t Bytes() const { return bytes_; }

  private:
    cDataSink& sink_;
    uint64_t bytes_ = 0;
};

sDownloadOutcome WriteFailed(eDownloadStep step, uint64_t datasets = 0) {
    return Failure(step, eDownloadFailure::kWriteFailed, "data file write failed", datasets);
}

// The datasets of `span`, in ring order, each written as it comes; `resume`
// follows the last one written. The closing marker is the caller's.
sDownloadOutcome FetchRecords(cSimpleComProc& proc, const sRecordingDevice& device,
                              const cRingSpan& span, cCountingSink& sink,
                              cDownloadObserver* observer, sResumePoint& resume) {
    const sDownloadProtocol& protocol = ProtocolOf(device);
    const uint64_t total = span.Count();
    uint64_t done = 0;
    sDownloadOutcome failed;
    std::string dataset;
    // Each place in the callback that returns false fills `failed` first, because that is what the
    // caller gets when the walk stops early.
    const bool walked = span.Walk([&](uint32_t index, bool) {
        // Reported before the request goes out, with the datasets finished so far: the first call
        // has done = 0.
        if (observer)
            observer->Fetching(done, total, index);
        const int result = FetchDataset(proc, device.address, protocol, index, protocol.stages,
                                        protocol.stageCount, dataset);
        if (result != kJobOk) {
            failed = Failure(eDownloadStep::kDatasets, JobFailure(result),
                             JobReason(result, protocol.datasetLetters +
                                                   IndexDigits(index, protocol.indexBytes)),
                             done);
            return false;
        }
        // The writers' state lives in the resume point, so a later continuation knows the mode and
        // time of the last record and can place the curve markers correctly.
        if (!WriteRecord(device, dataset, sink, resume.state)) {
            failed = WriteFailed(eDownloadStep::kDatasets, done);
            return false;
        }
        // Moved on only once the record is written; a dataset that failed is never named as the
        // last one in the copy.
        resume.lastIndex = index;
        resume.lastDataset = dataset;
        ++done;
        return true;
    });
    return walked ? Success(eDownloadStep::kDatasets, done) : failed;
}

// Ends the file after its records: the closing marker, and where it begins.
sDownloadOutcome CloseFile(const sRecordingDevice& device, cCountingSink& sink,
                           sDownloadOutcome records, sResumePoint& resume, sResumePoint* reached) {
    // After a failure no closing marker is written and `reached` keeps what the caller had in it.
    if (!records.Ok())
        return records;
    // Taken before the closing marker, which belongs to the end of the file and not to its
    // records: a continuation copies up to here and writes its own marker.
    resume.tailStart = sink.Bytes();
    if (!WriteClosing(device, sink, resume.state))
        return WriteFailed(eDownloadStep::kDatasets, records.datasets);
    if (reached)
        *reached = resume;
    return records;
}

bool WantsDeviceList(const sRecordingDevice& device, const sFileDescription& file) {
    return device.family->download == eDownloadKind::kLogger && file.fileStatus == 2;
}

// Where the ring walk after the earlier copy's last dataset goes: false when
// that dataset lies outside the file's span; `more` says whether any follow.
bool SpanAfter(const sFileDescription& file, uint32_t lastIndex, cRingSpan& after, bool& more) {
    const cRingSpan& span = file.span;
    // Also catches a capacity of 0, which would make the remainder below a division by zero.
    if (lastIndex >= span.capacity)
        return false;
    // Distance from the first dataset, in ring order. With capacity 100, first 90 and last 5,
    // index 2 gives (2 + 100 - 90) % 100 = 12. Adding the capacity before subtracting keeps the
    // unsigned value from wrapping below zero, and 64 bits hold the sum.
    const uint64_t offset = (uint64_t{lastIndex} + span.capacity - span.first) % span.capacity;
    if (offset >= span.Count())
        return false;
    // In that ring of 16 datasets, index 2 leaves more to fetch (13 < 16) and index 5 does not (15
    // + 1 = 16). For index 5 `after` would start just past the last dataset and must not be
    // walked, so callers check `more` first.
    more = offset + 1 < span.Count();
    after = {span.Next(lastIndex), span.last, span.capacity};
    return true;
}

}  // namespace

// Does nothing, so an observer without interest in single datasets need not override it.
void cDownloadObserver::Fetching(uint64_t, uint64_t, uint32_t) {}

sDownloadOutcome IdentifyRecordingDevice(cSimpleComProc& proc, int address,
                                         sRecordingDevice& device) {
    device = sRecordingDevice();
    device.address = address;
    // Taken before the first exchange; the header lines of the data file show this time, however
    // long the download takes.
    device.startTime = proc.Clock().EpochSeconds();
    std::string type;
    sIdentity identity{};
    const int result = AskIdentity(proc, address, 100, 10, type, identity);
    if (result != kJobOk)
        return Failure(eDownloadStep::kIdentity, JobFailure(result), JobReason(result, "V"));
    device.revision = identity.revision;
    device.family = FindDeviceFamily(type);
    if (!device.family || device.family->download == eDownloadKind::kNone) {
        // A family without downloads is cleared like an unknown one, so family is set exactly when
        // this function succeeds. The later steps use the pointer without checking it.
        device.family = nullptr;
        return Failure(eDownloadStep::kIdentity, eDownloadFailure::kNotSupported,
                       "device type " + type + " keeps no files to download");
    }
    return Success(eDownloadStep::kIdentity);
}

sDownloadOutcome DescribeFile(cSimpleComProc& proc, const sRecordingDevice& device, int fileId,
                              sFileDescription& file) {
    const sDownloadProtocol& protocol = ProtocolOf(device);
    const std::string command = "MF" + FileIdDigits(fileId);
    // Anything shorter than the three ring indices would have its checksum
    // read as indices.
    const size_t ringEnd = kRingStart + 3 * 2 * protocol.indexBytes;
    std::string answer;
    int result = proc.BusPollJob(device.address, command, answer, protocol.description.polls,
                                 protocol.description.tries);
    // The answer is looked at only when the job succeeded. Its body must reach the end of the ring
    // indices: 16 + 12 = 28 digits for instruments, 16 + 24 = 40 for loggers.
    if (result == kJobOk && (!Echoes(answer, "MF") || AnswerBody(answer).size() < ringEnd))
        result = kJobBadAnswer;
    if (result != kJobOk)
        return Failure(eDownloadStep::kDescription, JobFailure(result), JobReason(result, command));
    file = sFileDescription();
    // Only the low byte is kept: an id of 258 is recorded as 2.
    file.fileId = fileId & 0xff;
    DecodeDescription(AnswerBody(answer), device, file);
    // Tested after decoding, so the caller's description is already filled in when this failure is
    // returned.
    if (file.fileStatus == 0) {
        return Failure(eDownloadStep::kDescription, eDownloadFailure::kNotAvailable,
                       "file " + std::to_string(file.fileId) + " not available");
    }
    return Success(eDownloadStep::kDescription);
}

sDownloadOutcome CheckRing(const sFileDescription& file) {
    if (!file.span.IsWalkable()) {
        return Failure(eDownloadStep::kDescription, eDownloadFailure::kBadRing,
                       "ring indices out of range");
    }
    return Success(eDownloadStep::kDescription);
}

sDownloadOutcome FetchFile(cSimpleComProc& proc, const sRecordingDevice& device,
                           const sFileDescription& file, cDataSink& sink,
                           cDownloadObserver* observer, sResumePoint* reached) {
    // Checked here as well, before the first write, so a caller that skipped CheckRing gets an
    // error and leaves the sink untouched.
    const sDownloadOutcome ring = CheckRing(file);
    if (!ring.Ok())
        return ring;
    // The program-wide pointer gets the plain sink, while the engine hands `counted` to the
    // writers. Text written through krxfile would not be counted and would shift the offsets of
    // the resume point.
    cSinkInUse inUse(sink);
    cCountingSink counted(sink);
    sResumePoint resume;
    resume.firstIndex = file.span.first;
    if (!counted.Write(HeaderText(device, file)))
        return WriteFailed(eDownloadStep::kDatasets);
    resume.headerBytes = counted.Bytes();
    if (WantsDeviceList(device, file)) {
        const sDownloadOutcome list = WriteDeviceList(proc, device, file, counted);
        if (!list.Ok())
            return list;
        resume.deviceList = true;
    }
    // Equal to headerBytes when no device list was written. ContinueFile relies on the order
    // headerBytes, recordsStart, tailStart.
    resume.recordsStart = counted.Bytes();
    const sDownloadOutcome records =
        FetchRecords(proc, device, file.span, counted, observer, resume);
    return CloseFile(device, counted, records, resume, reached);
}

sDownloadOutcome FetchDatasetAt(cSimpleComProc& proc, const sRecordingDevice& device,
                                uint32_t index, std::string& dataset) {
    const sDownloadProtocol& protocol = ProtocolOf(device);
    // Works without a sink and without a look at the ring: whether the index belongs to the file
    // is up to the caller.
    const int result = FetchDataset(proc, device.address, protocol, index, protocol.stages,
                                    protocol.stageCount, dataset);
    if (result == kJobOk)
        return Success(eDownloadStep::kDatasets);
    return Failure(
        eDownloadStep::kDatasets, JobFailure(result),
        JobReason(result, protocol.datasetLetters + IndexDigits(index, protocol.indexBytes)));
}

sDownloadOutcome ContinueFile(cSimpleComProc& proc, const sRecordingDevice& device,
                              const sFileDescription& file, const sResumePoint& from,
                              const tCopyEarlier& copy, cDataSink& sink,
                              cDownloadObserver* observer, sResumePoint* reached) {
    cRingSpan after;
    bool more = false;
    // Offsets out of order would make the unsigned subtraction for recordsStart further down wrap
    // to a huge number.
    const bool ordered =
        from.headerBytes <= from.recordsStart && from.recordsStart <= from.tailStart;
    // The order matters: SpanAfter runs only on a ring that can be walked and still starts at the
    // same dataset. Nothing has been written to the sink when one of these tests fails.
    if (!ordered || !CheckRing(file).Ok() || file.span.first != from.firstIndex ||
        !SpanAfter(file, from.lastIndex, after, more)) {
        return Failure(eDownloadStep::kDescription, eDownloadFailure::kBadRing,
                       "the earlier copy's datasets are not the file's");
    }
    cSinkInUse inUse(sink);
    cCountingSink counted(sink);
    // Starts from the earlier copy's last dataset and writer state, which stay valid as they are
    // when there is nothing new to fetch.
    sResumePoint resume = from;
    if (!counted.Write(HeaderText(device, file)))
        return WriteFailed(eDownloadStep::kDatasets);
    resume.headerBytes = counted.Bytes();
    // The device list comes from the file's first dataset, which the device
    // still holds as it did: an earlier copy's list is kept.
    uint64_t copyFrom = from.recordsStart;
    resume.deviceList = WantsDeviceList(device, file);
    if (resume.deviceList && from.deviceList) {
        // The earlier list lies between its header and its records, so copying from the end of the
        // header takes both in one piece. If the file calls for no list now, copying starts at the
        // records and an earlier list is dropped.
        copyFrom = from.headerBytes;
    } else if (resume.deviceList) {
        const sDownloadOutcome list = WriteDeviceList(proc, device, file, counted);
        if (!list.Ok())
            return list;
    }
    // The second term is the length of a list still to be copied, otherwise 0. An earlier header
    // of 100 bytes with a list up to 160 and a new header of 110 bytes give 110 + (160 - 100) =
    // 170.
    resume.recordsStart = counted.Bytes() + (from.recordsStart - copyFrom);
    // Stops at tailStart, so the earlier closing marker is left out: the curve it closed may go on
    // in the new datasets. CloseFile writes a marker again if the curve is still open at the end.
    if (!copy(copyFrom, from.tailStart, counted))
        return WriteFailed(eDownloadStep::kDatasets);
    // The count of datasets covers only those fetched now, 0 when the copy was already complete.
    sDownloadOutcome records = Success(eDownloadStep::kDatasets);
    if (more)
        records = FetchRecords(proc, device, after, counted, observer, resume);
    return CloseFile(device, counted, records, resume, reached);
}

sDownloadOutcome DownloadFileInto(cSimpleComProc& proc, int address, int fileId, cDataSink& sink,
                                  cDownloadObserver* observer) {
    sRecordingDevice device;
    sDownloadOutcome o = IdentifyRecordingDevice(proc, address, device);
    if (!o.Ok())
        return o;
    sFileDescription file;
    o = DescribeFile(proc, device, fileId, file);
    if (!o.Ok())
        return o;
    // FetchFile checks the ring itself, so no separate step is needed here; the resume point is
    // not handed out.
    return FetchFile(proc, device, file, sink, observer);
}

sDownloadOutcome DownloadFileInto(cSimpleComProc& proc, int address, const sCatalogueEntry& entry,
                                  cDataSink& sink, cDownloadObserver* observer) {
    // Only the entry's id is used; the file is described afresh by the device.
    return DownloadFileInto(proc, address, entry.id, sink, observer);
}
