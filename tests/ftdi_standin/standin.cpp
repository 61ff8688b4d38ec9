// A stand-in for FTDI's D2XX library, built for the tests only and never
// installed. Its adapters are listed in the file that VONDREL_FTDI_STANDIN
// names; each one reaches the bus simulator over TCP (vondrel-sim --tcp), so
// the tool's USB port runs against simulated devices, through the same loader
// and entry points as with the real library.
//
// The file, one "key = value" a line ('#' starts a comment):
//
//   log = PATH            every call that changes an adapter, one line each
//   [device]              starts an adapter; the keys below describe it
//   description = TEXT    product description (\xHH and \\ escapes; over 256
//   serial = TEXT         bytes fill the caller's buffer without a terminator)
//   com = N | none        COM number, or "not supported" (the default)
//   tcp = PORT            the simulator's port on 127.0.0.1; none: no open
//   latency = MS          latency timer at open (default 16)
//   open_fails = yes      the adapter never opens
//   info_fails = yes      device information fails
//   short_write = yes     every write takes only half of its bytes
//   write_fails = yes     every write fails with an I/O error, taking nothing
//   write_stalls = yes    the adapter takes nothing: a write ends when the
//                         write time-out of FT_SetTimeouts runs out, with
//                         success and 0 bytes written; without a time-out it
//                         waits for ever, as the library does by default
//   refuse_baud = R,R...  these rates are refused
//   unplug_after = N      after N writes the adapter is gone
//
// The latency timer: the adapter hands received bytes to the host when 62 of
// them are waiting, and otherwise at the end of each latency period.
//
// Built three times: whole, without FT_Read (an incomplete library) and
// without FT_SetLatencyTimer (an older one).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Status = uint32_t;

constexpr Status kOk = 0;
constexpr Status kInvalidHandle = 1;
constexpr Status kDeviceNotFound = 2;
constexpr Status kDeviceNotOpened = 3;
constexpr Status kIoError = 4;
constexpr Status kInvalidBaudRate = 7;
constexpr Status kNotSupported = 17;

constexpr size_t kTextBuffer = 256;  // what the caller passes for each text
constexpr size_t kPacketPayload = 62;

struct sDevice {
    std::string description;
    std::string serial;
    bool hasCom = false;
    int32_t com = -1;
    int tcpPort = -1;
    int latencyMs = 16;
    bool openFails = false;
    bool infoFails = false;
    bool shortWrite = false;
    bool writeFails = false;
    bool writeStalls = false;
    std::vector<uint32_t> refusedRates;
    int unplugAfter = -1;
};

struct sConfig {
    std::string log;
    std::vector<sDevice> devices;
};

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool Yes(const std::string& value) {
    return value == "yes" || value == "1" || value == "true";
}

void SetKey(sDevice& device, const std::string& key, const std::string& value) {
    if (key == "description") {
        device.description = Unescape(value);
    } else if (key == "serial") {
        device.serial = Unescape(value);
    } else if (key == "com") {
        device.hasCom = value != "none";
        device.com = std::atoi(value.c_str());
    } else if (key == "tcp") {
        device.tcpPort = value == "none" ? -1 : std::atoi(value.c_str());
    } else if (key == "latency") {
        device.latencyMs = std::atoi(value.c_str());
    } else if (key == "open_fails") {
        device.openFails = Yes(value);
    } else if (key == "info_fails") {
        device.infoFails = Yes(value);
    } else if (key == "short_write") {
        device.shortWrite = Yes(value);
    } else if (key == "write_fails") {
        device.writeFails = Yes(value);
    } else if (key == "write_stalls") {
        device.writeStalls = Yes(value);
    } else if (key == "refuse_baud") {
        size_t start = 0;
        while (start < value.size()) {
            const size_t comma = value.find(',', start);
            const std::string rate = value.substr(start, comma - start);
            device.refusedRates.push_back(
                static_cast<uint32_t>(std::strtoul(Trim(rate).c_str(), nullptr, 10)));
            start = comma == std::string::npos ? value.size() : comma + 1;
        }
    } else if (key == "unplug_after") {
        device.unplugAfter = std::atoi(value.c_str());
    }
}

sConfig ReadConfig() {
    sConfig config;
    const char* path = std::getenv("VONDREL_FTDI_STANDIN");
    if (path == nullptr)
        return config;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line == "[device]") {
            config.devices.emplace_back();
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = Trim(line.substr(0, equals));
        const std::string value = Trim(line.substr(equals + 1));
        if (key == "log")
            config.log = value;
        else if (!config.devices.empty())
            SetKey(config.devices.back(), key, value);
    }
    return config;
}

const sConfig& Config() {
    static const sConfig config = ReadConfig();
    return config;
}

