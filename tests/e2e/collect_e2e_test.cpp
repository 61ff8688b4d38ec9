// vondrel-collect as a station's timer runs it: the real programs against
// vondrel-sim, an archive in a folder of its own, the manifest read back with
// SQLite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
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

// Runs the built collector as a child process against simulated devices and judges it by its exit
// code, its output, the archived files and the manifest. Tests write a config into a temporary
// folder of their own, start a simulator where devices are needed, run the collector, then query
// the manifest. Two tests run it in the background, so that a signal can reach it in the middle of
// a download. After the runs that changed the archive, a shared check compares manifest rows with
// the files on disk.
const std::string kCollect = VONDREL_COLLECT_PATH;
const std::string kTool = VONDREL_TOOL_PATH;
const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";

using e2e::ReadAll;

using e2e::WriteFile;

// Rows of a query on the manifest, each row's columns joined by "|".
std::vector<std::string> Query(const std::string& archive, const std::string& sql) {
    // The rows come back as text, so expectations compare strings: a count of two is "2", not a
    // number.
    return e2e::QueryDatabase(archive + "/manifest.sqlite", sql);
}

// Hashes with the system's sha256sum rather than any code of the collector, so the digest in the
// manifest is checked independently. Returns an empty string when the command cannot be started or
// prints nothing, and that matches no recorded digest.
std::string Sha256(const std::string& path) {
    FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
    // 64 hex digits and the terminating zero.
    char digest[65] = {0};
    if (p) {
        // %64s stops at the blank that sha256sum prints between the digest and the file name, so
        // the name never gets into the result.
        if (std::fscanf(p, "%64s", digest) != 1)
            digest[0] = 0;
        pclose(p);
    }
    return digest;
}

// Every row names a file that is there with its recorded size and digest, and
// (unless the run was killed) nothing is left in the staging folders.
void ExpectConsistent(const std::string& archive, bool killed = false) {
    // With no rows the loop checks nothing and passes, so callers that expect recordings also
    // query for them. The columns are split at "|" again below, which works because none of the
    // three values contains that character.
    for (const std::string& row : Query(archive, "SELECT path, bytes, sha256 FROM recordings")) {
        std::istringstream in(row);
        std::string path, bytes, sha;
        std::getline(in, path, '|');
        std::getline(in, bytes, '|');
        std::getline(in, sha, '|');
        const std::string file = archive + "/" + path;
        // ReadAll gives the whole content, so its size is the byte count on disk. The manifest's
        // number arrived as text, hence the comparison as strings.
        EXPECT_EQ(std::to_string(ReadAll(file).size()), bytes) << file;
        EXPECT_EQ(Sha256(file), sha) << file;
    }
    // A process ended by SIGKILL cannot remove its staged file, so a leftover is allowed here. The
    // rows above must still match their files, because a half-written recording must not have a
    // row.
    if (killed)
        return;
    // A missing .staging folder counts as empty: find's complaint goes to /dev/null and nothing is
    // read.
    FILE* p = popen(("find '" + archive + "/.staging' -type f 2>/dev/null").c_str(), "r");
    char line[512];
    std::string staged;
    while (p && std::fgets(line, sizeof line, p)) staged += line;
    if (p)
        pclose(p);
    // The names are gathered rather than counted, so a failure shows which files were left.
    EXPECT_EQ(staged, "");
}

// The lines before the records carry the time the download ran.
std::string WithoutDownloadTime(const std::string& file) {
    // Matches a date and a time at the start of a line when V or D follows, and keeps that letter.
    // "2024-05-01; 10:00:00; V;..." becomes "stamp; V;...". Only the first four lines are treated,
    // so the times in later lines still have to agree between two files.
    static const std::regex kStamp("^\\d{4}-\\d\\d-\\d\\d; \\d\\d:\\d\\d:\\d\\d; ([VD]);");
    std::istringstream in(file);
    std::string line, out;
    for (int n = 0; std::getline(in, line); ++n)
        out += (n < 4 ? std::regex_replace(line, kStamp, "stamp; $1;") : line) + "\n";
    // Each line is given a newline, the last one too, so two files that differ only in a final
    // newline compare equal.
    return out;
}

