// -v explains on standard error why a channel did not open, which line speed
// was set and what crossed the line; standard output is the same byte for byte
// as without -v. Without -v standard error holds one line with the reason of a
// failure, and nothing after a run that succeeds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "harness.h"

namespace {

// Checks the tool from outside by running it as a separate program, once quiet and once with -v,
// and comparing output and exit codes. The fixture gives each of its tests a temporary folder,
// which the runs receive through TESSARK_COMDIR, so a test sets its scene by what it puts there as
// com1, or by pointing the runs at a simulator's folder. The network test stands outside the
// fixture and makes its own pair of runs, since it needs a loopback port instead of a folder.
const std::string kTool = VONDREL_TOOL_PATH;
const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";

class VerboseEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        char folderTemplate[] = "/tmp/vondrel-verbose-XXXXXX";
        ASSERT_NE(mkdtemp(folderTemplate), nullptr);
        // Both start out equal, but a test may point folder elsewhere; own keeps the path that
        // TearDown has to clean up.
        folder = own = folderTemplate;
        // mkdtemp creates the folder with mode 0700. A run under another user must be able to
        // search it, or the refusal would come from the folder and not from the node under test.
        chmod(folder.c_str(), 0755);
    }
    void TearDown() override {
        // Removes a plain file or the symbolic link itself, never the link's target. It has to
        // come first because rmdir only removes an empty folder; a test that made no com1 just
        // lets this call fail.
        std::remove((own + "/com1").c_str());
        rmdir(own.c_str());
    }

    // Runs the tool with and without -v (through `wrapper` when given): the
    // standard output must agree, and the quiet run's standard error must
    // begin with `reason` and be one line (empty when `reason` is). Returns
    // the verbose run.
    e2e::sRun Both(const std::vector<std::string>& args, const std::string& reason,
                   const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> quiet = wrapper;
        quiet.push_back(kTool);
        quiet.insert(quiet.end(), args.begin(), args.end());
        std::vector<std::string> verbose = quiet;
        verbose.push_back("-v");
        // With a wrapper the front element is the wrapper, and the tool's path becomes one of its
        // arguments; without one it is the tool itself. The argument lists below therefore skip
        // the first element.
        const std::string program = quiet.front();
        const std::map<std::string, std::string> env = {{"TESSARK_COMDIR", folder}};
        const e2e::sRun plain = e2e::RunProgram(
            program, std::vector<std::string>(quiet.begin() + 1, quiet.end()), env, 30000);
        const e2e::sRun told = e2e::RunProgram(
            program, std::vector<std::string>(verbose.begin() + 1, verbose.end()), env, 30000);
        if (reason.empty()) {
            EXPECT_EQ(plain.err, "");
        } else {
            // Only the beginning is compared, so a caller may stop before text it cannot predict.
            // A shorter output fails the comparison without throwing.
            EXPECT_EQ(plain.err.compare(0, reason.size(), reason), 0) << plain.err;
            // The first newline must also be the last character, which rules out both a second
            // line and a missing line end.
            EXPECT_EQ(plain.err.find('\n'), plain.err.size() - 1) << plain.err;
        }
        EXPECT_EQ(told.out, plain.out);
        EXPECT_EQ(told.exitCode, plain.exitCode);
        return told;
    }

    std::string folder;  // TESSARK_COMDIR of the runs
    std::string own;     // the test's own folder
};

// The three blocks build on each other: com1 is absent, then an empty regular file, then that same
// file without permissions.
TEST_F(VerboseEndToEnd, SaysWhyASerialNodeDidNotOpen) {
    const std::string node = folder + "/com1";
    {
        SCOPED_TRACE("missing");
        const e2e::sRun run =
            Both({"-c", "com1"}, "vondrel: " + node + ": No such file or directory\n");
        EXPECT_EQ(run.out, "Unable to open communication channel\n");
        EXPECT_NE(run.err.find("serial node " + node + ": No such file or directory"),
                  std::string::npos)
            << run.err;
    }
    {
        SCOPED_TRACE("not a terminal");
        // The temporary stream is destroyed at the end of this statement, so the file exists and
        // is closed before the tool runs.
        std::ofstream(node) << "";
        const e2e::sRun run =
            Both({"-c", "com1"}, "vondrel: " + node + ": not a serial port (not a terminal)\n");
        EXPECT_EQ(run.out, "Unable to open communication channel\n");
        EXPECT_NE(run.err.find("serial node " + node + ": not a terminal"), std::string::npos)
            << run.err;
    }
    {
        SCOPED_TRACE("no permission");
        // Mode 0 shuts out even the file's owner, so a run as an ordinary user needs no wrapper.
        chmod(node.c_str(), 0);
        // Root may open anything: run the tool as nobody then.
        std::vector<std::string> wrapper;
        if (geteuid() == 0)
            wrapper = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        const e2e::sRun run = Both({"-c", "com1"},
                                   "vondrel: " + node +
                                       ": Permission denied (serial ports belong to the group "
                                       "dialout: join it with \"sudo adduser $USER dialout\" "
                                       "and log in again)\n",
                                   wrapper);
        EXPECT_EQ(run.out, "Unable to open communication channel\n");
        EXPECT_NE(run.err.find("serial node " + node + ": Permission denied"), std::string::npos)
            << run.err;
    }
}

