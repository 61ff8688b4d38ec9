#include "transport/uart_comport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/diagnostics.h"
#include "common/number_text.h"
#include "common/text_printf.h"
#include "transport/port_ranges.h"
#include "transport/uart_drain.h"
#include "transport/uart_rate.h"

namespace {

constexpr speed_t kOpenSpeed = B19200;
constexpr long kOpenBaud = 19200;

// A write that hands over nothing for this long is abandoned: the device has
// stopped taking bytes (flow control held, or the adapter is stuck).
constexpr int kWriteStallMs = 5000;
// How long one wait for room in the driver's queue may last.
constexpr int kWriteWaitMs = 20;

// A driver may settle on a rate near the one asked for (the nearest divisor);
// within this many per mille the rate counts as taken.
constexpr long kRateTolerancePermille = 30;

// Where the ports live when no folder of links is given.
struct sNodeRange {
    int first;
    int last;
    const char* prefix;
};
constexpr sNodeRange kNodeRanges[] = {
    {0, 31, "/dev/ttyS"},
    {32, 63, "/dev/ttyUSB"},
    {64, 95, "/dev/ttyACM"},
};

struct sStandardRate {
    int baud;
    speed_t speed;
};
constexpr sStandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// The rate code for `baud`, or B0 when the rate has none.
speed_t StandardSpeed(int baud) {
    for (const sStandardRate& rate : kStandardRates) {
        if (rate.baud == baud)
            return rate.speed;
    }
    return B0;
}

void SetFrame8N1(termios& line) {
    line.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    line.c_cflag |= CS8;
}

// Both directions at `speed`; a cleared input-rate field means "as output".
bool SetSpeed(termios& line, speed_t speed) {
    line.c_cflag &= ~CIBAUD;
    return cfsetispeed(&line, speed) == 0 && cfsetospeed(&line, speed) == 0;
}

// Bytes pass untouched both ways: no echo, no line editing, no signals, no
// character translation, no software flow control. Hardware flow control
// (CRTSCTS) stays as found.
void SetRaw(termios& line) {
    line.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF);
    line.c_oflag &= ~OPOST;
    line.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    line.c_cflag |= CREAD | CLOCAL;
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
}

bool ConfigureLine(int fd) {
    termios line{};
    if (tcgetattr(fd, &line) != 0)
        return false;
    SetRaw(line);
    SetFrame8N1(line);
    if (!SetSpeed(line, kOpenSpeed))
        return false;
    return tcsetattr(fd, TCSANOW, &line) == 0;
}

// Exclusive use: TIOCEXCL stops further opens of the terminal (except by
// root), the lock stops every other port object and cooperating program.
bool TakeExclusive(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    if (::ioctl(fd, TIOCEXCL) != 0)
        return false;
    return true;
}

void CloseNode(int fd, bool exclusive) {
    if (exclusive)
        ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

// Which process holds a lock on the node open as `fd`, as the kernel's lock
// table says: " (process N, name)", or empty when it does not say.
std::string LockHolder(int fd) {
    struct stat node {};
    if (::fstat(fd, &node) != 0)
        return std::string();
    const std::string id = StringPrintf("%02x:%02x:%lu", major(node.st_dev), minor(node.st_dev),
                                        static_cast<unsigned long>(node.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        fields >> number >> kind;
        if (kind == "->")
            fields >> kind;
        fields >> mode >> access >> pid >> where;
        if (where != id || pid == std::to_string(::getpid()))
            continue;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        std::getline(comm, name);
        return " (process " + pid + (name.empty() ? "" : ", " + name) + ")";
    }
    return std::string();
}

// Whether the node open as `fd` refuses further opens (TIOCEXCL) already;
// false when the kernel cannot tell.
bool IsExclusive(int fd) {
#ifdef TIOCGEXCL
    int exclusive = 0;
    return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
#else
    (void)fd;
    return false;
#endif
}

// What to do about a node this user may not open.
const char kPermissionHint[] =
    " (serial ports belong to the group dialout: join it with \"sudo adduser $USER dialout\""
    " and log in again)";

// Opens and sets up the node; the descriptor, or -1 with nothing held and
// `why` saying what went wrong (with -v, said at once). `found` and
// `foundExclusive` get the node's settings before they were changed.
int OpenNode(const std::string& path, uart::sSavedLine& found, bool& foundExclusive,
             std::string& why) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        diag::Notef("serial node %s: %s", path.c_str(), std::strerror(error));
        why = path + ": " + std::strerror(error);
        if (error == EACCES)
            why += kPermissionHint;
        return -1;
    }
    termios probe{};
    if (tcgetattr(fd, &probe) != 0) {
        diag::Notef("serial node %s: not a terminal", path.c_str());
        why = path + ": not a serial port (not a terminal)";
        ::close(fd);
        return -1;
    }
    uart::SaveLine(fd, found);
    foundExclusive = IsExclusive(fd);
    if (!TakeExclusive(fd)) {
        // Someone else holds it: leave its settings alone.
        why = path + ": held by another process" + LockHolder(fd);
        diag::Notef("serial node %s", why.c_str());
        ::close(fd);
        return -1;
    }
    if (!ConfigureLine(fd)) {
        why = path + ": the line cannot be set up: " + std::strerror(errno);
        diag::Notef("serial node %s", why.c_str());
        uart::RestoreLine(fd, found);
        CloseNode(fd, !foundExclusive);
        return -1;
    }
    diag::Notef("serial node %s opened", path.c_str());
    return fd;
}

// A read or write error that says the device has gone (unplugged, hung up).
bool DeviceGone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF || error == EPIPE;
}