// Gives each test a temporary folder that holds the archive, the configs, the scenario and
// captured output. The helpers write to fixed names in it, so a second call of the same helper
// replaces the earlier file.
class CollectEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the X's within dir_ itself, so paths can be built from it only after
        // this call.
        ASSERT_NE(mkdtemp(dir_), nullptr);
        // The archive is only named here, not created, so a test's first run starts without one.
        archive_ = std::string(dir_) + "/archive";
    }
    // Simulators are local to the test bodies, so they are already destroyed when the folder is
    // removed.
    void TearDown() override { std::system(("rm -rf " + std::string(dir_)).c_str()); }

    // TESSARK_COMDIR points the collector at this simulator's folder, which is what makes "com1"
    // mean the simulated line. A station on a net channel is reached by its address instead.
    e2e::sRun Collect(const e2e::cSimulator& sim, const std::vector<std::string>& args) {
        return e2e::RunProgram(kCollect, args, {{"TESSARK_COMDIR", sim.Folder()}}, 120000);
    }
    // A config of one station on com1 at the given addresses.
    std::string Config(const std::string& addresses, const std::string& extra = "") {
        const std::string path = std::string(dir_) + "/collect.ini";
        // With empty addresses the key is left out altogether rather than written without a value.
        // The extra text follows the station's keys, so it belongs to that station unless it opens
        // a section of its own.
        WriteFile(path, "[archive]\npath = " + archive_ + "\n\n[station bench]\nchannel = com1\n" +
                            (addresses.empty() ? "" : "addresses = " + addresses + "\n") + extra);
        return path;
    }
    // A config of stations named after their channels, each at the bench's
    // addresses, so that no device depends on the scan's window.
    std::string BenchConfig(const std::vector<std::string>& channels) {
        const std::string path = std::string(dir_) + "/bench-collect.ini";
        std::string text = "[archive]\npath = " + archive_ + "\n";
        for (const std::string& channel : channels)
            text += "\n[station " + channel + "]\nchannel = " + channel + "\naddresses = 1,5,12\n";
        // For {"com9", "com1"} this writes two sections in that order, one [archive] section above
        // them.
        WriteFile(path, text);
        return path;
    }
    std::string Scenario(const std::string& text) {
        const std::string path = std::string(dir_) + "/scenario.ini";
        WriteFile(path, text);
        return path;
    }

    // A writable array because mkdtemp changes it in place; the template has to end in the six
    // X's.
    char dir_[40] = "/tmp/vondrel-collect-XXXXXX";
    std::string archive_;
};

