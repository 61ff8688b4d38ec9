// vondrel-collect left alone: descriptions that are not their catalogue's
// entry, downloads without end, devices the scan misses, channels that go or
// never open, and archived files that went missing. The real programs against
// vondrel-sim; the manifest read back with SQLite.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

const std::string kCollect = VONDREL_COLLECT_PATH;
const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";

using e2e::ReadAll;

using e2e::WriteFile;

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Rows of a query on the manifest, each row's columns joined by "|".
std::vector<std::string> Query(const std::string& archive, const std::string& sql) {
    return e2e::QueryDatabase(archive + "/manifest.sqlite", sql);
}

// Files left in the staging folders.
std::string Staged(const std::string& archive) {
    FILE* p = popen(("find '" + archive + "/.staging' -type f 2>/dev/null").c_str(), "r");
    char line[512];
    std::string staged;
    while (p && std::fgets(line, sizeof line, p)) staged += line;
    if (p)
        pclose(p);
    return staged;
}

using e2e::Has;

const char* const kTwoDevices = e2e::kTwoInstruments;

class CollectTrustEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        archive_ = std::string(dir_) + "/archive";
    }
    void TearDown() override { std::system(("rm -rf " + std::string(dir_)).c_str()); }

    e2e::sRun Collect(const e2e::cSimulator& sim, const std::vector<std::string>& args,
                      int timeoutMs = 120000) {
        return e2e::RunProgram(kCollect, args, {{"TESSARK_COMDIR", sim.Folder()}}, timeoutMs);
    }
    // A config of station "bench" on `channel`; no addresses: scanned.
    std::string Config(const std::string& addresses, const std::string& extra = "",
                       const std::string& channel = "com1") {
        const std::string path = std::string(dir_) + "/collect.ini";
        WriteFile(path, "[archive]\npath = " + archive_ +
                            "\n\n[station bench]\nchannel = " + channel + "\n" +
                            (addresses.empty() ? "" : "addresses = " + addresses + "\n") + extra);
        return path;
    }
    std::string Scenario(const std::string& text, const std::string& name = "scenario.ini") {
        const std::string path = std::string(dir_) + "/" + name;
        WriteFile(path, text);
        return path;
    }

    char dir_[40] = "/tmp/vondrel-trust-XXXXXX";
    std::string archive_;
};

// The description of catalogue id 0 names file 8 where the catalogue listed
// file 7 (the slot was reused meanwhile): file 7 fails, nothing of it is
// archived, and the next run asks for the catalogue again.
TEST_F(CollectTrustEndToEnd, ADescriptionOfAnotherFileIsRefusedBeforeAnyDataset) {
    const std::string head = "000000" + std::string(40, '0');
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(Scenario("[bus]\nline_time = no\n[device d]\naddress = 5\n"
                                   "type = 0x70\ndevice_number = 2024\nring_capacity = 100\n"
                                   "file0 = number 7, first 0, last 3\n"
                                   "file1 = number 8, first 10, last 14\n"
                                   "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"
                                   "command1 = MF00 => MF0002000807e8000a000e0064" +
                                   head + head + head + "\n"),
                          error))
        << error;
    const std::string config = Config("5");
    for (int run = 0; run < 2; ++run) {
        const size_t logged = sim.Log().size();
        const e2e::sRun r = Collect(sim, {config});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "bench 5 W24-0007.KRX: failed (the device's catalogue changed)\n"))
            << r.out;
        const std::string log = sim.Log().substr(logged);
        EXPECT_TRUE(Has(log, "<- 05MS")) << "the catalogue is read again";
        // No dataset of the refused file was asked for: slots 0..3.
        EXPECT_FALSE(std::regex_search(log, std::regex("<- 05MD000[0-3]"))) << log;
    }
    EXPECT_EQ(Query(archive_, "SELECT file_number, path FROM recordings"),
              std::vector<std::string>{"8|bench/Drellin-2024/W24-0008.KRX"});
    EXPECT_FALSE(Exists(archive_ + "/bench/Drellin-2024/W24-0007.KRX"));
    EXPECT_EQ(Staged(archive_), "");
    EXPECT_EQ(Query(archive_, "SELECT result, message FROM runs ORDER BY id LIMIT 1"),
              std::vector<std::string>{
                  "failed|1 failed, first 5 W24-0007.KRX: the device's catalogue changed"});
}