void Log(const std::string& line) {
    if (Config().log.empty())
        return;
    if (FILE* file = std::fopen(Config().log.c_str(), "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One open adapter: a thread receives from the simulator into the adapter's
// buffer and hands the bytes on to the host as the latency timer says.
class cPort {
  public:
    cPort(int index, const sDevice& device, int fd)
        : index_(index), device_(device), fd_(fd), latencyMs_(device.latencyMs) {
        if (::pipe2(wake_, O_CLOEXEC) != 0)
            wake_[0] = wake_[1] = -1;
        epoch_ = Clock::now();
        reader_ = std::thread([this] { Receive(); });
    }
    ~cPort() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        if (wake_[1] >= 0) [[maybe_unused]]
            const ssize_t woken = ::write(wake_[1], "x", 1);
        reader_.join();
        ::close(fd_);
        for (int fd : wake_) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    int Index() const { return index_; }
    const sDevice& Device() const { return device_; }

    Status Write(const char* data, uint32_t count, uint32_t* written) {
        if (device_.writeStalls)
            return Stall();
        std::lock_guard<std::mutex> lock(mutex_);
        if (gone_ || device_.writeFails)
            return kIoError;
        if (device_.unplugAfter >= 0 && writes_ >= device_.unplugAfter) {
            gone_ = true;
            ::shutdown(fd_, SHUT_RDWR);
            Log("unplugged " + std::to_string(index_));
            return kIoError;
        }
        ++writes_;
        const uint32_t take = device_.shortWrite ? count / 2 : count;
        uint32_t sent = 0;
        while (sent < take) {
            const ssize_t n = ::send(fd_, data + sent, take - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<uint32_t>(n);
        }
        *written = sent;
        return kOk;
    }

    Status QueueStatus(uint32_t* count) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gone_)
            return kIoError;
        *count = static_cast<uint32_t>(host_.size());
        return kOk;
    }

    Status Read(char* buffer, uint32_t count, uint32_t* got) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gone_)
            return kIoError;
        const size_t take = std::min<size_t>(count, host_.size());
        std::memcpy(buffer, host_.data(), take);
        host_.erase(0, take);
        *got = static_cast<uint32_t>(take);
        return kOk;
    }

    // Reads here never wait: only the write time-out matters.
    void SetWriteTimeout(uint32_t milliseconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        writeTimeoutMs_ = milliseconds;
    }

    void SetLatency(int milliseconds) {
        std::lock_guard<std::mutex> lock(mutex_);
        latencyMs_ = std::max(1, milliseconds);
        epoch_ = Clock::now();
    }

  private:
    // A write the adapter never takes: over after the write time-out, with
    // nothing written, or never when no time-out was set.
    Status Stall() {
        uint32_t timeoutMs = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            timeoutMs = writeTimeoutMs_;
        }
        if (timeoutMs == 0) {
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return kOk;
    }

    // The end of the latency period that `when` falls in.
    Clock::time_point PeriodEnd(Clock::time_point when) const {
        const auto period = std::chrono::milliseconds(latencyMs_);
        const auto periods = (when - epoch_) / period + 1;
        return epoch_ + periods * period;
    }

    void Receive() {
        bool connected = true;
        for (;;) {
            int timeoutMs = -1;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_)
                    return;
                if (!chip_.empty()) {
                    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                        flushAt_ - Clock::now());
                    timeoutMs = left.count() <= 0 ? 0 : static_cast<int>(left.count() / 1000 + 1);
                }
            }
            pollfd fds[2] = {{connected ? fd_ : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(fds, 2, timeoutMs);
            char chunk[4096];
            ssize_t n = 0;
            if (connected && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    connected = false;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = Clock::now();
            if (n > 0) {
                if (chip_.empty())
                    flushAt_ = PeriodEnd(now);
                chip_.append(chunk, static_cast<size_t>(n));
                while (chip_.size() >= kPacketPayload) {
                    host_.append(chip_, 0, kPacketPayload);
                    chip_.erase(0, kPacketPayload);
                }
            }
            if (!chip_.empty() && now >= flushAt_) {
                host_ += chip_;
                chip_.clear();
            }
        }
    }

    const int index_;
    const sDevice device_;
    const int fd_;
    int wake_[2] = {-1, -1};
    std::thread reader_;
    std::mutex mutex_;
    bool stop_ = false;
    bool gone_ = false;
    int writes_ = 0;
    int latencyMs_;
    uint32_t writeTimeoutMs_ = 0;  // 0: none, as the library has it at open
    Clock::time_point epoch_;
    Clock::time_point flushAt_;
    std::string chip_;  // received, held in the adapter
    std::string host_;  // handed to the host, waiting for FT_Read
};

std::set<cPort*>& Ports() {
    static std::set<cPort*> ports;
    return ports;
}

