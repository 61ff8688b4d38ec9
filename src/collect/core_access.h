// What the collector asks of the tool's core: a device's identity, its file
// catalogue as entries, and one file downloaded into a staging folder, through
// the core's catalogue reader and download engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class cSimpleComProc;
struct sFileDescription;
struct sRecordingDevice;
struct sResumePoint;

// One file of a device's catalogue.
struct sCollectEntry {
    int id = 0;             // catalogue id (what -d takes)
    int fileNumber = 0;     // the device's running number
    int64_t startTime = 0;  // seconds since 1970
    int64_t size = 0;       // in datasets (a logger: the size it reports)
    // False where `size` is the device's own figure (a record catalogue).
    bool sizeInDatasets = true;
    bool complete = true;   // false: the device is still recording it
    std::string name;       // the data file's name as the download writes it
    int deviceNumber = 0;   // as the catalogue gave it for this file
    int64_t listedAt = 0;   // when the catalogue was read: steady clock, ms
};

// A device that keeps files.
struct sCollectDevice {
    int address = 0;
    int type = 0;
    int deviceNumber = 0;  // in full
    std::vector<sCollectEntry> entries;
};

// The device type of the device at `address` ("V"); false when it does not
// answer.
bool IdentifyDevice(cSimpleComProc& proc, int address, int& type);

// Whether files of this device type can be listed and downloaded.
bool KeepsFiles(int type);

// The catalogue of the device at `address` of type `type`. False, with a
// short `reason`, when the device fails.
bool ReadCatalogue(cSimpleComProc& proc, int address, int type, sCollectDevice& device,
                   std::string& reason);

// Progress of a download: datasets done of the total.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// A file still being recorded grows by at most this many datasets a second
// between the catalogue and its description, and by kGrowthSlack more.
constexpr int64_t kMaxGrowthPerSecond = 1;
constexpr int64_t kGrowthSlack = 60;

// Downloads `entry` into `folder`; `staged` is the path of the data file
// written there, `datasets` the number it holds. Before the first dataset is
// asked for, the file's description must be the entry's: the same file and
// device numbers ("the device's catalogue changed" otherwise), and a span
// that the entry bounds. Where the entry's size counts datasets, the span is
// of that size, or, for a file still being recorded, grown by no more than it
// can have grown since the catalogue was read. Where it does not (a record
// catalogue), the span lies within the ring (CheckRing) and holds no more
// than `mostDatasets` (0: no bound), what the station can fetch in its time
// limit. `stopRequested` is asked as each dataset arrives: once it says yes,
// that dataset's exchange is the last, and the download fails with the
// reason "interrupted". False with a short `reason` on any failure; what was
// written stays in `staged` (when it exists). With `reached`, it is set to
// where the file ends, for a later run to continue it.
bool DownloadEntry(cSimpleComProc& proc, int address, const sCollectEntry& entry,
                   int64_t mostDatasets, const std::string& folder, std::string& staged,
                   int64_t& datasets, const ProgressFn& progress,
                   const std::function<bool()>& stopRequested, std::string& reason,
                   sResumePoint* reached = nullptr);

// Empty when the description `file` is the entry's file as DownloadEntry
// requires it; else why not.
std::string DescriptionDisagreement(const sCollectEntry& entry, const sFileDescription& file,
                                    int64_t mostDatasets);

// Writes `file` into `folder` as DownloadEntry does, going on from the
// archived copy `archived` that ends at `from` (ContinueFile): its records
// are copied, and only the datasets after `from.lastIndex` are fetched;
// `datasets` is the number the file holds. The caller has identified the
// device, described the file and checked that the device holds the copy's
// datasets unchanged. Failures as DownloadEntry's.
bool ContinueEntry(cSimpleComProc& proc, const sRecordingDevice& device,
                   const sFileDescription& file, const sResumePoint& from,
                   const std::string& archived, const std::string& folder, std::string& staged,
                   int64_t& datasets, const ProgressFn& progress,
                   const std::function<bool()>& stopRequested, std::string& reason,
                   sResumePoint& reached);
