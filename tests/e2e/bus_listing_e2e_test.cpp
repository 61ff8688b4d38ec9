// The tool and the simulator as a user runs them: separate processes, a
// pseudo-terminal between them, TESSARK_COMDIR pointing at its link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"

namespace {

const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";

TEST(EndToEnd, BusListingOverThePseudoTerminal) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    EXPECT_EQ(sim.LinkPath(), sim.Folder() + "/com1");

    const e2e::sRun run = sim.RunTool({"-c", "com1", "-b"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out,
              "Opened port: COM1\n"
              "\n"
              "adr type                 rev  \n"
              "  1 Sorbel-KRX            18 (0x0312) \n"
              "  5 Drellin                3 (0x7003) \n"
              " 12 Tarvo-LG               7 (0x8807) \n");

    int simCode = -1;
    const std::string log = sim.Stop(simCode);
    EXPECT_EQ(simCode, 0);
    // The scan and the second query of each device crossed the line.
    for (const char* line :
         {"-- com1 opened\n", "<- 00Vf5\n", "<- 01V31\n", "-> 01V03125e\n", "<- ffV"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;
    }
    struct stat info {};
    EXPECT_NE(lstat(sim.LinkPath().c_str(), &info), 0) << "link left behind";
}

TEST(EndToEnd, FailuresReachTheExitCode) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(std::string(VONDREL_EXAMPLES_DIR) + "/faults.ini", error)) << error;
    // A device that answers with a wrong checksum: the information job fails.
    const e2e::sRun run = sim.RunTool({"-c", "com1", "-a", "2", "-I"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "Opened port: COM1\nerror: failed\n");
    int simCode = -1;
    const std::string log = sim.Stop(simCode);
    EXPECT_NE(log.find("<- 02V64\n"), std::string::npos) << log;
}

}  // namespace
