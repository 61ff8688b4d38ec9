// What the collector decides per file, and the facts the manifest keeps for
// it beside the recordings: datasets archived, copies set aside, downloads a
// time limit stopped.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "archive/archive.h"
#include "archive/manifest.h"
#include "collect/plan.h"

namespace {

// A count that was noted wins whatever the catalogue's unit, so 21 stays 21 although the catalogue
// says 20. With no count (0), the catalogue size stands in only when the entry says its sizes are
// in datasets; otherwise the answer is 0, meaning unknown.
TEST(CollectPlan, TheArchivedDatasetsAndWhatMayReplaceThem) {
    sRecordingRow known;
    known.catalogueSize = 20;
    const struct {
        const char* name;
        bool sizeInDatasets;
        int64_t counted;
        int64_t archived;
    } kCases[] = {
        {"counted, slot catalogue", true, 21, 21},
        {"counted, record catalogue", false, 21, 21},
        {"not counted, slot catalogue: its size", true, 0, 20},
        {"not counted, record catalogue: unknown", false, 0, 0},
    };
    for (const auto& c : kCases) {
        sCollectEntry entry;
        entry.sizeInDatasets = c.sizeInDatasets;
        EXPECT_EQ(ArchivedDatasets(entry, known, c.counted), c.archived) << c.name;
    }
    // The new count comes first, the archived one second. An equal count may replace and a smaller
    // one may not, but an archived count of 0 is unknown and holds nothing back, so 5 may replace
    // it.
    EXPECT_TRUE(MayReplace(21, 20));
    EXPECT_TRUE(MayReplace(20, 20));
    EXPECT_FALSE(MayReplace(5, 20));
    EXPECT_TRUE(MayReplace(5, 0));
    // Both values come to 100 datasets for each unit of the argument: 6 gives 600, and 50 * 60 =
    // 3000 gives 300000.
    EXPECT_EQ(MostDatasets(6), 600);
    EXPECT_EQ(MostDatasets(50 * 60), 300000);
}

TEST(CollectPlan, FilesATimeLimitStoppedGoLastInTheirOrder) {
    std::vector<sCollectEntry> entries(5);
    for (int i = 0; i < 5; ++i) entries[i].fileNumber = i + 1;
    std::vector<sCollectEntry> later(1);
    later[0].fileNumber = 99;
    // The entries that match are taken out of `entries` and appended to `later` behind what it
    // already holds. Both lists keep their order: 1 to 5 becomes 1, 3, 5, and 99 is followed by 2,
    // 4.
    MoveStoppedLast(entries, later,
                    [](const sCollectEntry& e) { return e.fileNumber == 2 || e.fileNumber == 4; });
    std::vector<int> now, last;
    for (const sCollectEntry& e : entries) now.push_back(e.fileNumber);
    for (const sCollectEntry& e : later) last.push_back(e.fileNumber);
    EXPECT_EQ(now, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(last, (std::vector<int>{99, 2, 4}));
}

// Gives each test an archive folder of its own with an open manifest and a staging folder for
// station "s".
class CollectPlanManifest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        std::string error;
        ASSERT_TRUE(manifest_.Open(dir_, false, error)) << error;
        ASSERT_TRUE(PrepareStaging(dir_, "s", staging_, error)) << error;
    }
    // The manifest member is destroyed only after this runs, so its files are unlinked while still
    // open, which POSIX allows.
    void TearDown() override { std::system(("rm -rf " + std::string(dir_)).c_str()); }

    // `text` staged as D05-0007.KRX, with a row of `key` for it.
    sRecordingRow Stage(const std::string& text, const sRecordingKey& key) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before SealFile reads it back.
        std::ofstream(staging_ + "/D05-0007.KRX") << text;
        sRecordingRow row;
        row.key = key;
        row.complete = true;
        // SealFile fills in the size and the hash; the path stays empty until Commit or SetAside
        // chooses one.
        EXPECT_TRUE(SealFile(staging_ + "/D05-0007.KRX", row.bytes, row.sha256));
        return row;
    }
    std::string Read(const std::string& path) {
        std::ifstream in(std::string(dir_) + "/" + path);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

    char dir_[40] = "/tmp/vondrel-plan-XXXXXX";
    std::string staging_;
    cManifest manifest_;
};

