/*
 * Carries bus traffic over a TCP connection to a bridge. The constructor takes host and port from
 * the process-wide lists, so a device must be registered before its port is made, and it waits for
 * the connect to end. After that, reads take only what has arrived, and sends wait for room within
 * a stall limit. A send that fails or stalls sets broken_, which turns later reads and sends into
 * no-ops.
 */
#include "transport/net_comport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <chrono>

#include "common/diagnostics.h"
#include "transport/port_ranges.h"

// Parallel lists: entry i of both describes device i, so they must grow and empty together.
std::vector<std::string> cNetComPort::m_Hostnames;
std::vector<int> cNetComPort::m_NetPorts;

namespace {

constexpr size_t kReadPiece = 128;

}  // namespace

void cNetComPort::AddNetworkDevice(const std::string& host, int port) {
    m_Hostnames.push_back(host);
    m_NetPorts.push_back(port);
}

void cNetComPort::ForgetNetworkDevices() {
    m_Hostnames.clear();
    m_NetPorts.clear();
}

// wxSOCKET_NOWAIT makes Read and Write return at once with what they could move; the loops below
// rely on that.
cNetComPort::cNetComPort(int portNumber)
    : cPhysicalComPort(portNumber), wxSocketClient(wxSOCKET_NOWAIT) {
    const sPortRange& range = PortRange(ePortKind::kNet);
    if (!range.Holds(portNumber))
        return;
    // Port number 302 gives device 2, which needs at least three registered entries.
    const int device = range.Index(portNumber);
    if (static_cast<size_t>(device) >= m_Hostnames.size()) {
        Fail("network device " + std::to_string(device) + ": none registered (-c net HOST[:PORT])");
        return;
    }
    const std::string& host = m_Hostnames[static_cast<size_t>(device)];
    const int port = m_NetPorts[static_cast<size_t>(device)];
    // An empty name would stand for this machine; a port beyond 16 bits would
    // wrap around to another one.
    if (host.empty()) {
        Fail("network bridge: no host name (-c net HOST[:PORT])");
        return;
    }
    if (port < 0 || port > 65535) {
        Fail("network bridge " + host + ": no such TCP port (0..65535)");
        return;
    }
    where_ = host + ":" + std::to_string(port);
    wxIPV4address address;
    if (!address.Hostname(wxString::FromUTF8(host.c_str())) ||
        !address.Service(static_cast<unsigned short>(port))) {
        Fail("network bridge " + where_ + ": the name does not resolve to an address");
        return;
    }
    // The library would wait 600 s for a bridge that does not answer.
    SetTimeout(kConnectTimeoutS);
    // Steady, so a change of the system time cannot distort the measured wait.
    const auto start = std::chrono::steady_clock::now();
    SetOpen(Connect(address, true));
    // The library reports a refusal as a time-out too; the clock tells them apart.
    const bool waitedOut =
        std::chrono::steady_clock::now() - start >= std::chrono::seconds(kConnectTimeoutS);
    if (IsOpen()) {
        // Each command frame goes out at once, not held back to fill a
        // segment while the bus waits for it.
        const int on = 1;
        // Failure here is only noted: the connection still works, just with possible delays.
        if (!SetOption(IPPROTO_TCP, TCP_NODELAY, &on, sizeof on))
            diag::Notef("network bridge %s: TCP_NODELAY not set", where_.c_str());
        diag::Notef("network bridge %s: connected", where_.c_str());
    }
    else if (waitedOut)
        Fail("network bridge " + where_ + ": no connection within " +
             std::to_string(kConnectTimeoutS) + " s");
    else
        Fail("network bridge " + where_ + ": connection refused or failed");
}

void cNetComPort::Fail(const std::string& why) {
    diag::Note(why);
    SetProblem(why);
}

cNetComPort::~cNetComPort() {
    Close();
}

// A stall ends the connection without marking it lost. broken_ is needed because SetOpen is not
// called here, so the open state alone would not stop later calls.
void cNetComPort::GiveUp(const char* why, bool lost) {
    diag::Notef("network bridge: %s; nothing more goes out or comes in", why);
    if (lost)
        MarkLost("network bridge " + where_ + ": " + why);
    broken_ = true;
    Close();
}

std::string cNetComPort::ReadBuffer() {
    std::string received;
    if (!IsOpen() || broken_)
        return received;
    char piece[kReadPiece];
    // Bounded: a peer that sends without end cannot keep a read going; the
    // rest waits in the socket for the next read.
    while (received.size() + kReadPiece <= kMaxReadBytes) {
        // Read reports its result through LastReadCount, which must be fetched before another
        // socket call replaces it.
        Read(piece, kReadPiece);
        const size_t count = LastReadCount();
        if (count == 0) {
            // No bytes means either nothing has arrived yet or the peer has closed. Testing only
            // then hands over the last bytes before the loss is reported, and toldClosed_ keeps
            // repeated reads from reporting it again.
            if (IsClosed() && !toldClosed_) {
                toldClosed_ = true;
                diag::Note("network bridge: the bridge has closed the connection");
                MarkLost("network bridge " + where_ + ": the bridge has closed the connection");
            }
            break;
        }
        received.append(piece, count);
        // A short piece means the socket is drained: 300 waiting bytes come as 128, 128 and 44,
        // and the loop ends without another read.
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
    // Restarted by every write that moves bytes, so the limit applies to a standstill and not to
    // the whole send; a slow bridge may take longer in total.
    Clock::time_point lastProgress = Clock::now();
    while (sent < data.size()) {
        Write(data.data() + sent, static_cast<wxUint32>(data.size() - sent));
        const size_t count = LastWriteCount();
        if (count > 0) {
            sent += count;
            lastProgress = Clock::now();
            continue;
        }
        // A full socket buffer is the one error worth waiting out.
        if (LastError() != wxSOCKET_WOULDBLOCK) {
            GiveUp("the connection has failed", true);
            return;
        }
        // With the last progress 1200 ms ago, 3800 ms of the 5000 remain for the poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            lastProgress + stall - Clock::now());
        if (left.count() <= 0) {
            GiveUp("the bridge has taken nothing for too long", false);
            return;
        }
        // Wait for room in the socket's buffer.
        pollfd room{static_cast<int>(GetSocket()), POLLOUT, 0};
        // A time-out or an interrupted poll falls through to the loop, where the next Write tries
        // again and the remaining time is worked out anew.
        if (poll(&room, 1, static_cast<int>(left.count())) > 0 &&
            (room.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            GiveUp("the connection has failed", true);
            return;
        }
    }
}
