// The download engine: brings one recording file of an instrument or data
// logger off the bus into a data sink. It prints nothing and keeps no state of
// its own; what happens is told to an observer while it runs and returned as
// an outcome when it ends. "-d" is one front over it (data/download.cpp);
// anything else that fetches files uses it alike.
//
// One call, when the caller knows where the data goes:
//
//     cFileDataSink staging;                       // any cDataSink
//     staging.Open(path);
//     cMyProgress progress;                        // a cDownloadObserver, or none
//     const sDownloadOutcome o =
//         DownloadFileInto(proc, address, entry.id, staging, &progress);
//     if (!o.Ok()) report(o.failure, o.reason);   // what is in the sink stays
//     staging.Close();
//
// The file id is the catalogue id (sCatalogueEntry::id, the number -d takes).
// The sink receives the data file's text exactly as "-d" writes it: the
// version line, the device lines, then the records. The caller creates and
// closes it; the engine only appends, and stops at the first write that fails.
//
// The same in steps, for a caller that wants the file's description before
// it decides where the data goes (the "-d" front names and creates the data
// file from it):
//
//     sRecordingDevice device;   IdentifyRecordingDevice(proc, address, device);
//     sFileDescription file;     DescribeFile(proc, device, fileId, file);
//                                CheckRing(file);
//                                FetchFile(proc, device, file, sink, &progress);
//
// Each step returns an outcome; go on only while it is Ok(). Progress: the
// observer's Fetching(done, total, index) comes before each dataset is asked
// for, `done` counting those already written; the outcome's `datasets` is
// the final count. The engine uses the one channel `proc` and nothing
// program-wide: while FetchFile runs, `krxfile` is the caller's sink (for the
// writers' program-wide form), and it is null again when FetchFile returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data/data_writers.h"
#include "data/ring_span.h"

class cDataSink;
class cSimpleComProc;
struct sCatalogueEntry;
struct sDeviceFamily;

// The step of a download at which it ended.
enum class eDownloadStep {
    kIdentity,     // "V"
    kDescription,  // "MF" and the ring it describes
    kDeviceList,   // a logger file's first dataset, for its device list
    kDatasets,     // the header lines and the records
};

enum class eDownloadFailure {
    kNone,           // the step, or the whole file, is done
    kTimeout,        // no answer within the polls of every try
    kBadAnswer,      // wrong checksum, wrong echo, or too short to hold its fields
    kNotSupported,   // the device type keeps no files that can be downloaded
    kNotAvailable,   // the device has no file of that id
    kBadRing,        // ring indices not below the ring's capacity: no walk would end
    kNotDeviceList,  // a logger file's first dataset holds no device list
    kWriteFailed,    // the sink refused a write
};

struct sDownloadOutcome {
    eDownloadStep step = eDownloadStep::kIdentity;
    eDownloadFailure failure = eDownloadFailure::kNone;
    uint64_t datasets = 0;  // records fetched and written
    std::string reason;     // a short text for people: "time-out on MD0012", ...
    bool Ok() const { return failure == eDownloadFailure::kNone; }
};

// A device that keeps files, as its identity showed it.
struct sRecordingDevice {
    int address = 0;
    const sDeviceFamily* family = nullptr;  // never null after a successful identity
    int revision = 0;                       // firmware revision (the logger's version line)
    int64_t startTime = 0;  // seconds since 1970, taken before "V": the data file's header time
};

// One measuring head that an instrument's file description names.
struct sFileHead {
    int number = 0;
    std::string id;    // four characters as the device sent them
    std::string name;  // up to the first 0 byte (0xff read as 0), at most 20
};

// The answer to "MF": what the file is and where its datasets lie.
struct sFileDescription {
    int fileId = 0;
    int fileStatus = 0;  // 0: not available; a logger's 2: the first dataset holds the device list
    int fileNumber = 0;
    int deviceNumber = 0;
    cRingSpan span;
    std::vector<sFileHead> heads;  // three for the water family, one for the second, none for a logger
    std::string dataFileName;      // the name of the data file "-d" writes: "W24-0007.KRX"
};

