// The archive under failures a test has to bring about (a folder flush or a
// commit that fails after the rename), the status report read from the
// manifest, and the configuration samples that the documentation shows.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "archive/archive.h"
#include "archive/manifest.h"
#include "collect/config.h"
#include "collect/progress.h"
#include "collect/status.h"

namespace {

const std::string kSourceDir = std::string(VONDREL_TEST_DATA_DIR) + "/../..";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// What the fault hook saw and which step it fails.
struct sFaults {
    std::vector<std::string> seen;  // "step path"
    std::string failStep;
    std::string failPath;  // suffix of the path to fail; empty: any
};
sFaults gFaults;

bool FaultHook(const char* step, const std::string& path) {
    gFaults.seen.push_back(std::string(step) + " " + path);
    const std::string& want = gFaults.failPath;
    return gFaults.failStep == step &&
           (want.empty() || (path.size() >= want.size() &&
                             path.compare(path.size() - want.size(), want.size(), want) == 0));
}

class ArchiveFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        staging_ = std::string(dir_) + "/.staging/s";
        std::string error;
        ASSERT_TRUE(PrepareStaging(dir_, "s", staging_, error)) << error;
        ASSERT_TRUE(Reopen(error)) << error;
        gFaults = sFaults();
        gArchiveFaultHook = FaultHook;
    }
    void TearDown() override {
        gArchiveFaultHook = nullptr;
        std::system(("rm -rf " + std::string(dir_)).c_str());
    }

    // A manifest of its own: the earlier one and its rows go.
    bool Reopen(std::string& error) {
        manifest_.reset();
        std::system(("rm -f " + std::string(dir_) + "/manifest.sqlite*").c_str());
        manifest_ = std::make_unique<cManifest>();
        return manifest_->Open(dir_, false, error);
    }
    // Stages `text` as recording 7 of device s/dev and commits it.
    bool Put(const std::string& text, std::string& error) {
        const std::string staged = staging_ + "/D05-0007.KRX";
        std::ofstream(staged) << text;
        sRecordingRow row;
        row.key = {"s", 3, 5, 7, 1714557600};
        row.catalogueSize = static_cast<int64_t>(text.size());
        row.complete = true;
        EXPECT_TRUE(SealFile(staged, row.bytes, row.sha256));
        return manifest_->Commit(staged, "s/dev", "D05-0007.KRX", row, error);
    }
    // The archived file and the bytes its row records.
    std::string Archived() { return ReadAll(std::string(dir_) + "/s/dev/D05-0007.KRX"); }
    int64_t RowBytes() {
        const auto row = manifest_->Find({"s", 3, 5, 7, 1714557600});
        return row ? row->bytes : -1;
    }
    // Files left in the staging folder.
    int Staged() {
        return std::system(("test -z \"$(ls -A " + staging_ + ")\"").c_str()) == 0 ? 0 : 1;
    }

    char dir_[40] = "/tmp/vondrel-faults-XXXXXX";
    std::string staging_;
    std::unique_ptr<cManifest> manifest_;
};