// A shorter copy goes beside the archived one under the name with its
// start, once for a number of datasets; a later recording does not take
// that name.
TEST_F(CollectPlanManifest, ACopySetAsideHoldsItsNameAndIsKeptOnce) {
    const sRecordingKey key{"s", 3, 5, 7, 1714557600};
    const std::string staged = staging_ + "/D05-0007.KRX";
    std::string error;
    sRecordingRow row = Stage("twenty datasets", key);
    ASSERT_TRUE(manifest_.Commit(staged, "s/dev", "D05-0007.KRX", row, error)) << error;
    // Commit is not told the number of datasets, so it is noted separately under the same key.
    ASSERT_TRUE(manifest_.NoteDatasets(key, 20));

    sRecordingRow shorter = Stage("five", key);
    ASSERT_TRUE(manifest_.SetAside(staged, "s/dev", "D05-0007.KRX", 5, shorter, error)) << error;
    EXPECT_EQ(shorter.path, "s/dev/D05-0007_20240501T100000.KRX");
    EXPECT_EQ(Read(shorter.path), "five");
    EXPECT_EQ(Read(row.path), "twenty datasets");
    // Setting a copy aside must leave the recording's own row alone: hash and dataset count still
    // describe the twenty-dataset file.
    EXPECT_EQ(manifest_.Find(key)->sha256, row.sha256);
    EXPECT_EQ(manifest_.ArchivedDatasets(key), 20);

    // The text differs but the number of datasets is again 5, and the number decides: the earlier
    // copy stays, its path is returned and the staged file is removed.
    sRecordingRow again = Stage("five, later", key);
    ASSERT_TRUE(manifest_.SetAside(staged, "s/dev", "D05-0007.KRX", 5, again, error)) << error;
    EXPECT_EQ(again.path, shorter.path);
    EXPECT_FALSE(FileExists(staged));
    EXPECT_EQ(Read(shorter.path), "five");
    // A count of 3 has no copy yet, so this one is kept. The name with the start is taken, and
    // "-2" is added after the extension.
    sRecordingRow fewer = Stage("three", key);
    ASSERT_TRUE(manifest_.SetAside(staged, "s/dev", "D05-0007.KRX", 3, fewer, error)) << error;
    EXPECT_EQ(fewer.path, "s/dev/D05-0007_20240501T100000.KRX-2");
    EXPECT_EQ(manifest_.SetAsidePaths("s"), (std::vector<std::string>{shorter.path, fewer.path}));

    // Another recording of that name and start (another device type in the
    // same folder): the names set aside are taken.
    const sRecordingKey other{"s", 4, 5, 7, 1714557600};
    sRecordingRow third = Stage("other", other);
    ASSERT_TRUE(manifest_.Commit(staged, "s/dev", "D05-0007.KRX", third, error)) << error;
    // The plain name belongs to the archived recording, and the name with the start and its "-2"
    // form belong to copies set aside, so the next free one is "-3".
    EXPECT_EQ(third.path, "s/dev/D05-0007_20240501T100000.KRX-3");
    EXPECT_EQ(Read(shorter.path), "five");
}

// The facts of a manifest from before these tables: none, read-only; the
// tables come when it is opened for writing.
TEST_F(CollectPlanManifest, StoppedDownloadsAndDatasetsInAnOlderManifest) {
    const sRecordingKey key{"s", 3, 5, 7, 1714557600};
    manifest_.NoteStopped(key, 100);
    EXPECT_TRUE(manifest_.WasStopped(key));
    EXPECT_FALSE(manifest_.WasStopped({"s", 3, 5, 8, 1714557600}));
    manifest_.ForgetStopped(key);
    EXPECT_FALSE(manifest_.WasStopped(key));
    manifest_.NoteStopped(key, 100);
    EXPECT_TRUE(manifest_.NoteDatasets(key, 12));
    // Noting 0 replaces the 12 and makes the count unknown again. The 12 is noted once more below,
    // so that a 0 read after the tables are dropped comes from the missing table and not from a
    // stored 0.
    EXPECT_TRUE(manifest_.NoteDatasets(key, 0));
    EXPECT_EQ(manifest_.ArchivedDatasets(key), 0);
    EXPECT_TRUE(manifest_.NoteDatasets(key, 12));

    sqlite3* db = nullptr;
    // A second connection beside the one manifest_ still holds; dropping tables needs the write
    // lock, so it works only while manifest_ has no write transaction open.
    ASSERT_EQ(sqlite3_open((std::string(dir_) + "/manifest.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "DROP TABLE archived_datasets; DROP TABLE set_aside; "
                           "DROP TABLE stopped_downloads;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    std::string error;
    cManifest older;
    // Opened read-only, the manifest cannot gain the tables, so each query has to answer as if
    // nothing had been noted.
    ASSERT_TRUE(older.Open(dir_, true, error)) << error;
    EXPECT_FALSE(older.WasStopped(key));
    EXPECT_EQ(older.ArchivedDatasets(key), 0);
    EXPECT_TRUE(older.SetAsidePaths("").empty());
    cManifest writer;
    ASSERT_TRUE(writer.Open(dir_, false, error)) << error;
    // The stop noted earlier went with its table, so a true answer here shows that opening for
    // writing made a table that works.
    writer.NoteStopped(key, 100);
    EXPECT_TRUE(writer.WasStopped(key));
}

}  // namespace
