// Network devices: the device list behind port numbers 300..399, the TCP
// connection to a bridge, reads in pieces, sends that hand over every byte,
// bridges that are unreachable, stalled or gone, and whole runs of the tool
// through the simulator's TCP endpoint.
#include "transport/net_comport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/port_selection.h"
#include "app/run.h"
#include "app/settings.h"
#include "common/console.h"
#include "common/diagnostics.h"
#include "protocol/clock.h"
#include "protocol/scomproc.h"
#include "sim/bus.h"
#include "sim/scenario.h"
#include "sim/server.h"
#include "sim/sim_port.h"

namespace {

// Sockets need the library initialised, as the tool's entry point does.
class cWxLibrary : public ::testing::Environment {
  public:
    void SetUp() override {
        wxInitialize();
        quiet_ = std::make_unique<wxLogNull>();
    }
    void TearDown() override {
        quiet_.reset();
        wxUninitialize();
    }

  private:
    std::unique_ptr<wxLogNull> quiet_;
};
::testing::Environment* const gWxLibrary = ::testing::AddGlobalTestEnvironment(new cWxLibrary);

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// The far end of the connection: a plain listening socket on loopback.
class cListener {
  public:
    explicit cListener(int backlog = 4, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address = Loopback(0);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(fd_, backlog) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~cListener() {
        for (int fd : accepted_) close(fd);
        close(fd_);
    }
    cListener(const cListener&) = delete;
    cListener& operator=(const cListener&) = delete;

    int Port() const { return port_; }

    // The next connection, waiting at most `timeoutMs`; -1 when none came.
    int Accept(int timeoutMs = 1000) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) <= 0)
            return -1;
        const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            accepted_.push_back(fd);
        return fd;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// A loopback port where nothing listens.
int UnusedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads from `fd` until `size` bytes came or `timeoutMs` passed.
std::string ReadFor(int fd, size_t size, int timeoutMs = 2000) {
    std::string got;
    const Clock::time_point start = Clock::now();
    while (got.size() < size && MsSince(start) < timeoutMs) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Every byte value, over and over.
std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return data;
}

// Waits until the port's socket has `size` bytes waiting.
bool WaitForWaiting(cNetComPort& port, int size) {
    const Clock::time_point start = Clock::now();
    int waiting = 0;
    while (MsSince(start) < 2000) {
        if (ioctl(static_cast<int>(port.GetSocket()), FIONREAD, &waiting) == 0 && waiting >= size)
            return waiting == size;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A small send buffer that the kernel does not grow: once it and the peer's
// receive buffer are full, the socket takes nothing until the peer reads.
void FixSendBuffer(cNetComPort& port) {
    const int size = 4096;
    setsockopt(static_cast<int>(port.GetSocket()), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Every test starts with an empty device list and leaves one behind.
class NetComPort : public ::testing::Test {
  protected:
    NetComPort() { cNetComPort::ForgetNetworkDevices(); }
    ~NetComPort() override {
        gComProc.reset();
        cNetComPort::ForgetNetworkDevices();
    }

    // A connected port to `listener` and the listener's side of it.
    std::unique_ptr<cNetComPort> Connect(cListener& listener, int& peer) {
        cNetComPort::AddNetworkDevice("127.0.0.1", listener.Port());
        const int number = 300 + static_cast<int>(cNetComPort::m_Hostnames.size()) - 1;
        auto port = std::make_unique<cNetComPort>(number);
        peer = listener.Accept();
        return port;
    }

    // The whole tool in this process, in real time.
    std::string RunTool(const std::vector<std::string>& args, int& code) {
        console::cCapture capture;
        code = RunProgram(
            args, [](const char*) -> const char* { return nullptr; }, SystemClock());
        gComProc.reset();
        cNetComPort::ForgetNetworkDevices();
        return capture.Text();
    }
};

TEST_F(NetComPort, DeviceListByPortNumber) {
    cListener listener;
    ASSERT_GT(listener.Port(), 0);

    // Nothing registered: no port, and nobody is contacted.
    {
        cComPort port;
        EXPECT_FALSE(port.Open(300));
        EXPECT_EQ(port.GetPortName(), "");
        EXPECT_EQ(listener.Accept(100), -1);
    }

    cNetComPort::AddNetworkDevice("127.0.0.1", listener.Port());
    ASSERT_EQ(cNetComPort::m_Hostnames, std::vector<std::string>{"127.0.0.1"});
    ASSERT_EQ(cNetComPort::m_NetPorts, std::vector<int>{listener.Port()});
    for (const int number : {301, 299, 400}) {
        EXPECT_FALSE(cNetComPort(number).IsOpen()) << number;
        EXPECT_EQ(listener.Accept(50), -1) << number;
    }

    cComPort port;
    ASSERT_TRUE(port.Open(300));
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(port.GetPortName(), "NET");
    EXPECT_EQ(port.GetDescription(), "");
    EXPECT_EQ(port.GetSerial(), "");
    EXPECT_FALSE(port.HasDescription());
    EXPECT_EQ(port.GetComPortNumber(), -1);

    // The line speed is the bridge's business: the bytes flow as before.
    port.SetBaudrate(9600);
    port.SendBuffer("01V31\r");
    EXPECT_EQ(ReadFor(peer, 6), "01V31\r");
    ASSERT_TRUE(WriteAll(peer, "01V03125e\r"));
    std::string answer;
    for (int i = 0; i < 100 && answer.size() < 10; ++i) {
        answer += port.ReadBuffer();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(answer, "01V03125e\r");
}

TEST_F(NetComPort, HostAndTcpPortFromTheCommandLine) {
    const struct {
        std::string text;
        std::string host;
        int port;
    } cases[] = {
        {"bridge", "bridge", 10001},
        {"10.0.0.7:4001", "10.0.0.7", 4001},
        {"bridge:", "bridge", 0},
        {"a:1:2", "a", 1},
        {"bridge:x12", "bridge", 0},
        {":4001", "", 4001},
        {"bridge:4294967297", "bridge", -1},
        {"bridge:-1", "bridge", -1},
    };
    for (const auto& c : cases) {
        cNetComPort::ForgetNetworkDevices();
        RegisterNetworkHost(c.text);
        EXPECT_EQ(cNetComPort::m_Hostnames, std::vector<std::string>{c.host}) << c.text;
        EXPECT_EQ(cNetComPort::m_NetPorts, std::vector<int>{c.port}) << c.text;
    }
}

TEST_F(NetComPort, ReadsEverythingWaitingIn128BytePieces) {
    cListener listener;
    int peer = -1;
    std::unique_ptr<cNetComPort> port = Connect(listener, peer);
    ASSERT_TRUE(port->IsOpen());
    ASSERT_GE(peer, 0);
    // Each frame goes out at once, not held back to fill a segment.
    int noDelay = 0;
    int length = sizeof noDelay;
    ASSERT_TRUE(port->GetOption(IPPROTO_TCP, TCP_NODELAY, &noDelay, &length));
    EXPECT_NE(noDelay, 0);
    EXPECT_EQ(port->ReadBuffer(), "");
    for (const size_t size : {1, 127, 128, 129, 255, 256, 257, 1000, 4096}) {
        const std::string data = Pattern(size);
        ASSERT_TRUE(WriteAll(peer, data));
        ASSERT_TRUE(WaitForWaiting(*port, static_cast<int>(size))) << size;
        EXPECT_EQ(port->ReadBuffer(), data) << size;
        EXPECT_EQ(port->ReadBuffer(), "") << size;
    }
    // More than one read takes: the rest comes with the next one.
    const std::string data = Pattern(kMaxReadBytes + 1000);
    ASSERT_TRUE(WriteAll(peer, data));
    ASSERT_TRUE(WaitForWaiting(*port, static_cast<int>(data.size())));
    EXPECT_EQ(port->ReadBuffer(), data.substr(0, kMaxReadBytes));
    EXPECT_EQ(port->ReadBuffer(), data.substr(kMaxReadBytes));
    EXPECT_EQ(port->ReadBuffer(), "");
}

// A peer that never stops sending cannot hold a read: each read returns, and
// together they bring the bytes in order.
TEST_F(NetComPort, AFloodingPeerCannotHoldARead) {
    cListener listener;
    int peer = -1;
    std::unique_ptr<cNetComPort> port = Connect(listener, peer);
    ASSERT_TRUE(port->IsOpen());
    ASSERT_GE(peer, 0);
    const std::string chunk = Pattern(1 << 16);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        // Gives up by itself after a while, so that a read that does not end
        // shows as a long one rather than as a hang.
        const Clock::time_point start = Clock::now();
        size_t offset = 0;
        while (!stop && MsSince(start) < 5000) {
            const ssize_t n =
                send(peer, chunk.data() + offset, chunk.size() - offset, MSG_DONTWAIT);
            if (n > 0)
                offset = (offset + static_cast<size_t>(n)) % chunk.size();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    pollfd arrived{static_cast<int>(port->GetSocket()), POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 2000), 1);
    std::string received;
    long longest = 0;
    for (int i = 0; i < 20; ++i) {
        const Clock::time_point before = Clock::now();
        received += port->ReadBuffer();
        longest = std::max(longest, MsSince(before));
    }
    stop = true;
    flood.join();
    EXPECT_LT(longest, 500);
    ASSERT_FALSE(received.empty());
    for (size_t at = 0; at < received.size(); at += chunk.size()) {
        const std::string piece = received.substr(at, chunk.size());
        ASSERT_EQ(piece, chunk.substr(0, piece.size())) << at;
    }
}

TEST_F(NetComPort, SendsEveryByteWhileThePeerTakesThemSlowly) {
    cListener listener(4, 4096);
    int peer = -1;
    std::unique_ptr<cNetComPort> port = Connect(listener, peer);
    ASSERT_TRUE(port->IsOpen());
    ASSERT_GE(peer, 0);
    FixSendBuffer(*port);

    // Far more than both buffers hold: the send must wait for the reader.
    const std::string data = Pattern(1 << 20);
    std::string received;
    std::thread reader([&] {
        const Clock::time_point start = Clock::now();
        while (received.size() < data.size() && MsSince(start) < 10000) {
            received += ReadFor(peer, 1, 100);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    port->SendBuffer(data);
    reader.join();
    EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes";

    // The connection still works both ways.
    port->SendBuffer("01V31\r");
    EXPECT_EQ(ReadFor(peer, 6), "01V31\r");
}

TEST_F(NetComPort, AConnectionThatTakesNothingIsGivenUp) {
    cListener listener(4, 4096);
    int peer = -1;
    std::unique_ptr<cNetComPort> port = Connect(listener, peer);
    ASSERT_TRUE(port->IsOpen());
    FixSendBuffer(*port);

    // The peer never reads. (The kernel may still take a last few bytes when it
    // probes the closed window, which starts the wait anew once.)
    const Clock::time_point start = Clock::now();
    port->SendBuffer(Pattern(16 << 20));
    const long waited = MsSince(start);
    EXPECT_GE(waited, cNetComPort::kSendStallMs - 200);
    EXPECT_LE(waited, 3 * cNetComPort::kSendStallMs);

    // From now on the port does nothing, at once.
    ASSERT_TRUE(WriteAll(peer, "late"));
    const Clock::time_point again = Clock::now();
    port->SendBuffer("01V31\r");
    EXPECT_EQ(port->ReadBuffer(), "");
    EXPECT_LT(MsSince(again), 100);
}

// A bridge that drops the connection: what it sent before is still read, then
// reads bring nothing and sends go nowhere, without a signal.
TEST_F(NetComPort, ADroppedConnectionReadsNothingAndSendsQuietly) {
    cListener listener;
    int peer = -1;
    std::unique_ptr<cNetComPort> port = Connect(listener, peer);
    ASSERT_TRUE(port->IsOpen());
    ASSERT_TRUE(WriteAll(peer, "01V03125e\r"));
    ASSERT_TRUE(WaitForWaiting(*port, 10));
    shutdown(peer, SHUT_RDWR);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    diag::cCapture told;
    EXPECT_EQ(port->ReadBuffer(), "01V03125e\r");
    for (int i = 0; i < 5; ++i) {
        port->SendBuffer(Pattern(300));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(port->ReadBuffer(), "") << i;
    }
    EXPECT_NE(told.Text().find("the bridge has closed the connection"), std::string::npos)
        << told.Text();
    // The port knows the channel is gone, and why; the run fails on it.
    EXPECT_TRUE(port->Lost());
    EXPECT_NE(port->LostReason().find(": the bridge has closed the connection"),
              std::string::npos)
        << port->LostReason();
}

TEST_F(NetComPort, ConnectsThatFailAtOnce) {
    cListener listener;
    const struct {
        std::string host;
        int port;
    } cases[] = {
        {"127.0.0.1", UnusedPort()},     // nothing listens: refused
        {"", listener.Port()},           // no name
        {"127.0.0.1", 65536},            // no such TCP port
        {"127.0.0.1", -1},               //
        {"256.1.1.1", listener.Port()},  // not an address
    };
    for (const auto& c : cases) {
        cNetComPort::ForgetNetworkDevices();
        cNetComPort::AddNetworkDevice(c.host, c.port);
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(cNetComPort(300).IsOpen()) << c.host << ":" << c.port;
        EXPECT_LT(MsSince(start), 1000) << c.host << ":" << c.port;
    }
    EXPECT_EQ(listener.Accept(50), -1);

    // A name that does not resolve; how long the resolver takes is its own
    // business.
    cNetComPort::ForgetNetworkDevices();
    cNetComPort::AddNetworkDevice("no-such-host.invalid", listener.Port());
    EXPECT_FALSE(cNetComPort(300).IsOpen());

    // A name that resolves.
    cNetComPort::AddNetworkDevice("localhost", listener.Port());
    EXPECT_TRUE(cNetComPort(301).IsOpen());
}

// -v says why a network channel did not open, or that it did.
TEST_F(NetComPort, SaysWhyABridgeDidNotOpen) {
    cListener listener;
    const int unused = UnusedPort();
    const struct {
        std::string host;
        int port;
        std::string line;
    } cases[] = {
        {"127.0.0.1", unused, "127.0.0.1:" + std::to_string(unused) + ": connection refused"},
        {"no-such-host.invalid", 1, "no-such-host.invalid:1: the name does not resolve"},
        {"", 1, "network bridge: no host name"},
        {"127.0.0.1", 70000, "network bridge 127.0.0.1: no such TCP port"},
        {"localhost", listener.Port(),
         "localhost:" + std::to_string(listener.Port()) + ": connected"},
    };
    for (const auto& c : cases) {
        cNetComPort::ForgetNetworkDevices();
        cNetComPort::AddNetworkDevice(c.host, c.port);
        diag::cCapture told;
        cNetComPort(300);
        EXPECT_NE(told.Text().find(c.line), std::string::npos) << told.Text();
    }
    cNetComPort::ForgetNetworkDevices();
    diag::cCapture told;
    cNetComPort(300);
    EXPECT_NE(told.Text().find("network device 0: none registered"), std::string::npos)
        << told.Text();
}

// A bridge that never completes the connection: a listener whose queue of
// connections is full drops every further attempt.
TEST_F(NetComPort, AConnectThatNeverCompletesTimesOut) {
    cListener listener(0);
    ASSERT_GT(listener.Port(), 0);
    std::vector<int> waiting;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        waiting.push_back(fd);
        const sockaddr_in address = Loopback(listener.Port());
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            continue;
        pollfd done{fd, POLLOUT, 0};
        full = poll(&done, 1, 300) == 0;
    }
    ASSERT_TRUE(full) << "the listener's queue never filled";

    cNetComPort::AddNetworkDevice("127.0.0.1", listener.Port());
    diag::cCapture told;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(cNetComPort(300).IsOpen());
    const long waited = MsSince(start);
    EXPECT_NE(told.Text().find(": no connection within 5 s"), std::string::npos) << told.Text();
    EXPECT_GE(waited, cNetComPort::kConnectTimeoutS * 1000 - 200);
    EXPECT_LE(waited, cNetComPort::kConnectTimeoutS * 1000 + 2000);
    for (int fd : waiting) close(fd);
}

// The simulator's TCP endpoint on a thread of its own, in real time.
class cBusOnTcp {
  public:
    explicit cBusOnTcp(sim::cBus& bus) : server_(bus) {
        if (pipe(stop_) != 0 || !server_.AddTcp(0, port_, error_))
            return;
        thread_ = std::thread([this] { server_.Run(stop_[0]); });
    }
    ~cBusOnTcp() {
        if (thread_.joinable()) {
            EXPECT_EQ(write(stop_[1], "x", 1), 1);
            thread_.join();
        }
        close(stop_[0]);
        close(stop_[1]);
    }
    cBusOnTcp(const cBusOnTcp&) = delete;
    cBusOnTcp& operator=(const cBusOnTcp&) = delete;

    int Port() const { return port_; }
    const std::string& Error() const { return error_; }

  private:
    sim::cServer server_;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::string error_;
    std::thread thread_;
};

sim::sScenario Bench() {
    sim::sScenario scenario;
    std::string error;
    EXPECT_TRUE(sim::LoadScenario(std::string(VONDREL_TEST_DATA_DIR) + "/../../examples/bench.ini",
                                  scenario, error))
        << error;
    return scenario;
}

struct sBusRun {
    int code = -1;
    std::string out;
    std::string wire;  // every byte that reached the bus
};

// Device jobs give the same output and put the same commands on the bus over
// the network as over a serial port, "Opened port: " aside.
TEST_F(NetComPort, JobsThroughTheSimulatorsTcpEndpoint) {
    const sim::sScenario bench = Bench();
    const std::vector<std::vector<std::string>> jobs = {
        {"-I"},
        {"-p", "V", "-pi", "T", "4660", "-pc", "T", "300", "-p", "XX"},
        {"-a", "5", "-n", "0x10"},
        {"-co", "AB", "-x", "0x1b"},
    };
    for (const auto& job : jobs) {
        auto runOn = [&](const std::string& channel, bool network) {
            sim::cBus bus;
            sim::Populate(bench, bus);
            sBusRun run;
            std::vector<std::string> args;
            if (network) {
                cBusOnTcp endpoint(bus);
                EXPECT_GT(endpoint.Port(), 0) << endpoint.Error();
                args = {"-c", "net", channel + std::to_string(endpoint.Port())};
                args.insert(args.end(), job.begin(), job.end());
                run.out = RunTool(args, run.code);
            } else {
                cVirtualClock clock;
                sim::cScopedPorts ports(clock);
                ports.Attach(0, bus);
                args = {"-c", channel};
                args.insert(args.end(), job.begin(), job.end());
                console::cCapture capture;
                run.code = RunProgram(
                    args, [](const char*) -> const char* { return nullptr; }, clock);
                gComProc.reset();
                run.out = capture.Text();
            }
            run.wire = bus.RawLog();
            return run;
        };
        const sBusRun serial = runOn("com1", false);
        const sBusRun network = runOn("127.0.0.1:", true);
        const std::string label = job[0] + " " + job.back();
        ASSERT_EQ(serial.out.compare(0, 18, "Opened port: COM1\n"), 0) << serial.out;
        ASSERT_EQ(network.out.compare(0, 17, "Opened port: NET\n"), 0) << network.out;
        EXPECT_EQ(network.out.substr(17), serial.out.substr(18)) << label;
        EXPECT_EQ(network.code, serial.code) << label;
        EXPECT_EQ(network.wire, serial.wire) << label;
    }
}

TEST_F(NetComPort, RunsWithoutABridge) {
    cListener silent;  // accepts, and closes each connection at once
    std::thread dropper([&] {
        for (int i = 0; i < 2; ++i) {
            const int fd = silent.Accept(3000);
            if (fd >= 0)
                shutdown(fd, SHUT_RDWR);
        }
    });
    const struct {
        std::vector<std::string> args;
        std::string out;
        int code;
    } cases[] = {
        {{"-c", "net", "127.0.0.1:" + std::to_string(UnusedPort()), "-I"},
         "Unable to open communication channel\n",
         1},
        {{"-c", "300", "-I"}, "Unable to open communication channel\n", 1},
        {{"-c", "net", "127.0.0.1:" + std::to_string(silent.Port()), "-I"},
         "Opened port: NET\nerror: failed\n",
         1},
        // The bridge closed the connection: the jobs time out as before, and
        // the lost channel fails the run.
        {{"-c", "net", "127.0.0.1:" + std::to_string(silent.Port()), "-p", "V", "-co", "AB"},
         "Opened port: NET\nERROR: Writing of Device Comment failed\nERROR: V: Timeout\n",
         1},
    };
    for (const auto& c : cases) {
        int code = -1;
        EXPECT_EQ(RunTool(c.args, code), c.out) << c.args[1];
        EXPECT_EQ(code, c.code) << c.args[1];
    }
    dropper.join();
}

}  // namespace
