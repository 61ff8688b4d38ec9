// A recording that grew between two runs of vondrel-collect: the second run
// continues the archived file with the new datasets alone, and the file is
// the one vondrel -d writes of the grown recording; anything that does not
// fit is downloaded whole, saying why.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "harness.h"

namespace {

const std::string kCollect = VONDREL_COLLECT_PATH;
const std::string kTool = VONDREL_TOOL_PATH;

using e2e::ReadAll;
using e2e::WriteFile;

// The lines before the records carry the time the download ran.
std::string WithoutDownloadTime(const std::string& file) {
    static const std::regex kStamp("^\\d{4}-\\d\\d-\\d\\d; \\d\\d:\\d\\d:\\d\\d; ([VD]);");
    std::istringstream in(file);
    std::string line, out;
    for (int n = 0; std::getline(in, line); ++n)
        out += (n < 4 ? std::regex_replace(line, kStamp, "stamp; $1;") : line) + "\n";
    return out;
}

// The frames of the simulator's log that asked for a dataset.
size_t DatasetFrames(const std::string& log, const std::string& command) {
    const std::regex frame("<- [0-9a-f]{2}" + command);
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), frame), std::sregex_iterator()));
}

void ExecSql(const std::string& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    sqlite3_close(handle);
}

// One device of each family, its file before and after it grew.
struct sGrowing {
    const char* what;
    const char* address;
    const char* id;  // the file id -d takes
    const char* path;  // in the archive
    const char* datasetCommand;
    const char* device;      // the scenario's device group, file key aside
    const char* before;      // the file key before
    const char* after;       // and after it grew
    size_t newDatasets;
};

const char* const kSecondFamily =
    "address = 1\ntype = 0x05\ndevice_number = 24\nring_capacity = 100\n"
    "head1 = 7 0a1f Greenhouse 3\n"
    "datasets_fill = time 2024-05-01 10:00:00, fluoF 400, fluoFm 1500, par 100\n"
    // A light curve from slot 3 to 6: open at the earlier copy's end (5).
    "dataset3 = time 2024-05-01 10:03:00, fluoF 300, fluoFm 1500, par 0, mode 0x83\n"
    "dataset4 = time 2024-05-01 10:04:00, fluoF 310, fluoFm 1500, par 50, mode 0x03\n"
    "dataset5 = time 2024-05-01 10:05:00, fluoF 320, fluoFm 1500, par 100, mode 0x03\n"
    "dataset6 = time 2024-05-01 10:06:00, fluoF 330, fluoFm 1500, par 200, mode 0x03\n"
    "dataset7 = time 2024-05-01 10:07:00, fluoF 340, fluoFm 1500, par 0, mode 0x00\n";

const sGrowing kFamilies[] = {
    {"water", "5", "1", "bench/Drellin-31/W31-0004.KRX", "MD",
     "address = 5\ntype = 0x70\ndevice_number = 31\nring_capacity = 50\n"
     "head1 = 1 b001 Blue\nhead2 = 2 r002 Red\nhead3 = 3 g003 Green\n"
     "datasets_fill = time 2024-05-01 10:00:00, fluoF 400, fluoFm 1500, par 100, depth 25\n",
     "file1 = number 4, first 45, last 49\n", "file1 = number 4, first 45, last 6\n", 7},
    {"second family, a light curve over the earlier end", "1", "2",
     "bench/Tolva-KRX-II-24/D24-0008.KRX", "MD", kSecondFamily,
     "file2 = number 8, first 0, last 5, start 2024-05-01 10:00:00\n",
     "file2 = number 8, first 0, last 9, start 2024-05-01 10:00:00\n", 4},
    {"logger with its device list", "12", "12", "bench/Tarvo-LG-2024/M24-0012.KRX", "MRL01",
     "address = 12\ntype = 0x88\ndevice_number = 2024\nring_capacity = 1000\n"
     "dataset995 = time 2024-05-01 09:55:00, kind M, devices 5/1234 7/0a1f\n"
     "datasets_fill = time 2024-05-01 10:00:00, kind F, fluoF 400, fluoFm 1500, par 100\n",
     "file12 = number 12, first 995, last 999\n", "file12 = number 12, first 995, last 4\n", 5},
};

