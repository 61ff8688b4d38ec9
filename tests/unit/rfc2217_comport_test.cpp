// Remote serial ports: the Telnet connection with the com-port option against
// a small in-process Telnet peer that plays a serial device server: the line
// settings it is asked for, data bytes of every value both ways, a refused
// rate, a bridge that refuses the option or speaks no Telnet at all, and a
// bridge that goes away. And the channel texts that name such a port.
#include "transport/rfc2217_comport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/tcp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/port_selection.h"
#include "app/run.h"
#include "common/console.h"
#include "common/diagnostics.h"
#include "protocol/clock.h"
#include "transport/port_ranges.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251,
                        kSb = 250, kSe = 240, kComPort = 44;

enum class eMode { kAgree, kRefuseOption, kSilent };

// The far end: accepts one connection and plays a device server on it.
// kAgree: agrees to every option, answers each com-port setting with the value
// now in force (a refused rate keeps the old one) and echoes the data it gets.
// kRefuseOption: refuses every option, and so the com-port one. kSilent: a
// plain TCP server that answers nothing at all.
class cTelnetPeer {
  public:
    // A rate in `unansweredRates` is never confirmed: the bridge takes the
    // request and stays silent about it.
    explicit cTelnetPeer(eMode mode, std::set<unsigned> refusedRates = {},
                         std::set<unsigned> unansweredRates = {})
        : mode_(mode), refused_(std::move(refusedRates)), unanswered_(std::move(unansweredRates)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listen_, 2);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~cTelnetPeer() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }

    int Port() const { return port_; }
    // Closes the connection, as a bridge that goes away.
    void Hangup() { hangup_ = true; }

    std::vector<unsigned> Rates() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rates_;
    }
    std::string Data() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }
    std::string Wire() {
        std::lock_guard<std::mutex> lock(mutex_);
        return wire_;
    }

  private:
    void Send(int fd, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    static std::string Escaped(const std::string& bytes) {
        std::string out;
        for (char c : bytes) {
            out += c;
            if (static_cast<unsigned char>(c) == kIac)
                out += c;
        }
        return out;
    }

    // One com-port setting: the answer carries the value now in force.
    std::string Answer(const std::string& sub) {
        const unsigned char command = static_cast<unsigned char>(sub[0]);
        std::string value = sub.substr(1);
        if (command == 1 && value.size() == 4) {
            unsigned rate = 0;
            for (char c : value) rate = rate << 8 | static_cast<unsigned char>(c);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                rates_.push_back(rate);
            }
            if (unanswered_.count(rate) != 0)
                return std::string();
            if (rate != 0 && refused_.count(rate) == 0)
                rate_ = rate;
            value.clear();
            for (int shift = 24; shift >= 0; shift -= 8) value += static_cast<char>(rate_ >> shift);
        }
        return std::string{static_cast<char>(kIac), static_cast<char>(kSb),
                           static_cast<char>(kComPort), static_cast<char>(command + 100)} +
               Escaped(value) + std::string{static_cast<char>(kIac), static_cast<char>(kSe)};
    }

    void Serve() {
        int fd = -1;
        while (!stop_ && fd < 0) {
            pollfd ready{listen_, POLLIN, 0};
            if (poll(&ready, 1, 20) > 0)
                fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        std::string in;
        while (!stop_ && fd >= 0) {
            if (hangup_) {
                close(fd);
                fd = -1;
                break;
            }
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                wire_.append(buffer, static_cast<size_t>(n));
            }
            if (mode_ == eMode::kSilent)
                continue;
            in.append(buffer, static_cast<size_t>(n));
            std::string data;
            std::string reply;
            size_t i = 0;
            while (i < in.size()) {
                const unsigned char c = static_cast<unsigned char>(in[i]);
                if (c != kIac) {
                    data += in[i++];
                    continue;
                }
                if (i + 1 >= in.size())
                    break;
                const unsigned char verb = static_cast<unsigned char>(in[i + 1]);
                if (verb == kIac) {
                    data += in[i];
                    i += 2;
                } else if (verb >= kWill && verb <= kDont) {
                    if (i + 2 >= in.size())
                        break;
                    const char option = in[i + 2];
                    const bool agree = mode_ == eMode::kAgree;
                    unsigned char answer = 0;
                    if (verb == kWill)
                        answer = agree ? kDo : kDont;
                    else if (verb == kDo)
                        answer = agree ? kWill : kWont;
                    if (answer != 0)
                        reply += std::string{static_cast<char>(kIac), static_cast<char>(answer),
                                             option};
                    i += 3;
                } else if (verb == kSb) {
                    const size_t end = in.find(std::string{static_cast<char>(kIac),
                                                           static_cast<char>(kSe)},
                                               i + 2);
                    if (end == std::string::npos)
                        break;
                    std::string sub;
                    for (size_t k = i + 3; k < end; ++k) {
                        sub += in[k];
                        if (static_cast<unsigned char>(in[k]) == kIac && k + 1 < end)
                            ++k;
                    }
                    if (static_cast<unsigned char>(in[i + 2]) == kComPort && !sub.empty())
                        reply += Answer(sub);
                    i = end + 2;
                } else {
                    i += 2;
                }
            }
            in.erase(0, i);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                data_ += data;
            }
            Send(fd, reply + Escaped(data));
        }
        if (fd >= 0)
            close(fd);
    }

    eMode mode_;
    std::set<unsigned> refused_;
    std::set<unsigned> unanswered_;
    unsigned rate_ = 9600;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hangup_{false};
    std::mutex mutex_;
    std::vector<unsigned> rates_;
    std::string data_;
    std::string wire_;
    std::thread thread_;
};

