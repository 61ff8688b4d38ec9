// What vondrel-collect decides per file: how far a file's description may
// span beside its catalogue entry, a device's copy shorter than the archived
// one, and the order of files after one was stopped by the station's time
// limit. The real programs against vondrel-sim; the manifest read back with
// SQLite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

const std::string kCollect = VONDREL_COLLECT_PATH;

using e2e::ReadAll;
using e2e::WriteFile;

using e2e::Has;

// Rows of a query on the manifest, each row's columns joined by "|".
std::vector<std::string> Query(const std::string& archive, const std::string& sql) {
    return e2e::QueryDatabase(archive + "/manifest.sqlite", sql);
}

// The files below `folder`, one path a line, sorted.
std::string FilesIn(const std::string& folder) {
    FILE* p = popen(("find '" + folder + "' -type f 2>/dev/null | sort").c_str(), "r");
    char line[512];
    std::string files;
    while (p && std::fgets(line, sizeof line, p)) files += line;
    if (p)
        pclose(p);
    return files;
}

class CollectPlanEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        archive_ = std::string(dir_) + "/archive";
    }
    void TearDown() override { std::system(("rm -rf " + std::string(dir_)).c_str()); }

    e2e::sRun Collect(const e2e::cSimulator& sim, const std::string& config) {
        return e2e::RunProgram(kCollect, {config}, {{"TESSARK_COMDIR", sim.Folder()}}, 120000);
    }
    // Station "bench" on com1 at `addresses`.
    std::string Config(const std::string& addresses, const std::string& extra = "") {
        const std::string path = std::string(dir_) + "/collect.ini";
        WriteFile(path, "[archive]\npath = " + archive_ + "\n\n[station bench]\nchannel = com1\n" +
                            "addresses = " + addresses + "\n" + extra);
        return path;
    }
    std::string Scenario(const std::string& text) {
        const std::string path = std::string(dir_) + "/scenario.ini";
        WriteFile(path, text);
        return path;
    }

    char dir_[40] = "/tmp/vondrel-plan-XXXXXX";
    std::string archive_;
};

const std::string kLogger =
    "[bus]\nline_time = no\n[device l]\naddress = 12\ntype = 0x88\nsubtype = none\n"
    "device_number = 2024\nring_capacity = 100\n"
    "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"
    "dataset5 = time 2024-05-01 10:00:00, kind M, devices 5/1234\n";
const std::string kHeads = std::string(138, '0');

// A logger's catalogue size is its own figure, not a dataset count: its file
// is collected whole, whatever size it reports. An instrument's catalogue
// counts datasets: a description that spans more is refused.
TEST_F(CollectPlanEndToEnd, ALoggerFileIsCollectedWholeWhateverSizeItReports) {
    const struct {
        const char* name;
        std::string scenario;
        const char* line;
        const char* lastDataset;  // the last dataset asked for; null: none
    } kCases[] = {
        {"reports fewer", kLogger + "file3 = number 3, first 5, last 9, size 3\n",
         "bench 12 M24-0003.KRX: new\n", "<- 0cMRL0100000009"},
        {"reports more", kLogger + "file3 = number 3, first 5, last 9, size 900\n",
         "bench 12 M24-0003.KRX: new\n", "<- 0cMRL0100000009"},
        {"instrument spanning more",
         "[bus]\nline_time = no\n[device d]\naddress = 12\ntype = 0x70\n"
         "device_number = 2024\nring_capacity = 100\nfile0 = number 3, first 0, last 3\n"
         "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"
         "command1 = MF00 => MF0002000307e8000000050064" +
             kHeads + "\n",
         "bench 12 W24-0003.KRX: failed (the file's description spans 6 datasets, its "
         "catalogue entry 4)\n",
         nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -rf " + archive_).c_str());
        e2e::cSimulator sim;
        std::string error;
        ASSERT_TRUE(sim.Start(Scenario(c.scenario), error)) << error;
        const e2e::sRun run = Collect(sim, Config("12"));
        EXPECT_TRUE(Has(run.out, c.line)) << run.out << run.err;
        EXPECT_EQ(run.exitCode, c.lastDataset ? 0 : 1);
        if (c.lastDataset) {
            EXPECT_TRUE(Has(sim.Log(), c.lastDataset)) << sim.Log();
            EXPECT_EQ(Query(archive_, "SELECT datasets FROM archived_datasets"),
                      std::vector<std::string>{"5"});
        } else {
            EXPECT_FALSE(Has(sim.Log(), "MD")) << sim.Log();
        }
    }
}

// The logger's ML size stays 3 while its file grows from 3 to 5 datasets
// and completes: the grown file replaces the partial copy.
TEST_F(CollectPlanEndToEnd, ALoggerFileThatGrewBeyondItsReportedSizeIsUpdated) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(
        sim.Start(Scenario(kLogger + "file3 = number 3, first 5, last 7, size 3, grow 1000, "
                                     "until 9\n"),
                  error))
        << error;
    const std::string config = Config("12");
    e2e::sRun run = Collect(sim, config);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "bench 12 M24-0003.KRX: new (partial)\n")) << run.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    run = Collect(sim, config);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "bench 12 M24-0003.KRX: updated\n")) << run.out;
    EXPECT_EQ(Query(archive_, "SELECT complete, catalogue_size FROM recordings"),
              std::vector<std::string>{"1|3"});
    EXPECT_EQ(Query(archive_, "SELECT datasets FROM archived_datasets"),
              std::vector<std::string>{"5"});
}

