// The sensor bus of a host device: sensor heads and accessories on numbered
// ports behind the host, reached with "Q" commands sent to the host. Ports are
// 0-based on the wire and 1-based in every printed line.
#pragma once

#include <string>

#include "common/outcome.h"

class cSimpleComProc;

// True for the device type texts of hosts with a sensor bus ("02", "05", "06",
// "07", "08", "09", "0a", "13"), compared as text.
bool issensordevice(const std::string& hostType);

// The "QQ" answer: the host's device type text and its number of ports.
struct sSensorSummary {
    std::string hostType;
    int portCount = 0;
};
// False unless `answer` is a "QQ" answer long enough to hold both fields.
bool ParseSensorSummary(const std::string& answer, sSensorSummary& summary);

// The "QI" answer of one port.
struct sSensorPort {
    bool connected = false;  // the state field is not "00"
    int revision = 0;        // 9 or less: the sensor runs its bootloader
    std::string typeText;    // the sensor type as the host sent it
    int type = 0;            // the same as a number
    std::string serial;      // the serial bytes up to the first zero byte
};
// False unless `answer` is a "QI" answer long enough for state, revision and
// type. Serial digits missing at the end read as the end of the serial.
bool ParseSensorPort(const std::string& answer, sSensorPort& port);

// The 40-character name of a sensor type in the listing, from its type text.
std::string SensorTypeName(const std::string& typeText);

// The command that writes `serial` into the sensor at `port`: "QZ", the port
// and every byte of the serial as two hex digits, nothing appended.
std::string SensorSerialCommand(int port, const std::string& serial);

// Lists every port of the host at `address`. Ends the run (exit code 1) when
// the host does not answer as a sensor host; a host of another type lists
// nothing and the run goes on.
cOutcome ListSensors(cSimpleComProc& proc, int address);

// Writes `serial` into the sensor at port `sensorAddress` (0-based), or, when
// it is 255, into the one sensor the host reports; the port found is stored
// in `sensorAddress`. Ends the run (exit code 1) when no single sensor is found.
cOutcome WriteSensorSerial(cSimpleComProc& proc, int address, int& sensorAddress,
                           const std::string& serial);
