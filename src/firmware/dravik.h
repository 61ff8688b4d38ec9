// The wake byte ("dravik character") sent on the bus as the run's last act.
#pragma once

#include <cstdint>

class cSimpleComProc;

// Sends `value` as one unframed byte, whatever its value.
void SendDravikChar(cSimpleComProc& proc, uint8_t value);

// Announces the byte and sends it.
void CloseWithDravikChar(cSimpleComProc& proc, uint8_t value);
