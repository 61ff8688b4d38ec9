// The collector's archive as its readers and a dry run meet it: --status by a
// user who may only read the archive, --verify of files nobody may write, a
// row whose path leaves the archive, before the first run, and a dry run
// that leaves no trace.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "harness.h"

namespace {

const std::string kCollect = VONDREL_COLLECT_PATH;
const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

class CollectArchiveEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        archive_ = std::string(dir_) + "/archive";
    }
    void TearDown() override { std::system(("rm -rf " + std::string(dir_)).c_str()); }

    // The bench's three devices at their addresses, the archive beside it.
    std::string Config() {
        const std::string path = std::string(dir_) + "/collect.ini";
        std::ofstream(path) << "[archive]\npath = archive\n\n[station bench]\nchannel = com1\n"
                               "addresses = 1, 5, 12   ; the bench's devices\n";
        return path;
    }

    // --status as the user nobody (no write access anywhere in the archive).
    e2e::sRun StatusAsNobody(const std::string& archive) {
        return e2e::RunProgram("/usr/bin/setpriv",
                               {"--reuid=nobody", "--regid=nogroup", "--clear-groups", kCollect,
                                "--status", "--archive", archive},
                               {{"TZ", "UTC"}}, 20000);
    }

    char dir_[40] = "/tmp/vondrel-collect-XXXXXX";
    std::string archive_;
};

// Anyone who can read the archive can read its status: here an archive owned
// by root, folders 0755 and files 0644, read by nobody; also a copy of the
// manifest alone (no -wal or -shm beside it, as an earlier version left it).
TEST_F(CollectArchiveEndToEnd, StatusNeedsOnlyReadAccess) {
    if (geteuid() != 0 || !Exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to read as another user";
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    const e2e::sRun run =
        e2e::RunProgram(kCollect, {Config()}, {{"TESSARK_COMDIR", sim.Folder()}}, 120000);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string copy = std::string(dir_) + "/copy";
    ASSERT_EQ(std::system(("mkdir " + copy + " && cp " + archive_ + "/manifest.sqlite " + copy +
                           " && chown -R root:root " + dir_ + " && chmod -R u=rwX,go=rX " + dir_)
                              .c_str()),
              0);
    const std::regex kExpected(
        "bench: last run \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00 ok, last success "
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00\n"
        "(bench .*\n)*"
        "bench Sorbel-KRX-2024: 2 files, newest 2024-05-01T11:45:10\\+00:00, last collected .*\n"
        "(bench .*\n)*");
    for (const std::string& archive : {archive_, copy}) {
        const e2e::sRun status = StatusAsNobody(archive);
        EXPECT_EQ(status.exitCode, 0) << archive << ": " << status.err;
        EXPECT_TRUE(std::regex_match(status.out, kExpected)) << archive << ":\n" << status.out;
    }
    // The reader left nothing behind.
    EXPECT_FALSE(Exists(copy + "/manifest.sqlite-wal"));
    EXPECT_FALSE(Exists(copy + "/manifest.sqlite-shm"));
}

// Archived files and their folders that the collector may not write are
// checked by reading them: --verify finds every one intact, fetches none
// again and loses none. Root writes anything, so as root the collector runs
// as nobody, who owns the archive's top folder (its lock and manifest) but
// may not write the stations' folders and files.
TEST_F(CollectArchiveEndToEnd, VerifyReadsArchivedFilesWithoutWriteAccess) {
    const bool root = geteuid() == 0;
    if (root && !Exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs setpriv to run as another user";
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error, true)) << error;
    const std::string config = std::string(dir_) + "/net.ini";
    std::ofstream(config) << "[archive]\npath = archive\n\n[station bench]\nchannel = net "
                             "127.0.0.1:"
                          << sim.TcpPort() << "\naddresses = 1, 5, 12\n";
    e2e::sRun run = e2e::RunProgram(kCollect, {config}, {}, 120000);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_TRUE(Exists(archive_ + "/bench/Sorbel-KRX-2024/D24-0008.KRX")) << run.out;
    chmod(dir_, 0755);
    if (root) {
        ASSERT_EQ(std::system(("chown -R nobody:nogroup " + archive_).c_str()), 0);
    }
    ASSERT_EQ(std::system(("chmod -R a-w " + archive_ + "/bench").c_str()), 0);

    std::vector<std::string> args = {"--verify", config};
    std::string program = kCollect;
    if (root) {
        args.insert(args.begin(),
                    {"--reuid=nobody", "--regid=nogroup", "--clear-groups", kCollect});
        program = "/usr/bin/setpriv";
    }
    run = e2e::RunProgram(program, args, {}, 120000);
    std::system(("chmod -R u+w " + archive_).c_str());
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("restored"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(": lost ("), std::string::npos) << run.out;
    EXPECT_TRUE(std::regex_search(run.out, std::regex(" 0 failed, 0 lost from 1 station")))
        << run.out;
}