TEST_F(CollectEndToEnd, FirstRunArchivesEveryFileAsTheToolWritesItSecondRunAsksForNoDataset) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    const std::string config = BenchConfig({"com1"});
    e2e::sRun run = Collect(sim, {config});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("com1 1 D24-0008.KRX: new\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("com1 1 D24-0007.KRX: new\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("com1 5 W31-0012.KRX: new\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("com1 12 M24-0012.KRX: new\n"), std::string::npos) << run.out;
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("\ncollected 4 new, 0 updated, 0 unchanged, 0 failed from 1 "
                            "station in \\d+\\.\\d s\n$")))
        << run.out;
    // Device types are stored as decimal numbers: 112 is 0x70 and 136 is 0x88. Sorting by address
    // and then file number fixes the order, which does not depend on the order of download.
    EXPECT_EQ(
        Query(archive_,
              "SELECT station, device_type, device_number, address, "
              "file_number, catalogue_size, complete, path FROM recordings "
              "ORDER BY address, file_number"),
        (std::vector<std::string>{"com1|3|2024|1|7|7|1|com1/Sorbel-KRX-2024/D24-0007.KRX",
                                  "com1|3|2024|1|8|5|1|com1/Sorbel-KRX-2024/D24-0008.KRX",
                                  "com1|112|31|5|12|3|1|com1/Drellin-31/W31-0012.KRX",
                                  "com1|136|2024|12|12|4|1|com1/Tarvo-LG-2024/M24-0012.KRX"}));
    ExpectConsistent(archive_);

    // Byte for byte what vondrel -d writes, apart from the time it ran.
    const struct {
        // The id is what -d takes and can differ from the number in the file's name: on address 5,
        // id 4 is W31-0012.
        const char* address;
        const char* id;
        const char* path;
    } kFiles[] = {{"1", "2", "com1/Sorbel-KRX-2024/D24-0008.KRX"},
                  {"5", "4", "com1/Drellin-31/W31-0012.KRX"},
                  {"12", "12", "com1/Tarvo-LG-2024/M24-0012.KRX"}};
    for (const auto& f : kFiles) {
        const std::string here = std::string(dir_) + "/tool";
        std::system(("rm -rf " + here + " && mkdir -p " + here).c_str());
        // The tool writes into its working directory, so a shell changes to an emptied folder
        // first. With exec the shell is replaced by the tool, and the exit code is the tool's own.
        const e2e::sRun tool =
            e2e::RunProgram("/bin/sh",
                            {"-c", "cd " + here + " && exec " + kTool + " -c com1 -q -a " +
                                       f.address + " -d " + f.id},
                            {{"TESSARK_COMDIR", sim.Folder()}}, 60000);
        ASSERT_EQ(tool.exitCode, 0) << tool.out;
        const std::string name = std::string(f.path).substr(std::string(f.path).rfind('/') + 1);
        EXPECT_EQ(WithoutDownloadTime(ReadAll(archive_ + "/" + f.path)),
                  WithoutDownloadTime(ReadAll(here + "/" + name)))
            << f.path;
    }

    // The log already holds the dataset requests of the first run and of the tool's downloads.
    // Remembering its length lets the checks below look at the second run's traffic alone.
    const size_t logged = sim.Log().size();
    run = Collect(sim, {config, "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("\"unchanged\":4"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"new\":0"), std::string::npos) << run.out;
    const std::string second = sim.Log().substr(logged);
    // An unchanged recording has to be recognised without fetching datasets. MD is the request for
    // a dataset, and MRL01 is the one the logger uses.
    EXPECT_EQ(second.find("MD"), std::string::npos) << second;
    EXPECT_EQ(second.find("MRL01"), std::string::npos) << second;
    EXPECT_EQ(second.find("MF"), std::string::npos) << second;

    // Status reads the archive alone, with no config and no channel. TZ=UTC makes the printed
    // times end in +00:00 whatever the host's zone, as the pattern expects.
    run = e2e::RunProgram(kCollect, {"--status", "--archive", archive_}, {{"TZ", "UTC"}}, 10000);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex("\ncom1 Sorbel-KRX-2024: 2 files, newest 2024-05-01T11:45:10\\+00:00, "
                            "last collected \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00\n")))
        << run.out;
}

