// The real binary as scripts see it: exact standard output, nothing on standard
// error, the exit code, what crossed the pseudo-terminal, and what a scan costs
// in wall and processor time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "harness.h"

namespace {

const std::string kTool = VONDREL_TOOL_PATH;
const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";

e2e::sRun Tool(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) {
    return e2e::RunProgram(kTool, args, env, 60000);
}

TEST(ToolEndToEnd, HelpVersionAndMalformedCommandLines) {
    const std::string help =
        "\nParameters:\n\n-h       display help and exit\n-V       print version and exit\n"
        "-c xxx   port (com1, usb0, ..., default is first valid usb device or com port)\n"
        "-a xxx   device address (default: 1)\n-b       find bus devices [0..30]\n"
        "-b+      find bus devices [0..255]\n-n xxx   change address\n"
        "-f file  upload file using the bootloader\n\n-l       list available files\n"
        "-d xxx   download file xxx\n\n";
    const std::string together = "Help may not be used together with other parameters\n";
    const struct {
        std::vector<std::string> args;
        std::string out;
        int code;
        std::string err;
    } cases[] = {
        {{"-h"}, help, 0, ""},
        {{"-h", "-b"}, help + together, 0, ""},
        {{"-b", "--bogus"}, help + together, 1, "vondrel: unknown option --bogus\n"},
        {{"-c", "net"}, help + together, 1, "vondrel: -c net needs a host\n"},
        {{"-V"}, "\nvondrel  1.4.24 (2025-03-02) (PRELIMINARY)\n\n", 0, ""},
        {{"-n", "3", "-p", "V"},
         "It's not really recommended to change the address and issue commands in one command "
         "line!\n",
         1,
         ""},
    };
    for (const auto& c : cases) {
        const e2e::sRun run = Tool(c.args);
        EXPECT_EQ(run.out, c.out) << c.args[0];
        EXPECT_EQ(run.err, c.err) << c.args[0];
        EXPECT_EQ(run.exitCode, c.code) << c.args[0];
    }
}

TEST(ToolEndToEnd, OpensThePortTheFolderNames) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;

    e2e::sRun run = sim.RunTool({"-c", "com1"});
    EXPECT_EQ(run.out, "Opened port: COM1\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);

    // The folder names only com1: com2 is no channel, and nothing else is tried.
    run = sim.RunTool({"-c", "com2"});
    EXPECT_EQ(run.out, "Unable to open communication channel\n");
    EXPECT_EQ(run.err, "vondrel: " + sim.Folder() + "/com2: No such file or directory\n");
    EXPECT_EQ(run.exitCode, 1);

    // Without -c the search takes the first serial port that opens.
    run = sim.RunTool({}, 60000);
    EXPECT_EQ(run.out, "Opened port: COM1\n");
}

TEST(ToolEndToEnd, DeviceJobsOverTheLine) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;

    e2e::sRun run = sim.RunTool({"-c", "com1", "-q", "-I"});
    EXPECT_EQ(run.out,
              "\ndevice type         : Sorbel-KRX (0x03)\n"
              "firmware rev        : 18 (0x12)\n"
              "firmware build time : 2020-09-13 12:26:40\n"
              "build/svn           : 1234\n"
              "programming time    : 2021-01-14 08:25:36\n"
              "programming tool    : vondrel\n");
    EXPECT_EQ(run.exitCode, 0);

    run = sim.RunTool({"-c", "com1", "-q", "-co", "AB", "-pi", "T", "4660", "-x", "0x1b"});
    EXPECT_EQ(run.out, "Device Comment written: AB\nIT1234\nsending dravik-charater 0x1b\n\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);

    EXPECT_TRUE(sim.WaitForLog("<- \\x1b (unframed"));
    int code = -1;
    const std::string log = sim.Stop(code);
    EXPECT_NE(log.find("<- 01Z4142" + std::string(36, '0')), std::string::npos) << log;
    EXPECT_NE(log.find("<- 01IT1234"), std::string::npos) << log;
    // The wake byte is the last thing the tool sent.
    const size_t wake = log.find("<- \\x1b (unframed");
    ASSERT_NE(wake, std::string::npos) << log;
    EXPECT_EQ(log.find("<- ", wake + 1), std::string::npos) << log;
}

TEST(ToolEndToEnd, AddressChangeConfirmedFromTheNewAddress) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    e2e::sRun run = sim.RunTool({"-c", "com1", "-q", "-a", "5", "-n", "0x10"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exitCode, 0);
    run = sim.RunTool({"-c", "com1", "-q", "-b"});
    EXPECT_NE(run.out.find(" 16 Drellin "), std::string::npos) << run.out;
    int code = -1;
    const std::string log = sim.Stop(code);
    EXPECT_NE(log.find("<- 05!10"), std::string::npos) << log;
    EXPECT_NE(log.find("-> 10"), std::string::npos) << log;
}

// A scan of a silent bus waits 2 polls x 2 tries x 25 ms at each of 34
// addresses, and sleeps rather than spins while it waits.
TEST(ToolEndToEnd, SilentBusScanTimeAndProcessorLoad) {
    char path[] = "/tmp/vondrel-empty-XXXXXX.ini";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    const std::string scenario = "[bus]\nlatency_ms = 5\n";
    ASSERT_EQ(write(fd, scenario.data(), scenario.size()), static_cast<ssize_t>(scenario.size()));
    close(fd);

    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(path, error)) << error;
    const e2e::sRun run = sim.RunTool({"-c", "com1", "-q", "-b"});
    std::remove(path);
    EXPECT_EQ(run.out, "No devices found\n");
    // Loose guards only, several times the bounds (about 3.4 s, processor
    // time a small fraction of it): scripts/measure-scan measures them. A busy
    // machine stretches the wall time, never below the polls' own waiting.
    EXPECT_GE(run.wallMs, 3400 - 340);
    EXPECT_LE(run.wallMs, 3 * 3400);
    EXPECT_LT(run.cpuMs * 5, run.wallMs) << "processor time " << run.cpuMs << " ms";
    RecordProperty("wall_ms", static_cast<int>(run.wallMs));
    RecordProperty("cpu_ms", static_cast<int>(run.cpuMs));
}

}  // namespace
