// A file enters the archive between two transactions of the manifest: what a
// run killed between them leaves is settled by the next one, whichever side
// of the rename the kill fell on.
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "archive/archive.h"
#include "archive/manifest.h"

namespace {

class ArchivePending : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(mkdtemp(dir_), nullptr); }
    void TearDown() override { std::system(("rm -rf " + std::string(dir_)).c_str()); }

    std::string Path(const std::string& relative) { return std::string(dir_) + "/" + relative; }
    void Write(const std::string& relative, const std::string& text) {
        std::system(("mkdir -p $(dirname '" + Path(relative) + "')").c_str());
        std::ofstream(Path(relative), std::ios::binary) << text;
    }
    // One column of every row of a query, joined by ",".
    std::string Query(const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(Path("manifest.sqlite").c_str(), &db);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
        std::string out;
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(s, 0);
            out += (out.empty() ? "" : ",") + std::string(t ? reinterpret_cast<const char*>(t) : "");
        }
        sqlite3_finalize(s);
        sqlite3_close(db);
        return out;
    }
    // Commits `text` as recording `file` of station s (the staged file goes).
    sRecordingRow Put(cManifest& manifest, int file, const std::string& text) {
        std::string staging, error;
        EXPECT_TRUE(PrepareStaging(dir_, "s", staging, error)) << error;
        const std::string staged = staging + "/F" + std::to_string(file) + ".KRX";
        std::ofstream(staged, std::ios::binary) << text;
        sRecordingRow row;
        row.key = {"s", 3, 5, file, 1714557600};
        row.catalogueSize = static_cast<int64_t>(text.size());
        row.complete = true;
        EXPECT_TRUE(SealFile(staged, row.bytes, row.sha256));
        EXPECT_TRUE(manifest.Commit(staged, "s/dev", "F" + std::to_string(file) + ".KRX", row,
                                    error))
            << error;
        return row;
    }
    // The row of `file` as the run killed between the two transactions
    // left it: pending, with `text`'s size and digest.
    void LeavePending(int file, const std::string& text) {
        const std::string path = "s/dev/F" + std::to_string(file) + ".KRX";
        Write(".digest", text);
        int64_t bytes = 0;
        std::string sha;
        ASSERT_TRUE(SealFile(Path(".digest"), bytes, sha));
        std::ostringstream sql;
        sql << "INSERT INTO pending VALUES ('s', 3, 5, " << file << ", 1714557600, 1, " << bytes
            << ", 1, '" << path << "', " << bytes << ", '" << sha << "', 1, 2)";
        sqlite3* db = nullptr;
        sqlite3_open(Path("manifest.sqlite").c_str(), &db);
        ASSERT_EQ(sqlite3_exec(db, sql.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    char dir_[40] = "/tmp/vondrel-pending-XXXXXX";
};

TEST_F(ArchivePending, ACommitLeavesNoPendingRowAndTheNextRunSettlesWhatAKillLeft) {
    std::string error;
    {
        cManifest manifest;
        ASSERT_TRUE(manifest.Open(dir_, false, error)) << error;
        Put(manifest, 1, "old one");
        Put(manifest, 2, "old two");
        EXPECT_EQ(Query("SELECT count(*) FROM pending"), "0");
    }
    // File 1 was replaced on disk before the kill; file 2 was not; file 3,
    // a new one, was renamed into place; file 4, a new one, was not.
    LeavePending(1, "new one, longer");
    Write("s/dev/F1.KRX", "new one, longer");
    LeavePending(2, "new two, longer");
    LeavePending(3, "three");
    Write("s/dev/F3.KRX", "three");
    LeavePending(4, "four");

    cManifest manifest;
    ASSERT_TRUE(manifest.Open(dir_, false, error)) << error;
    manifest.FinishPendingCommits();
    EXPECT_EQ(Query("SELECT count(*) FROM pending"), "0");
    EXPECT_EQ(Query("SELECT path || ':' || bytes FROM recordings ORDER BY file_number"),
              "s/dev/F1.KRX:15,s/dev/F2.KRX:7,s/dev/F3.KRX:5");
    for (const std::string row : {"1", "2", "3"}) {
        int64_t bytes = 0;
        std::string sha;
        ASSERT_TRUE(SealFile(Path("s/dev/F" + row + ".KRX"), bytes, sha));
        EXPECT_EQ(Query("SELECT sha256 FROM recordings WHERE file_number = " + row), sha) << row;
    }
    EXPECT_FALSE(FileExists(Path("s/dev/F4.KRX")));
}

// A file put in place before the kill that nobody may write any more (a
// read-only copy, an archive another user owns) is read to be checked: its
// row is recorded. Root writes anything, so as root the settling runs in a
// child process as nobody, who owns the folder but not the file's write bit.
TEST_F(ArchivePending, AFileInPlaceThatMayNotBeWrittenIsSettledByReadingIt) {
    std::string error;
    {
        cManifest manifest;
        ASSERT_TRUE(manifest.Open(dir_, false, error)) << error;
    }
    LeavePending(3, "three");
    Write("s/dev/F3.KRX", "three");
    ASSERT_EQ(std::system(("chmod -R a-w '" + Path("s") + "'").c_str()), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(std::system(("chown -R 65534:65534 '" + std::string(dir_) + "'").c_str()), 0);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                     setresuid(65534, 65534, 65534) != 0))
            _exit(3);
        cManifest manifest;
        std::string why;
        if (!manifest.Open(dir_, false, why))
            _exit(2);
        manifest.FinishPendingCommits();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::system(("chmod -R u+w '" + Path("s") + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Query("SELECT count(*) FROM pending"), "0");
    EXPECT_EQ(Query("SELECT path || ':' || bytes FROM recordings"), "s/dev/F3.KRX:5");
}

// The writer's connection puts every transaction on the disk before COMMIT
// returns (write-ahead log, synchronous FULL): the pending row is durable
// before the rename, and the rename before the row that records it.
TEST_F(ArchivePending, TheWriterFlushesEveryTransaction) {
    cManifest manifest;
    std::string error;
    ASSERT_TRUE(manifest.Open(dir_, false, error)) << error;
    const sManifestDurability d = manifest.Durability();
    EXPECT_EQ(d.journalMode, "wal");
    EXPECT_EQ(d.synchronous, 2) << "2 is FULL";
}

// The paths a manifest row may hold: inside a station's folder, nothing that
// leaves the archive or names its own files.
TEST(ArchivePath, OnlyFilesInsideTheStationsFoldersAreTheArchives) {
    const struct {
        const char* path;
        bool inside;
    } kCases[] = {
        {"bench/Sorbel-KRX-2024/D24-0007.KRX", true},
        {"bench/Sorbel-KRX-2024/D24-0007_20240501T114510.KRX-2", true},
        {"s/dev/F..1.KRX", true},  // dots inside a name are a name
        {"../../outside/D24-0007.KRX", false},
        {"bench/../../outside/D24-0007.KRX", false},
        {"bench/Sorbel-KRX-2024/..", false},
        {"bench/./D24-0007.KRX", false},
        {"bench//D24-0007.KRX", false},
        {"bench/Sorbel-KRX-2024/", false},
        {"/etc/passwd", false},
        {"", false},
        {"..", false},
        {"D24-0007.KRX", false},  // beside the manifest, in no station's folder
        {"manifest.sqlite", false},
        {".staging/bench/D24-0007.KRX", false},
        {".lock", false},
    };
    for (const auto& c : kCases) EXPECT_EQ(IsArchivePath(c.path), c.inside) << c.path;
}

// A row whose path leaves the archive is never followed by the writer: its
// file is not checked or replaced there, and a pending row of such a path
// goes without being recorded.
TEST_F(ArchivePending, ARowWhosePathLeavesTheArchiveIsNotFollowed) {
    std::string error;
    {
        cManifest manifest;
        ASSERT_TRUE(manifest.Open(dir_, false, error)) << error;
        Put(manifest, 1, "one");
    }
    const std::string outside = "s/../elsewhere/F1.KRX";
    Write("elsewhere/F1.KRX", "kept");
    {
        sqlite3* db = nullptr;
        sqlite3_open(Path("manifest.sqlite").c_str(), &db);
        ASSERT_EQ(sqlite3_exec(db, ("UPDATE recordings SET path = '" + outside + "'").c_str(),
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    EXPECT_EQ(FileDisagreement(dir_, outside, 4, "", false),
              "the row's path is not a file of the archive");

    cManifest manifest;
    ASSERT_TRUE(manifest.Open(dir_, false, error)) << error;
    std::string staging;
    ASSERT_TRUE(PrepareStaging(dir_, "s", staging, error)) << error;
    std::ofstream(staging + "/F1.KRX", std::ios::binary) << "one, longer";
    sRecordingRow row;
    row.key = {"s", 3, 5, 1, 1714557600};
    ASSERT_TRUE(SealFile(staging + "/F1.KRX", row.bytes, row.sha256));
    EXPECT_FALSE(manifest.Commit(staging + "/F1.KRX", "s/dev", "F1.KRX", row, error));
    EXPECT_NE(error.find("not a file of the archive"), std::string::npos) << error;
    std::ifstream kept(Path("elsewhere/F1.KRX"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    EXPECT_EQ(Query("SELECT path FROM recordings"), outside);
    EXPECT_EQ(Query("SELECT count(*) FROM pending"), "0");

    // Pending, with the file there as the row describes it.
    Write("elsewhere/F3.KRX", "three");
    LeavePending(3, "three");
    {
        sqlite3* db = nullptr;
        sqlite3_open(Path("manifest.sqlite").c_str(), &db);
        ASSERT_EQ(sqlite3_exec(db, "UPDATE pending SET path = 's/../elsewhere/F3.KRX'", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    manifest.FinishPendingCommits();
    EXPECT_EQ(Query("SELECT count(*) FROM pending"), "0");
    EXPECT_EQ(Query("SELECT count(*) FROM recordings WHERE file_number = 3"), "0");
}

}  // namespace
