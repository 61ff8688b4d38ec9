// The network channel as users run it: vondrel against the simulator's TCP
// endpoint, and through ser2net, a real serial-to-network bridge, in front of
// the simulator's pseudo-terminal. Everything stays on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A loopback TCP port that nothing uses right now.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Whether something listens on 127.0.0.1:`port`, from the kernel's table, so
// that asking opens no connection.
bool Listening(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream table(ReadFile("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A")
            return true;
    }
    return false;
}

// The installed ser2net, or empty. It usually lives in an sbin folder, which
// an ordinary user's PATH may not name.
std::string FindSer2net() {
    std::string folders = getenv("PATH") ? getenv("PATH") : "";
    folders += ":/usr/sbin:/sbin:/usr/local/sbin";
    std::istringstream list(folders);
    std::string folder;
    while (std::getline(list, folder, ':')) {
        const std::string path = folder + "/ser2net";
        if (!folder.empty() && access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string();
}

// ser2net bridging a free loopback TCP port to a serial device, with a
// configuration file of its own in a folder of its own.
class cSer2net {
  public:
    cSer2net() {
        char pattern[] = "/tmp/vondrel-ser2net-XXXXXX";
        if (mkdtemp(pattern))
            folder_ = pattern;
    }
    ~cSer2net() {
        Kill(SIGTERM);
        for (const char* name : {"/ser2net.yaml", "/ser2net.pid", "/ser2net.out"})
            std::remove((folder_ + name).c_str());
        rmdir(folder_.c_str());
    }
    cSer2net(const cSer2net&) = delete;
    cSer2net& operator=(const cSer2net&) = delete;

    // With `rfc2217` the accepter speaks Telnet with the com-port option.
    // Either passes received bytes on at once (no character delay) and sends
    // small writes without waiting to fill a segment (nodelay).
    bool Start(const std::string& program, const std::string& device, std::string& error,
               bool rfc2217 = false) {
        port_ = FreePort();
        std::ofstream(folder_ + "/ser2net.yaml")
            << "%YAML 1.1\n---\n"
            << "connection: &bus\n"
            << "  accepter: "
            << (rfc2217 ? "telnet(rfc2217),tcp(nodelay),127.0.0.1," : "tcp(nodelay),127.0.0.1,")
            << port_ << "\n"
            << "  connector: serialdev," << device << ",19200n81,local\n"
            << "  options:\n"
            << "    kickolduser: true\n"
            << "    chardelay: false\n";
        pid_ = e2e::StartInBackground(
            program, {"-n", "-u", "-c", folder_ + "/ser2net.yaml", "-P", folder_ + "/ser2net.pid"},
            folder_ + "/ser2net.out");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            if (Listening(port_))
                return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        error = "ser2net did not listen on port " + std::to_string(port_) + ": " +
                ReadFile(folder_ + "/ser2net.out");
        return false;
    }

    // Ends ser2net with `signal` and waits for it.
    void Kill(int signal) {
        if (pid_ <= 0)
            return;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    int Port() const { return port_; }

  private:
    std::string folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The exchanges of the simulator's log: what reached the bus and what came back.
std::string Exchanges(const std::string& log) {
    std::istringstream lines(log);
    std::string line;
    std::string kept;
    while (std::getline(lines, line)) {
        if (line.compare(0, 3, "<- ") == 0 || line.compare(0, 3, "-> ") == 0)
            kept += line + "\n";
    }
    return kept;
}

struct sJobRun {
    std::string opened;  // the first line
    std::string out;     // the rest of standard output
    std::string err;
    int exitCode = -1;
    std::string exchanges;
};

// Runs the listing, the device information, free commands and an address
// change there and back through `channel`, each as a run of its own.
std::vector<sJobRun> RunJobs(e2e::cSimulator& sim, const std::vector<std::string>& channel) {
    const std::vector<std::vector<std::string>> jobs = {
        {"-b"},
        {"-I"},
        {"-p", "V", "-pi", "T", "4660", "-pc", "T", "300", "-p", "XX"},
        {"-a", "5", "-n", "0x10"},
        {"-a", "16", "-n", "5", "-x", "0x1b"},
    };
    std::vector<sJobRun> runs;
    for (const auto& job : jobs) {
        std::vector<std::string> args = channel;
        args.insert(args.end(), job.begin(), job.end());
        const size_t logBefore = sim.Log().size();
        const e2e::sRun run = sim.RunTool(args);
        // The last bytes may still be on their way through the simulator's log.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sJobRun result;
        const size_t eol = run.out.find('\n');
        result.opened = run.out.substr(0, eol);
        result.out = eol == std::string::npos ? std::string() : run.out.substr(eol + 1);
        result.err = run.err;
        result.exitCode = run.exitCode;
        result.exchanges = Exchanges(sim.Log().substr(logBefore));
        runs.push_back(result);
    }
    return runs;
}

void ExpectSameRuns(const std::vector<sJobRun>& serial, const std::vector<sJobRun>& network) {
    ASSERT_EQ(serial.size(), network.size());
    for (size_t i = 0; i < serial.size(); ++i) {
        EXPECT_EQ(serial[i].opened, "Opened port: COM1") << i;
        EXPECT_EQ(network[i].opened, "Opened port: NET") << i;
        EXPECT_EQ(network[i].out, serial[i].out) << i;
        EXPECT_EQ(network[i].err, "") << i;
        EXPECT_EQ(network[i].exitCode, serial[i].exitCode) << i;
        // The scan (the first run) gives each address a window of two polls:
        // on a busy machine an answer may take the second try on one channel
        // and not on the other. The devices it finds are the same.
        if (i > 0) {
            EXPECT_EQ(network[i].exchanges, serial[i].exchanges) << i;
        }
    }
    // The runs did reach the devices.
    EXPECT_NE(serial[0].out.find("  5 Drellin "), std::string::npos) << serial[0].out;
    EXPECT_NE(serial[2].exchanges.find("<- 01IT1234"), std::string::npos);
    EXPECT_NE(serial[3].exchanges.find("<- 05!10"), std::string::npos);
}

TEST(NetworkEndToEnd, SameBytesOverTheSimulatorsTcpEndpoint) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error, true)) << error;
    ASSERT_GT(sim.TcpPort(), 0);
    const std::vector<sJobRun> serial = RunJobs(sim, {"-c", "com1"});
    const std::vector<sJobRun> network =
        RunJobs(sim, {"-c", "net", "localhost:" + std::to_string(sim.TcpPort())});
    ExpectSameRuns(serial, network);
}

TEST(NetworkEndToEnd, SameBytesThroughSer2net) {
    const std::string program = FindSer2net();
    if (program.empty())
        GTEST_SKIP() << "ser2net is not installed (scripts/setup installs it)";
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    cSer2net bridge;
    ASSERT_TRUE(bridge.Start(program, sim.LinkPath(), error)) << error;

    const std::vector<sJobRun> serial = RunJobs(sim, {"-c", "com1"});
    const std::vector<sJobRun> network =
        RunJobs(sim, {"-c", "net", "127.0.0.1:" + std::to_string(bridge.Port())});
    ExpectSameRuns(serial, network);
}

// The firmware record written after an update holds the time of writing (its
// second field), and so its checksum changes from run to run: both masked.
std::string WithoutProgrammingTime(std::string exchanges) {
    const std::string record = "\n<- 05WW";
    const size_t at = exchanges.find(record);
    const size_t end = exchanges.find('\n', at + 1);
    if (at != std::string::npos && end != std::string::npos && end - at > record.size() + 18) {
        exchanges.replace(at + record.size() + 8, 8, 8, 'x');
        exchanges.replace(end - 2, 2, 2, 'x');
    }
    return exchanges;
}

// A firmware update, some 270 bytes a page frame, makes the same exchanges
// through the simulator's TCP endpoint and through ser2net as over the line.
TEST(NetworkEndToEnd, FirmwareUpdateThroughEveryChannel) {
    const std::string program = FindSer2net();
    if (program.empty())
        GTEST_SKIP() << "ser2net is not installed (scripts/setup installs it)";
    char dir[] = "/tmp/vondrel-net-fw-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/drellin.bin";
    const e2e::sRun made = e2e::RunProgram(
        VONDREL_MKFW_PATH,
        {"--controller", "8", "--type", "0x70", "--subtype", "0", "--size", "1536", file}, {},
        10000);
    ASSERT_EQ(made.exitCode, 0) << made.out;

    const std::vector<std::string> job = {"-q", "-a", "5", "-ff", file, "-x", "0x1b"};
    // A fresh bus for each channel: the update changes the device.
    auto updateThrough = [&](const std::string& channel, e2e::sRun& run) {
        e2e::cSimulator sim;
        std::string error;
        EXPECT_TRUE(sim.Start(std::string(VONDREL_EXAMPLES_DIR) + "/update.ini", error, true))
            << error;
        cSer2net bridge;
        std::vector<std::string> args = {"-c", "com1"};
        if (channel == "tcp") {
            args = {"-c", "net", "127.0.0.1:" + std::to_string(sim.TcpPort())};
        } else if (channel == "ser2net") {
            EXPECT_TRUE(bridge.Start(program, sim.LinkPath(), error)) << error;
            args = {"-c", "net", "127.0.0.1:" + std::to_string(bridge.Port())};
        }
        args.insert(args.end(), job.begin(), job.end());
        run = sim.RunTool(args);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return WithoutProgrammingTime(Exchanges(sim.Log()));
    };
    e2e::sRun serial;
    const std::string serialExchanges = updateThrough("pty", serial);
    EXPECT_EQ(serial.exitCode, 0);
    EXPECT_NE(serial.out.find("write page 10\n"), std::string::npos) << serial.out;
    EXPECT_NE(serialExchanges.find("<- \\x1b (unframed"), std::string::npos);
    EXPECT_NE(serialExchanges.find("<- 05WW6553f100xxxxxxxx1234"), std::string::npos)
        << serialExchanges;
    for (const std::string channel : {"tcp", "ser2net"}) {
        e2e::sRun network;
        const std::string exchanges = updateThrough(channel, network);
        EXPECT_EQ(network.out, serial.out) << channel;
        EXPECT_EQ(network.err, "") << channel;
        EXPECT_EQ(network.exitCode, serial.exitCode) << channel;
        EXPECT_EQ(exchanges, serialExchanges) << channel;
    }
    std::remove(file.c_str());
    rmdir(dir);
}

// A bridge that goes away in the middle of a run: the exchanges time out and
// the run ends on its own, without a signal and within its usual time, with
// exit code 1 and the lost channel named on standard error.
TEST(NetworkEndToEnd, BridgeGoneMidRun) {
    const std::string program = FindSer2net();
    if (program.empty())
        GTEST_SKIP() << "ser2net is not installed (scripts/setup installs it)";
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    cSer2net bridge;
    ASSERT_TRUE(bridge.Start(program, sim.LinkPath(), error)) << error;

    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        bridge.Kill(SIGKILL);
    });
    const e2e::sRun run =
        sim.RunTool({"-c", "net", "127.0.0.1:" + std::to_string(bridge.Port()), "-b"});
    killer.join();
    const std::string where = "127.0.0.1:" + std::to_string(bridge.Port());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "vondrel: the channel was lost: network bridge " + where +
                           ": the bridge has closed the connection\n");
    EXPECT_LT(run.wallMs, 8000);
    // Whatever the scan found before the bridge went, no row can follow: each
    // row asks its device once more.
    EXPECT_TRUE(run.out == "Opened port: NET\nNo devices found\n" ||
                run.out == "Opened port: NET\n\nadr type                 rev  \n")
        << run.out;

    // Without a bridge the channel does not open.
    const e2e::sRun gone =
        sim.RunTool({"-c", "net", "127.0.0.1:" + std::to_string(bridge.Port()), "-I"});
    EXPECT_EQ(gone.out, "Unable to open communication channel\n");
    EXPECT_EQ(gone.err, "vondrel: network bridge " + where + ": connection refused or failed\n");
    EXPECT_EQ(gone.exitCode, 1);
    // A refusal, not the 5 s wait for a bridge that does not answer; a loose
    // guard for a busy machine.
    EXPECT_LT(gone.wallMs, 4000);
}

