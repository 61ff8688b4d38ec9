// One simulated instrument: its data, its faults, and the behaviours that
// answer the commands addressed to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootloader_setup.h"

namespace sim {

// What the simulator remembers of the traffic, for the tests to look at
// afterwards: at least the newest kHistoryEntries frames and commands, and the
// newest kHistoryBytes bytes received. A history that reaches twice its size
// loses its older half, so that a simulator serving a collector for months
// stays within a fixed size.
constexpr size_t kHistoryEntries = 16384;
constexpr size_t kHistoryBytes = 1 << 20;
template <typename tHistory>
void KeepNewest(tHistory& history, size_t newest) {
    if (history.size() >= 2 * newest)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(newest));
}

// Ways a device can misbehave, for showing the tool's error paths. They apply to
// every answer the device gives, in this order: the frame is built (from
// `answerFrom`, with a wrong or upper-case checksum), `trailing` is appended,
// `rawAnswer` replaces the lot, the bytes are cut into `split` pieces and sent
// after the bus latency plus `delayMs`. A `flood` replaces all of that.
struct sFaults {
    bool silent = false;                   // never answers
    int skipAnswers = 0;                   // swallows this many answers, then answers again
    bool badChecksum = false;              // checksum digits of a wrong value
    int badChecksumAnswers = 0;            // the next this many answers have a wrong checksum
    bool upperChecksum = false;            // checksum digits in upper case
    int answerFrom = -1;                   // address field of the answer; -1: the device's own
    int split = 1;                         // pieces, one poll (25 ms) apart
    std::string trailing;                  // bytes after the carriage return
    int delayMs = 0;                       // added to the bus latency
    std::optional<std::string> rawAnswer;  // exact bytes sent instead of every answer
    // From its first answer on, the device sends these bytes over and over,
    // without pause, until the host lets go of the line (a stuck device).
    std::string flood;
    // Set by a device whose line hangs up: the server drops its TCP clients
    // and clears it.
    bool hangUp = false;
};

struct sRecordings;
class cBehaviour;

// What a device is and holds. Tests may change it at any time; the device acts on
// the current values.
struct sDeviceData {
    int address = 1;
    int type = 0;
    int revision = 0;
    int subType = 0;            // sub device type of "VV"; -1: "VV" is not answered
    int bootState = 0;          // bootloader state of "VV"
    bool answersQuery = false;  // answers the address query (empty command to 254)
    // A second address the device takes frames at and answers from; -1: none.
    // An uncrypted bootloader runs at 255 and still answers at the
    // application's address.
    int alsoAt = -1;
    std::string comment;        // the bytes of the last "Z" command
    // The 32 bytes that "WR" reports; no value: "WR" is not answered.
    std::optional<std::string> firmwareRecord = std::string(32, '\xff');
    // Free commands: the exact command text and the payload answered to it. These
    // take precedence over every built-in command.
    std::map<std::string, std::string> commands;
    // Payload for a command that nothing else answers; no value: no answer.
    std::optional<std::string> defaultAnswer;
    // A bootloader for firmware updates; no value: none.
    std::optional<sBootloaderSetup> bootloader;
    sFaults faults;
    // A hostile device: every answer is seeded random garbage.
    std::optional<uint32_t> hostileSeed;
    // Recording files and their datasets (sim/recordings.h); none by default.
    std::shared_ptr<sRecordings> recordings;
    // Behaviours the device starts with (from scenario keys such as a sensor
    // host's); the device takes them over when it is made.
    std::vector<std::shared_ptr<cBehaviour>> behaviours;
};

// A device with this address, type and revision and everything else default.
sDeviceData DeviceData(int address, int type, int revision);

class cDevice;

// A set of commands a device understands. Extensions (catalogue, logger, sensor
// bus, bootloaders) are added as behaviours without touching the bus.
class cBehaviour {
  public:
    enum class eResult { kNotMine, kAnswer, kSilent };
    virtual ~cBehaviour() = default;
    // Handles `command` (the frame's text between address and checksum) or
    // returns kNotMine so that the next behaviour gets it. For kAnswer, `payload`
    // is the answer text; the frame goes out from the device's address as it is
    // after the call.
    virtual eResult Handle(cDevice& device, const std::string& command, std::string& payload) = 0;
};

class cDevice {
  public:
    explicit cDevice(sDeviceData data);

    sDeviceData& Data() { return data_; }
    const sDeviceData& Data() const { return data_; }
    int Address() const { return data_.address; }

    // Adds a behaviour that is asked before the built-in commands (and after the
    // free commands of the data), later additions after earlier ones.
    void AddBehaviour(std::shared_ptr<cBehaviour> behaviour);

    // The payload this device answers to `command`, or no value for silence.
    // Faults are not applied here (the bus applies them to the frame).
    std::optional<std::string> Answer(const std::string& command);

    // Every command text received with a valid checksum at this device's address,
    // in order, also those it did not answer; the newest kHistoryEntries at
    // least (see KeepNewest).
    const std::vector<std::string>& Received() const { return received_; }
    void NoteReceived(const std::string& command) {
        received_.push_back(command);
        KeepNewest(received_, kHistoryEntries);
    }
    void ClearReceived() { received_.clear(); }

  private:
    sDeviceData data_;
    std::vector<std::shared_ptr<cBehaviour>> behaviours_;
    std::vector<std::string> received_;
};

// The commands every simulated device knows: "V", "VV", "!", "Z" and "WR".
class cStandardBehaviour : public cBehaviour {
  public:
    eResult Handle(cDevice& device, const std::string& command, std::string& payload) override;
};

}  // namespace sim
