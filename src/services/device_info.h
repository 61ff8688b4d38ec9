// "-I": a device's identity and the firmware record it keeps.
#pragma once

#include "common/outcome.h"

class cSimpleComProc;

// Prints the report and always ends the run: 0 once the device has answered
// "V", 1 when it has not.
cOutcome ShowDeviceInfo(cSimpleComProc& proc, int address);
