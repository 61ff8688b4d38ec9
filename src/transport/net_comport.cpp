#include "transport/net_comport.h"

#include <poll.h>

#include <chrono>

std::vector<std::string> cNetComPort::m_Hostnames;
std::vector<int> cNetComPort::m_NetPorts;

namespace {

constexpr int kFirstNetPort = 300;
constexpr int kLastNetPort = 399;
constexpr size_t kReadPiece = 128;
// At most this much per read, so that a peer that sends without end cannot
// keep a read going for ever; the rest waits in the socket for the next read.
constexpr size_t kReadLimit = 512 * kReadPiece;

}  // namespace

void cNetComPort::AddNetworkDevice(const std::string& host, int port) {
    m_Hostnames.push_back(host);
    m_NetPorts.push_back(port);
}

void cNetComPort::ForgetNetworkDevices() {
    m_Hostnames.clear();
    m_NetPorts.clear();
}

cNetComPort::cNetComPort(int portNumber)
    : cPhysicalComPort(portNumber), wxSocketClient(wxSOCKET_NOWAIT) {
    if (portNumber < kFirstNetPort || portNumber > kLastNetPort)
        return;
    const size_t index = static_cast<size_t>(portNumber - kFirstNetPort);
    if (index >= m_Hostnames.size())
        return;
    const std::string& host = m_Hostnames[index];
    const int port = m_NetPorts[index];
    // An empty name would stand for this machine; a port beyond 16 bits would
    // wrap around to another one.
    if (host.empty() || port < 0 || port > 65535)
        return;
    wxIPV4address address;
    if (!address.Hostname(wxString::FromUTF8(host.c_str())) ||
        !address.Service(static_cast<unsigned short>(port))) {
        return;
    }
    // The library would wait 600 s for a bridge that does not answer.
    SetTimeout(kConnectTimeoutS);
    SetOpen(Connect(address, true));
}

cNetComPort::~cNetComPort() {
    Close();
}

void cNetComPort::GiveUp() {
    broken_ = true;
    Close();
}

std::string cNetComPort::ReadBuffer() {
    std::string received;
    if (!IsOpen() || broken_)
        return received;
    char piece[kReadPiece];
    while (received.size() < kReadLimit) {
        Read(piece, kReadPiece);
        const size_t count = LastReadCount();
        if (count == 0)
            break;
        received.append(piece, count);
        if (count < kReadPiece)
            break;
    }
    return received;
}

void cNetComPort::SendBuffer(const std::string& data) {
    if (!IsOpen() || broken_)
        return;
    using Clock = std::chrono::steady_clock;
    const auto stall = std::chrono::milliseconds(kSendStallMs);
    size_t sent = 0;
    Clock::time_point lastProgress = Clock::now();
    while (sent < data.size()) {
        Write(data.data() + sent, static_cast<wxUint32>(data.size() - sent));
        const size_t count = LastWriteCount();
        if (count > 0) {
            sent += count;
            lastProgress = Clock::now();
            continue;
        }
        if (LastError() != wxSOCKET_WOULDBLOCK) {
            GiveUp();  // the connection has failed
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            lastProgress + stall - Clock::now());
        if (left.count() <= 0) {
            GiveUp();  // the peer has taken nothing for too long
            return;
        }
        // Wait for room in the socket's buffer.
        pollfd room{static_cast<int>(GetSocket()), POLLOUT, 0};
        if (poll(&room, 1, static_cast<int>(left.count())) > 0 &&
            (room.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            GiveUp();
            return;
        }
    }
}
