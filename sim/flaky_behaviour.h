// A flaky line in front of a device: seeded at random, an answer is lost,
// garbled (its checksum no longer matches) or held back. The device itself
// answers as always; only what reaches the tool suffers.
#pragma once

#include <cstdint>
#include <memory>

#include "device.h"

namespace sim {

struct sFlakiness {
    uint32_t seed = 1;
    // Chances per thousand answers:
    int dropPerMille = 0;    // the answer is lost
    int garblePerMille = 0;  // the answer arrives with a checksum that does not match
    int delayPerMille = 0;   // the answer comes up to `maxDelayMs` late
    int maxDelayMs = 0;
};

// Must be the device's first behaviour: it sets the faults of each answer and
// leaves the command to the behaviours after it.
std::shared_ptr<cBehaviour> MakeFlakyBehaviour(const sFlakiness& flakiness);

}  // namespace sim
