// A hostile device: answers every command with seeded random garbage, so that
// whole runs of the tool can be driven through the worst a broken or malicious
// device may send, and repeated exactly from the seed.
#pragma once

#include <cstdint>
#include <memory>

#include "device.h"

namespace sim {

// Each answer is one of: silence; the command echoed and a random run of hex
// digits of any length (a well-checksummed frame of the wrong size); random
// bytes, non-hex and control bytes included, in a valid frame; a frame from
// another address; a wrong checksum; unframed bytes without a carriage return.
std::shared_ptr<cBehaviour> MakeHostileBehaviour(uint32_t seed);

}  // namespace sim