class CollectContinuation : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        archive_ = std::string(dir_) + "/archive";
        config_ = std::string(dir_) + "/collect.ini";
    }
    void TearDown() override { std::system(("rm -rf " + std::string(dir_)).c_str()); }

    // Starts `sim` on a scenario of one device.
    void Start(e2e::cSimulator& sim, const std::string& device, const std::string& file) {
        const std::string path = std::string(dir_) + "/scenario.ini";
        WriteFile(path, "[bus]\nline_time = no\n[device d]\n" + device + file);
        std::string error;
        ASSERT_TRUE(sim.Start(path, error)) << error;
    }
    e2e::sRun Collect(const e2e::cSimulator& sim, const std::string& address,
                      const std::vector<std::string>& options = {"--json"}) {
        WriteFile(config_, "[archive]\npath = " + archive_ +
                               "\n\n[station bench]\nchannel = com1\naddresses = " + address +
                               "\n");
        std::vector<std::string> args = options;
        args.push_back(config_);
        return e2e::RunProgram(kCollect, args, {{"TESSARK_COMDIR", sim.Folder()}}, 120000);
    }
    // What vondrel -d writes of file `id` at `address`.
    std::string Tool(const e2e::cSimulator& sim, const std::string& address,
                     const std::string& id, const std::string& name) {
        const std::string here = std::string(dir_) + "/tool";
        std::system(("rm -rf " + here + " && mkdir -p " + here).c_str());
        const e2e::sRun tool = e2e::RunProgram(
            "/bin/sh",
            {"-c", "cd " + here + " && exec " + kTool + " -c com1 -q -a " + address + " -d " + id},
            {{"TESSARK_COMDIR", sim.Folder()}}, 60000);
        EXPECT_EQ(tool.exitCode, 0) << tool.out;
        return ReadAll(here + "/" + name);
    }
    // The first run, on the recording as it was; the row it left. On a
    // host too busy for the catalogue's short polls the run is made again.
    ::testing::AssertionResult FirstRun(const sGrowing& g) {
        e2e::cSimulator sim;
        Start(sim, g.device, g.before);
        e2e::sRun run;
        for (int attempt = 0; attempt < 3; ++attempt) {
            run = Collect(sim, g.address);
            if (run.exitCode == 0 && run.out.find("\"result\":\"new\"") != std::string::npos)
                return ::testing::AssertionSuccess();
            if (run.out.find("the catalogue did not come") == std::string::npos)
                break;
        }
        return ::testing::AssertionFailure() << "first run: " << run.out << run.err;
    }

    char dir_[40] = "/tmp/vondrel-continue-XXXXXX";
    std::string archive_;
    std::string config_;
};

TEST_F(CollectContinuation, TheSecondRunFetchesTheNewDatasetsAndTheOneCheckAndEqualsAWholeDownload) {
    for (const sGrowing& g : kFamilies) {
        SCOPED_TRACE(g.what);
        ASSERT_TRUE(FirstRun(g));
        e2e::cSimulator grown;
        Start(grown, g.device, g.after);
        const e2e::sRun run = Collect(grown, g.address);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("\"continued\":true"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\"result\":\"updated\""), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("whole_because"), std::string::npos) << run.out;
        // The new datasets and the archived last one, checked.
        EXPECT_EQ(DatasetFrames(grown.Log(), g.datasetCommand), g.newDatasets + 1)
            << grown.Log();
        const std::string path = archive_ + "/" + g.path;
        const std::string name = std::string(g.path).substr(std::string(g.path).rfind('/') + 1);
        EXPECT_EQ(WithoutDownloadTime(ReadAll(path)),
                  WithoutDownloadTime(Tool(grown, g.address, g.id, name)));
    }
    // The rows hold where each file ends now.
    EXPECT_EQ(e2e::QueryDatabase(archive_ + "/manifest.sqlite",
                                 "SELECT ring_first, ring_last, tail_start = bytes, device_list "
                                 "FROM recordings JOIN continuations USING (station, "
                                 "device_type, device_number, file_number, start_time, sha256) "
                                 "ORDER BY address"),
              (std::vector<std::string>{"0|9|1|0", "45|6|1|0", "995|4|1|1"}));
}