// Remote serial ports: ser2net's Telnet accepter with the com-port option in
// front of the simulator's pseudo-terminal, the simulator's bus running at a
// rate of its own, so that a frame sent at another rate is lost as on a line.

const std::string kUpdateBus = std::string(VONDREL_EXAMPLES_DIR) + "/update.ini";

// The rates the simulator saw its line set to, in order.
std::vector<std::string> LineRates(const std::string& log) {
    std::vector<std::string> rates;
    std::istringstream lines(log);
    std::string line;
    const std::string mark = "-- com1 line at ";
    while (std::getline(lines, line)) {
        if (line.compare(0, mark.size(), mark) == 0)
            rates.push_back(line.substr(mark.size()));
    }
    return rates;
}

std::string WithoutFirstLine(const std::string& out) {
    const size_t eol = out.find('\n');
    return eol == std::string::npos ? std::string() : out.substr(eol + 1);
}

struct cRemoteBus {
    e2e::cSimulator sim;
    cSer2net bridge;
    std::vector<std::string> channel;

    bool Start(const std::string& scenario, const std::string& busRate, std::string& error) {
        const std::string program = FindSer2net();
        if (program.empty()) {
            error = "no ser2net";
            return false;
        }
        if (!sim.Start(scenario, error, false, {"--bus-rate", busRate}) ||
            !bridge.Start(program, sim.LinkPath(), error, true))
            return false;
        channel = {"-c", "rfc2217", "127.0.0.1:" + std::to_string(bridge.Port())};
        return true;
    }
    e2e::sRun Run(std::vector<std::string> args) {
        args.insert(args.begin(), channel.begin(), channel.end());
        const e2e::sRun run = sim.RunTool(args, 180000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return run;
    }
};

TEST(RemoteSerialEndToEnd, ListingAndLineSpeedsThroughSer2net) {
    if (FindSer2net().empty())
        GTEST_SKIP() << "ser2net is not installed (scripts/setup installs it)";
    std::string error;
    cRemoteBus bus;
    ASSERT_TRUE(bus.Start(kBench, "19200", error)) << error;
    const e2e::sRun local = bus.sim.RunTool({"-c", "com1", "-b"});
    const e2e::sRun remote = bus.Run({"-b"});
    EXPECT_EQ(remote.exitCode, 0);
    EXPECT_EQ(remote.err, "");
    EXPECT_EQ(remote.out.substr(0, remote.out.find('\n')), "Opened port: RFC2217");
    EXPECT_EQ(WithoutFirstLine(remote.out), WithoutFirstLine(local.out));
    EXPECT_NE(local.out.find("  5 Drellin "), std::string::npos) << local.out;

    // -bd reaches the far line; at a rate the bus does not run at, nobody hears.
    const size_t logBefore = bus.sim.Log().size();
    const e2e::sRun wrong = bus.Run({"-bd", "38400", "-b"});
    EXPECT_EQ(wrong.out, "Opened port: RFC2217\nNo devices found\n");
    // (The simulator reads a rate when it takes the bytes, so a late look may
    // also see the bridge set the line back after the run.)
    const std::vector<std::string> rates = LineRates(bus.sim.Log().substr(logBefore));
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(rates.front(), "38400 bit/s");

    // A bus at 38400 bit/s: -bd 38400 through the bridge lists it as a local run.
    cRemoteBus fast;
    ASSERT_TRUE(fast.Start(kBench, "38400", error)) << error;
    const e2e::sRun fastLocal = fast.sim.RunTool({"-c", "com1", "-bd", "38400", "-b"});
    const e2e::sRun fastRemote = fast.Run({"-bd", "38400", "-b"});
    EXPECT_EQ(fastRemote.exitCode, 0);
    EXPECT_NE(fastLocal.out.find("  5 Drellin "), std::string::npos) << fastLocal.out;
    EXPECT_EQ(WithoutFirstLine(fastRemote.out), WithoutFirstLine(fastLocal.out));
}

// -ff switches the far line to 230400 bit/s and back; the pages that reach the
// device are those of a local update.
TEST(RemoteSerialEndToEnd, FastUpdateSwitchesTheRemoteLine) {
    if (FindSer2net().empty())
        GTEST_SKIP() << "ser2net is not installed (scripts/setup installs it)";
    char dir[] = "/tmp/vondrel-rfc2217-fw-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/drellin.bin";
    const e2e::sRun made = e2e::RunProgram(
        VONDREL_MKFW_PATH,
        {"--controller", "8", "--type", "0x70", "--subtype", "0", "--size", "1536", file}, {},
        10000);
    ASSERT_EQ(made.exitCode, 0) << made.out;
    const std::vector<std::string> job = {"-q", "-a", "5", "-ff", file, "-x", "0x1b"};
    std::string error;

    e2e::cSimulator localSim;
    ASSERT_TRUE(localSim.Start(kUpdateBus, error, false, {"--bus-rate", "19200"})) << error;
    std::vector<std::string> args = {"-c", "com1"};
    args.insert(args.end(), job.begin(), job.end());
    const e2e::sRun local = localSim.RunTool(args);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(local.exitCode, 0);
    EXPECT_NE(local.out.find("baudrate changed to 230400 baud\n"), std::string::npos) << local.out;

    cRemoteBus bus;
    ASSERT_TRUE(bus.Start(kUpdateBus, "19200", error)) << error;
    const e2e::sRun remote = bus.Run(job);
    EXPECT_EQ(remote.out, local.out);
    EXPECT_EQ(remote.err, "");
    EXPECT_EQ(remote.exitCode, 0);
    const std::string log = bus.sim.Log();
    EXPECT_EQ(WithoutProgrammingTime(Exchanges(log)),
              WithoutProgrammingTime(Exchanges(localSim.Log())));
    EXPECT_NE(Exchanges(log).find("<- 05P000b"), std::string::npos);
    const std::vector<std::string> rates = LineRates(log);
    ASSERT_GE(rates.size(), 3u) << log;
    EXPECT_EQ(std::vector<std::string>(rates.begin(), rates.begin() + 3),
              (std::vector<std::string>{"19200 bit/s", "230400 bit/s", "19200 bit/s"}))
        << log;

    // A mass update across the bus: 5 and 6 match, 7 fails at page 3.
    const e2e::sRun mass = bus.Run({"-q", "-all", "-ff", file});
    EXPECT_EQ(mass.exitCode, 1);
    EXPECT_PRED2([](const std::string& text, const std::string& end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }, mass.out, "\n#5 successfully updated\n#6 successfully updated\n#7 Update failed\n\n");
    EXPECT_NE(bus.sim.Log().find("<- ffP000b"), std::string::npos) << "device 6 written at 255";
    std::remove(file.c_str());
    rmdir(dir);
}

// A bridge that does not speak the com-port option is no channel; one that
// goes away mid-run behaves as the network channel's does.
TEST(RemoteSerialEndToEnd, RefusedAndGoneBridges) {
    const std::string program = FindSer2net();
    if (program.empty())
        GTEST_SKIP() << "ser2net is not installed (scripts/setup installs it)";
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error, true)) << error;
    const std::string plain = "127.0.0.1:" + std::to_string(sim.TcpPort());
    e2e::sRun run = sim.RunTool({"-c", "rfc2217", plain, "-b"});
    EXPECT_EQ(run.out, "Unable to open communication channel\n");
    EXPECT_EQ(run.err, "vondrel: remote serial port " + plain +
                           ": the bridge does not set the line to 8N1 at 19200 bit/s (no "
                           "com-port option?)\n");
    EXPECT_EQ(run.exitCode, 1);
    run = sim.RunTool({"-v", "-c", "rfc2217", plain, "-b"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("does not set the line to 8N1"), std::string::npos) << run.err;

    cSer2net bridge;
    ASSERT_TRUE(bridge.Start(program, sim.LinkPath(), error, true)) << error;
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        bridge.Kill(SIGKILL);
    });
    run = sim.RunTool({"-c", "rfc2217", "127.0.0.1:" + std::to_string(bridge.Port()), "-b"});
    killer.join();
    // The bridge went away: the run fails and says why, standard output as
    // the network channel's.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind("vondrel: the channel was lost: remote serial port 127.0.0.1:", 0), 0u)
        << run.err;
    EXPECT_LT(run.wallMs, 8000);
    EXPECT_TRUE(run.out == "Opened port: RFC2217\nNo devices found\n" ||
                run.out == "Opened port: RFC2217\n\nadr type                 rev  \n")
        << run.out;
    run = sim.RunTool({"-c", "rfc2217", "127.0.0.1:" + std::to_string(bridge.Port()), "-I"});
    EXPECT_EQ(run.out, "Unable to open communication channel\n");
    EXPECT_EQ(run.exitCode, 1);
}

}  // namespace