// A device that reports fewer datasets under the same key (file number and
// start time): the archived copy stays as it was, the shorter one is kept
// beside it under the name with its start, once, and the file fails.
TEST_F(CollectPlanEndToEnd, AShorterCopyNeverReplacesTheArchivedOne) {
    const std::string device =
        "[bus]\nline_time = no\n[device s]\naddress = 1\ntype = 0x03\ndevice_number = 5\n"
        "ring_capacity = 100\ndatasets_fill = time 2024-05-01 10:00:00, fluoF 400\n";
    const struct {
        const char* name;
        const char* longer;
        const char* shorter;
        const char* archived;  // the row's complete and catalogue_size
    } kCases[] = {
        {"complete", "file1 = number 1, first 0, last 19\n", "file1 = number 1, first 0, last 4\n",
         "1|20"},
        {"partial", "file1 = number 1, first 0, last 20, status 1\n",
         "file1 = number 1, first 0, last 4, status 1\n", "0|21"},
    };
    const std::string folder = archive_ + "/bench/Sorbel-KRX-5";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -rf " + archive_).c_str());
        std::string error;
        std::string archived;
        {
            e2e::cSimulator sim;
            ASSERT_TRUE(sim.Start(Scenario(device + c.longer), error)) << error;
            const e2e::sRun run = Collect(sim, Config("1"));
            ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
            archived = ReadAll(folder + "/D05-0001.KRX");
        }
        const auto row = Query(archive_,
                               "SELECT complete, catalogue_size, bytes, sha256 FROM "
                               "recordings");
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0].substr(0, row[0].find('|', 2)), c.archived);
        e2e::cSimulator sim;
        ASSERT_TRUE(sim.Start(Scenario(device + c.shorter), error)) << error;
        for (int again = 0; again < 2; ++again) {
            const e2e::sRun run = Collect(sim, Config("1"));
            EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
            EXPECT_TRUE(Has(run.out,
                            "bench 1 D05-0001.KRX: failed (the device's copy is shorter than "
                            "the archived one)\n"))
                << run.out;
            EXPECT_EQ(ReadAll(folder + "/D05-0001.KRX"), archived);
            EXPECT_EQ(Query(archive_,
                            "SELECT complete, catalogue_size, bytes, sha256 FROM "
                            "recordings"),
                      row);
            EXPECT_EQ(FilesIn(folder),
                      folder + "/D05-0001.KRX\n" + folder + "/D05-0001_20240501T100000.KRX\n");
            EXPECT_EQ(
                Query(archive_, "SELECT path, datasets FROM set_aside"),
                std::vector<std::string>{"bench/Sorbel-KRX-5/D05-0001_20240501T100000.KRX|5"});
        }
        EXPECT_LT(ReadAll(folder + "/D05-0001_20240501T100000.KRX").size(), archived.size());
        EXPECT_EQ(FilesIn(archive_ + "/.staging"), "");
    }
}

// The newest file of an instrument takes longer than the station's time
// limit. The limit names it; the next run fetches the station's other files
// (the instrument's older one, a logger's) first, then tries it again.
TEST_F(CollectPlanEndToEnd, AFileStoppedByTheTimeLimitGoesAfterTheStationsOtherFiles) {
    // Line time at 19200 bit/s: 136 ms a dataset, a minute for file 2.
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(Scenario("[device s]\naddress = 1\ntype = 0x03\ndevice_number = 5\n"
                                   "ring_capacity = 1000\nfile1 = number 1, first 0, last 9\n"
                                   "file2 = number 2, first 10, last 409\n"
                                   "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"
                                   "[device l]\naddress = 12\ntype = 0x88\nsubtype = none\n"
                                   "device_number = 2024\nring_capacity = 100\n"
                                   "file3 = number 3, first 5, last 8\n"
                                   "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"
                                   "dataset5 = time 2024-05-01 10:00:00, kind M, devices 5/1234\n"),
                          error))
        << error;
    const std::string config = Config("1, 12", "max_time = 6s\n");
    const std::string stopped =
        "bench 1 D05-0002.KRX: failed (stopped at the time limit, max_time = 6s)\n";
    e2e::sRun run = Collect(sim, config);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, stopped)) << run.out;
    EXPECT_EQ(Query(archive_, "SELECT count(*) FROM recordings"), std::vector<std::string>{"0"});
    EXPECT_EQ(Query(archive_, "SELECT file_number FROM stopped_downloads"),
              std::vector<std::string>{"2"});

    run = Collect(sim, config);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "bench 1 D05-0001.KRX: new\n")) << run.out;
    EXPECT_TRUE(Has(run.out, "bench 12 M24-0003.KRX: new\n")) << run.out;
    EXPECT_TRUE(Has(run.out, stopped)) << run.out;
    EXPECT_LT(run.out.find("M24-0003.KRX: new"), run.out.find(stopped)) << run.out;
    EXPECT_EQ(Query(archive_, "SELECT file_number FROM recordings ORDER BY file_number"),
              (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(Query(archive_, "SELECT file_number FROM stopped_downloads"),
              std::vector<std::string>{"2"});
}

}  // namespace