// A logger's catalogue lists 4 datasets; the description spans slots 5 to
// 3 999 999 000 of a ring of 4 000 000 000, far more than the station's
// time limit (50 minutes) can fetch. Refused at once, not downloaded for as
// long as the run lasts.
TEST_F(CollectTrustEndToEnd, ADescriptionFarLargerThanTheTimeLimitCanFetchIsRefused) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(Scenario("[bus]\nline_time = no\n[device l]\naddress = 12\n"
                                   "type = 0x88\nsubtype = none\ndevice_number = 2024\n"
                                   "ring_capacity = 100\nfile3 = number 3, first 5, last 8\n"
                                   "file4 = number 4, first 20, last 22, status 1\n"
                                   "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"
                                   "command1 = MF03 => MF0001000307e800000005ee6b2418ee6b2800\n"),
                          error))
        << error;
    const e2e::sRun run = Collect(sim, {Config("12")}, 30000);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(Has(run.out,
                    "bench 12 M24-0003.KRX: failed (the file's description spans 3999998996 "
                    "datasets, more than the station's time limit can fetch (300000))\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "bench 12 M24-0004.KRX: new\n")) << run.out;
    EXPECT_LT(run.wallMs, 20000);
    EXPECT_FALSE(Has(sim.Log(), "<- 0cMRL0100000005"));
    EXPECT_EQ(Query(archive_, "SELECT file_number FROM recordings"), std::vector<std::string>{"4"});
    EXPECT_EQ(Staged(archive_), "");
}

// A station gets max_time: a download that outlasts it stops after its
// exchange as on SIGTERM, the run row says why, and the other station is
// collected all the same.
TEST_F(CollectTrustEndToEnd, AStationStopsAtItsTimeLimitAndTheOthersAreCollected) {
    e2e::cSimulator slow;
    e2e::cSimulator bench;
    std::string error;
    // Line time at 19200 bit/s: 136 ms a dataset, a minute for the file.
    ASSERT_TRUE(slow.Start(Scenario("[device s]\naddress = 1\ntype = 0x03\ndevice_number = 5\n"
                                    "ring_capacity = 500\nfile_series = 1, 400\n"
                                    "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"),
                           error))
        << error;
    ASSERT_TRUE(bench.Start(kBench, error, true)) << error;
    const std::string config = std::string(dir_) + "/collect.ini";
    WriteFile(config, "[archive]\npath = " + archive_ +
                          "\n[station slow]\nchannel = com1\naddresses = 1\nmax_time = 3s\n"
                          "[station bench]\nchannel = net 127.0.0.1:" +
                          std::to_string(bench.TcpPort()) + "\naddresses = 1, 5, 12\n");
    const e2e::sRun run = Collect(slow, {config}, 60000);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_LT(run.wallMs, 20000);
    EXPECT_TRUE(Has(run.out, "slow: failed (stopped at the time limit, max_time = 3s)\n"))
        << run.out;
    // The file the limit stopped is named, and counts as a failed file.
    EXPECT_TRUE(
        Has(run.out, "slow 1 D05-0001.KRX: failed (stopped at the time limit, max_time = 3s)\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "collected 4 new, 0 updated, 0 unchanged, 2 failed from 2 stations"))
        << run.out;
    EXPECT_EQ(Query(archive_, "SELECT station, result, message FROM runs ORDER BY station"),
              (std::vector<std::string>{"bench|ok|",
                                        "slow|failed|stopped at the time limit, max_time = 3s"}));
    EXPECT_EQ(Query(archive_, "SELECT count(*) FROM recordings WHERE station = 'slow'"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(Staged(archive_), "");

    // A malformed limit is a configuration error.
    WriteFile(config, "[archive]\npath = a\n[station x]\nchannel = com1\nmax_time = soon\n");
    const e2e::sRun bad = e2e::RunProgram(kCollect, {config}, {}, 10000);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(Has(bad.err, "collect.ini:5: \"soon\" is no duration")) << bad.err;
}

// The scan misses device 1 (its first two answers are lost); the archive
// holds it from this station, so it is asked at its address all the same.
// Once it stays silent, the run fails.
TEST_F(CollectTrustEndToEnd, ADeviceTheArchiveKnowsIsAskedAgainWhenTheScanMissesIt) {
    std::string error;
    {
        e2e::cSimulator sim;
        ASSERT_TRUE(sim.Start(Scenario(kTwoDevices), error)) << error;
        const e2e::sRun run = Collect(sim, {Config("1, 5")});
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    }
    {
        e2e::cSimulator sim;
        std::string scenario = kTwoDevices;
        scenario.replace(scenario.find("address = 1\n"), 12, "address = 1\nskip_answers = 2\n");
        ASSERT_TRUE(sim.Start(Scenario(scenario, "missed.ini"), error)) << error;
        const e2e::sRun run = Collect(sim, {"--json", Config("")});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "\"unchanged\":3")) << run.out;
    }
    {
        e2e::cSimulator sim;
        std::string scenario = kTwoDevices;
        scenario.replace(scenario.find("address = 1\n"), 12, "address = 1\nsilent = yes\n");
        ASSERT_TRUE(sim.Start(Scenario(scenario, "silent.ini"), error)) << error;
        const e2e::sRun run = Collect(sim, {Config("")});
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "bench 1 -: failed (the device does not answer)\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "collected 0 new, 0 updated, 1 unchanged, 1 failed")) << run.out;
    }
}

// The bridge hangs up once in the middle of a download: the channel is opened
// again and every file comes. The bridge goes for good: what is left fails at
// once, with the reason.
TEST_F(CollectTrustEndToEnd, ALostChannelIsOpenedAgainOnceThenTheRestFailsAtOnce) {
    const std::string files =
        "[bus]\nline_time = no\n[device s]\naddress = 1\ntype = 0x03\n"
        "device_number = 5\nring_capacity = 200\nfile_series = 4, 20\n"
        "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"
        "delay_ms = 30\n";
    std::string error;
    {
        e2e::cSimulator sim;
        ASSERT_TRUE(sim.Start(Scenario(files + "hang_up_after = 40\n"), error, true)) << error;
        const std::string channel = "net 127.0.0.1:" + std::to_string(sim.TcpPort());
        const e2e::sRun run = Collect(sim, {Config("1", "", channel)});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "collected 4 new, 0 updated, 0 unchanged, 0 failed")) << run.out;
        const std::string log = sim.Log();
        EXPECT_TRUE(Has(log, "-- the line hangs up")) << log;
        size_t connections = 0;
        for (size_t at = 0; (at = log.find("-- tcp client connected", at)) != std::string::npos;
             ++at)
            ++connections;
        EXPECT_EQ(connections, 2u) << "opened again once";
        EXPECT_EQ(Query(archive_, "SELECT result FROM runs"), std::vector<std::string>{"ok"});
    }
    std::system(("rm -rf " + archive_).c_str());
    {
        e2e::cSimulator sim;
        ASSERT_TRUE(sim.Start(Scenario(files), error, true)) << error;
        const std::string where = "127.0.0.1:" + std::to_string(sim.TcpPort());
        const std::string out = std::string(dir_) + "/lost.out";
        const pid_t pid = e2e::StartInBackground(kCollect, {Config("1", "", "net " + where)}, out);
        ASSERT_GT(pid, 0);
        // The newest file comes first: slot 65 is in the middle of file 4.
        ASSERT_TRUE(sim.WaitForLog("<- 01MD0041", 20000)) << sim.Log();
        int code = 0;
        sim.Stop(code);
        const auto stopped = std::chrono::steady_clock::now();
        int status = 0;
        for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto took = std::chrono::steady_clock::now() - stopped;
        kill(pid, SIGKILL);
        EXPECT_LT(took, std::chrono::seconds(15));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string text = ReadAll(out);
        const std::string reason = "failed (the channel was lost: network bridge " + where;
        for (const char* file : {"D05-0001.KRX", "D05-0002.KRX", "D05-0003.KRX", "D05-0004.KRX"})
            EXPECT_TRUE(Has(text, "bench 1 " + std::string(file) + ": " + reason)) << text;
        EXPECT_TRUE(Has(text, "; it did not open again: network bridge " + where)) << text;
        EXPECT_FALSE(Has(text, "time-out")) << text;
        const auto row = Query(archive_, "SELECT result, message FROM runs");
        ASSERT_EQ(row.size(), 1u);
        EXPECT_TRUE(Has(row[0], "failed|4 failed, first 1 D05-0004.KRX: the channel was lost"))
            << row[0];
        EXPECT_EQ(Staged(archive_), "");
    }
}

// The cause of a channel that did not open, as vondrel gives it: in the line,
// the JSON and the run row.
TEST_F(CollectTrustEndToEnd, AChannelThatDoesNotOpenSaysWhy) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    const struct {
        const char* channel;
        const char* station;
        const char* cause;
    } kCases[] = {
        {"com9", "com9", "com9: No such file or directory"},
        {"net 127.0.0.1:1", "net-127.0.0.1-1",
         "network bridge 127.0.0.1:1: connection refused or failed"},
    };
    for (const auto& c : kCases) {
        std::system(("rm -rf " + archive_).c_str());
        const std::string text =
            std::string("Unable to open communication channel ") + c.channel + ": ";
        e2e::sRun run = Collect(sim, {"--archive", archive_, "--channel", c.channel});
        EXPECT_EQ(run.exitCode, 1) << run.out;
        EXPECT_TRUE(Has(run.out, std::string(c.station) + ": failed (" + text)) << run.out;
        EXPECT_TRUE(Has(run.out, c.cause)) << run.out;
        const auto row = Query(archive_, "SELECT message FROM runs");
        ASSERT_EQ(row.size(), 1u);
        EXPECT_TRUE(Has(row[0], text) && Has(row[0], c.cause)) << row[0];
        run = Collect(sim, {"--json", "--archive", archive_, "--channel", c.channel});
        EXPECT_TRUE(Has(run.out, "\"reason\":\"" + text)) << run.out;
        EXPECT_TRUE(Has(run.out, c.cause)) << run.out;
    }
}

