// Names of device types and controller chips, and the identity answer to "V".
#pragma once

#include <string>

class cSimpleComProc;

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

// Asks the device at `address` for its identity ("V" with `polls` and `tries`)
// and returns the job result: a valid answer that does not echo "V" or is too
// short to hold type and revision counts as a bad answer. On success
// `typeText` holds the type digits as the device sent them (positions 3-4;
// devices send lower case) and `identity` the decoded values.
int AskIdentity(cSimpleComProc& proc, int address, int polls, int tries, std::string& typeText,
                sIdentity& identity);
