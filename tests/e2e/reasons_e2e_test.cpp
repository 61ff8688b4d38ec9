// Without -v a failure says its reason in one line on standard error, while
// standard output stays as it always was; a run that succeeds leaves standard
// error empty. A channel that goes away during the run (the bridge closes
// the connection, the serial node hangs up) makes the run fail.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "harness.h"

namespace {

const std::string kTool = VONDREL_TOOL_PATH;
const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";
const std::string kNoChannel = "Unable to open communication channel\n";

std::string TempFolder() {
    char folder[] = "/tmp/vondrel-reasons-XXXXXX";
    return mkdtemp(folder) != nullptr ? std::string(folder) : std::string();
}

TEST(Reasons, EachFailureSaysWhyOnStandardError) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    const std::string folder = TempFolder();
    ASSERT_FALSE(folder.empty());
    const std::string missing = folder + "/missing.bin";
    const struct {
        std::vector<std::string> args;
        int code;
        std::string outStart;  // standard output begins so
        std::string err;
    } cases[] = {
        {{"-c", "com1", "-q", "-f", missing},
         1,
         "ERROR: failed to open binfile\n",
         "vondrel: " + missing + ": No such file or directory\n"},
        {{"-c", "com1", "-q", "-f", folder},
         1,
         "ERROR: failed to open binfile\n",
         "vondrel: " + folder + ": Is a directory\n"},
        {{"-c", "com2"},
         1,
         kNoChannel,
         "vondrel: " + sim.Folder() + "/com2: No such file or directory\n"},
        {{"-c", "com1", "-z"}, 1, "\nParameters:", "vondrel: unknown option -z\n"},
        {{"-c", "com1", "-a"}, 1, "\nParameters:", "vondrel: -a needs a value\n"},
        {{"-c", "com1", "-a", "257", "-p", "V"},
         1,
         "\nParameters:",
         "vondrel: -a 257: not a bus address (0..255)\n"},
        // Runs that succeed say nothing there.
        {{"-c", "com1", "-b"}, 0, "Opened port: COM1\n", ""},
        {{"-c", "com1", "-a", "1", "-I", "-q"}, 0, "", ""},
        {{"-h"}, 0, "\nParameters:", ""},
        {{"-V"}, 0, "\nvondrel", ""},
    };
    for (const auto& c : cases) {
        const e2e::sRun run = sim.RunTool(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(run.exitCode, c.code) << joined;
        EXPECT_EQ(run.out.compare(0, c.outStart.size(), c.outStart), 0) << joined << run.out;
        EXPECT_EQ(run.err, c.err) << joined;
    }
    rmdir(folder.c_str());
}

TEST(Reasons, TheAutomaticSearchSaysWhenItFindsNothing) {
    const std::string folder = TempFolder();
    ASSERT_FALSE(folder.empty());
    const e2e::sRun run = e2e::RunProgram(
        kTool, {"-b"},
        {{"TESSARK_COMDIR", folder}, {"TESSARK_SYSROOT", folder}, {"TESSARK_FTDI", "kernel"}},
        30000);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, kNoChannel);
    EXPECT_EQ(run.err,
              "vondrel: no channel found: no USB adapter with a known description, and no serial "
              "port opens\n");
    rmdir(folder.c_str());
}

// A "bridge" that answers whatever comes with an HTTP error and closes, as a
// web server on the wrong port does.
class cHttpErrorBridge {
  public:
    cHttpErrorBridge() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 4) != 0)
            return;
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0)
                return;
            char request[256];
            if (read(connection, request, sizeof request) > 0) {
                const char answer[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
                if (write(connection, answer, sizeof answer - 1) < 0) {
                }
            }
            close(connection);
        });
    }
    ~cHttpErrorBridge() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        if (thread_.joinable())
            thread_.join();
    }
    int Port() const { return port_; }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(LostChannel, ABridgeThatClosesTheConnectionFailsTheRun) {
    cHttpErrorBridge bridge;
    ASSERT_NE(bridge.Port(), 0);
    const std::string where = "127.0.0.1:" + std::to_string(bridge.Port());
    const e2e::sRun run = e2e::RunProgram(kTool, {"-c", "net", where, "-b"}, {}, 30000);
    // Standard output as before: the scan found nobody.
    EXPECT_EQ(run.out, "Opened port: NET\nNo devices found\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "vondrel: the channel was lost: network bridge " + where +
                           ": the bridge has closed the connection\n");
}

TEST(LostChannel, ASerialNodeThatHangsUpFailsTheRun) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    e2e::sRun run;
    // A bus listing takes a few seconds over the silent addresses; the
    // simulator, and with it the pseudo-terminal, ends during it.
    std::thread tool([&] { run = sim.RunTool({"-c", "com1", "-q", "-b"}); });
    // Once the first frames have crossed (the simulator logs them).
    for (int i = 0; i < 200 && sim.Log().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int simCode = 0;
    sim.Stop(simCode);
    tool.join();
    EXPECT_EQ(run.exitCode, 1) << run.out;
    const std::string start = "vondrel: the channel was lost: " + sim.Folder() + "/com1: ";
    EXPECT_EQ(run.err.compare(0, start.size(), start), 0) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

// The programs besides the tool tell their version and end with 0.
TEST(Versions, SimulatorAndImageWriter) {
    for (const std::string& program :
         {std::string(VONDREL_SIM_PATH), std::string(VONDREL_MKFW_PATH)}) {
        for (const char* option : {"--version", "-V"}) {
            const e2e::sRun run = e2e::RunProgram(program, {option}, {}, 10000);
            const std::string name = program.substr(program.rfind('/') + 1);
            EXPECT_EQ(run.exitCode, 0) << name;
            EXPECT_EQ(run.out.compare(0, name.size() + 1, name + " "), 0) << run.out;
            EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
            EXPECT_EQ(run.err, "") << name;
        }
    }
}

}  // namespace
