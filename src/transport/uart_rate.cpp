/*
 * Each call goes straight to the driver by ioctl and keeps no state here; a caller that wants the
 * old line back holds the sSavedLine between SaveLine and RestoreLine.
 */
#include "transport/uart_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstring>

namespace uart {

static_assert(sizeof(termios2) <= sizeof(sSavedLine::settings), "room for the kernel's settings");

bool SaveLine(int fd, sSavedLine& saved) {
    termios2 line{};
    saved.valid = ::ioctl(fd, TCGETS2, &line) == 0;
    // On failure the old bytes stay in `settings`; only `valid` tells they are stale.
    if (saved.valid)
        std::memcpy(saved.settings, &line, sizeof line);
    return saved.valid;
}

bool RestoreLine(int fd, const sSavedLine& saved) {
    if (!saved.valid)
        return false;
    termios2 line{};
    std::memcpy(&line, saved.settings, sizeof line);
    return ::ioctl(fd, TCSETS2, &line) == 0;
}

bool SetFreeRate(int fd, int baud) {
    if (baud <= 0)
        return false;
    termios2 line{};
    if (::ioctl(fd, TCGETS2, &line) != 0)
        return false;
    // A zero input-rate field makes the input run at the output rate.
    line.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CBAUD | CIBAUD);
    // BOTHER makes the kernel take the rate from c_ospeed, not from a code in CBAUD.
    line.c_cflag |= CS8 | BOTHER;
    line.c_ispeed = static_cast<speed_t>(baud);
    line.c_ospeed = static_cast<speed_t>(baud);
    // TCSETS2 does not wait for queued output to drain first.
    return ::ioctl(fd, TCSETS2, &line) == 0;
}

long RateInForce(int fd) {
    termios2 line{};
    if (::ioctl(fd, TCGETS2, &line) != 0)
        return -1;
    return static_cast<long>(line.c_ospeed);
}

}  // namespace uart
