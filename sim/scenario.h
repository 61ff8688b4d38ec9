// Scenario files: the devices of a simulated bus and their data, in INI form
// (read with wxFileConfig). The format is described in sim/README.md.
#pragma once

#include <string>
#include <vector>

#include "bus.h"
#include "device.h"

namespace sim {

struct sScenario {
    int latencyMs = kDefaultLatencyMs;
    bool lineTime = true;  // answers take their time on a pseudo-terminal's wire
    // By address; devices at one address by the names of their groups.
    std::vector<sDeviceData> devices;
};

// Reads the scenario file at `path`. False, with one line naming the file, the
// group and the key in `error`, when the file is missing or anything in it is
// malformed; `scenario` is then unchanged.
bool LoadScenario(const std::string& path, sScenario& scenario, std::string& error);

// Puts the scenario's devices on `bus` and sets its latency.
void Populate(const sScenario& scenario, cBus& bus);

}  // namespace sim
