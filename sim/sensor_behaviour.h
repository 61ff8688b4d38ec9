// A host device's sensor bus: sensors on numbered ports (0-based on the wire),
// each with its application, its bootloader and the flash the bootloader
// writes, reached through the host's "Q" commands.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "device.h"

namespace sim {

// Bytes in one sensor flash page.
constexpr size_t kSensorPageBytes = 64;

struct sSimSensor {
    int type = 0x01;
    int revision = 20;          // of the application; "QV" and "QI" report it while it runs
    std::string serial;         // at most 10 bytes; "QI" fills it with zero bytes
    int bootloaderVersion = 6;  // reported while the bootloader runs
    bool inBootloader = false;
    // Faults.
    bool refusesBootloader = false;   // "QB" leaves it in its application
    bool refusesStart = false;        // "QE" leaves it in its bootloader
    bool failsPreamble = false;       // every erase preamble is answered "not written"
    std::map<int, int> pageFailures;  // page number: "not written" answers still to come
    // What the bootloader did.
    std::map<int, std::string> flash;       // page number: the 64 bytes written there
    std::optional<std::string> eraseBlock;  // the 16 parameter bytes of the last preamble
    bool erased = false;                    // a preamble was taken since the bootloader started
};

// The page form a bootloader of `version` takes: 1 ("QP", one page byte),
// 2 ("QPP", two page bytes) or 3 (as 2, after an erase preamble); 0 for
// versions 8 to 12, which take any of them.
int SensorPageFormat(int version);

class cSensorHost : public cBehaviour {
  public:
    // `portCount`: the number the host reports; no value: as many as the
    // highest port that holds a sensor.
    explicit cSensorHost(std::optional<int> portCount = std::nullopt) : portCount_(portCount) {}

    int PortCount() const;
    void SetPortCount(int count) { portCount_ = count; }

    // Puts `sensor` on `port` (0-based), replacing what was there.
    sSimSensor& Plug(int port, sSimSensor sensor);
    void Unplug(int port) { sensors_.erase(port); }
    sSimSensor* Sensor(int port);

    // The last "QX" state of each port: true enabled, false disabled.
    const std::map<int, bool>& Traffic() const { return traffic_; }

    eResult Handle(cDevice& device, const std::string& command, std::string& payload) override;

  private:
    eResult WritePage(sSimSensor& sensor, const std::string& command, std::string& payload);

    std::optional<int> portCount_;
    std::map<int, sSimSensor> sensors_;
    std::map<int, bool> traffic_;
};

// Makes `device` a sensor host with `portCount` ports.
std::shared_ptr<cSensorHost> AddSensorHost(cDevice& device, int portCount);

// Scenario keys of a sensor host ("sensor_ports", "sensor<N>"), see
// sim/README.md. False with a message in `error` for a malformed value.
bool ParseSensorKey(const std::string& key, const std::string& value, sDeviceData& device,
                    std::string& error);

}  // namespace sim