// After the rename, a failed flush of the folder or a failed commit puts the
// previous file back: file and row still agree, on a new recording and on a
// replaced one.
TEST_F(ArchiveFaults, AFailureAfterTheRenamePutsThePreviousFileBack) {
    for (const char* step : {"sync", "commit"}) {
        SCOPED_TRACE(step);
        std::system(("rm -rf " + std::string(dir_) + "/s").c_str());
        std::string error;
        ASSERT_TRUE(Reopen(error)) << error;

        // A new recording: no row, no file.
        gFaults = sFaults();
        gFaults.failStep = step;
        gFaults.failPath = std::string(step) == "sync" ? "/s/dev" : "D05-0007.KRX";
        EXPECT_FALSE(Put("first", error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(RowBytes(), -1);
        EXPECT_FALSE(FileExists(std::string(dir_) + "/s/dev/D05-0007.KRX"));

        gFaults = sFaults();
        ASSERT_TRUE(Put("first", error)) << error;
        EXPECT_EQ(Archived(), "first");

        // A grown copy of it: the old file and its row stay.
        gFaults.failStep = step;
        gFaults.failPath = std::string(step) == "sync" ? "/s/dev" : "D05-0007.KRX";
        EXPECT_FALSE(Put("first and more", error));
        EXPECT_EQ(Archived(), "first");
        EXPECT_EQ(RowBytes(), 5);

        // Once nothing fails, the new copy goes in and nothing is left over.
        gFaults = sFaults();
        ASSERT_TRUE(Put("first and more", error)) << error;
        EXPECT_EQ(Archived(), "first and more");
        EXPECT_EQ(RowBytes(), 14);
        EXPECT_EQ(Staged(), 0);
    }
}

// A station and a device folder that the commit creates are each flushed into
// their parent before the file goes in; when that flush fails, nothing is
// archived.
TEST_F(ArchiveFaults, NewFoldersAreFlushedIntoTheirParents) {
    std::string error;
    ASSERT_TRUE(Put("first", error)) << error;
    const std::string dir = dir_;
    auto seen = [&](const std::string& what) {
        for (const std::string& s : gFaults.seen) {
            if (s == what)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(seen("sync " + dir)) << "the archive folder holds the new station folder";
    EXPECT_TRUE(seen("sync " + dir + "/s")) << "the station folder holds the new device folder";
    EXPECT_TRUE(seen("sync " + dir + "/s/dev")) << "the device folder holds the file";

    // A second file in folders that exist: only the device folder is flushed.
    gFaults.seen.clear();
    ASSERT_TRUE(Put("first and more", error)) << error;
    EXPECT_FALSE(seen("sync " + dir));
    EXPECT_FALSE(seen("sync " + dir + "/s"));

    // The flush of the archive folder fails for a new station: no row, no file.
    std::system(("rm -rf " + dir + "/s").c_str());
    ASSERT_TRUE(Reopen(error)) << error;
    gFaults = sFaults();
    gFaults.failStep = "sync";
    gFaults.failPath = dir;
    EXPECT_FALSE(Put("first", error));
    EXPECT_EQ(RowBytes(), -1);
    EXPECT_FALSE(FileExists(dir + "/s/dev/D05-0007.KRX"));
}

// --status from the manifest: every station with its last run, result and
// first message and its last success, times in ISO 8601 with their zone.
class StatusReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        config_.archive = dir_;
        for (const char* name : {"north", "south", "west"}) {
            sStation s;
            s.name = name;
            s.channel = "com1";
            config_.stations.push_back(s);
        }
        const char* zone = std::getenv("TZ");
        savedZone_ = zone ? zone : "";
        hadZone_ = zone != nullptr;
        setenv("TZ", "CET-1", 1);
        tzset();
    }
    void TearDown() override {
        if (hadZone_)
            setenv("TZ", savedZone_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        std::system(("rm -rf " + std::string(dir_)).c_str());
    }

    char dir_[40] = "/tmp/vondrel-status-XXXXXX";
    sCollectConfig config_;
    std::string savedZone_;
    bool hadZone_ = false;
};

TEST_F(StatusReportTest, AnArchiveNotYetCollectedSaysSoAndListsTheStations) {
    std::string report;
    std::string error;
    ASSERT_TRUE(StatusReport(config_, true, false, report, error)) << error;
    EXPECT_EQ(report, std::string(dir_) +
                          ": not collected yet\nnorth: never collected\nsouth: never "
                          "collected\nwest: never collected\n");
    ASSERT_TRUE(StatusReport(config_, true, true, report, error)) << error;
    EXPECT_NE(report.find("{\"archive\":\"" + std::string(dir_) + "\",\"collected\":false}\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("{\"station\":\"west\",\"last_attempt\":null,\"result\":null,"),
              std::string::npos)
        << report;
    EXPECT_FALSE(FileExists(std::string(dir_) + "/manifest.sqlite"));
}

TEST_F(StatusReportTest, EveryStationWithItsLastRunAndItsLastSuccess) {
    std::string error;
    {
        cManifest m;
        ASSERT_TRUE(m.Open(dir_, false, error)) << error;
        // 2026-12-16 01:00:00 UTC and on.
        const int64_t t = 1797382800;
        m.EndRun(m.BeginRun("north", t), t + 60, "ok", "");
        m.EndRun(m.BeginRun("north", t + 3600), t + 3700, "failed",
                 "1 failed, first 5 W24-0007.KRX: time-out on V");
        m.EndRun(m.BeginRun("south", t + 3600), t + 3650, "interrupted", "stopped by a signal");
        const std::string staged = std::string(dir_) + "/staged";
        std::ofstream(staged) << "abc";
        sRecordingRow row;
        row.key = {"north", 3, 24, 7, 1714557600};
        row.complete = true;
        ASSERT_TRUE(SealFile(staged, row.bytes, row.sha256));
        ASSERT_TRUE(m.Commit(staged, "north/Sorbel-KRX-24", "W24-0007.KRX", row, error)) << error;
    }
    std::string report;
    ASSERT_TRUE(StatusReport(config_, true, false, report, error)) << error;
    EXPECT_EQ(report,
              "north: last run 2026-12-16T03:00:00+01:00 failed (1 failed, first 5 "
              "W24-0007.KRX: time-out on V), last success 2026-12-16T02:01:00+01:00\n"
              "north Sorbel-KRX-24: 1 file, newest 2024-05-01T11:00:00+01:00, last collected "
              "2026-12-16T02:01:00+01:00\n"
              "south: last run 2026-12-16T03:00:00+01:00 interrupted (stopped by a signal), "
              "last success never\n"
              "west: never collected\n");

    ASSERT_TRUE(StatusReport(config_, true, true, report, error)) << error;
    EXPECT_NE(report.find("{\"station\":\"north\",\"last_attempt\":\"2026-12-16T03:00:00+01:00\","
                          "\"result\":\"failed\",\"message\":\"1 failed, first 5 W24-0007.KRX: "
                          "time-out on V\",\"last_success\":\"2026-12-16T02:01:00+01:00\","
                          "\"files\":1}\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\"newest_start\":\"2024-05-01T11:00:00+01:00\""), std::string::npos)
        << report;

    // Without a config: the stations the manifest knows.
    ASSERT_TRUE(StatusReport(config_, false, false, report, error)) << error;
    EXPECT_EQ(report.find("west:"), std::string::npos) << report;
    EXPECT_NE(report.find("south: last run"), std::string::npos) << report;
}

// A manifest written before the runs kept their facts in columns: a reader
// reads it as it is, and its first writer adds the columns, the older rows
// keeping what they have.
TEST(ManifestRuns, AnOlderManifestReadsAsItIsAndItsFirstWriterAddsTheFactColumns) {
    char dir[] = "/tmp/vondrel-runs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/manifest.sqlite";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(
                  db,
                  "CREATE TABLE recordings (station TEXT NOT NULL, device_type INTEGER NOT NULL, "
                  "device_number INTEGER NOT NULL, address INTEGER NOT NULL, file_number INTEGER "
                  "NOT NULL, start_time INTEGER NOT NULL, catalogue_size INTEGER NOT NULL, "
                  "complete INTEGER NOT NULL, path TEXT NOT NULL UNIQUE, bytes INTEGER NOT NULL, "
                  "sha256 TEXT NOT NULL, first_collected INTEGER NOT NULL, last_collected "
                  "INTEGER NOT NULL, PRIMARY KEY (station, device_type, device_number, "
                  "file_number, start_time));"
                  "CREATE TABLE runs (id INTEGER PRIMARY KEY, station TEXT NOT NULL, started "
                  "INTEGER NOT NULL, ended INTEGER, result TEXT NOT NULL, message TEXT NOT NULL "
                  "DEFAULT '');"
                  "INSERT INTO runs VALUES (1, 'north', 100, 160, 'failed', "
                  "'3 failed, first 5 W24-0007.KRX: time-out on V');"
                  "INSERT INTO recordings VALUES ('north', 3, 24, 5, 7, 1714557600, 10, 1, "
                  "'north/Sorbel-KRX-24/W24-0007.KRX', 3, 'ab', 100, 160);",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    std::string error;
    {
        cManifest m;
        ASSERT_TRUE(m.Open(dir, true, error)) << error;
        const std::vector<sStationStatus> stations = m.Stations();
        ASSERT_EQ(stations.size(), 1u);
        EXPECT_EQ(stations[0].lastMessage, "3 failed, first 5 W24-0007.KRX: time-out on V");
        EXPECT_EQ(stations[0].lastFacts.filesFailed, 0);
        EXPECT_EQ(stations[0].files, 1);
        ASSERT_EQ(m.Runs("north", 5).size(), 1u);
        ASSERT_EQ(m.Devices().size(), 1u);
    }
    {
        cManifest m;
        ASSERT_TRUE(m.Open(dir, false, error)) << error;
        sRunFacts facts;
        facts.filesUnchanged = 1;
        facts.filesFailed = 2;
        facts.devicesFailed = 1;
        facts.firstFailure = "5 W24-0008.KRX: time-out on MD006e";
        ASSERT_TRUE(m.EndRun(m.BeginRun("north", 200), 260, "failed",
                             "stopped at the time limit, max_time = 1 min", facts));
        const std::vector<sRunRow> runs = m.Runs("north", 5);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0].facts.filesFailed, 2);
        EXPECT_EQ(runs[0].facts.devicesFailed, 1);
        EXPECT_EQ(runs[0].facts.filesUnchanged, 1);
        EXPECT_EQ(runs[0].facts.firstFailure, "5 W24-0008.KRX: time-out on MD006e");
        EXPECT_EQ(runs[1].message, "3 failed, first 5 W24-0007.KRX: time-out on V");
        EXPECT_EQ(runs[1].facts.filesFailed, 0);
        EXPECT_EQ(runs[1].facts.firstFailure, "");
    }
    // A second writer finds the columns there.
    cManifest again;
    EXPECT_TRUE(again.Open(dir, false, error)) << error;
    std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(CollectWords, CountedWordsAgreeWithTheirNumber) {
    EXPECT_EQ(Counted(0, "file"), "0 files");
    EXPECT_EQ(Counted(1, "file"), "1 file");
    EXPECT_EQ(Counted(2, "station"), "2 stations");
    EXPECT_EQ(Counted(1, "station"), "1 station");
}

// Comments after a value, as INI readers take them.
TEST(CollectConfigComments, ASemicolonOrHashAfterABlankStartsAComment) {
    sCollectConfig c;
    std::string error;
    ASSERT_TRUE(
        ParseConfig("[archive]   ; where\npath = /a;b#c   # kept up to the blank\n"
                    "[station x] # the bench\nchannel = com1\t; lab\n"
                    "addresses = 1, 5, 12      ; default: scan 0..32 and 255\n"
                    "  ; an indented comment\n",
                    "t.ini", c, error))
        << error;
    EXPECT_EQ(c.archive, "/a;b#c");
    ASSERT_EQ(c.stations.size(), 1u);
    EXPECT_EQ(c.stations[0].channel, "com1");
    EXPECT_EQ(c.stations[0].addresses, (std::vector<int>{1, 5, 12}));
    EXPECT_FALSE(
        ParseConfig("[archive]\npath = a\n[station x]\nchannel = com1;2\n", "t.ini", c, error));
}

// Every collector configuration that the README, the manual page and the
// shipped files show parses.
TEST(CollectConfigComments, EveryDocumentedSampleParses) {
    std::vector<std::pair<std::string, std::string>> samples;
    // README: the ```ini blocks that hold an [archive] group.
    {
        std::istringstream in(ReadAll(kSourceDir + "/README.md"));
        std::string line, block;
        bool inside = false;
        while (std::getline(in, line)) {
            if (!inside && line == "```ini") {
                inside = true;
                block.clear();
            } else if (inside && line == "```") {
                inside = false;
                if (block.find("[archive]") != std::string::npos)
                    samples.push_back({"README.md", block});
            } else if (inside) {
                block += line + "\n";
            }
        }
    }
    // The manual page: its .EX/.EE examples that hold an [archive] group.
    {
        std::istringstream in(ReadAll(kSourceDir + "/doc/vondrel-collect.1"));
        std::string line, block;
        bool inside = false;
        while (std::getline(in, line)) {
            if (line == ".EX") {
                inside = true;
                block.clear();
            } else if (line == ".EE") {
                inside = false;
                if (block.find("[archive]") != std::string::npos)
                    samples.push_back({"vondrel-collect.1", block});
            } else if (inside) {
                block += std::regex_replace(line, std::regex("\\\\-"), "-") + "\n";
            }
        }
    }
    samples.push_back({"examples/collect.ini", ReadAll(kSourceDir + "/examples/collect.ini")});
    // The shipped file, with its commented stations taken in.
    std::string shipped = ReadAll(kSourceDir + "/packaging/collect/collect.ini");
    samples.push_back({"packaging/collect/collect.ini",
                       std::regex_replace(shipped,
                                          std::regex("\n; (\\[station|channel|addresses|"
                                                     "baud)"),
                                          "\n$1")});
    EXPECT_GE(samples.size(), 4u);
    for (const auto& [where, text] : samples) {
        sCollectConfig c;
        std::string error;
        EXPECT_TRUE(ParseConfig(text, "/etc/vondrel/collect.ini", c, error))
            << where << ": " << error << "\n"
            << text;
        EXPECT_FALSE(c.stations.empty()) << where;
    }
}

}  // namespace
