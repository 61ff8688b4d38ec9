// Names of device types and controller chips, and the identity answer to "V".
#pragma once

#include <string>

// The model name of device type `code` (0..255); empty for codes without one.
std::string DeviceName(int code);

// The controller chip of firmware controller code `code`; "-" for codes
// without one, including every code from 144 up.
std::string McuName(int code);

// The identity answer "aaVttrr..." as the tool reads it: each hex digit on its
// own, a non-digit or a missing character counting as 0.
struct sIdentity {
    int type;
    int revision;
};
sIdentity DecodeIdentity(const std::string& answer);

// Whether an answer to "V" is long enough to hold type and revision before its
// checksum and terminator; a shorter one is no identity, and its checksum
// digits are never read as type or revision.
bool HoldsIdentity(const std::string& answer);