const int kFirst = PortRange(ePortKind::kRfc2217).first;

// Whether this process's connection to loopback `port` sends small writes at
// once (TCP_NODELAY); -1 when there is no such connection.
int NoDelayTowards(int port) {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    int result = -1;
    while (const dirent* entry = readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
            continue;
        int on = 0;
        socklen_t size = sizeof on;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0)
            result = on != 0 ? 1 : 0;
        break;
    }
    closedir(folder);
    return result;
}

struct RemoteSerialPort : ::testing::Test {
    void SetUp() override { cRfc2217ComPort::ForgetDevices(); }
    void TearDown() override { cRfc2217ComPort::ForgetDevices(); }
};

// Polls like the bus protocol does until `size` bytes came or 3 s passed.
std::string ReadFor(cRfc2217ComPort& port, size_t size) {
    std::string got;
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (got.size() < size && Clock::now() < until) {
        got += port.ReadBuffer();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
}

TEST_F(RemoteSerialPort, OpensAt8N1AndEveryByteValueCrossesBothWays) {
    cTelnetPeer peer(eMode::kAgree);
    cRfc2217ComPort::AddDevice("127.0.0.1", peer.Port());
    cRfc2217ComPort port(kFirst);
    ASSERT_TRUE(port.IsOpen());
    EXPECT_EQ(port.LineRate(), 19200);
    EXPECT_EQ(NoDelayTowards(peer.Port()), 1);
    ASSERT_FALSE(peer.Rates().empty());
    EXPECT_EQ(peer.Rates().back(), 19200u);

    std::string all;
    for (int round = 0; round < 3; ++round)
        for (int value = 0; value < 256; ++value) all += static_cast<char>(value);
    port.SendBuffer(all);
    EXPECT_EQ(ReadFor(port, all.size()), all);
    EXPECT_EQ(peer.Data(), all);
    // On the wire every 0xff of the data was doubled.
    EXPECT_NE(peer.Wire().find(std::string(2, '\xff') + '\x00' + '\x01'), std::string::npos);
}

TEST_F(RemoteSerialPort, LineSpeedReachesTheBridgeAndARefusedOneLeavesTheOld) {
    cTelnetPeer peer(eMode::kAgree, {1234});
    cRfc2217ComPort::AddDevice("127.0.0.1", peer.Port());
    cRfc2217ComPort port(kFirst);
    ASSERT_TRUE(port.IsOpen());
    port.SetBaudrate(230400);
    EXPECT_EQ(port.LineRate(), 230400);
    diag::cCapture notes;
    port.SetBaudrate(1234);
    EXPECT_EQ(port.LineRate(), 230400);
    EXPECT_NE(notes.Text().find("1234 bit/s refused; 230400 stays"), std::string::npos)
        << notes.Text();
    port.SetBaudrate(19200);
    EXPECT_EQ(port.LineRate(), 19200);
    const std::vector<unsigned> rates = peer.Rates();
    ASSERT_GE(rates.size(), 3u);
    EXPECT_EQ(std::vector<unsigned>(rates.end() - 3, rates.end()),
              (std::vector<unsigned>{230400, 1234, 19200}));
}

TEST_F(RemoteSerialPort, ABridgeWithoutTheOptionOrWithoutTelnetIsRefused) {
    for (eMode mode : {eMode::kRefuseOption, eMode::kSilent}) {
        cTelnetPeer peer(mode);
        cRfc2217ComPort::ForgetDevices();
        cRfc2217ComPort::AddDevice("127.0.0.1", peer.Port());
        diag::cCapture notes;
        const auto start = Clock::now();
        cRfc2217ComPort port(kFirst);
        EXPECT_FALSE(port.IsOpen()) << static_cast<int>(mode);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
        EXPECT_NE(notes.Text().find("does not set the line to 8N1"), std::string::npos)
            << notes.Text();
    }
}

TEST_F(RemoteSerialPort, NumbersAndHostsThatReachNothing) {
    diag::cCapture notes;
    EXPECT_FALSE(cRfc2217ComPort(kFirst).IsOpen());  // none registered
    cRfc2217ComPort::AddDevice("bad,host(x)", 23);
    cRfc2217ComPort::AddDevice("127.0.0.1", 70000);
    EXPECT_FALSE(cRfc2217ComPort(kFirst).IsOpen());
    EXPECT_FALSE(cRfc2217ComPort(kFirst + 1).IsOpen());
    EXPECT_FALSE(cRfc2217ComPort(kFirst - 1).IsOpen());
    EXPECT_NE(notes.Text().find("not a host name"), std::string::npos) << notes.Text();
    EXPECT_NE(notes.Text().find("no such TCP port"), std::string::npos) << notes.Text();
}

// Stack frames of other calls, written over the place where a wait for a
// setting kept its state.
int Scribble(int depth) {
    volatile char frame[512];
    for (size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<char>(0xa5 ^ i);
    return depth <= 0 ? frame[7] : Scribble(depth - 1) + frame[depth];
}

// A bridge that confirms 8N1, 19200 and 38400 but never 9600: the wait ends, the channel counts as lost, and the library's late
// answer (or its own time-out) finds the request's state still there, also
// once the port is gone.
TEST_F(RemoteSerialPort, AnUnconfirmedSettingLosesTheChannelAndItsLateAnswerHarmsNothing) {
    cTelnetPeer peer(eMode::kAgree, {}, {9600});
    cRfc2217ComPort::AddDevice("127.0.0.1", peer.Port());
    {
        cRfc2217ComPort port(kFirst);
        ASSERT_TRUE(port.IsOpen());
        diag::cCapture notes;
        port.SetBaudrate(38400);
        EXPECT_EQ(port.LineRate(), 38400);
        port.SetBaudrate(9600);  // never confirmed
        EXPECT_EQ(port.LineRate(), 38400);
        EXPECT_TRUE(static_cast<const cPhysicalComPort&>(port).Lost());
        EXPECT_NE(port.LostReason().find("line speed 9600 not confirmed within 3 s"),
                  std::string::npos)
            << port.LostReason();
        port.SendBuffer("01V31\r");
        const auto until = Clock::now() + std::chrono::seconds(4);
        while (Clock::now() < until) {
            EXPECT_EQ(port.ReadBuffer(), "");
            Scribble(8);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // Another port's events run whatever the library still holds of the first.
    cTelnetPeer next(eMode::kAgree);
    cRfc2217ComPort::ForgetDevices();
    cRfc2217ComPort::AddDevice("127.0.0.1", next.Port());
    cRfc2217ComPort port(kFirst);
    EXPECT_TRUE(port.IsOpen());
    Scribble(8);
    EXPECT_EQ(ReadFor(port, 1), "");
}

// The whole tool: "-bd 9600" that the bridge never confirms ends the run with
// 1 and the reason, and nothing is listed.
TEST_F(RemoteSerialPort, AnUnconfirmedLineSpeedFailsTheRun) {
    cTelnetPeer peer(eMode::kAgree, {}, {9600});
    const std::string where = "127.0.0.1:" + std::to_string(peer.Port());
    console::cCapture out;
    diag::cCapture notes;
    const int code = RunProgram({"-c", "rfc2217", where, "-bd", "9600", "-b"},
                                EnvironmentOf({}), SystemClock());
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out.Text().find("adr type"), std::string::npos) << out.Text();
    EXPECT_NE(notes.Text().find("line speed 9600 not confirmed"), std::string::npos)
        << notes.Text();
    Scribble(8);
    cRfc2217ComPort::ForgetDevices();
}

TEST_F(RemoteSerialPort, ABridgeThatGoesAwayGivesNothingMore) {
    cTelnetPeer peer(eMode::kAgree);
    cRfc2217ComPort::AddDevice("127.0.0.1", peer.Port());
    cRfc2217ComPort port(kFirst);
    ASSERT_TRUE(port.IsOpen());
    peer.Hangup();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 5; ++i) {
        port.SendBuffer("01V31\r");
        EXPECT_EQ(port.ReadBuffer(), "");
    }
    port.SetBaudrate(38400);  // nothing to wait for
    EXPECT_EQ(port.LineRate(), 19200);
}

TEST(RemoteSerialPortText, CommandLineAndEnvironment) {
    EXPECT_EQ(PortNumberFromText("rfc2217"), kFirst);
    sRunOptions options;
    ParseCommandLine({"-c", "rfc2217", "bridge:4001", "-b"}, options);
    EXPECT_TRUE(options.cmdValid);
    EXPECT_EQ(options.cmdPort, "rfc2217");
    EXPECT_EQ(options.cmdNetHost, "bridge:4001");
    EXPECT_TRUE(options.cmdBusScan);

    sRunOptions fromEnvironment;
    fromEnvironment.cmdPort = "rfc2217 bridge";  // as TESSARK_PORT gives it
    ParseCommandLine({"-b"}, fromEnvironment);
    EXPECT_EQ(fromEnvironment.cmdPort, "rfc2217");
    EXPECT_EQ(fromEnvironment.cmdNetHost, "bridge");

    sRunOptions missing;
    ParseCommandLine({"-c", "rfc2217"}, missing);
    EXPECT_FALSE(missing.cmdValid);

    cRfc2217ComPort::ForgetDevices();
    RegisterRemoteSerialHost("bridge");
    RegisterRemoteSerialHost("host:4001");
    EXPECT_EQ(cRfc2217ComPort::DeviceText(0), "bridge:10001");
    EXPECT_EQ(cRfc2217ComPort::DeviceText(1), "host:4001");
    cRfc2217ComPort::ForgetDevices();
}

}  // namespace
