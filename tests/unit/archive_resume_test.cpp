// The manifest keeps, per recording, where its archived file ends, so that a
// later run can continue it: for the file committed with it only, and in a
// manifest of an earlier version once it is opened.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>

#include "archive/archive.h"
#include "archive/manifest.h"

namespace {

// The tables as the collector made them before continuations were kept.
const char* const kEarlierSchema = R"sql(
CREATE TABLE recordings (
    station TEXT NOT NULL, device_type INTEGER NOT NULL, device_number INTEGER NOT NULL,
    address INTEGER NOT NULL, file_number INTEGER NOT NULL, start_time INTEGER NOT NULL,
    catalogue_size INTEGER NOT NULL, complete INTEGER NOT NULL, path TEXT NOT NULL UNIQUE,
    bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, first_collected INTEGER NOT NULL,
    last_collected INTEGER NOT NULL,
    PRIMARY KEY (station, device_type, device_number, file_number, start_time));
CREATE TABLE pending (
    station TEXT NOT NULL, device_type INTEGER NOT NULL, device_number INTEGER NOT NULL,
    file_number INTEGER NOT NULL, start_time INTEGER NOT NULL, address INTEGER NOT NULL,
    catalogue_size INTEGER NOT NULL, complete INTEGER NOT NULL, path TEXT NOT NULL PRIMARY KEY,
    bytes INTEGER NOT NULL, sha256 TEXT NOT NULL, first_collected INTEGER NOT NULL,
    last_collected INTEGER NOT NULL);
CREATE TABLE runs (id INTEGER PRIMARY KEY, station TEXT NOT NULL, started INTEGER NOT NULL,
    ended INTEGER, result TEXT NOT NULL, message TEXT NOT NULL DEFAULT '');
INSERT INTO recordings VALUES ('s', 3, 5, 1, 7, 1714557600, 10, 0, 's/dev/D05-0007.KRX', 4,
    'abcd', 100, 200);
)sql";

// Fills the columns with values that a narrower or signed type on the way to the database and back
// would change: 70000 needs more than 16 bits, and 0x83 is 131 unsigned but negative as a signed
// char. It serves both as what Commit stores and as what ExpectSame wants back.
sResumeColumns SomeResume() {
    sResumeColumns r;
    r.known = true;
    r.ringFirst = 5;
    r.ringLast = 70000;
    r.lastDataset = std::string(256, 'a');
    r.headerBytes = 64;
    r.recordsStart = 128;
    r.tailStart = 400;
    r.deviceList = true;
    r.chartStarted = true;
    r.lastMode = 0x83;
    r.lastTime = 1714557900;
    return r;
}

// Compares with EXPECT, so that one run names each column that was lost or mixed up. A field added
// to sResumeColumns goes unnoticed by these tests until SomeResume sets it and it is compared
// here.
void ExpectSame(const sResumeColumns& a, const sResumeColumns& b) {
    EXPECT_EQ(a.known, b.known);
    EXPECT_EQ(a.ringFirst, b.ringFirst);
    EXPECT_EQ(a.ringLast, b.ringLast);
    EXPECT_EQ(a.lastDataset, b.lastDataset);
    EXPECT_EQ(a.headerBytes, b.headerBytes);
    EXPECT_EQ(a.recordsStart, b.recordsStart);
    EXPECT_EQ(a.tailStart, b.tailStart);
    EXPECT_EQ(a.deviceList, b.deviceList);
    EXPECT_EQ(a.chartStarted, b.chartStarted);
    EXPECT_EQ(a.lastMode, b.lastMode);
    EXPECT_EQ(a.lastTime, b.lastTime);
}

class ArchiveResume : public ::testing::Test {
  protected:
    // mkdtemp writes the name it chose into dir_ itself, where the helpers below read it. A failed
    // ASSERT in SetUp keeps the test body from running.
    void SetUp() override { ASSERT_NE(mkdtemp(dir_), nullptr); }
    void TearDown() override { std::system(("rm -rf " + std::string(dir_)).c_str()); }

