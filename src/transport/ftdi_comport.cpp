#include "transport/ftdi_comport.h"

#include "common/console.h"

namespace {

constexpr uint32_t kOpenBaud = 19200;
// The adapter sends what it holds after this long at the latest; its default
// of 16 ms can push a short answer past a 25 ms poll.
constexpr uint8_t kLowLatencyMs = 2;
// The most one read takes (the port-wide cap); what is left waits for the
// next read. Also guards the buffer against a queue count that no adapter
// could hold.
constexpr uint32_t kMaxFtdiReadBytes = static_cast<uint32_t>(kMaxReadBytes);

}  // namespace

cFtdiComPort::cFtdiComPort(int portNumber) : cPhysicalComPort(portNumber) {
    if (portNumber < 200 || portNumber > 299)
        return;
    const std::string name = "usb" + std::to_string(portNumber - 200);
    if (!cFtdiDllWrapper::GetInstance().IsAvailable()) {
        SetProblem(name + ": no FTDI library (" + cFtdiDllWrapper::GetInstance().Problem() + ")");
        return;
    }
    FtHandle handle = nullptr;
    const FtStatus opened = pt2Open(portNumber - 200, &handle);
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
    SetOpen(true);
}

cFtdiComPort::~cFtdiComPort() {
    if (handle_ != nullptr)
        pt2Close(handle_);
}

void cFtdiComPort::SetBaudrate(int baud) {
    if (handle_ == nullptr || baud <= 0)
        return;
    pt2SetBaudrate(handle_, static_cast<uint32_t>(baud));
}

std::string cFtdiComPort::ReadBuffer() {
    if (handle_ == nullptr)
        return std::string();
    uint32_t waiting = 0;
    const FtStatus status = pt2GetQueueStatus(handle_, &waiting);
    if (IsDeviceGone(status))
        MarkLost("usb" + std::to_string(PortNumber() - 200) + ": " + FtStatusText(status));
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
    if (handle_ == nullptr || data.empty())
        return;
    std::string copy = data;  // the library takes a pointer to writable bytes
    uint32_t written = 0;
    pt2Write(handle_, &copy[0], static_cast<uint32_t>(copy.size()), &written);
    if (written != copy.size()) {
        console::Print("FTDI write failed");
        console::Flush();
    }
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
