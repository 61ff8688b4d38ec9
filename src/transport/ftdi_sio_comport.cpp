#include "transport/ftdi_sio_comport.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/diagnostics.h"
#include "common/number_text.h"
#include "common/text_printf.h"
#include "transport/ftdi_dll.h"
#include "transport/port_ranges.h"

namespace {

// As long as the texts that FTDI's library reports may be.
constexpr size_t kAttributeSize = 256;

std::string SysRoot() {
    const char* root = std::getenv("TESSARK_SYSROOT");
    return root != nullptr ? std::string(root) : std::string();
}

// "ttyUSB<digits>" gives the number; -1 for any other name.
int TtyUsbNumber(const char* name) {
    static const char kPrefix[] = "ttyUSB";
    if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0)
        return -1;
    const char* digits = name + sizeof kPrefix - 1;
    if (*digits == '\0' || std::strlen(digits) > 6)
        return -1;
    for (const char* d = digits; *d; ++d) {
        if (*d < '0' || *d > '9')
            return -1;
    }
    return std::atoi(digits);
}

// The first kAttributeSize bytes of a sysfs attribute, without the line end
// the kernel adds; empty when it cannot be read.
std::string ReadAttribute(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::string();
    char buffer[kAttributeSize] = {};
    size_t got = 0;
    while (got < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got > 0 && buffer[got - 1] == '\n')
        --got;
    return AdapterText(buffer, got);
}

bool WriteAttribute(const std::string& path, const std::string& value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    const ssize_t n = ::write(fd, value.data(), value.size());
    ::close(fd);
    return n == static_cast<ssize_t>(value.size());
}

bool SameNode(const struct stat& a, const struct stat& b) {
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode))
        return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The COM number (1..200) whose node, in the serial port numbering, is `node`.
int ComNumberOf(const std::string& node) {
    struct stat target {};
    if (::stat(node.c_str(), &target) != 0)
        return -1;
    const sPortRange& serial = PortRange(ePortKind::kSerial);
    for (int n = serial.first; n <= serial.last; ++n) {
        const std::string path = cUartComPort::DevicePath(n);
        struct stat candidate {};
        if (!path.empty() && ::stat(path.c_str(), &candidate) == 0 && SameNode(target, candidate))
            return n + 1;
    }
    return -1;
}

sFtdiSioAdapter AdapterAt(int portNumber) {
    const sPortRange& usb = PortRange(ePortKind::kUsb);
    if (!usb.Holds(portNumber))
        return sFtdiSioAdapter();
    const std::vector<sFtdiSioAdapter> adapters = ListFtdiSioAdapters();
    const size_t index = static_cast<size_t>(usb.Index(portNumber));
    return index < adapters.size() ? adapters[index] : sFtdiSioAdapter();
}

}  // namespace

std::vector<sFtdiSioAdapter> ListFtdiSioAdapters() {
    std::vector<sFtdiSioAdapter> adapters;
    const std::string root = SysRoot();
    const std::string driver = root + "/sys/bus/usb-serial/drivers/ftdi_sio";
    DIR* dir = ::opendir(driver.c_str());
    if (dir == nullptr)
        return adapters;
    while (const dirent* entry = ::readdir(dir)) {
        const int number = TtyUsbNumber(entry->d_name);
        if (number < 0)
            continue;
        sFtdiSioAdapter adapter;
        adapter.ttyNumber = number;
        adapter.node = root + "/dev/" + entry->d_name;
        adapter.sysfsDir = driver + "/" + entry->d_name;
        adapters.push_back(adapter);
    }
    ::closedir(dir);
    std::sort(adapters.begin(), adapters.end(),
              [](const sFtdiSioAdapter& a, const sFtdiSioAdapter& b) {
                  return a.ttyNumber < b.ttyNumber;
              });
    return adapters;
}

cFtdiSioComPort::cFtdiSioComPort(int portNumber)
    : cFtdiSioComPort(portNumber, AdapterAt(portNumber)) {}

cFtdiSioComPort::cFtdiSioComPort(int portNumber, const sFtdiSioAdapter& adapter)
    : cUartComPort(portNumber, adapter.node), adapter_(adapter) {
    if (!IsOpen())
        return;
    // The port's entry sits below the USB interface, which sits below the
    // USB device that carries the texts.
    description_ = ReadAttribute(adapter_.sysfsDir + "/../../product");
    serial_ = ReadAttribute(adapter_.sysfsDir + "/../../serial");
    diag::Notef("usb%d: ttyUSB%d of the ftdi_sio driver, product \"%s\" from %s/../../product",
                PortRange(ePortKind::kUsb).Index(portNumber), adapter_.ttyNumber, diag::Visible(description_).c_str(),
                adapter_.sysfsDir.c_str());
    comPortNumber_ = ComNumberOf(adapter_.node);
    LowerLatency();
}

cFtdiSioComPort::~cFtdiSioComPort() {
    RestoreLatency();
}

// The driver's low-latency mode sends what the adapter holds after 1 ms
// instead of 16. Any user may ask for it on a port it has open; where the
// terminal does not take the request, the driver's attribute is written
// instead, when this user may.
void cFtdiSioComPort::LowerLatency() {
    serial_struct line{};
    if (::ioctl(Descriptor(), TIOCGSERIAL, &line) == 0) {
        if ((line.flags & ASYNC_LOW_LATENCY) != 0)
            return;
        const int old = line.flags;
        line.flags |= ASYNC_LOW_LATENCY;
        if (::ioctl(Descriptor(), TIOCSSERIAL, &line) == 0) {
            restoreFlags_ = true;
            oldFlags_ = old;
        }
        return;
    }
    const std::string attribute = adapter_.sysfsDir + "/latency_timer";
    const std::string old = ReadAttribute(attribute);
    if (!old.empty() && old != "1" && WriteAttribute(attribute, "1\n"))
        oldLatencyTimer_ = old;
}

void cFtdiSioComPort::RestoreLatency() {
    if (restoreFlags_) {
        serial_struct line{};
        if (::ioctl(Descriptor(), TIOCGSERIAL, &line) == 0) {
            line.flags = oldFlags_;
            ::ioctl(Descriptor(), TIOCSSERIAL, &line);
        }
    }
    if (!oldLatencyTimer_.empty())
        WriteAttribute(adapter_.sysfsDir + "/latency_timer", oldLatencyTimer_ + "\n");
}