bool ApplyRate(int fd, int baud) {
    const speed_t speed = StandardSpeed(baud);
    if (speed == B0)
        return uart::SetFreeRate(fd, baud);
    termios line{};
    if (tcgetattr(fd, &line) != 0)
        return false;
    SetFrame8N1(line);
    if (!SetSpeed(line, speed))
        return false;
    return tcsetattr(fd, TCSANOW, &line) == 0;
}

bool RateTaken(long actual, int requested) {
    if (actual < 0)
        return true;  // the driver cannot tell: trust its answer to the call
    const long difference = actual > requested ? actual - requested : requested - actual;
    return difference * 1000 <= static_cast<long>(requested) * kRateTolerancePermille;
}

// Waits up to kWriteWaitMs for room in the driver's queue. False when the
// device has failed.
bool WaitForRoom(int fd) {
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLOUT;
    const int ready = ::poll(&entry, 1, kWriteWaitMs);
    if (ready < 0)
        return errno == EINTR;
    return (entry.revents & POLLNVAL) == 0;
}

// Hands every byte of `data` to the driver, waiting for room while its queue
// is full. 0 when all went; else the error of the write that failed, or
// ETIMEDOUT when the device took nothing for kWriteStallMs.
int HandOver(int fd, const std::string& data) {
    using Clock = std::chrono::steady_clock;
    size_t sent = 0;
    Clock::time_point lastProgress = Clock::now();
    while (sent < data.size()) {
        const ssize_t count = ::write(fd, data.data() + sent, data.size() - sent);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            lastProgress = Clock::now();
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;  // device failed
        if (Clock::now() - lastProgress > std::chrono::milliseconds(kWriteStallMs))
            return ETIMEDOUT;
        if (!WaitForRoom(fd))
            return EBADF;
    }
    return 0;
}

// Whether the other end has hung up: a terminal that has lost its device
// reads as empty, like one with nothing to read, but polls as hung up.
bool HungUp(int fd) {
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLIN;
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

cUartComPort::cUartComPort(int portNumber) : cUartComPort(portNumber, DevicePath(portNumber)) {}

cUartComPort::cUartComPort(int portNumber, const std::string& devicePath)
    : cPhysicalComPort(portNumber) {
    if (devicePath.empty()) {
        const sPortRange* range = FindPortRange(portNumber);
        if (range && range->kind == ePortKind::kUsb)
            SetProblem("usb" + itos(range->Index(portNumber)) + ": no such adapter");
        else
            SetProblem("COM" + itos(portNumber + 1) + ": no serial node has this number");
        diag::Note(Problem());
        return;
    }
    path_ = devicePath;
    std::string why;
    fd_ = OpenNode(devicePath, found_, foundExclusive_, why);
    SetOpen(fd_ >= 0);
    if (fd_ < 0)
        SetProblem(why);
}

cUartComPort::~cUartComPort() {
    if (fd_ < 0)
        return;
    // Only on request: the run's own channel stays raw, since a line that
    // echoed again could send a late answer back onto the bus.
    if (restoreOnClose_)
        uart::RestoreLine(fd_, found_);
    CloseNode(fd_, !foundExclusive_);
}

std::string cUartComPort::DevicePath(int portNumber) {
    if (!IsPortOf(ePortKind::kSerial, portNumber))
        return std::string();
    const char* folder = std::getenv("TESSARK_COMDIR");
    if (folder != nullptr && *folder != '\0') {
        return std::string(folder) + "/com" + itos(portNumber + 1);
    }
    for (const sNodeRange& range : kNodeRanges) {
        if (portNumber >= range.first && portNumber <= range.last) {
            return range.prefix + itos(portNumber - range.first);
        }
    }
    return std::string();
}

void cUartComPort::SetBaudrate(int baud) {
    if (fd_ < 0 || baud <= 0)
        return;  // rate 0 would hang up the line
    const long before = uart::RateInForce(fd_);
    if (!ApplyRate(fd_, baud)) {
        diag::Notef("line speed %d bit/s refused by the driver; %ld stays", baud, before);
        return;
    }
    // Some drivers answer an impossible rate by quietly choosing another one.
    const long actual = uart::RateInForce(fd_);
    if (!RateTaken(actual, baud) && before > 0 && before <= std::numeric_limits<int>::max()) {
        diag::Notef("line speed %d bit/s: the driver chose %ld instead; %ld stays", baud, actual,
                    before);
        ApplyRate(fd_, static_cast<int>(before));
    }
}

std::string cUartComPort::ReadBuffer() {
    std::string received;
    if (fd_ < 0)
        return received;
    // Bounded: a device that streams without pause ends the read at the cap,
    // and what it sends meanwhile waits in the driver for the next read.
    char chunk[kMaxReadBytes];
    while (received.size() < kMaxReadBytes) {
        const ssize_t count = ::read(fd_, chunk, kMaxReadBytes - received.size());
        if (count > 0) {
            received.append(chunk, static_cast<size_t>(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            // Nothing more for now, or the device is gone.
            if (count < 0 && DeviceGone(errno))
                MarkLost(path_ + ": " + std::strerror(errno));
            else if (count == 0 && received.empty() && HungUp(fd_))
                MarkLost(path_ + ": the device has hung up");
            break;
        }
    }
    return received;
}

void cUartComPort::SendBuffer(const std::string& data) {
    if (fd_ < 0)
        return;
    const int error = HandOver(fd_, data);
    if (error != 0 && DeviceGone(error))
        MarkLost(path_ + ": " + std::strerror(error));
    if (error != 0)
        return;
    // The polls for an answer begin when this returns: only once the frame
    // has left for the line.
    const long rate = uart::RateInForce(fd_);
    uart::WaitUntilSent(uart::DrainIoOf(fd_), data.size(), rate > 0 ? rate : kOpenBaud);
}
