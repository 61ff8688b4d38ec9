// The real binary against a device that floods the line, and in unusual
// shells: standard streams closed, standard output on a full disk or on a
// terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "harness.h"

namespace {

const std::string kFaults = std::string(VONDREL_EXAMPLES_DIR) + "/faults.ini";

// A scenario file for the life of the object.
class cScenarioFile {
  public:
    explicit cScenarioFile(const std::string& text) {
        char pattern[] = "/tmp/vondrel-hostile-XXXXXX.ini";
        const int fd = mkstemps(pattern, 4);
        if (fd < 0)
            return;
        path_ = pattern;
        const ssize_t written = write(fd, text.data(), text.size());
        (void)written;
        close(fd);
    }
    ~cScenarioFile() { std::remove(path_.c_str()); }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// The frames the simulator's log shows as received ("<- " lines).
std::vector<std::string> Received(const std::string& log) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        if (line.compare(0, 3, "<- ") == 0)
            lines.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// The flooding device streams as fast as the pseudo-terminal takes bytes; the
// tool still ends each job after its polls and tries, in about the time and
// memory that the same job costs against a silent device.
TEST(FloodAndStreamsEndToEnd, FloodingDeviceCostsBoundedTimeAndMemory) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kFaults, error)) << error;
    const struct {
        std::vector<std::string> args;
        std::string out;
        int code;
    } cases[] = {
        {{"-p", "V"}, "ERROR: V: Timeout\n", 0},
        {{"-I"}, "error: failed\n", 1},
    };
    for (const auto& c : cases) {
        auto run = [&](const char* address) {
            std::vector<std::string> args = {"-c", "com1", "-q", "-a", address};
            args.insert(args.end(), c.args.begin(), c.args.end());
            return sim.RunTool(args, 20000);
        };
        const e2e::sRun silent = run("3");
        const e2e::sRun flooded = run("0x80");
        EXPECT_EQ(flooded.out, c.out) << c.args[0];
        EXPECT_EQ(flooded.err, "");
        EXPECT_EQ(flooded.exitCode, c.code) << c.args[0];
        // Loose guards, not a benchmark: scripts/measure-flood measures. The
        // flooded run needs the processor, which a busy machine shares out.
        EXPECT_LE(flooded.wallMs, silent.wallMs * 3 + 1000) << c.args[0];
        EXPECT_LE(flooded.maxRssKb, silent.maxRssKb + 8 * 1024) << c.args[0];
        RecordProperty("wall_ms" + c.args[0], static_cast<int>(flooded.wallMs));
        RecordProperty("max_rss_kb" + c.args[0], static_cast<int>(flooded.maxRssKb));
    }
    int code = -1;
    const std::string log = sim.Stop(code);
    EXPECT_NE(log.find("-> 0123456789abcdef (over and over, without end)"), std::string::npos)
        << log.substr(0, 2000);
}

// With standard streams closed, the port must not take their numbers: the
// only bytes on the bus are the frame.
TEST(FloodAndStreamsEndToEnd, ClosedStandardStreamsKeepTheBusClean) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kFaults, error)) << error;
    e2e::sStreams closed;
    closed.in = closed.out = closed.err = e2e::sStreams::kClosed;
    e2e::sStreams outClosed;
    outClosed.out = e2e::sStreams::kClosed;
    for (const e2e::sStreams& streams : {outClosed, closed}) {
        const e2e::sRun run = sim.RunTool({"-c", "com1", "-a", "2", "-p", "V"}, 20000, streams);
        EXPECT_EQ(run.exitCode, 0);
    }
    int code = -1;
    const std::string log = sim.Stop(code);
    const std::string frame = "<- 02V64";
    EXPECT_EQ(Received(log), std::vector<std::string>({frame, frame})) << log;
}

// Output that cannot be written ends the run with exit code 1 and one short
// line on standard error; output that can be written changes nothing.
TEST(FloodAndStreamsEndToEnd, FailedOutputEndsWithExitCode1) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kFaults, error)) << error;
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    const struct {
        std::vector<std::string> args;
        int normalCode;
    } cases[] = {
        {{"-V"}, 0},
        {{"-c", "com1", "-b"}, 0},
        {{"-c", "com1", "-a", "2", "-I"}, 1},
        {{"-c", "com1", "-q", "-a", "4", "-p", "V"}, 0},
    };
    for (const auto& c : cases) {
        e2e::sStreams streams;
        streams.out = full;
        e2e::sRun run = sim.RunTool(c.args, 20000, streams);
        EXPECT_EQ(run.exitCode, 1) << c.args[0];
        EXPECT_EQ(run.err, "vondrel: error writing standard output: No space left on device\n");
        streams.out = null;
        run = sim.RunTool(c.args, 20000, streams);
        EXPECT_EQ(run.exitCode, c.normalCode) << c.args[0];
        EXPECT_EQ(run.err, "");
    }
    close(full);
    close(null);
}

// Standard output on a terminal: what the device sent shows in visible form.
// Into a pipe the same run prints the bytes as they came.
TEST(FloodAndStreamsEndToEnd, DeviceBytesOnATerminal) {
    const cScenarioFile scenario(
        "[device rogue]\naddress = 1\ntype = 0x03\nrevision = 18\n"
        "command1 = X => \\x1b[31mred\\x1b[0m\\r\\x07\n");
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(scenario.Path(), error)) << error;

    int master = -1;
    int terminal = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    termios mode{};
    tcgetattr(terminal, &mode);
    cfmakeraw(&mode);  // what the tool writes arrives unchanged
    tcsetattr(terminal, TCSANOW, &mode);
    e2e::sStreams streams;
    streams.out = terminal;
    const e2e::sRun run = sim.RunTool({"-c", "com1", "-q", "-p", "X", "-p", "V"}, 20000, streams);
    close(terminal);
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, n);
    close(master);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(shown, "\\x1b[31mred\\x1b[0m\\r\\x07V0312");

    const e2e::sRun piped = sim.RunTool({"-c", "com1", "-q", "-p", "X", "-p", "V"});
    EXPECT_EQ(piped.out, "\x1b[31mred\x1b[0m\r\x07V0312");
}

}  // namespace