    std::string Db() { return std::string(dir_) + "/manifest.sqlite"; }
    // Works through a connection of its own, beside the one a cManifest may hold; the change is
    // committed when the call returns, so the next Find sees it. sqlite3_open creates an absent
    // file, which is how the earlier manifest comes into being.
    void Exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // Takes a file the whole way: staging directory, content, seal, commit. Key and content are
    // the same at each call, so a second commit replaces the first under an equal digest. The
    // returned row carries the digest that SealFile wrote, which the test needs for editing the
    // tables.
    sRecordingRow Commit(cManifest& manifest, const sResumeColumns& resume) {
        std::string staging, error;
        EXPECT_TRUE(PrepareStaging(dir_, "s", staging, error)) << error;
        const std::string staged = staging + "/D05-0007.KRX";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before SealFile reads it.
        std::ofstream(staged, std::ios::binary) << "grown";
        sRecordingRow row;
        row.key = {"s", 3, 5, 7, 1714557600};
        row.complete = true;
        row.resume = resume;
        EXPECT_TRUE(SealFile(staged, row.bytes, row.sha256));
        EXPECT_TRUE(manifest.Commit(staged, "s/dev", "D05-0007.KRX", row, error)) << error;
        return row;
    }

    char dir_[40] = "/tmp/vondrel-resume-XXXXXX";
};

TEST_F(ArchiveResume, TheCommitKeepsWhereTheFileEndsAndARowWithoutItReadsUnknown) {
    cManifest manifest;
    std::string error;
    ASSERT_TRUE(manifest.Open(dir_, false, error)) << error;
    Commit(manifest, sResumeColumns());
    auto found = manifest.Find({"s", 3, 5, 7, 1714557600});
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->resume.known);
    const sRecordingRow row = Commit(manifest, SomeResume());
    found = manifest.Find({"s", 3, 5, 7, 1714557600});
    ASSERT_TRUE(found);
    ExpectSame(found->resume, SomeResume());

    // Kept for the file of the row's digest only.
    Exec("UPDATE continuations SET sha256 = 'another'");
    // The recording itself is still found; only its continuation stops counting once the digests
    // differ.
    found = manifest.Find({"s", 3, 5, 7, 1714557600});
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->resume.known);
    // With the digest put back the continuation counts again, so the mismatch had only hidden it.
    // The next step needs it known first, or ending up unknown would prove nothing.
    Exec("UPDATE continuations SET sha256 = '" + row.sha256 + "'");
    ASSERT_TRUE(manifest.Find({"s", 3, 5, 7, 1714557600})->resume.known);

    // A run killed between the rename and its record: the row that the next
    // run settles holds no continuation (the file is fetched whole at its
    // next update), never the one of the file it replaced.
    Exec("INSERT INTO pending (station, device_type, device_number, file_number, start_time, "
         "address, catalogue_size, complete, path, bytes, sha256, first_collected, "
         "last_collected) VALUES ('s', 3, 5, 7, 1714557600, 1, 0, 1, 's/dev/D05-0007.KRX', " +
         std::to_string(row.bytes) + ", '" + row.sha256 + "', 1, 1)");
    // The pending entry has the same digest as the stored continuation, so comparing digests would
    // not make the result unknown here; settling the entry has to do that.
    manifest.FinishPendingCommits();
    found = manifest.Find({"s", 3, 5, 7, 1714557600});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sha256, row.sha256);
    EXPECT_FALSE(found->resume.known);
}

TEST_F(ArchiveResume, AnEarlierManifestGetsTheColumnsItsRowsReadUnknownAndReadersStillRead) {
    // Runs before a cManifest touches the directory, so that Open meets an existing database with
    // the earlier tables and one row.
    Exec(kEarlierSchema);
    {
        // Read-only, the manifest stays as it is and its rows read.
        cManifest reader;
        std::string error;
        ASSERT_TRUE(reader.Open(dir_, true, error)) << error;
        const auto found = reader.Find({"s", 3, 5, 7, 1714557600});
        ASSERT_TRUE(found);
        EXPECT_EQ(found->path, "s/dev/D05-0007.KRX");
        EXPECT_FALSE(found->resume.known);
    }
    cManifest manifest;
    std::string error;
    ASSERT_TRUE(manifest.Open(dir_, false, error)) << error;
    auto found = manifest.Find({"s", 3, 5, 7, 1714557600});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, "s/dev/D05-0007.KRX");
    EXPECT_EQ(found->bytes, 4);
    EXPECT_EQ(found->firstCollected, 100);
    EXPECT_FALSE(found->resume.known);
    Commit(manifest, SomeResume());
    found = manifest.Find({"s", 3, 5, 7, 1714557600});
    ASSERT_TRUE(found);
    ExpectSame(found->resume, SomeResume());
    // Commit sets no first time in its row, so this 100 was carried over from the earlier row
    // although the file was replaced.
    EXPECT_EQ(found->firstCollected, 100);
    // Opened again: nothing to add twice.
    cManifest again;
    ASSERT_TRUE(again.Open(dir_, false, error)) << error;
    ASSERT_TRUE(again.Find({"s", 3, 5, 7, 1714557600}));
}

}  // namespace
