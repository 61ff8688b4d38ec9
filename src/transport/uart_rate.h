// Line rates as free numbers, through the kernel's termios2 interface. Kept in a
// file of its own because the kernel's terminal header cannot share a
// translation unit with the C library's <termios.h>.
#pragma once

namespace uart {

// Sets `baud` bit/s in both directions as a free number (not one of the fixed
// rate codes), with 8 data bits, no parity and one stop bit; every other setting
// stays. False when the driver rejects the call or `baud` is not positive.
bool SetFreeRate(int fd, int baud);

// The output rate in force in bit/s, whichever way it was set; -1 when the
// driver cannot say.
long RateInForce(int fd);

}  // namespace uart