// A deleted and a grown archived file are fetched again from the device;
// --verify finds a file changed in place, and what no device holds any more.
TEST_F(CollectTrustEndToEnd, ArchivedFilesThatWentMissingOrChangedAreRestored) {
    std::string error;
    const std::string device1 = archive_ + "/bench/Sorbel-KRX-2024/";
    const std::string w = archive_ + "/bench/Drellin-31/W31-0012.KRX";
    std::string d7;
    std::string original;
    {
        e2e::cSimulator sim;
        ASSERT_TRUE(sim.Start(Scenario(kTwoDevices), error)) << error;
        const std::string config = Config("1, 5");
        e2e::sRun run = Collect(sim, {config});
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        d7 = ReadAll(device1 + "D24-0007.KRX");
        original = ReadAll(w);
        const auto rows =
            Query(archive_, "SELECT path, bytes, sha256 FROM recordings ORDER BY path");

        unlink((device1 + "D24-0007.KRX").c_str());
        WriteFile(w, original + "more\n");
        run = Collect(sim, {config});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "bench 1 D24-0007.KRX: restored\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "bench 5 W31-0012.KRX: restored\n")) << run.out;
        EXPECT_TRUE(Has(run.out, "collected 0 new, 0 updated, 2 restored, 1 unchanged, 0 failed"))
            << run.out;
        EXPECT_EQ(ReadAll(device1 + "D24-0007.KRX").size(), d7.size());
        EXPECT_EQ(ReadAll(w).size(), original.size());
        const auto after = Query(archive_, "SELECT path, bytes FROM recordings ORDER BY path");
        ASSERT_EQ(after.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i].substr(0, rows[i].rfind('|')), after[i]);

        // The same size, another byte: only the digest tells.
        std::string changed = ReadAll(w);
        changed[changed.size() - 2] ^= 1;
        WriteFile(w, changed);
        run = Collect(sim, {config});
        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_TRUE(Has(run.out, "3 unchanged")) << run.out;
        run = Collect(sim, {"--verify", config});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "bench 5 W31-0012.KRX: restored\n")) << run.out;
        EXPECT_TRUE(Has(run.out, " 0 failed, 0 lost from 1 station")) << run.out;
        EXPECT_EQ(ReadAll(w).size(), original.size());
        EXPECT_NE(ReadAll(w), changed);
    }
    {
        // File 7 is no longer on the device: a deleted copy cannot come back.
        std::string scenario = kTwoDevices;
        scenario.replace(scenario.find("file1 = number 7, first 90, last 96\n"), 36, "");
        e2e::cSimulator sim;
        ASSERT_TRUE(sim.Start(Scenario(scenario, "gone.ini"), error)) << error;
        unlink((device1 + "D24-0007.KRX").c_str());
        e2e::sRun run = Collect(sim, {"--verify", Config("1, 5")});
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, "bench 1 D24-0007.KRX: lost (the archived file is missing)\n"))
            << run.out;
        EXPECT_TRUE(Has(run.out, "collected 0 new, 0 updated, 2 unchanged, 0 failed, 1 lost"))
            << run.out;
        run = Collect(sim, {"--verify", "--json", Config("1, 5")});
        EXPECT_TRUE(Has(run.out, "\"path\":\"bench/Sorbel-KRX-2024/D24-0007.KRX\"")) << run.out;
        EXPECT_TRUE(Has(run.out, "\"lost\":1")) << run.out;
    }
}

}  // namespace
