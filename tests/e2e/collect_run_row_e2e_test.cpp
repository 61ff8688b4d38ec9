// How a station's run ends and what its run row says: a station process that
// dies, files --verify finds lost, a bus where nothing answers, a full disk,
// and a time limit after a device went silent. The real programs against
// vondrel-sim; the manifest read back with SQLite, the metrics file as the
// collector writes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

const std::string kCollect = VONDREL_COLLECT_PATH;

using e2e::ReadAll;
using e2e::WriteFile;

using e2e::Has;

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

const char* const kTwoDevices = e2e::kTwoInstruments;

// Line time at 19200 bit/s: 136 ms a dataset, a minute for the file.
const char* const kSlowDevice =
    "[device s]\naddress = 1\ntype = 0x03\ndevice_number = 5\n"
    "ring_capacity = 500\nfile_series = 1, 400\n"
    "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n";

class CollectRunRowEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        archive_ = std::string(dir_) + "/archive";
        metrics_ = std::string(dir_) + "/site/vondrel.prom";
    }
    void TearDown() override {
        if (mounted_)
            umount2(archive_.c_str(), MNT_DETACH);
        std::system(("rm -rf " + std::string(dir_)).c_str());
    }

    e2e::sRun Collect(const e2e::cSimulator& sim, const std::vector<std::string>& args) {
        return e2e::RunProgram(kCollect, args, {{"TESSARK_COMDIR", sim.Folder()}}, 120000);
    }
    // A config of station "bench" on com1, with the site and the metrics;
    // no addresses: scanned.
    std::string Config(const std::string& addresses, const std::string& extra = "") {
        const std::string path = std::string(dir_) + "/collect.ini";
        WriteFile(path,
                  "[archive]\npath = " + archive_ + "\n\n[report]\npath = " + std::string(dir_) +
                      "/site\nmetrics = " + metrics_ + "\n\n[station bench]\nchannel = com1\n" +
                      (addresses.empty() ? "" : "addresses = " + addresses + "\n") + extra);
        return path;
    }
    std::string Scenario(const std::string& text, const std::string& name = "scenario.ini") {
        const std::string path = std::string(dir_) + "/" + name;
        WriteFile(path, text);
        return path;
    }
    std::vector<std::string> Query(const std::string& sql) {
        return e2e::QueryDatabase(archive_ + "/manifest.sqlite", sql);
    }
    // The archive on a file system of its own, `kib` large; false when this
    // process may not mount one.
    bool MountSmallDisk(int kib) {
        mkdir(archive_.c_str(), 0755);
        const std::string size = "size=" + std::to_string(kib) + "k";
        mounted_ = mount("tmpfs", archive_.c_str(), "tmpfs", 0, size.c_str()) == 0;
        return mounted_;
    }

    char dir_[40] = "/tmp/vondrel-runrow-XXXXXX";
    std::string archive_;
    std::string metrics_;
    bool mounted_ = false;
};