// Where a data file ends, so that a later download of the same recording,
// grown, can go on from there instead of fetching it whole: the datasets it
// holds, the last one as the device sent it, where its parts begin, and the
// writers' state after its last dataset. Offsets count bytes from the start
// of the file.
struct sResumePoint {
    uint32_t firstIndex = 0;   // ring index of the file's first dataset
    uint32_t lastIndex = 0;    // ring index of its last dataset
    std::string lastDataset;   // the last dataset's 256 digits
    uint64_t headerBytes = 0;  // the version line, and an instrument's device lines
    uint64_t recordsStart = 0;  // the first record: after a logger's device list
    // The end of the last dataset's own lines: a closing light-curve end
    // marker follows (second family), or nothing (the file's size).
    uint64_t tailStart = 0;
    bool deviceList = false;  // a logger file's device list is written
    cWriterState state;       // the writers' state after the last dataset
};

// Writes bytes `from` to `to` (excluded) of the earlier copy of the file into
// the sink; false when they cannot be read or written.
using tCopyEarlier = std::function<bool(uint64_t from, uint64_t to, cDataSink& sink)>;

// Told what happens while a download runs. Every call has an empty default.
class cDownloadObserver {
  public:
    virtual ~cDownloadObserver() = default;
    // Before dataset number `done` (from 0) of `total` is asked for from ring
    // slot `index`.
    virtual void Fetching(uint64_t done, uint64_t total, uint32_t index);
};

// "V": whether the device keeps files that can be downloaded, its revision,
// and the start time (taken before asking). Fails with kTimeout, kBadAnswer or
// kNotSupported.
sDownloadOutcome IdentifyRecordingDevice(cSimpleComProc& proc, int address,
                                         sRecordingDevice& device);

// "MF" with file id `fileId` (0..255), decoded. Fails with kTimeout, kBadAnswer
// (also an answer too short to hold the ring) or kNotAvailable. The ring is
// not checked here: see CheckRing.
sDownloadOutcome DescribeFile(cSimpleComProc& proc, const sRecordingDevice& device, int fileId,
                              sFileDescription& file);

// kBadRing when the file's ring walk would never end.
sDownloadOutcome CheckRing(const sFileDescription& file);

// Writes the data file's text into `sink`: the version and device lines, then
// a record per dataset, fetched one at a time in ring order. Refuses a ring
// that CheckRing refuses before writing anything. On failure what was written
// stays in the sink.
// With `reached`, it is set to where the file ends once the download is
// complete.
sDownloadOutcome FetchFile(cSimpleComProc& proc, const sRecordingDevice& device,
                           const sFileDescription& file, cDataSink& sink,
                           cDownloadObserver* observer, sResumePoint* reached = nullptr);

// One dataset of the file's device at ring slot `index`, asked for as a
// record is (kDatasets on failure).
sDownloadOutcome FetchDatasetAt(cSimpleComProc& proc, const sRecordingDevice& device,
                                uint32_t index, std::string& dataset);

// The file `file` written on from an earlier copy that ends at `from`: the
// header lines of this download, the earlier copy's records through `copy`
// (a logger's device list with them when it holds one and the file asks for
// it, else fetched), then the datasets after `from.lastIndex`, and the closing
// marker, so that the text is the one FetchFile writes for the same datasets.
// The caller has made sure that the device still holds the earlier datasets
// unchanged: `from.firstIndex` is the file's first index, and its last
// dataset is still `from.lastDataset`. kBadRing when `from.lastIndex` lies
// outside the file's span. The observer counts the new datasets only.
sDownloadOutcome ContinueFile(cSimpleComProc& proc, const sRecordingDevice& device,
                              const sFileDescription& file, const sResumePoint& from,
                              const tCopyEarlier& copy, cDataSink& sink,
                              cDownloadObserver* observer, sResumePoint* reached = nullptr);

// The four steps in one: file `fileId` of the device at `address` into `sink`.
sDownloadOutcome DownloadFileInto(cSimpleComProc& proc, int address, int fileId, cDataSink& sink,
                                  cDownloadObserver* observer = nullptr);
// The same for an entry of the device's catalogue (ReadCatalogue).
sDownloadOutcome DownloadFileInto(cSimpleComProc& proc, int address, const sCatalogueEntry& entry,
                                  cDataSink& sink, cDownloadObserver* observer = nullptr);