cPort* Find(void* handle) {
    auto* port = static_cast<cPort*>(handle);
    return Ports().count(port) ? port : nullptr;
}

bool InUse(int index) {
    for (cPort* port : Ports()) {
        if (port->Index() == index)
            return true;
    }
    return false;
}

void CopyText(const std::string& text, char* buffer) {
    if (buffer == nullptr)
        return;
    const size_t size = std::min(text.size(), kTextBuffer);
    std::memcpy(buffer, text.data(), size);
    if (size < kTextBuffer)
        buffer[size] = '\0';
}

}  // namespace

extern "C" {

Status FT_ListDevices(void*, void*, uint32_t) {
    return kNotSupported;
}

Status FT_Open(int index, void** handle) {
    const std::vector<sDevice>& devices = Config().devices;
    if (index < 0 || static_cast<size_t>(index) >= devices.size())
        return kDeviceNotFound;
    const sDevice& device = devices[static_cast<size_t>(index)];
    if (device.openFails || device.tcpPort < 0 || InUse(index))
        return kDeviceNotOpened;
    const int fd = Connect(device.tcpPort);
    if (fd < 0)
        return kDeviceNotOpened;
    auto* port = new cPort(index, device, fd);
    Ports().insert(port);
    *handle = port;
    Log("open " + std::to_string(index));
    return kOk;
}

Status FT_Close(void* handle) {
    cPort* port = Find(handle);
    if (port == nullptr)
        return kInvalidHandle;
    Log("close " + std::to_string(port->Index()));
    Ports().erase(port);
    delete port;
    return kOk;
}

Status FT_SetBaudRate(void* handle, uint32_t baud) {
    cPort* port = Find(handle);
    if (port == nullptr)
        return kInvalidHandle;
    const std::vector<uint32_t>& refused = port->Device().refusedRates;
    const bool refuse = std::find(refused.begin(), refused.end(), baud) != refused.end();
    Log("baud " + std::to_string(port->Index()) + " " + std::to_string(baud) +
        (refuse ? " refused" : ""));
    return refuse ? kInvalidBaudRate : kOk;
}

#ifndef STANDIN_WITHOUT_LATENCY
Status FT_SetLatencyTimer(void* handle, uint8_t milliseconds) {
    cPort* port = Find(handle);
    if (port == nullptr)
        return kInvalidHandle;
    Log("latency " + std::to_string(port->Index()) + " " + std::to_string(milliseconds));
    port->SetLatency(milliseconds);
    return kOk;
}
#endif

Status FT_Write(void* handle, void* data, uint32_t count, uint32_t* written) {
    cPort* port = Find(handle);
    if (port == nullptr)
        return kInvalidHandle;
    *written = 0;
    return port->Write(static_cast<const char*>(data), count, written);
}

#ifndef STANDIN_WITHOUT_READ
Status FT_Read(void* handle, void* buffer, uint32_t count, uint32_t* got) {
    cPort* port = Find(handle);
    if (port == nullptr)
        return kInvalidHandle;
    *got = 0;
    return port->Read(static_cast<char*>(buffer), count, got);
}
#endif

Status FT_GetQueueStatus(void* handle, uint32_t* count) {
    cPort* port = Find(handle);
    if (port == nullptr)
        return kInvalidHandle;
    *count = 0;
    return port->QueueStatus(count);
}

Status FT_GetDeviceInfo(void* handle, uint32_t* type, uint32_t* id, char* serial, char* description,
                        void*) {
    cPort* port = Find(handle);
    if (port == nullptr)
        return kInvalidHandle;
    if (port->Device().infoFails)
        return kIoError;
    if (type != nullptr)
        *type = 5;  // an FT232R
    if (id != nullptr)
        *id = 0x04036001;
    CopyText(port->Device().serial, serial);
    CopyText(port->Device().description, description);
    return kOk;
}

Status FT_GetComPortNumber(void* handle, int32_t* com) {
    cPort* port = Find(handle);
    if (port == nullptr)
        return kInvalidHandle;
    if (!port->Device().hasCom)
        return kNotSupported;
    *com = port->Device().com;
    return kOk;
}

Status FT_SetDataCharacteristics(void* handle, uint8_t, uint8_t, uint8_t) {
    return Find(handle) ? kOk : kInvalidHandle;
}

Status FT_SetFlowControl(void* handle, uint16_t, uint8_t, uint8_t) {
    return Find(handle) ? kOk : kInvalidHandle;
}

Status FT_SetTimeouts(void* handle, uint32_t, uint32_t writeMs) {
    cPort* port = Find(handle);
    if (port == nullptr)
        return kInvalidHandle;
    port->SetWriteTimeout(writeMs);
    return kOk;
}

}  // extern "C"