// A row whose path leaves the archive (merged manifests, a hand edit) is
// refused by every program that reads the manifest and by the collector: the
// export and the plot name it and read the rest, the status site neither
// draws nor links it, the collector neither takes the file there as its
// recording nor writes one there, and --verify counts it lost.
TEST_F(CollectArchiveEndToEnd, APathOutsideTheArchiveIsRefusedEverywhere) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    const std::string config = std::string(dir_) + "/report.ini";
    std::ofstream(config) << "[archive]\npath = archive\n[report]\npath = site\n\n"
                             "[station bench]\nchannel = com1\naddresses = 1, 5, 12\n";
    const auto collect = [&](std::vector<std::string> args) {
        args.push_back(config);
        return e2e::RunProgram(kCollect, args, {{"TESSARK_COMDIR", sim.Folder()}}, 120000);
    };
    e2e::sRun run = collect({});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::string row = "bench/../../outside/D24-0008.KRX";
    const std::string outside = std::string(dir_) + "/outside/D24-0008.KRX";
    ASSERT_EQ(std::system(("mkdir " + std::string(dir_) + "/outside && mv " + archive_ +
                           "/bench/Sorbel-KRX-2024/D24-0008.KRX " + outside)
                              .c_str()),
              0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((archive_ + "/manifest.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(
            db,
            ("UPDATE recordings SET path = '" + row + "' WHERE path LIKE '%/D24-0008.KRX'").c_str(),
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    const std::string refused = archive_ + "/" + row + ": not a file of the archive";

    run = e2e::RunProgram(VONDREL_EXPORT_PATH, {"--archive", archive_}, {}, 60000);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(refused), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("D24-0008.KRX"), std::string::npos);
    EXPECT_NE(run.out.find("D24-0007.KRX"), std::string::npos);
    run = e2e::RunProgram(
        VONDREL_PLOT_PATH,
        {"--archive", archive_, "--station", "bench", "-o", std::string(dir_) + "/bench.svg"}, {},
        60000);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(refused), std::string::npos) << run.err;

    // The file is there, as its row describes it: still not the archive's.
    run = collect({});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("bench 1 D24-0008.KRX: failed (manifest: the row's path " + row +
                           " is not a file of the archive)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("report: bench Sorbel-KRX-2024: the data file " + row +
                           " is not a file of the archive"),
              std::string::npos)
        << run.err;
    const std::string page =
        e2e::ReadAll(std::string(dir_) + "/site/stations/bench/Sorbel-KRX-2024.html");
    EXPECT_NE(page.find("D24-0007.KRX</a>"), std::string::npos) << page;
    EXPECT_FALSE(std::regex_search(page, std::regex("href=\"[^\"]*outside"))) << page;
    EXPECT_FALSE(Exists(std::string(dir_) + "/site/stations/bench/Sorbel-KRX-2024-newest.svg"));

    // Gone: nothing is written there.
    ASSERT_EQ(unlink(outside.c_str()), 0);
    run = collect({"--verify"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_FALSE(Exists(outside));
    EXPECT_NE(run.out.find("bench 1 D24-0008.KRX: lost (the row's path is not a file of the "
                           "archive)\n"),
              std::string::npos)
        << run.out;
}

// Before the first run --status says so (exit 0); a dry run creates neither
// the archive folder nor its manifest; counted words agree with their number.
TEST_F(CollectArchiveEndToEnd, BeforeTheFirstRunStatusSaysSoAndADryRunCreatesNothing) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    e2e::sRun run = e2e::RunProgram(kCollect, {"--status", "--archive", archive_}, {}, 20000);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, archive_ + ": not collected yet\n");

    run = e2e::RunProgram(kCollect, {"--dry-run", Config()}, {{"TESSARK_COMDIR", sim.Folder()}},
                          120000);
    // (What the catalogues give is another test's; on a loaded machine a
    // device may miss its window, which does not matter here.)
    EXPECT_NE(run.out.find(": new (dry run)\n"), std::string::npos) << run.out;
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("\ncollected \\d+ new, 0 updated, 0 unchanged, \\d+ failed from 1 "
                            "station in .* s \\(dry run: nothing downloaded\\)\n$")))
        << run.out;
    EXPECT_FALSE(Exists(archive_)) << "the dry run created the archive folder";
    EXPECT_EQ(sim.Log().find("MD"), std::string::npos);
}

}  // namespace
