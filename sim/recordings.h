// Recording files in a simulated instrument or data logger: the ring of
// datasets, the files over it, the catalogue and download commands, and faults
// in the middle of a download.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device.h"

namespace sim {

// One file: a span of ring slots, both ends included, wrapping at the capacity.
struct sRecordedFile {
    int id = 0;                         // catalogue id, 0..255
    int number = 1;                     // the device's running file number
    int status = -1;                    // raw status; -1: complete (1 in "ML", 2 in "MI" and "MF")
    uint32_t first = 0;                 // ring index of the first dataset
    uint32_t last = 0;                  // ring index of the last dataset
    std::optional<uint32_t> startTime;  // default: the time of the first dataset
    std::optional<uint32_t> size;       // size in "ML"; default: the dataset count
    // A file still being recorded: one more dataset every `growMs`
    // milliseconds from the first command the device hears, until `last`
    // reaches `growUntil` (no value: for ever). While it grows it is partial.
    uint32_t growMs = 0;
    std::optional<uint32_t> growUntil;
    uint32_t grownFrom = 0;  // `last` when the growth started
};

// A measuring head named in an instrument's file description.
struct sRecordingHead {
    int number = 0;
    std::string id = "0000";  // four characters, sent as they are
    std::string name;         // at most 20 bytes
};

// A fault that hits the answers to one dataset index: `times` answers, or
// every answer when `times` is negative.
struct sDatasetFault {
    uint32_t index = 0;
    int times = -1;
};

struct sRecordings {
    int deviceNumber = 0;
    uint32_t capacity = 0;    // dataset slots of the ring
    int catalogueSlots = 16;  // slots of an instrument's catalogue ("MS")
    int newestId = -1;        // newest file of "MS"; -1: the highest id
    std::vector<sRecordedFile> files;
    std::vector<sRecordingHead> heads;  // 3 for the water family, else 1
    // Datasets by ring index, 128 bytes each. A slot without one holds `fill`
    // with its time (bytes 0..3) moved on by `fillStepSeconds` per index, or,
    // without a fill, zeros.
    std::map<uint32_t, std::string> datasets;
    std::optional<std::string> fill;
    uint32_t fillStepSeconds = 60;

    // Faults of the dataset answers ("MD", "MRL01").
    long silentAfterDatasets = -1;             // answers this many, then none; -1: never
    std::optional<sDatasetFault> badChecksum;  // the answer's checksum is wrong
    std::optional<sDatasetFault> shortAnswer;  // the answer stops after 100 digits
    // Digits 16 to 31 (bytes 8 to 15) arrive as 'x', with a valid checksum.
    std::optional<sDatasetFault> garbled;
    std::optional<sDatasetFault> lostAnswer;  // the answer never arrives
    long datasetsAnswered = 0;

    // The time that growing files follow, in milliseconds; the steady clock
    // unless a test sets its own. `growStartMs` is taken at the first command.
    std::function<int64_t()> nowMs;
    std::optional<int64_t> growStartMs;

    // Scenario texts of datasets, turned into bytes once the device type is
    // known (FinishRecordings).
    std::map<uint32_t, std::string> datasetTexts;
    std::optional<std::string> fillText;
};

// Moves the growing files on to the current time.
void GrowFiles(sRecordings& recordings);

// The 128 bytes of ring slot `index`.
std::string DatasetAt(const sRecordings& recordings, uint32_t index);

// Answers the catalogue ("ML"; "MS" and "MI") and download ("MF" with "MD";
// "MF" with "MRL01") commands of the device's type from its recordings.
class cRecordingBehaviour : public cBehaviour {
  public:
    eResult Handle(cDevice& device, const std::string& command, std::string& payload) override;
};

// Adds the behaviour when the device has recordings.
void AttachRecordings(cDevice& device);

// ---- Scenario keys (sim/README.md) ----

bool IsRecordingKey(const std::string& key);
bool ParseRecordingKey(const std::string& key, const std::string& value, sDeviceData& device,
                       std::string& error);
// Turns the dataset texts into bytes by the layout of the device's type. False,
// with "key NAME: problem" in `error`, for a malformed one.
bool FinishRecordings(sDeviceData& device, std::string& error);

// A dataset from field values ("time 2024-05-01 11:45:10, fluoF 412, ..."), by
// the layout of device type `type`; sim/README.md lists the fields.
bool BuildDataset(int type, const std::string& text, std::string& bytes, std::string& error);

}  // namespace sim
