#include "transport/uart_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace uart {

bool SetFreeRate(int fd, int baud) {
    if (baud <= 0)
        return false;
    termios2 line{};
    if (::ioctl(fd, TCGETS2, &line) != 0)
        return false;
    // A zero input-rate field makes the input run at the output rate.
    line.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CBAUD | CIBAUD);
    line.c_cflag |= CS8 | BOTHER;
    line.c_ispeed = static_cast<speed_t>(baud);
    line.c_ospeed = static_cast<speed_t>(baud);
    return ::ioctl(fd, TCSETS2, &line) == 0;
}

long RateInForce(int fd) {
    termios2 line{};
    if (::ioctl(fd, TCGETS2, &line) != 0)
        return -1;
    return static_cast<long>(line.c_ospeed);
}

}  // namespace uart
