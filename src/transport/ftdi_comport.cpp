#include "transport/ftdi_comport.h"

#include <algorithm>
#include <cstdint>

#include "common/console.h"
#include "common/diagnostics.h"
#include "transport/port_ranges.h"

namespace {

constexpr uint32_t kOpenBaud = 19200;
// The adapter sends what it holds after this long at the latest; its default
// of 16 ms can push a short answer past a 25 ms poll.
constexpr uint8_t kLowLatencyMs = 2;
// The most one read takes (the port-wide cap); what is left waits for the
// next read. Also guards the buffer against a queue count that no adapter
// could hold.
constexpr uint32_t kMaxFtdiReadBytes = static_cast<uint32_t>(kMaxReadBytes);

// The library waits without end by default. A read asks only for bytes that
// are already queued, so it never needs to wait; the bound guards the run
// against one that would.
constexpr uint32_t kReadTimeoutMs = 100;
// A write that the adapter has not taken in this time fails: the exchange
// then fails like one whose answer does not come, and the job's tries go on.
// Far above what a frame needs on the wire at the usual rates.
constexpr uint32_t kWriteTimeoutMs = 500;
// A longer write gets twice its time on the wire, and this much more.
constexpr uint32_t kWriteMarginMs = 200;

// Milliseconds that `bytes` take on the line at `baud` (10 bits a byte).
uint64_t WireMs(size_t bytes, uint32_t baud) {
    return (static_cast<uint64_t>(bytes) * 10 * 1000 + baud - 1) / baud;
}

}  // namespace

cFtdiComPort::cFtdiComPort(int portNumber) : cPhysicalComPort(portNumber) {
    const sPortRange& range = PortRange(ePortKind::kUsb);
    if (!range.Holds(portNumber))
        return;
    const std::string name = "usb" + std::to_string(range.Index(portNumber));
    if (!cFtdiDllWrapper::GetInstance().IsAvailable()) {
        SetProblem(name + ": no FTDI library (" + cFtdiDllWrapper::GetInstance().Problem() + ")");
        return;
    }
    FtHandle handle = nullptr;
    const FtStatus opened = pt2Open(range.Index(portNumber), &handle);
    if (opened != kFtOk || handle == nullptr) {
        SetProblem(name + ": " + FtStatusText(opened));
        return;
    }
    const FtStatus rate = pt2SetBaudrate(handle, kOpenBaud);
    if (rate != kFtOk) {
        pt2Close(handle);
        SetProblem(name + ": the line speed is refused: " + FtStatusText(rate));
        return;
    }
    if (pt2SetLatencyTimer)
        pt2SetLatencyTimer(handle, kLowLatencyMs);  // a refusal keeps the old timer
    handle_ = handle;
    baud_ = kOpenBaud;
    if (!BoundWrites(0))
        diag::Notef("USB adapter %d: the library sets no time-outs; a stuck write can hold the run",
                    range.Index(portNumber));
    SetOpen(true);
}

bool cFtdiComPort::BoundWrites(size_t bytes) {
    const uint64_t needed = 2 * WireMs(bytes, baud_ != 0 ? baud_ : kOpenBaud) + kWriteMarginMs;
    const uint32_t timeout =
        needed > kWriteTimeoutMs ? static_cast<uint32_t>(std::min<uint64_t>(needed, UINT32_MAX))
                                 : kWriteTimeoutMs;
    if (timeout <= writeTimeoutMs_)
        return true;
    if (pt2SetTimeouts == nullptr || pt2SetTimeouts(handle_, kReadTimeoutMs, timeout) != kFtOk)
        return false;
    writeTimeoutMs_ = timeout;
    return true;
}

cFtdiComPort::~cFtdiComPort() {
    if (handle_ != nullptr)
        pt2Close(handle_);
}

void cFtdiComPort::SetBaudrate(int baud) {
    if (handle_ == nullptr || baud <= 0)
        return;
    const FtStatus status = pt2SetBaudrate(handle_, static_cast<uint32_t>(baud));
    if (status != kFtOk) {
        diag::Notef("line speed %d bit/s refused by the adapter (FTDI status %u); %u stays", baud,
                    status, baud_);
        return;
    }
    baud_ = static_cast<uint32_t>(baud);
}

std::string cFtdiComPort::ReadBuffer() {
    if (handle_ == nullptr)
        return std::string();
    uint32_t waiting = 0;
    const FtStatus status = pt2GetQueueStatus(handle_, &waiting);
    if (IsDeviceGone(status))
        MarkLost(AdapterName() + ": " + FtStatusText(status));
    if (status != kFtOk || waiting == 0)
        return std::string();
    if (waiting > kMaxFtdiReadBytes)
        waiting = kMaxFtdiReadBytes;
    std::string buffer(waiting, '\0');
    uint32_t got = 0;
    if (pt2Read(handle_, &buffer[0], waiting, &got) != kFtOk)
        return std::string();
    buffer.resize(got < waiting ? got : waiting);
    return buffer;
}

void cFtdiComPort::SendBuffer(const std::string& data) {
    sendFailed_ = false;
    if (handle_ == nullptr || data.empty())
        return;
    BoundWrites(data.size());  // a refusal keeps the time-out set before
    std::string copy = data;   // the library takes a pointer to writable bytes
    uint32_t written = 0;
    const FtStatus status =
        pt2Write(handle_, &copy[0], static_cast<uint32_t>(copy.size()), &written);
    // On its time-out the library reports success with fewer bytes written.
    if (status != kFtOk || written != copy.size()) {
        sendFailed_ = true;
        if (IsDeviceGone(status))
            MarkLost(AdapterName() + ": " + FtStatusText(status));
        diag::Notef("USB write failed: %u of %zu bytes taken (FTDI status %u)", written,
                    copy.size(), status);
        console::Print("FTDI write failed");
        console::Flush();
    }
}

std::string cFtdiComPort::AdapterName() const {
    return "usb" + std::to_string(PortRange(ePortKind::kUsb).Index(PortNumber()));
}

bool cFtdiComPort::ReadDeviceInfo(std::string& serial, std::string& description) {
    if (handle_ == nullptr)
        return false;
    uint32_t type = 0;
    uint32_t id = 0;
    char serialBuffer[kInfoBufferSize] = {};
    char descriptionBuffer[kInfoBufferSize] = {};
    if (pt2GetDeviceInfo(handle_, &type, &id, serialBuffer, descriptionBuffer, nullptr) != kFtOk)
        return false;
    serial = AdapterText(serialBuffer, sizeof serialBuffer);
    description = AdapterText(descriptionBuffer, sizeof descriptionBuffer);
    return true;
}

std::string cFtdiComPort::GetDescription() {
    std::string serial;
    std::string description;
    return ReadDeviceInfo(serial, description) ? description : std::string();
}

std::string cFtdiComPort::GetSerial() {
    std::string serial;
    std::string description;
    return ReadDeviceInfo(serial, description) ? serial : std::string();
}

int cFtdiComPort::GetComPortNumber() {
    if (handle_ == nullptr)
        return -1;
    int32_t number = 0;
    if (pt2GetComPortNumber(handle_, &number) != kFtOk)
        return -1;
    return number;
}
