// What a host device answers about its sensor bus: whether its type has one,
// the "QQ" summary and the "QI" answer of one port. Every job that talks to
// sensors reads the answers here.
#pragma once

#include <string>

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