// A dry run marks a file still being recorded as the run does, in its line
// and in its JSON object.
TEST_F(CollectEndToEnd, DryRunMarksAFileStillBeingRecordedAsPartial) {
    e2e::cSimulator sim;
    std::string error;
    // The first file has its final length, while the second has a grow interval so long that it is
    // still being recorded during both runs.
    ASSERT_TRUE(sim.Start(Scenario("[bus]\nline_time = no\n[device s]\naddress = 1\n"
                                   "type = 0x03\ndevice_number = 77\nring_capacity = 50\n"
                                   "file1 = number 2, first 0, last 1\n"
                                   "file2 = number 3, first 2, last 3, grow 600000\n"
                                   "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"),
                          error))
        << error;
    e2e::sRun run = Collect(sim, {"--dry-run", Config("1")});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("bench 1 D77-0002.KRX: new (dry run)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("bench 1 D77-0003.KRX: new (dry run, partial)\n"), std::string::npos)
        << run.out;
    run = Collect(sim, {"--dry-run", "--json", Config("1")});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // Adds one for each file object marked partial. Exactly one of the two may be, so marking both
    // fails as well as marking none.
    int partial = 0;
    for (const std::string& line : e2e::Lines(run.out))
        if (line.find("\"file\":\"D77-") != std::string::npos)
            partial += line.find("\"partial\":true") != std::string::npos;
    EXPECT_EQ(partial, 1) << run.out;
}

// A file still being recorded is archived as partial, fetched again once it has
// grown; a download that fails half-way keeps the earlier copy, and the next
// run completes it.
TEST_F(CollectEndToEnd, GrowingFileIsFetchedAgainAndAFailedDownloadKeepsTheEarlierCopy) {
    e2e::cSimulator sim;
    std::string error;
    // The recording starts with slots 0 to 3 and grows to slot 7. Slot 6 gives a bad checksum once
    // (x1), and it lies beyond the first copy, so the first run succeeds, the second meets the
    // error and the third gets through.
    ASSERT_TRUE(sim.Start(Scenario("[bus]\nline_time = no\n[device s]\naddress = 1\n"
                                   "type = 0x03\ndevice_number = 77\nring_capacity = 50\n"
                                   "file1 = number 3, first 0, last 3, grow 1000, until 7\n"
                                   "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"
                                   "bad_checksum_dataset = 6 x1\n"),
                          error))
        << error;
    const std::string config = Config("1");
    const std::string path = archive_ + "/bench/Sorbel-KRX-77/D77-0003.KRX";
    e2e::sRun run = Collect(sim, {config});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("bench 1 D77-0003.KRX: new (partial)\n"), std::string::npos) << run.out;
    // Kept to show after the failed run that the archived copy has not changed by a single byte.
    const std::string partial = ReadAll(path);
    EXPECT_EQ(Query(archive_, "SELECT complete FROM recordings"), std::vector<std::string>{"0"});

    // Grown to its end: the download fails at slot 6, the partial copy stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    run = Collect(sim, {config});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("bench 1 D77-0003.KRX: failed (bad answer to MD0006)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("0 new, 0 updated, 0 unchanged, 1 failed"), std::string::npos);
    EXPECT_EQ(ReadAll(path), partial);
    // Also proves that the failed download left nothing in staging and that the row still
    // describes the earlier copy.
    ExpectConsistent(archive_);
    EXPECT_EQ(Query(archive_, "SELECT result FROM runs ORDER BY id"),
              (std::vector<std::string>{"ok", "failed"}));

    run = Collect(sim, {config});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("bench 1 D77-0003.KRX: updated\n"), std::string::npos) << run.out;
    EXPECT_GT(ReadAll(path).size(), partial.size());
    // Slots 0 to 7 make eight datasets, and the row is now marked complete.
    EXPECT_EQ(Query(archive_, "SELECT complete, catalogue_size FROM recordings"),
              std::vector<std::string>{"1|8"});
    ExpectConsistent(archive_);
}

// Two recordings under one name: both are kept.
TEST_F(CollectEndToEnd, NameCollisionKeepsBothRecordings) {
    e2e::cSimulator sim;
    std::string error;
    // Both files carry number 9 on one device and would get the name D05-0009.KRX. They are told
    // apart by their start times: the earlier one, from slot 0 at 10:00:00, ends up with
    // _20240501T100000 in its name.
    ASSERT_TRUE(sim.Start(Scenario("[bus]\nline_time = no\n[device s]\naddress = 1\n"
                                   "type = 0x03\ndevice_number = 5\nring_capacity = 50\n"
                                   "file1 = number 9, first 0, last 1\n"
                                   "file2 = number 9, first 10, last 12\n"
                                   "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"),
                          error))
        << error;
    // A dry run lists what would come and downloads nothing.
    e2e::sRun run = Collect(sim, {"--dry-run", Config("1")});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(
        std::regex_match(run.out, std::regex("bench 1 D05-0009.KRX: new \\(dry run\\)\n"
                                             "bench 1 D05-0009.KRX: new \\(dry run\\)\n"
                                             "collected 2 new, 0 updated, 0 unchanged, 0 failed "
                                             "from 1 station in .* \\(dry run: nothing "
                                             "downloaded\\)\n")))
        << run.out;
    // A count gives one row even for an empty table, so no row at all means there was no manifest
    // to query.
    EXPECT_EQ(Query(archive_, "SELECT count(*) FROM recordings"), std::vector<std::string>{});
    EXPECT_EQ(sim.Log().find("MD"), std::string::npos);

    run = Collect(sim, {Config("1")});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // The newer file comes first in the catalogue and takes the plain name.
    EXPECT_EQ(Query(archive_, "SELECT path FROM recordings ORDER BY start_time"),
              (std::vector<std::string>{"bench/Sorbel-KRX-5/D05-0009_20240501T100000.KRX",
                                        "bench/Sorbel-KRX-5/D05-0009.KRX"}));
    ExpectConsistent(archive_);
}

