// The simulator's real-time endpoints: the pseudo-terminal behind a com<N>
// link and the TCP listener, driven step by step from the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"
#include "sim/bus.h"
#include "sim/server.h"

namespace {

std::string LinkTarget(const std::string& path) {
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

class SimServer : public ::testing::Test {
  protected:
    SimServer() {
        char pattern[] = "/tmp/vondrel-sim-XXXXXX";
        dir = mkdtemp(pattern) ? pattern : "/tmp";
        sim::sDeviceData data;
        data.address = 1;
        data.type = 0x03;
        data.revision = 0x12;
        device = &bus.AddDevice(data);
        bus.SetLog([this](const std::string& line) { log += line + "\n"; });
    }
    ~SimServer() override {
        server.reset();
        rmdir(dir.c_str());
    }

    // Steps the server until `fd` has `size` bytes to read or a second passes;
    // returns what was read.
    std::string ReadAnswer(int fd, size_t size) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (got.size() < size && std::chrono::steady_clock::now() < end) {
            server->Step(10);
            char buffer[256];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    // Lets the server run for `ms` milliseconds.
    void Serve(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) server->Step(5);
    }

    int OpenTerminal(const std::string& path) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios mode{};
        if (fd >= 0 && tcgetattr(fd, &mode) == 0) {
            cfmakeraw(&mode);
            tcsetattr(fd, TCSANOW, &mode);
        }
        return fd;
    }

    std::string dir;
    sim::cBus bus;
    sim::cDevice* device = nullptr;
    std::string log;
    std::unique_ptr<sim::cServer> server = std::make_unique<sim::cServer>(bus);
};

TEST_F(SimServer, PseudoTerminalServesTheBus) {
    std::string link;
    std::string error;
    ASSERT_TRUE(server->AddPty(dir, 3, link, error)) << error;
    EXPECT_EQ(link, dir + "/com3");
    const std::string terminal = LinkTarget(link);
    EXPECT_EQ(terminal.compare(0, 9, "/dev/pts/"), 0) << terminal;

    const int fd = OpenTerminal(link);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "01V31\r", 6), 6);
    EXPECT_EQ(ReadAnswer(fd, 10), BuildFrame(1, "V0312"));
    EXPECT_NE(log.find("<- 01V31\n-> 01V03125e\n"), std::string::npos) << log;
    close(fd);

    // Gone with the server.
    server.reset();
    struct stat info {};
    EXPECT_NE(lstat(link.c_str(), &info), 0);
}

TEST_F(SimServer, ClosingTheTerminalLeavesACleanLine) {
    std::string link;
    std::string error;
    ASSERT_TRUE(server->AddPty(dir, 1, link, error)) << error;
    device->Data().faults.delayMs = 100;

    int fd = OpenTerminal(link);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
    ASSERT_EQ(write(fd, "01V31\r", 6), 6);
    server->Step(50);  // the frame arrives, the answer is on its way
    close(fd);
    Serve(200);

    // The answer nobody waited for is gone, and so is the exclusive mode.
    fd = OpenTerminal(link);
    ASSERT_GE(fd, 0);
    int exclusive = -1;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    Serve(50);
    char buffer[64];
    EXPECT_LT(read(fd, buffer, sizeof buffer), 0);
    EXPECT_NE(log.find("-- com1 closed"), std::string::npos) << log;

    device->Data().faults = sim::sFaults();
    ASSERT_EQ(write(fd, "01V31\r", 6), 6);
    EXPECT_EQ(ReadAnswer(fd, 10), BuildFrame(1, "V0312"));
    close(fd);
}

// A second program that opens and closes the node while the first holds it
// (a probe, a refused second run) changes nothing for the holder: its answer
// on the way still comes, and so do the next ones. Only the last close
// clears the line.
TEST_F(SimServer, AnotherProgramClosingTheNodeLeavesTheHolderServed) {
    std::string link;
    std::string error;
    ASSERT_TRUE(server->AddPty(dir, 1, link, error)) << error;
    const int holder = OpenTerminal(link);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(write(holder, "01V31\r", 6), 6);
    EXPECT_EQ(ReadAnswer(holder, 10), BuildFrame(1, "V0312"));

    device->Data().faults.delayMs = 100;
    ASSERT_EQ(write(holder, "01V31\r", 6), 6);
    server->Step(50);  // the frame arrives, the answer is on its way
    for (int probe = 0; probe < 2; ++probe) {
        const int other = OpenTerminal(link);
        ASSERT_GE(other, 0);
        Serve(20);
        close(other);
        Serve(20);
    }
    EXPECT_EQ(ReadAnswer(holder, 10), BuildFrame(1, "V0312"));
    device->Data().faults = sim::sFaults();
    ASSERT_EQ(write(holder, "01V31\r", 6), 6);
    EXPECT_EQ(ReadAnswer(holder, 10), BuildFrame(1, "V0312"));
    EXPECT_EQ(log.find("-- com1 closed"), std::string::npos) << log;
    close(holder);
    Serve(50);
    EXPECT_NE(log.find("-- com1 closed"), std::string::npos) << log;
}

TEST_F(SimServer, LinkPlace) {
    std::string link;
    std::string error;
    // An old link is replaced; anything else is not touched.
    ASSERT_EQ(symlink("/dev/null", (dir + "/com1").c_str()), 0);
    ASSERT_TRUE(server->AddPty(dir, 1, link, error)) << error;
    EXPECT_NE(LinkTarget(link), "/dev/null");
    ASSERT_EQ(mkdir((dir + "/com2").c_str(), 0755), 0);
    EXPECT_FALSE(server->AddPty(dir, 2, link, error));
    EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
    rmdir((dir + "/com2").c_str());
    // A missing folder is made, a path through a file is an error.
    ASSERT_TRUE(server->AddPty(dir + "/sub", 4, link, error)) << error;
    EXPECT_FALSE(server->AddPty("/dev/null/x", 1, link, error));
    server.reset();
    rmdir((dir + "/sub").c_str());
}

TEST_F(SimServer, TcpClientsInSequence) {
    int port = 0;
    std::string error;
    ASSERT_TRUE(server->AddTcp(0, port, error)) << error;
    ASSERT_GT(port, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));

    for (int client = 0; client < 2; ++client) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        // One frame in two writes.
        ASSERT_EQ(send(fd, "01V", 3, 0), 3);
        server->Step(5);
        ASSERT_EQ(send(fd, "31\r", 3, 0), 3);
        EXPECT_EQ(ReadAnswer(fd, 10), BuildFrame(1, "V0312")) << client;
        close(fd);
        Serve(20);
    }
    EXPECT_NE(log.find("-- tcp client disconnected\n-- tcp client connected"), std::string::npos)
        << log;

    // The port is taken now.
    int again = 0;
    sim::cServer other(bus);
    EXPECT_FALSE(other.AddTcp(port, again, error));
}

TEST_F(SimServer, StopDescriptorEndsTheRun) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_TRUE(server->Step(0, fds[0]));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    server->Run(fds[0]);  // returns at once
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
