// Standard output into a pipe whose reader goes away after the first line, as
// with `vondrel ... | head -1`: the job in progress still finishes (the whole
// data file, the whole flash), and the run ends with exit code 1 and the one
// line on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";
const std::string kUpdate = std::string(VONDREL_EXAMPLES_DIR) + "/update.ini";
const std::string kMkfw = VONDREL_MKFW_PATH;
const std::string kBrokenPipe = "vondrel: error writing standard output: Broken pipe\n";

using e2e::ReadAll;

// A data file without its first two lines, which carry the time of the run.
std::string Records(const std::string& file) {
    size_t start = 0;
    for (int line = 0; line < 2 && start != std::string::npos; ++line) {
        start = file.find('\n', start);
        if (start != std::string::npos)
            ++start;
    }
    return start == std::string::npos ? std::string() : file.substr(start);
}

// Runs the tool with standard output into a pipe that is read up to the first
// line end and then closed. `firstLine` gets what was read.
e2e::sRun RunIntoPipeClosedAfterFirstLine(e2e::cSimulator& sim,
                                          const std::vector<std::string>& args,
                                          std::string& firstLine) {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0)
        return e2e::sRun();
    std::thread reader([&firstLine, fd = ends[0]] {
        char c = 0;
        pollfd entry{fd, POLLIN, 0};
        while (poll(&entry, 1, 30000) == 1 && read(fd, &c, 1) == 1) {
            firstLine += c;
            if (c == '\n')
                break;
        }
        close(fd);
    });
    e2e::sStreams streams;
    streams.out = ends[1];
    const e2e::sRun run = sim.RunTool(args, 60000, streams);
    close(ends[1]);
    reader.join();
    return run;
}

TEST(ClosedPipeEndToEnd, DownloadCompletesItsDataFile) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    char dir[] = "/tmp/vondrel-pipe-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char previous[4096] = {};
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir), 0);

    const std::vector<std::string> args = {"-c", "com1", "-a", "1", "-d", "2"};
    const e2e::sRun whole = sim.RunTool(args);
    ASSERT_EQ(whole.exitCode, 0) << whole.out;
    const std::string complete = ReadAll("D24-0008.KRX");
    ASSERT_EQ(std::remove("D24-0008.KRX"), 0);

    std::string firstLine;
    const e2e::sRun cut = RunIntoPipeClosedAfterFirstLine(sim, args, firstLine);
    EXPECT_EQ(firstLine, "Opened port: COM1\n");
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_EQ(cut.err, kBrokenPipe);
    const std::string file = ReadAll("D24-0008.KRX");
    EXPECT_EQ(Records(file), Records(complete));
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 10) << file;

    EXPECT_EQ(chdir(previous), 0);
    std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(ClosedPipeEndToEnd, FirmwareUpdateWritesTheWholeFlash) {
    char dir[] = "/tmp/vondrel-pipe-fw-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/drellin.bin";
    const e2e::sRun made = e2e::RunProgram(
        kMkfw, {"--controller", "8", "--type", "0x70", "--subtype", "0", "--size", "1536", file},
        {}, 10000);
    ASSERT_EQ(made.exitCode, 0) << made.out;
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kUpdate, error)) << error;

    std::string firstLine;
    const e2e::sRun cut = RunIntoPipeClosedAfterFirstLine(
        sim, {"-c", "com1", "-a", "5", "-f", file, "-x", "0x1b"}, firstLine);
    EXPECT_EQ(firstLine, "Opened port: COM1\n");
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_EQ(cut.err, kBrokenPipe);

    int code = -1;
    const std::string log = sim.Stop(code);
    // Every page of the 12 went in, the last one confirmed; then the firmware
    // record, the start of the application and the wake byte, as in a run
    // whose output is read to the end.
    size_t pages = 0;
    for (size_t at = log.find("<- 05P00"); at != std::string::npos; at = log.find("<- 05P00", at + 1))
        ++pages;
    EXPECT_EQ(pages, 12u) << log;
    size_t at = 0;
    for (const char* step : {"<- 05P000b", "-> 05Pd7", "<- 05WW", "<- 05E", "<- \\x1b (unframed"}) {
        at = log.find(step, at);
        ASSERT_NE(at, std::string::npos) << step << "\n" << log;
    }
    std::remove(file.c_str());
    rmdir(dir);
}

}  // namespace
