// Line rates as free numbers, and whole line settings, through the kernel's
// termios2 interface. Kept in a
// file of its own because the kernel's terminal header cannot share a
// translation unit with the C library's <termios.h>.
#pragma once

#include <cstddef>

namespace uart {

// A terminal's line settings as the driver holds them, the rate included
// whether it is a rate code or a free number.
struct sSavedLine {
    alignas(8) unsigned char settings[64] = {};
    bool valid = false;
};

// Reads the settings of `fd` into `saved`; false (and `saved` not valid) when
// the driver cannot tell.
bool SaveLine(int fd, sSavedLine& saved);

// Puts saved settings back at once; false when they are not valid or the
// driver refuses them.
bool RestoreLine(int fd, const sSavedLine& saved);

// Sets `baud` bit/s in both directions as a free number (not one of the fixed
// rate codes), with 8 data bits, no parity and one stop bit; every other setting
// stays. False when the driver rejects the call or `baud` is not positive.
bool SetFreeRate(int fd, int baud);

// The output rate in force in bit/s, whichever way it was set; -1 when the
// driver cannot say.
long RateInForce(int fd);

}  // namespace uart