// The station's own process, a child of the collector's.
pid_t StationProcess(pid_t collector) {
    const std::string path =
        "/proc/" + std::to_string(collector) + "/task/" + std::to_string(collector) + "/children";
    for (int i = 0; i < 100; ++i) {
        std::istringstream children(ReadAll(path));
        pid_t child = 0;
        if (children >> child)
            return child;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// A station's process that dies in the middle of a download, by SIGKILL or by
// a crash of its own: its run row ends failed with that file failed, its
// staging folder is cleared, and the site's metrics show the run ended and
// failed.
TEST_F(CollectRunRowEndToEnd, AStationWhoseProcessDiesEndsItsRowFailedAndClearsItsStaging) {
    for (const int signal : {SIGKILL, SIGSEGV}) {
        SCOPED_TRACE(strsignal(signal));
        std::system(("rm -rf " + archive_).c_str());
        e2e::cSimulator sim;
        std::string error;
        ASSERT_TRUE(sim.Start(Scenario(kSlowDevice), error)) << error;
        const std::string out = std::string(dir_) + "/collect.out";
        setenv("TESSARK_COMDIR", sim.Folder().c_str(), 1);
        const pid_t collector = e2e::StartInBackground(kCollect, {Config("1")}, out);
        unsetenv("TESSARK_COMDIR");
        ASSERT_GT(collector, 0);
        ASSERT_TRUE(sim.WaitForLog("<- 01MD", 20000)) << sim.Log();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const pid_t station = StationProcess(collector);
        ASSERT_GT(station, 0);
        ASSERT_TRUE(Exists(archive_ + "/.staging/bench/D05-0001.KRX")) << "mid-download";
        kill(station, signal);
        int status = 0;
        for (int i = 0; i < 300 && waitpid(collector, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(collector, SIGKILL);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_TRUE(Has(ReadAll(out), "bench: failed (the station's process ended abnormally)\n"))
            << ReadAll(out);
        EXPECT_EQ(Query("SELECT result, message, ended > started - 1 FROM runs"),
                  std::vector<std::string>{"failed|the station's process ended abnormally|1"});
        // The file it was downloading is a failed file of the run.
        EXPECT_EQ(
            Query("SELECT files_failed, first_failure FROM runs"),
            std::vector<std::string>{"1|1 D05-0001.KRX: the station's process ended abnormally"});
        EXPECT_FALSE(Exists(archive_ + "/.staging/bench"));
        const std::string metrics = ReadAll(metrics_);
        EXPECT_TRUE(Has(metrics, "vondrel_collect_last_run_success{station=\"bench\"} 0\n"))
            << metrics;
        EXPECT_TRUE(Has(metrics, "vondrel_collect_last_run_files_failed{station=\"bench\"} 1\n"))
            << metrics;
        EXPECT_FALSE(
            Has(metrics, "vondrel_collect_last_run_end_timestamp_seconds{station=\"bench\"} 0\n"))
            << metrics;
    }
}

// An archived file that differs from its row and that no device gives back:
// --verify says it is lost, and so do the run row, the site and the metrics,
// where it is no longer counted as archived.
TEST_F(CollectRunRowEndToEnd, AFileVerifyFindsLostFailsTheRunOnTheSiteAndInTheMetrics) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(Scenario(kTwoDevices), error)) << error;
    ASSERT_EQ(Collect(sim, {Config("1, 5")}).exitCode, 0);
    const std::vector<std::string> paths =
        Query("SELECT path FROM recordings WHERE address = 1 ORDER BY path LIMIT 1");
    ASSERT_EQ(paths.size(), 1u);
    const std::string damaged = archive_ + "/" + paths[0];
    std::string text = ReadAll(damaged);
    ASSERT_FALSE(text.empty());
    text[text.size() / 2] ^= 1;  // same size, another digest
    WriteFile(damaged, text);

    // The device at 1 is not asked: nothing gives the file back.
    const e2e::sRun run = Collect(sim, {"--verify", Config("5")});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::string name = paths[0].substr(paths[0].rfind('/') + 1);
    EXPECT_TRUE(Has(
        run.out, "bench 1 " + name + ": lost (the archived file's SHA-256 differs from its row)\n"))
        << run.out;
    EXPECT_EQ(Query("SELECT result, files_lost, files_failed, first_failure FROM runs "
                    "ORDER BY id DESC LIMIT 1"),
              std::vector<std::string>{"failed|1|0|1 " + name +
                                       ": the archived file's SHA-256 differs from its row"});
    const std::string metrics = ReadAll(metrics_);
    EXPECT_TRUE(Has(metrics, "vondrel_collect_last_run_success{station=\"bench\"} 0\n")) << metrics;
    EXPECT_TRUE(Has(metrics, "vondrel_collect_last_run_files_failed{station=\"bench\"} 1\n"))
        << metrics;
    EXPECT_TRUE(
        Has(metrics,
            "vondrel_collect_archived_files{station=\"bench\",device=\"Sorbel-KRX-2024\"} 1\n"))
        << metrics;
    const std::string index = ReadAll(std::string(dir_) + "/site/index.html");
    EXPECT_TRUE(Has(index, "<span class=\"state failing\">")) << index;

    // The device gives it back: restored, and counted again.
    const e2e::sRun back = Collect(sim, {"--verify", Config("1, 5")});
    EXPECT_EQ(back.exitCode, 0) << back.out << back.err;
    EXPECT_TRUE(
        Has(ReadAll(metrics_),
            "vondrel_collect_archived_files{station=\"bench\",device=\"Sorbel-KRX-2024\"} 2\n"));
}

// A scanned bus where no device answers is a failure of the station, unless
// its config says the bus may be empty.
TEST_F(CollectRunRowEndToEnd, AScannedBusWhereNothingAnswersFailsUnlessItMayBeEmpty) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(Scenario("[bus]\nline_time = no\n"), error)) << error;
    const struct {
        const char* extra;
        int exitCode;
        const char* line;
        const char* row;
    } kCases[] = {
        {"", 1, "bench: failed (no device answered)\n", "failed|no device answered"},
        {"empty_bus = allowed\n", 0, "collected 0 new", "ok|"},
        {"empty_bus = failed\n", 1, "bench: failed (no device answered)\n",
         "failed|no device answered"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.extra);
        const e2e::sRun run = Collect(sim, {Config("", c.extra)});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_TRUE(Has(run.out, c.line)) << run.out;
        EXPECT_EQ(Query("SELECT result, message FROM runs ORDER BY id DESC LIMIT 1"),
                  std::vector<std::string>{c.row});
    }
    WriteFile(std::string(dir_) + "/bad.ini",
              "[archive]\npath = a\n[station x]\nchannel = com1\nempty_bus = maybe\n");
    const e2e::sRun bad = e2e::RunProgram(kCollect, {std::string(dir_) + "/bad.ini"}, {}, 10000);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(Has(bad.err, "bad.ini:5: \"maybe\" is no empty_bus (allowed or failed)"))
        << bad.err;
}

