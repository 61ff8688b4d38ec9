/*
 * Simulates the sensors behind a device's ports and answers commands that begin with "Q".
 * cSensorHost maps ports to sSimSensor objects; Handle takes the port from the command, finds the
 * sensor and leaves page writes to WritePage. State carries over between commands: "QB" enters the
 * bootloader, which page writes require, some versions want a preamble page before the data, and
 * "QE" leaves the bootloader again. A host is added to a live device by AddSensorHost, or to
 * device data by ParseSensorKey while a scenario is read.
 */
#include "sensor_behaviour.h"

#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

#include "protocol/frame_codecs.h"
#include "text.h"

namespace sim {
namespace {

// Longer serials are cut to this length when "QZ" or a scenario key stores them; "QI" fills
// shorter ones up with zero bytes.
const size_t kSerialBytes = 10;
// A wide write to this page erases the flash and stores no page, which is why "fail_page" ends at
// 0xfffe.
const int kPreamblePage = 0xffff;

// The port digits after the command letters ("QPP" has three), or -1.
int PortOf(const std::string& command) {
    // The digits start at index 3 in "QPP05..." and at index 2 in "QI05"; both mean port 5.
    const size_t at = command.compare(0, 3, "QPP") == 0 ? 3 : 2;
    std::string byte;
    if (command.size() < at + 2 || !FromHex(std::string_view(command).substr(at, 2), byte))
        return -1;
    // Without the cast, a port from 0x80 up could turn negative where char is signed and be taken
    // for a failure.
    return static_cast<unsigned char>(byte[0]);
}

std::string Status(int status) {
    return "Q" + itoh(status);
}

}  // namespace

// Version 5 and below give 1, 6 gives 2, 7 gives 3 and later ones 0. In WritePage, format 1 takes
// narrow page numbers, 2 and 3 take wide ones, 3 also insists on the preamble, and 0 accepts both
// widths.
int SensorPageFormat(int version) {
    if (version <= 5)
        return 1;
    if (version <= 7)
        return version - 4;
    return 0;
}

// Without a set count, the highest used port decides: sensors on ports 0 and 3 make four ports.
int cSensorHost::PortCount() const {
    if (portCount_)
        return *portCount_;
    return sensors_.empty() ? 0 : sensors_.rbegin()->first + 1;
}

// Replaces a sensor already on the port. The reference stays valid while others are plugged in, as
// a std::map does not move its elements.
sSimSensor& cSensorHost::Plug(int port, sSimSensor sensor) {
    return sensors_[port] = std::move(sensor);
}

sSimSensor* cSensorHost::Sensor(int port) {
    auto it = sensors_.find(port);
    return it == sensors_.end() ? nullptr : &it->second;
}

cBehaviour::eResult cSensorHost::Handle(cDevice& device, const std::string& command,
                                        std::string& payload) {
    // "QQ" names no port and would fail the length test below, so it has to come first.
    if (command == "QQ") {
        payload = "QQ00" + itoh(device.Data().type) + "00" + itoh(PortCount());
        return eResult::kAnswer;
    }
    if (command.size() < 4 || command[0] != 'Q')
        return eResult::kNotMine;
    const int port = PortOf(command);
    if (port < 0)
        return eResult::kNotMine;
    const std::string name = command.substr(0, 2);
    // A sensor plugged in at or above a set port count is treated as absent.
    sSimSensor* sensor = port < PortCount() ? Sensor(port) : nullptr;

    if (name == "QI" && command.size() == 4) {
        if (!sensor) {
            payload = "QI00" + std::string(28, '0');
            return eResult::kAnswer;
        }
        std::string serial = sensor->serial.substr(0, kSerialBytes);
        serial.resize(kSerialBytes, '\0');
        const int revision = sensor->inBootloader ? sensor->bootloaderVersion : sensor->revision;
        payload = "QI0001" + itoh(revision) + itoh(sensor->type) + ToHex(serial);
        return eResult::kAnswer;
    }
    // Placed before the test for a sensor, so an empty port is answered as well. "00" switches the
    // port's flag off, any other digits switch it on.
    if (name == "QX" && command.size() == 6) {
        traffic_[port] = command.compare(4, 2, "00") != 0;
        payload = "QX";
        return eResult::kAnswer;
    }
    // The commands below need a sensor; for an empty port they go unanswered.
    if (!sensor)
        return eResult::kSilent;
    if (name == "QZ") {
        std::string bytes;
        if (!FromHex(command.substr(4), bytes))
            return eResult::kSilent;
        sensor->serial = bytes.substr(0, kSerialBytes);
        payload = "QZ";
        return eResult::kAnswer;
    }
    if (name == "QV" && command.size() == 4) {
        const int version = sensor->inBootloader ? sensor->bootloaderVersion : sensor->revision;
        payload = "QV0056" + std::string("00") + itoh(version);
        return eResult::kAnswer;
    }
    if (name == "QB" && command.size() == 4) {
        // Entering the bootloader forgets an earlier erase, so format 3 needs a new preamble; a
        // repeated "QB" changes nothing. A sensor that refuses still answers "QB", and the refusal
        // shows only in the version that "QI" and "QV" report.
        if (!sensor->refusesBootloader && !sensor->inBootloader) {
            sensor->inBootloader = true;
            sensor->erased = false;
        }
        payload = "QB";
        return eResult::kAnswer;
    }
    if (name == "QE" && command.size() == 4) {
        if (!sensor->refusesStart)
            sensor->inBootloader = false;
        payload = "QE";
        return eResult::kAnswer;
    }
    if (name == "QP")
        return WritePage(*sensor, command, payload);
    return eResult::kNotMine;
}

// "QP" port page data "00" or "QPP" port page-high page-low data "00"; the
// answer's status byte is 0 when the page was written.
cBehaviour::eResult cSensorHost::WritePage(sSimSensor& sensor, const std::string& command,
                                           std::string& payload) {
    const bool wide = command.size() > 2 && command[2] == 'P';
    const size_t pageAt = wide ? 5 : 4;
    const size_t pageDigits = wide ? 4 : 2;
    const size_t dataAt = pageAt + pageDigits;
    std::string bytes;
    // Set up front, so that each early return below reports a refused write.
    payload = Status(1);
    // The exact length is tested first, which keeps the positions used after it inside the
    // command.
    if (command.size() != dataAt + 2 * kSensorPageBytes + 2 ||
        command.compare(command.size() - 2, 2, "00") != 0 ||
        !FromHex(std::string_view(command).substr(pageAt, pageDigits), bytes) ||
        !FromHex(std::string_view(command).substr(dataAt, 2 * kSensorPageBytes), bytes)) {
        return eResult::kAnswer;
    }
    int page = 0;
    // Builds the number digit by digit: "01ff" runs through 0, 1, 31 and 511.
    for (size_t i = 0; i < pageDigits; ++i) page = page * 16 + HexDigitValue(command[pageAt + i]);
    const int format = SensorPageFormat(sensor.bootloaderVersion);
    if (!sensor.inBootloader || (format == 1 && wide) || (format >= 2 && !wide))
        return eResult::kAnswer;

    // The preamble's first 16 bytes are kept as the erase block, and all pages written so far are
    // dropped.
    if (wide && page == kPreamblePage) {
        if (format == 1 || format == 2 || sensor.failsPreamble)
            return eResult::kAnswer;
        sensor.eraseBlock = bytes.substr(0, 16);
        sensor.erased = true;
        sensor.flash.clear();
        payload = Status(0);
        return eResult::kAnswer;
    }
    if (format == 3 && !sensor.erased)
        return eResult::kAnswer;
    // A count of 2 refuses the first two writes of this page and stores the third. Writes turned
    // down by the checks above do not use it up.
    auto failure = sensor.pageFailures.find(page);
    if (failure != sensor.pageFailures.end() && failure->second > 0) {
        --failure->second;
        return eResult::kAnswer;
    }
    sensor.flash[page] = std::move(bytes);
    payload = Status(0);
    return eResult::kAnswer;
}

std::shared_ptr<cSensorHost> AddSensorHost(cDevice& device, int portCount) {
    auto host = std::make_shared<cSensorHost>(portCount);
    device.AddBehaviour(host);
    return host;
}

namespace {

// The sensor keys of a device may come in any order; whichever is first creates the host, and the
// others find it here.
std::shared_ptr<cSensorHost> HostOf(sDeviceData& device) {
    for (const auto& behaviour : device.behaviours) {
        if (auto host = std::dynamic_pointer_cast<cSensorHost>(behaviour))
            return host;
    }
    auto host = std::make_shared<cSensorHost>();
    device.behaviours.push_back(host);
    return host;
}

// One item of a sensor value: a name and its words.
bool ParseSensorItem(const std::vector<std::string>& words, sSimSensor& sensor,
                     std::string& error) {
    const std::string& name = words[0];
    const size_t args = words.size() - 1;
    auto number = [&](size_t i, int low, int high, int& out) {
        if (NumberIn(words[i], low, high, out, error))
            return true;
        error = name + ": " + error;
        return false;
    };
    const struct {
        const char* name;
        bool* flag;
    } flags[] = {
        {"in_bootloader", &sensor.inBootloader},
        {"no_bootloader", &sensor.refusesBootloader},
        {"no_start", &sensor.refusesStart},
        {"bad_preamble", &sensor.failsPreamble},
    };
    // Flags take no value: "no_start 1" matches nothing and ends in the error at the bottom.
    for (const auto& f : flags) {
        if (name == f.name && args == 0) {
            *f.flag = true;
            return true;
        }
    }
    if (name == "type" && args == 1)
        return number(1, 0, 255, sensor.type);
    if (name == "revision" && args == 1)
        return number(1, 0, 255, sensor.revision);
    if (name == "bootloader" && args == 1)
        return number(1, 0, 255, sensor.bootloaderVersion);
    if (name == "serial" && args == 1) {
        if (!Unescape(words[1], sensor.serial, error))
            return false;
        sensor.serial = sensor.serial.substr(0, kSerialBytes);
        return true;
    }
    if (name == "fail_page" && args == 2) {
        int page = 0;
        int times = 0;
        if (!number(1, 0, 0xfffe, page) || !number(2, 0, 1000000, times))
            return false;
        sensor.pageFailures[page] = times;
        return true;
    }
    error = "\"" + Trim(name) + "\" with " + std::to_string(args) +
            " value(s) is not a sensor property";
    return false;
}

// An empty value gives a sensor with its defaults. Commas split before blanks do, so "type
// 3,,revision 2" fails on the empty item in the middle, and a serial cannot hold a raw blank or
// comma.
bool ParseSensor(const std::string& value, sSimSensor& sensor, std::string& error) {
    std::stringstream items(value);
    std::string item;
    while (std::getline(items, item, ',')) {
        std::stringstream in(item);
        std::vector<std::string> words;
        for (std::string word; in >> word;) words.push_back(word);
        if (words.empty()) {
            error = "an empty item";
            return false;
        }
        if (!ParseSensorItem(words, sensor, error))
            return false;
    }
    return true;
}

}  // namespace

bool ParseSensorKey(const std::string& key, const std::string& value, sDeviceData& device,
                    std::string& error) {
    if (key == "sensor_ports") {
        int count = 0;
        if (!NumberIn(value, 0, 255, count, error))
            return false;
        HostOf(device)->SetPortCount(count);
        return true;
    }
    int port = 0;
    // ReadDevice has checked that the key begins with "sensor", so substr(6) stays within it.
    if (!NumberIn(key.substr(6), 1, 255, port)) {
        error = "unknown key (expected sensor_ports or sensor1 to sensor255)";
        return false;
    }
    sSimSensor sensor;
    if (!ParseSensor(value, sensor, error))
        return false;
    // Keys count from 1 and ports from 0: "sensor3" is the sensor that "QI02" asks for.
    HostOf(device)->Plug(port - 1, sensor);
    return true;
}

}  // namespace sim
