// What the tool leaves behind on a serial port: a port that the channel
// listing only opens gets its terminal settings back, as another program (a
// modem, a console) had them; a port the run used on the bus stays raw.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kTool = VONDREL_TOOL_PATH;

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

bool IsExclusive(int fd) {
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// A pseudo-terminal in a cooked mode at 9600 bit/s, as a console would keep
// it, reached as COM1 through a folder of links.
class LineSettingsEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(folder_), nullptr);
        char name[256] = {};
        ASSERT_EQ(openpty(&master_, &terminal_, name, nullptr, nullptr), 0);
        termios mode{};
        ASSERT_EQ(tcgetattr(terminal_, &mode), 0);
        mode.c_lflag |= ECHO | ICANON | ISIG;
        mode.c_iflag |= ICRNL | IXON;
        mode.c_oflag |= OPOST | ONLCR;
        cfsetispeed(&mode, B9600);
        cfsetospeed(&mode, B9600);
        ASSERT_EQ(tcsetattr(terminal_, TCSANOW, &mode), 0);
        ASSERT_EQ(tcgetattr(terminal_, &found_), 0);
        ASSERT_EQ(symlink(name, (std::string(folder_) + "/com1").c_str()), 0);
    }
    void TearDown() override {
        close(master_);
        close(terminal_);
        std::system(("rm -rf " + std::string(folder_)).c_str());
    }

    e2e::sRun Tool(const std::vector<std::string>& args) {
        return e2e::RunProgram(kTool, args,
                               {{"TESSARK_COMDIR", folder_},
                                {"TESSARK_SYSROOT", folder_},
                                {"TESSARK_FTDI", "kernel"}},
                               30000);
    }
    termios Now() const {
        termios mode{};
        tcgetattr(terminal_, &mode);
        return mode;
    }

    char folder_[32] = "/tmp/vondrel-line-XXXXXX";
    int master_ = -1;
    int terminal_ = -1;
    termios found_{};
};

TEST_F(LineSettingsEndToEnd, ListedPortsGetTheirSettingsBackUsedOnesStayRaw) {
    const struct {
        std::vector<std::string> args;
        std::string out;
        bool restored;
    } cases[] = {
        {{"-C"}, "\ncom1\n\n", true},
        {{"-C", "-b"}, "\nopened port: COM1\nno devices found\n\n\n", false},
        {{"-c", "com1", "-q"}, "", false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(tcsetattr(terminal_, TCSANOW, &found_), 0);
        const e2e::sRun run = Tool(c.args);
        EXPECT_EQ(run.out, c.out) << c.args[1];
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitCode, 0);
        const termios after = Now();
        EXPECT_EQ(SameSettings(after, found_), c.restored) << c.args.back();
        if (!c.restored) {
            EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG), 0u) << c.args.back();
            EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B19200)) << c.args.back();
        }
        EXPECT_FALSE(IsExclusive(terminal_)) << c.args.back();
    }
}

// A port that another program holds exclusive (only root opens it then) is
// left exclusive.
TEST_F(LineSettingsEndToEnd, ExclusivePortStaysExclusive) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root opens an exclusive terminal";
    ASSERT_EQ(ioctl(terminal_, TIOCEXCL), 0);
    const e2e::sRun run = Tool({"-C"});
    EXPECT_EQ(run.out, "\ncom1\n\n");
    EXPECT_TRUE(IsExclusive(terminal_));
    EXPECT_TRUE(SameSettings(Now(), found_));
    ioctl(terminal_, TIOCNXCL);
}

}  // namespace
