// A line that hangs up: after a number of commands the connection to the host
// drops once, as a network bridge that restarts does. The device itself stays.
#pragma once

#include <memory>

#include "device.h"

namespace sim {

// Must come before the behaviours that answer: lets `commands` commands
// through, then swallows the next one and asks the server to hang up (the
// device's sFaults::hangUp), once. Every command after it is answered again.
std::shared_ptr<cBehaviour> MakeHangUpBehaviour(long commands);

}  // namespace sim