// A pseudo-terminal plays the serial port and this test process is the holder, so the expected
// process number is simply getpid().
TEST_F(VerboseEndToEnd, NamesTheProcessThatHoldsANode) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal side can be opened only after the master has been granted and unlocked, in this
    // order.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    ASSERT_EQ(symlink(terminal.c_str(), (folder + "/com1").c_str()), 0);
    const int held = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    // The lock lasts as long as this open file, so held stays open until both runs are over.
    // LOCK_NB makes a conflict fail the test at once instead of blocking it.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    // The expected text ends right after the process number, leaving whatever follows it on that
    // line unchecked.
    const e2e::sRun run =
        Both({"-c", "com1"}, "vondrel: " + folder + "/com1: held by another process (process " +
                                 std::to_string(getpid()));
    EXPECT_EQ(run.out, "Unable to open communication channel\n");
    EXPECT_NE(run.err.find("held by another process (process " + std::to_string(getpid())),
              std::string::npos)
        << run.err;
    close(held);
    close(master);
}

TEST_F(VerboseEndToEnd, TellsTheLineSpeedAndEveryFrame) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    // Both reads folder when it starts the tool, so this must precede the call. TearDown still
    // works on own and leaves the simulator's folder alone.
    folder = sim.Folder();
    const e2e::sRun run = Both({"-c", "com1", "-p", "V", "-bd", "9600"}, "");
    EXPECT_EQ(run.out, "Opened port: COM1\nV0312");
    // Both speeds must be reported, the default as well as the requested one. The frame texts
    // start at " ms" because the time before it varies, and \\r stands for a printed backslash and
    // r, not a carriage return. The order of the four texts is not checked.
    for (const std::string& expected :
         {std::string("line speed 19200 bit/s, the default"),
          std::string("line speed 9600 bit/s, as -bd asks"), std::string(" ms  -> 01V31\\r"),
          std::string(" ms  <- 01V0312")}) {
        EXPECT_NE(run.err.find(expected), std::string::npos) << expected << "\n" << run.err;
    }
}

}  // namespace

namespace {

TEST(VerboseNetwork, SaysWhyABridgeDidNotAnswer) {
    // A loopback port that nothing listens on: bound, never listened to.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    // The port stays zero, so the system picks a free one at bind; getsockname then reads back
    // which one, in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // One text serves both runs: the quiet one must print exactly this with the prefix and a
    // newline, the verbose one must contain it somewhere.
    const struct {
        std::string host;
        std::string expected;
    } cases[] = {
        {where, "network bridge " + where + ": connection refused or failed"},
        {"no-such-host.invalid",
         "network bridge no-such-host.invalid:10001: the name does not resolve to an address"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> args = {"-c", "net", c.host, "-b"};
        std::vector<std::string> verbose = args;
        verbose.push_back("-v");
        const e2e::sRun plain = e2e::RunProgram(kTool, args, {}, 30000);
        const e2e::sRun told = e2e::RunProgram(kTool, verbose, {}, 30000);
        EXPECT_EQ(plain.out, "Unable to open communication channel\n");
        EXPECT_EQ(plain.err, "vondrel: " + c.expected + "\n");
        EXPECT_EQ(plain.exitCode, 1);
        EXPECT_EQ(told.out, plain.out);
        EXPECT_EQ(told.exitCode, 1);
        EXPECT_NE(told.err.find(c.expected), std::string::npos) << told.err;
    }
    close(holder);
}

}  // namespace