// Two stations at once, one over a pseudo-terminal and one over TCP.
TEST_F(CollectEndToEnd, TwoStationsInParallel) {
    // The environment passed by Collect names only the pseudo-terminal simulator's folder; the
    // other is found through the port it reports, which becomes part of its channel.
    e2e::cSimulator pty;
    e2e::cSimulator tcp;
    std::string error;
    ASSERT_TRUE(pty.Start(kBench, error)) << error;
    ASSERT_TRUE(tcp.Start(kBench, error, true)) << error;
    const std::string net = "net 127.0.0.1:" + std::to_string(tcp.TcpPort());
    const e2e::sRun run =
        Collect(pty, {"--archive", archive_, "--channel", "com1", "--channel", net});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("collected 8 new, 0 updated, 0 unchanged, 0 failed from 2 stations"),
              std::string::npos)
        << run.out;
    const std::string station = "net-127.0.0.1-" + std::to_string(tcp.TcpPort());
    // Sizes are compared, not contents, because the two files carry the times of their own
    // downloads.
    EXPECT_EQ(ReadAll(archive_ + "/com1/Tarvo-LG-2024/M24-0012.KRX").size(),
              ReadAll(archive_ + "/" + station + "/Tarvo-LG-2024/M24-0012.KRX").size());
    EXPECT_EQ(Query(archive_, "SELECT count(*) FROM runs WHERE result = 'ok'"),
              std::vector<std::string>{"2"});
    ExpectConsistent(archive_);
}

// kill -9 in the middle of a download, then a new run.
TEST_F(CollectEndToEnd, KilledRunLeavesAConsistentArchiveThatTheNextRunCompletes) {
    e2e::cSimulator sim;
    std::string error;
    // Line time at 19200 bit/s: 136 ms a dataset, so the kill lands mid-file.
    ASSERT_TRUE(sim.Start(Scenario("[device s]\naddress = 1\ntype = 0x03\ndevice_number = 5\n"
                                   "ring_capacity = 200\nfile_series = 3, 20\n"
                                   "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"),
                          error))
        << error;
    const std::string config = Config("1");
    // StartInBackground is given no environment, so the child inherits this one. The variable is
    // removed again right after the start, to keep it out of whatever the test process launches
    // later.
    setenv("TESSARK_COMDIR", sim.Folder().c_str(), 1);
    const pid_t pid = e2e::StartInBackground(kCollect, {config}, std::string(dir_) + "/killed.out");
    unsetenv("TESSARK_COMDIR");
    ASSERT_GT(pid, 0);
    // Killed once the first file is in, while the second comes: however
    // slowly a busy machine lets the run go.
    for (int i = 0; i < 1200 && Query(archive_, "SELECT count(*) FROM recordings") !=
                                    std::vector<std::string>{"1"};
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait above gives up after 1200 polls of 50 ms, about a minute. The kill is sent even
    // then, and the count below reports what had been archived.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ExpectConsistent(archive_, true);
    const auto before = Query(archive_, "SELECT count(*) FROM recordings");
    // The second file may arrive between the last poll and the kill, so two recordings are as good
    // as one.
    EXPECT_TRUE(before == std::vector<std::string>{"1"} || before == std::vector<std::string>{"2"})
        << ReadAll(std::string(dir_) + "/killed.out");

    e2e::sRun run;
    for (int i = 0; i < 50; ++i) {  // until the killed station's process is gone
        // Exit code 2 is what a busy archive gives, and it is the only result that is tried again.
        // Any other code ends the loop and is judged below.
        run = Collect(sim, {config});
        if (run.exitCode != 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Query(archive_, "SELECT count(*) FROM recordings WHERE complete = 1"),
              std::vector<std::string>{"3"});
    // SIGKILL leaves the first run no chance to record its own end, yet its row must read "killed"
    // once the next run is over, not stay open or vanish.
    EXPECT_EQ(Query(archive_, "SELECT result FROM runs ORDER BY id"),
              (std::vector<std::string>{"killed", "ok"}));
    // Called without the allowance for a killed run, so whatever the first run left in staging
    // must be gone by now.
    ExpectConsistent(archive_);
}

// SIGTERM: the download in progress stops after its exchange, no staging file
// stays, the run is recorded as interrupted, exit code 1.
TEST_F(CollectEndToEnd, TerminatedRunStopsCleanlyAndIsRecordedAsInterrupted) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(Scenario("[device s]\naddress = 1\ntype = 0x03\ndevice_number = 5\n"
                                   "ring_capacity = 200\nfile_series = 3, 20\n"
                                   "datasets_fill = time 2024-05-01 10:00:00, fluoF 400\n"),
                          error))
        << error;
    const std::string config = Config("1");
    const std::string out = std::string(dir_) + "/terminated.out";
    setenv("TESSARK_COMDIR", sim.Folder().c_str(), 1);
    const pid_t pid = e2e::StartInBackground(kCollect, {config}, out);
    unsetenv("TESSARK_COMDIR");
    ASSERT_GT(pid, 0);
    // Long enough for the collector to be in the middle of its downloads, and short enough that
    // the three files are not all in.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    const auto stopped = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // Bounds the time to stop: one exchange may finish, but not the rest of the file.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
    // The collector has to end through its own exit rather than die of the signal. WEXITSTATUS has
    // a meaning only in that case, hence the ASSERT.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << ReadAll(out);
    EXPECT_NE(ReadAll(out).find("(interrupted)\n"), std::string::npos) << ReadAll(out);
    EXPECT_EQ(Query(archive_, "SELECT result FROM runs"), std::vector<std::string>{"interrupted"});
    // Here staging must be empty: unlike a killed run, a terminated one has the chance to clean
    // up.
    ExpectConsistent(archive_);
}

