// The sensor bus of a host device: sensor heads and accessories on numbered
// ports behind the host, reached with "Q" commands sent to the host. Ports are
// 0-based on the wire and 1-based in every printed line.
#pragma once

#include <string>

#include "common/outcome.h"
#include "protocol/sensor_answers.h"

class cSimpleComProc;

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
