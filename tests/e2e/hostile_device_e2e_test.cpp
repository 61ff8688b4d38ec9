// The real binary against a hostile device: every job, driven through seeded
// random garbage over the pseudo-terminal, ends by itself, in time, with exit
// code 0 or 1, nothing on standard error, and only the data it was given.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "harness.h"

namespace {

// A hostile device at 1 (the default address) and one at 5, each seeded.
std::string HostileScenario(const std::string& folder, int seed) {
    // Each seed writes to the same path, so a call replaces the scenario before it. The stream
    // closes on return, which puts the text on disk before the simulator is started on it.
    const std::string path = folder + "/hostile.ini";
    std::ofstream file(path);
    // The second device gets the next seed, so the two differ within a run: seed 1 gives 1 and 2,
    // seed 3 gives 3 and 4.
    file << "[device hostile]\naddress = 1\ntype = 0x03\nhostile = " << seed << "\n"
         << "[device other]\naddress = 5\ntype = 0x70\nhostile = " << seed + 1 << "\n";
    return path;
}

TEST(HostileDevice, EveryJobEndsInTimeWithAnExitCode) {
    char folderTemplate[] = "/tmp/vondrel-hostile-XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    const std::string firmware = folder + "/fw.bin";
    ASSERT_EQ(e2e::RunProgram(VONDREL_MKFW_PATH,
                              {"--controller", "8", "--type", "0x03", "--size", "1024", firmware},
                              {}, 10000)
                  .exitCode,
              0);
    const std::string sensorFirmware = folder + "/sensor.bin";
    ASSERT_EQ(
        e2e::RunProgram(
            VONDREL_MKFW_PATH,
            {"--controller", "0x81", "--type", "0x01", "--size", "1024", sensorFirmware}, {}, 10000)
            .exitCode,
        0);
    // The failure messages below name a job by args[2], the first switch after the channel, so
    // each list needs at least three entries.
    const std::vector<std::vector<std::string>> jobs = {
        {"-c", "com1", "-b"},
        {"-c", "com1", "-I"},
        {"-c", "com1", "-p", "V", "-ps", "MF01", "-pi", "T", "4660", "-pr", "2"},
        {"-c", "com1", "-n", "0x10"},
        {"-c", "com1", "-co", "greenhouse", "-x", "0x1b"},
        {"-c", "com1", "-l"},
        {"-c", "com1", "-d", "1"},
        {"-c", "com1", "-a", "5", "-l", "-d", "3"},
        {"-c", "com1", "-a", "5", "-d", "3"},
        {"-c", "com1", "-f", firmware},
        {"-c", "com1", "-all", "-ff", firmware},
        {"-c", "com1", "-db", "-ds", "LC-0100"},
        {"-c", "com1", "-da", "2", "-ds", "LC-0100"},
        {"-c", "com1", "-f", sensorFirmware},
    };
    // Downloads write their data files into the current folder.
    char previous[4096] = {};
    // The current folder belongs to the whole process, so it is kept here and restored after the
    // last seed.
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    for (int seed : {1, 2, 3}) {
        e2e::cSimulator sim;
        std::string error;
        ASSERT_TRUE(sim.Start(HostileScenario(folder, seed), error)) << error;
        for (const auto& args : jobs) {
            // The kill comes at 60 s but the limit checked is 30 s: a job that takes 40 s still
            // reports its real exit code and fails only the time check, while one that hangs comes
            // back as -1.
            const e2e::sRun run = sim.RunTool(args, 60000);
            EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1)
                << "seed " << seed << " " << args[2] << ": exit " << run.exitCode;
            EXPECT_EQ(run.err, "") << "seed " << seed << " " << args[2];
            EXPECT_LT(run.wallMs, 30000) << "seed " << seed << " " << args[2];
        }
        int code = -1;
        // Stop sets -1 when a signal ended the simulator, so 0 shows that it outlived all the jobs
        // and ended by itself on SIGTERM.
        sim.Stop(code);
        EXPECT_EQ(code, 0);
    }
    EXPECT_EQ(chdir(previous), 0);
    // Whatever data files the garbage named, they hold complete lines only.
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            // The size check comes first because size() - 4 would wrap round for a shorter name
            // and compare would throw.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".KRX") == 0) {
                std::ifstream in(folder + "/" + name, std::ios::binary);
                const std::string text((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
                // An empty file passes, and testing for it first keeps back() off an empty string.
                EXPECT_TRUE(text.empty() || text.back() == '\n') << name;
            }
            if (name != "hostile.ini" && name != "fw.bin")
                std::remove((folder + "/" + name).c_str());
        }
        closedir(dir);
    }
    std::remove((folder + "/hostile.ini").c_str());
    std::remove(firmware.c_str());
    std::remove(sensorFirmware.c_str());
    // rmdir removes only an empty folder, so it has to come after the files are gone.
    rmdir(folder.c_str());
}

}  // namespace