// A station whose channel does not open is a failure of its own; the others
// are still collected.
TEST_F(CollectEndToEnd, AChannelThatDoesNotOpenFailsItsStationOnly) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    // The station that fails is listed first, so the test shows that the collector goes on to the
    // one after it.
    const e2e::sRun run =
        Collect(sim, {BenchConfig({"com9", "com1"}), "-j", "1"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("com9: failed (Unable to open communication channel com9: "),
              std::string::npos)
        << run.out;
    // A channel that does not open counts as one failure, however many addresses the station
    // lists; the four new files are those of com1.
    EXPECT_NE(run.out.find("collected 4 new, 0 updated, 0 unchanged, 1 failed from 2 stations"),
              std::string::npos)
        << run.out;
    // The failed station gets a row in runs too, although nothing was archived for it.
    EXPECT_EQ(Query(archive_, "SELECT station, result FROM runs ORDER BY station"),
              (std::vector<std::string>{"com1|ok", "com9|failed"}));
}

TEST_F(CollectEndToEnd, BadConfigurationAndBusyArchiveExitWith2AndContactNothing) {
    const struct {
        const char* text;
        const char* message;
    } kCases[] = {
        {"[archive]\npath = a\n[station x]\nchannel = com1\nspeed = 3\n",
         "collect.ini:5: unknown key \"speed\""},
        {"[archive]\npath = a\n[station x]\naddresses = 1\n",
         "collect.ini:3: station \"x\" has no channel"},
        {"[archive]\npath = a\n[station x]\nchannel = com1\n[station x]\nchannel = com2\n",
         "collect.ini:5: a second station named \"x\""},
    };
    const std::string path = std::string(dir_) + "/collect.ini";
    for (const auto& c : kCases) {
        WriteFile(path, c.text);
        const e2e::sRun run = e2e::RunProgram(kCollect, {path}, {}, 10000);
        EXPECT_EQ(run.exitCode, 2) << c.text;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // No summary and no file line may appear, since the run ends before any station is tried.
        EXPECT_EQ(run.out, "");
    }
    e2e::sRun run = e2e::RunProgram(kCollect, {std::string(dir_) + "/missing.ini"}, {}, 10000);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("missing.ini: cannot be read"), std::string::npos) << run.err;

    // Another collection holds the archive.
    std::system(("mkdir -p " + archive_).c_str());
    // The test plays the other collection by holding an exclusive flock on the archive's .lock
    // file. The folder has to exist first, because O_CREAT creates only the file.
    const int fd = open((archive_ + "/.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    run = e2e::RunProgram(kCollect, {"--archive", archive_, "--channel", "com1"}, {}, 10000);
    // Closing the descriptor releases the lock, so it must stay open until the collector has
    // returned.
    close(fd);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("is busy"), std::string::npos) << run.err;
}

}  // namespace