// The archive's file system is full: each file's line names the system's
// reason, and the run is recorded all the same.
TEST_F(CollectRunRowEndToEnd, AFullDiskIsNamedInEachFileAndTheRunIsRecorded) {
    if (!MountSmallDisk(1024))
        GTEST_SKIP() << "a file system of its own needs root";
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(Scenario(kTwoDevices), error)) << error;
    ASSERT_EQ(Collect(sim, {Config("5")}).exitCode, 0);
    // Filled up to the last block.
    std::system(("dd if=/dev/zero of=" + archive_ + "/filler bs=4k 2>/dev/null").c_str());

    const e2e::sRun run = Collect(sim, {Config("1")});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, ": failed (data file write failed: No space left on device)\n"))
        << run.out;
    const std::vector<std::string> rows =
        Query("SELECT result, files_failed FROM runs ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(rows, (std::vector<std::string>{"failed|2"})) << run.err;
    const e2e::sRun status = Collect(sim, {"--status", Config("1")});
    EXPECT_TRUE(Has(status.out, "bench: last run ")) << status.out;
    EXPECT_TRUE(Has(status.out, " failed (2 failed, first 1 ")) << status.out;
}

// A station stopped at its time limit keeps the first real cause beside the
// limit, and a device that did not answer counts as a device, not a file; the
// file the limit stopped is a failed file of its own, named.
TEST_F(CollectRunRowEndToEnd, ATimeLimitKeepsTheFirstCauseAndASilentDeviceIsNoFile) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(Scenario(std::string(kSlowDevice) +
                                   "[device q]\naddress = 3\ntype = 0x03\ndevice_number = 6\n"
                                   "silent = yes\n"),
                          error))
        << error;
    const e2e::sRun run = Collect(sim, {Config("3, 1", "max_time = 4s\n")});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "bench 3 -: failed (the device does not answer)\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "bench: failed (stopped at the time limit, max_time = 4s)\n"))
        << run.out;
    EXPECT_TRUE(Has(run.out, ".KRX: failed (stopped at the time limit, max_time = 4s)\n"))
        << run.out;
    EXPECT_EQ(Query("SELECT result, message, files_failed, devices_failed, first_failure "
                    "FROM runs"),
              std::vector<std::string>{"failed|stopped at the time limit, max_time = 4s|1|1|"
                                       "3 -: the device does not answer"});
    const std::string metrics = ReadAll(metrics_);
    EXPECT_TRUE(Has(metrics, "vondrel_collect_last_run_files_failed{station=\"bench\"} 1\n"))
        << metrics;
    EXPECT_TRUE(Has(metrics, "vondrel_collect_last_run_devices_failed{station=\"bench\"} 1\n"))
        << metrics;
}

// A download stopped by the station's time limit or by a signal is a failed
// file of the run: its row counts it and names it first, and so do the
// metrics.
TEST_F(CollectRunRowEndToEnd, ADownloadStoppedByTheTimeLimitOrASignalIsAFailedFile) {
    const struct {
        const char* how;
        const char* maxTime;
        bool signal;
        const char* row;
    } kCases[] = {
        {"time limit", "max_time = 3s\n", false,
         "failed|stopped at the time limit, max_time = 3s|1|0|"
         "1 D05-0001.KRX: stopped at the time limit, max_time = 3s"},
        {"signal", "", true,
         "interrupted|stopped by a signal|1|0|1 D05-0001.KRX: stopped by a signal"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.how);
        std::system(("rm -rf " + archive_).c_str());
        e2e::cSimulator sim;
        std::string error;
        ASSERT_TRUE(sim.Start(Scenario(kSlowDevice), error)) << error;
        const std::string out = std::string(dir_) + "/collect.out";
        setenv("TESSARK_COMDIR", sim.Folder().c_str(), 1);
        const pid_t collector = e2e::StartInBackground(kCollect, {Config("1", c.maxTime)}, out);
        unsetenv("TESSARK_COMDIR");
        ASSERT_GT(collector, 0);
        ASSERT_TRUE(sim.WaitForLog("<- 01MD", 20000)) << sim.Log();
        if (c.signal) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            kill(collector, SIGTERM);
        }
        int status = 0;
        for (int i = 0; i < 300 && waitpid(collector, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(collector, SIGKILL);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << ReadAll(out);
        EXPECT_EQ(Query("SELECT result, message, files_failed, devices_failed, first_failure "
                        "FROM runs"),
                  std::vector<std::string>{c.row})
            << ReadAll(out);
        const std::string metrics = ReadAll(metrics_);
        EXPECT_TRUE(Has(metrics, "vondrel_collect_last_run_files_failed{station=\"bench\"} 1\n"))
            << metrics;
    }
}

}  // namespace