// Each reason to download a grown file whole: the file is fetched whole, the
// JSON line and -v say why, and the file is what vondrel -d writes.
TEST_F(CollectContinuation, WhatDoesNotFitIsDownloadedWholeAndSaysWhy) {
    const sGrowing& g = kFamilies[1];
    const std::string path = archive_ + "/" + g.path;
    const std::string db = archive_ + "/manifest.sqlite";
    const std::string start = ", start 2024-05-01 10:00:00\n";
    const std::string changed =
        std::regex_replace(g.device, std::regex("fluoF 320"), "fluoF 999");
    const struct {
        const char* what;
        std::string file;  // the grown file's key and what else changed on the device
        void (*tamper)(const std::string& path, const std::string& db);
        const char* reason;
        std::string device = "";  // the device's keys, when they changed
    } kCases[] = {
        {"the ring wrapped over the file's start", "file2 = number 8, first 2, last 9" + start,
         nullptr, "the first index moved from 0 to 2: the ring wrapped over the file's start"},
        {"the last archived dataset changed", g.after, nullptr,
         "the last archived dataset changed", changed},
        {"the last archived dataset does not answer",
         std::string(g.after) + "bad_checksum_dataset = 5 x1\n", nullptr,
         "the last archived dataset does not answer (bad answer to MD0005)"},
        {"the archived file is missing", g.after,
         [](const std::string& p, const std::string&) { std::remove(p.c_str()); },
         "the archived file is missing"},
        {"the archived file differs from its row", g.after,
         [](const std::string& p, const std::string&) { WriteFile(p, ReadAll(p) + "x"); },
         "bytes, its row"},
        {"a row from a manifest before continuations were kept", g.after,
         [](const std::string&, const std::string& d) {
             ExecSql(d, "DROP TABLE continuations");
         },
         "its row holds no point to continue from"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::system(("rm -rf " + archive_).c_str());
        ASSERT_TRUE(FirstRun(g));
        if (c.tamper)
            c.tamper(path, db);
        e2e::cSimulator grown;
        Start(grown, c.device.empty() ? g.device : c.device, c.file);
        const e2e::sRun run = Collect(grown, g.address, {"--json"});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("\"whole_because\":\""), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.reason), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("\"continued\""), std::string::npos) << run.out;
        EXPECT_EQ(WithoutDownloadTime(ReadAll(path)),
                  WithoutDownloadTime(Tool(grown, g.address, g.id, "D24-0008.KRX")));
    }
    // A description that ends before the archived last index is a shorter
    // copy: downloaded whole, it is set aside and the archived copy stays.
    std::system(("rm -rf " + archive_).c_str());
    ASSERT_TRUE(FirstRun(g));
    {
        const std::string archived = ReadAll(path);
        e2e::cSimulator shorter;
        Start(shorter, g.device, "file2 = number 8, first 0, last 3" + start);
        const e2e::sRun run = Collect(shorter, g.address, {"--json"});
        EXPECT_NE(run.out.find("\"reason\":\"the device's copy is shorter than the archived one\""),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(ReadAll(path), archived);
        // The description alone shows it: no check, the four datasets whole.
        EXPECT_EQ(DatasetFrames(shorter.Log(), "MD"), 4u) << shorter.Log();
    }
    // -v says it on the file's line.
    std::system(("rm -rf " + archive_).c_str());
    ASSERT_TRUE(FirstRun(g));
    e2e::cSimulator grown;
    Start(grown, g.device, "file2 = number 8, first 2, last 9" + start);
    const e2e::sRun run = Collect(grown, g.address, {"-v"});
    EXPECT_NE(run.out.find("bench 1 D24-0008.KRX: updated, downloaded whole: the first index "
                           "moved from 0 to 2: the ring wrapped over the file's start\n"),
              std::string::npos)
        << run.out;
}

// -v on a file continued.
TEST_F(CollectContinuation, VerboseSaysAFileWasContinued) {
    const sGrowing& g = kFamilies[0];
    ASSERT_TRUE(FirstRun(g));
    e2e::cSimulator grown;
    Start(grown, g.device, g.after);
    const e2e::sRun run = Collect(grown, g.address, {"-v"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("bench 5 W31-0004.KRX: updated, continued\n"), std::string::npos)
        << run.out;
}

}  // namespace
