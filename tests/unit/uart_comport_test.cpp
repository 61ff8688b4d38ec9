// The Linux serial port against pseudo-terminals: node choice, exclusive use,
// raw line settings, rates, and bytes in both directions.
#include "transport/uart_comport.h"

#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/run.h"
#include "common/console.h"
#include "protocol/clock.h"
#include "unit/pty_helper.h"

namespace {

termios2 LineOf(int fd) {
    termios2 line{};
    EXPECT_EQ(::ioctl(fd, TCGETS2, &line), 0);
    return line;
}

void SetLine(int fd, const termios2& line) {
    ASSERT_EQ(::ioctl(fd, TCSETS2, &line), 0);
}

// Every byte value, `rounds` times, each round shifted so the order shows.
std::string AllBytes(int rounds) {
    std::string bytes;
    for (int round = 0; round < rounds; ++round) {
        for (int value = 0; value < 256; ++value)
            bytes += static_cast<char>((value + round) & 0xff);
    }
    return bytes;
}

void ExpectFrame8N1(const termios2& line) {
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB), 0u);
}

// A pseudo-terminal linked as COM1 (port number 0) through TESSARK_COMDIR.
class UartComPort : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.Ok());
        ASSERT_TRUE(dir_.Link(0, pty_.SlavePath()));
    }

    cComDir dir_;
    cPty pty_;
};

TEST(UartDevicePath, DefaultMapping) {
    cComDir restore;  // brings TESSARK_COMDIR back afterwards
    ::unsetenv("TESSARK_COMDIR");
    const struct {
        int port;
        std::string node;
    } cases[] = {
        {0, "/dev/ttyS0"},
        {9, "/dev/ttyS9"},
        {31, "/dev/ttyS31"},
        {32, "/dev/ttyUSB0"},
        {63, "/dev/ttyUSB31"},
        {64, "/dev/ttyACM0"},
        {95, "/dev/ttyACM31"},
        {96, ""},
        {199, ""},
        {-1, ""},
        {200, ""},
        {300, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cUartComPort::DevicePath(c.port), c.node) << c.port;
    // An empty folder setting counts as none, not as the root folder.
    ::setenv("TESSARK_COMDIR", "", 1);
    EXPECT_EQ(cUartComPort::DevicePath(0), "/dev/ttyS0");
}

TEST(UartDevicePath, ComDirServesEveryPort) {
    cComDir dir;
    const std::string folder = dir.Path();
    const struct {
        int port;
        std::string node;
    } cases[] = {
        {0, folder + "/com1"},
        {9, folder + "/com10"},
        {32, folder + "/com33"},
        {199, folder + "/com200"},
        {-1, ""},
        {200, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cUartComPort::DevicePath(c.port), c.node) << c.port;
}

TEST_F(UartComPort, OpensRaw8N1At19200WithFlowControlAsFound) {
    // Start from a cooked, odd line with hardware flow control on.
    termios2 before = LineOf(pty_.Slave());
    before.c_iflag |= ICRNL | INLCR | IXON | ISTRIP;
    before.c_oflag |= OPOST | ONLCR;
    before.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    before.c_cflag = (before.c_cflag & ~(CSIZE | CLOCAL)) | CS7 | PARENB | CSTOPB | CRTSCTS;
    SetLine(pty_.Slave(), before);

    cUartComPort port(0);
    ASSERT_TRUE(port.IsOpen());
    const termios2 line = LineOf(pty_.Slave());
    EXPECT_EQ(line.c_ospeed, 19200u);
    EXPECT_EQ(line.c_ispeed, 19200u);
    ExpectFrame8N1(line);
    EXPECT_EQ(line.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_NE(line.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(line.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(line.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
}

TEST_F(UartComPort, EveryByteValuePassesBothWaysUnchanged) {
    cUartComPort port(0);
    ASSERT_TRUE(port.IsOpen());
    const std::string bytes = AllBytes(1);

    ASSERT_TRUE(pty_.WriteMaster(bytes));
    ASSERT_EQ(pty_.WaitSlaveInput(256), 256);
    EXPECT_EQ(port.ReadBuffer(), bytes);

    port.SendBuffer(bytes);
    EXPECT_EQ(pty_.ReadMaster(256), bytes);
    // No echo of what came in, and no line ends added on the way out.
    EXPECT_EQ(pty_.ReadMaster(1, 50), "");
}

TEST_F(UartComPort, OneReadReturnsEverythingPendingInOrder) {
    cUartComPort port(0);
    ASSERT_TRUE(port.IsOpen());
    const std::string bytes = AllBytes(12);  // 3072 bytes, far beyond one 128-byte chunk
    ASSERT_TRUE(pty_.WriteMaster(bytes));
    ASSERT_EQ(pty_.WaitSlaveInput(static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    EXPECT_EQ(port.ReadBuffer(), bytes);
    EXPECT_EQ(port.ReadBuffer(), "");
}

// A far end that never pauses cannot keep one read going: each read stops at
// the cap, and the stream arrives whole and in order over the reads.
TEST_F(UartComPort, ReadsOfAnEndlessStreamStopAtTheCap) {
    cUartComPort port(0);
    ASSERT_TRUE(port.IsOpen());
    const std::string pattern = AllBytes(1);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop && pty_.WriteMaster(pattern, 200)) {
        }
    });
    std::string all;
    size_t largest = 0;
    while (all.size() < 64 * kMaxReadBytes) {
        const std::string piece = port.ReadBuffer();
        largest = std::max(largest, piece.size());
        all += piece;
    }
    stop = true;
    writer.join();
    EXPECT_LE(largest, kMaxReadBytes);
    std::string expected;
    while (expected.size() < all.size()) expected += pattern;
    EXPECT_TRUE(all == expected.substr(0, all.size()));
}

TEST_F(UartComPort, EmptyReadReturnsAtOnce) {
    cUartComPort port(0);
    ASSERT_TRUE(port.IsOpen());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.ReadBuffer(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(UartComPort, LargeSendArrivesWhole) {
    cUartComPort port(0);
    ASSERT_TRUE(port.IsOpen());
    // Far more than the terminal queues hold: the port has to wait for room.
    const std::string bytes = AllBytes(1024);
    std::string received;
    std::thread reader([&] { received = pty_.ReadMaster(bytes.size()); });
    port.SendBuffer(bytes);
    reader.join();
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes);
}

// A pseudo-terminal reports its output queue empty at once: sends cost no
// waiting, where waiting out the wire time would cost 3 ms a frame at 19200.
TEST_F(UartComPort, SendsOnAnEmptyQueueCostNothing) {
    cUartComPort port(0);
    ASSERT_TRUE(port.IsOpen());
    const std::string frame = "01V31\r";
    const int frames = 300;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) port.SendBuffer(frame);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(pty_.ReadMaster(frame.size() * frames).size(), frame.size() * frames);
    EXPECT_LT(spent, std::chrono::microseconds(frames * 3125 / 2));
}

// Nobody reads the line and its queue is full: the send gives up within the
// write-stall bound, and a run with a command still ends in time.
TEST_F(UartComPort, UnreadFullLineGivesUpAndTheRunEnds) {
    // Filled through the test's own descriptor, in raw mode as the port will
    // find it, until not one more byte fits for a while (the terminal moves
    // bytes on to the far end's buffer a moment after each write).
    termios2 line = LineOf(pty_.Slave());
    line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    line.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    SetLine(pty_.Slave(), line);
    const std::string block(4096, 'x');
    for (auto quiet = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - quiet < std::chrono::milliseconds(100);) {
        if (::write(pty_.Slave(), block.data(), block.size()) > 0 ||
            ::write(pty_.Slave(), "x", 1) > 0) {
            quiet = std::chrono::steady_clock::now();
        } else {
            ASSERT_EQ(errno, EAGAIN);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    console::cCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const int code = RunProgram(
        {"-c", "com1", "-q", "-p", "V", "-pr", "1"},
        [](const char*) -> const char* { return nullptr; }, SystemClock());
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(capture.Text(), "ERROR: V: Timeout\n");
    EXPECT_EQ(code, 0);
    // Five seconds without progress, then ten polls of 25 ms.
    EXPECT_GT(spent, std::chrono::milliseconds(5000));
    EXPECT_LT(spent, std::chrono::milliseconds(7000));
}

TEST_F(UartComPort, HungUpLineNeitherBlocksNorFails) {
    cUartComPort port(0);
    ASSERT_TRUE(port.IsOpen());
    pty_.CloseMaster();
    const auto start = std::chrono::steady_clock::now();
    port.SendBuffer(AllBytes(1024));
    EXPECT_EQ(port.ReadBuffer(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(UartComPort, SecondOpenFailsUntilFirstIsGone) {
    ASSERT_TRUE(dir_.Link(1, pty_.SlavePath()));  // COM2: same node, other name
    {
        cUartComPort first(0);
        ASSERT_TRUE(first.IsOpen());
        EXPECT_FALSE(cUartComPort(0).IsOpen());
        EXPECT_FALSE(cUartComPort(1).IsOpen());
    }
    cUartComPort again(1);
    EXPECT_TRUE(again.IsOpen());
}

TEST_F(UartComPort, NodeLockedElsewhereStaysClosedAndUntouched) {
    const termios2 before = LineOf(pty_.Slave());
    ASSERT_EQ(::flock(pty_.Slave(), LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(cUartComPort(0).IsOpen());
    const termios2 after = LineOf(pty_.Slave());
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_ospeed, before.c_ospeed);
    ASSERT_EQ(::flock(pty_.Slave(), LOCK_UN), 0);
    EXPECT_TRUE(cUartComPort(0).IsOpen());
}

TEST_F(UartComPort, SetBaudrateStandardAndFreeRates) {
    cUartComPort port(0);
    ASSERT_TRUE(port.IsOpen());
    // Each change also restores 8N1, whatever happened to the frame meanwhile.
    for (const int baud : {230400, 250000, 12345, 9600}) {
        termios2 spoilt = LineOf(pty_.Slave());
        spoilt.c_cflag = (spoilt.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
        SetLine(pty_.Slave(), spoilt);

        port.SetBaudrate(baud);
        const termios2 line = LineOf(pty_.Slave());
        EXPECT_EQ(line.c_ospeed, static_cast<speed_t>(baud));
        EXPECT_EQ(line.c_ispeed, static_cast<speed_t>(baud));
        ExpectFrame8N1(line);
        EXPECT_NE(line.c_cflag & CRTSCTS, 0u) << baud;
    }
    // Not rates: the line keeps its speed and is not hung up.
    for (const int baud : {0, -9600}) {
        port.SetBaudrate(baud);
        EXPECT_EQ(LineOf(pty_.Slave()).c_ospeed, 9600u) << baud;
    }
}

TEST_F(UartComPort, NumbersOutsideTheSerialRangeOpenNothing) {
    // Links that a careless mapping might reach for those numbers.
    ASSERT_TRUE(dir_.Link(-1, pty_.SlavePath()));
    ASSERT_TRUE(dir_.Link(200, pty_.SlavePath()));
    for (const int number : {-1, 200, 300, -200}) {
        EXPECT_FALSE(cUartComPort(number).IsOpen()) << number;
    }
    ::unsetenv("TESSARK_COMDIR");
    for (const int number : {96, 150, 199}) EXPECT_FALSE(cUartComPort(number).IsOpen()) << number;
}

TEST_F(UartComPort, NodesThatAreNoTerminalGiveClosedPorts) {
    std::ofstream(dir_.Path() + "/plain") << "not a terminal";
    ASSERT_TRUE(dir_.Link(1, dir_.Path() + "/plain"));
    ASSERT_TRUE(dir_.Link(2, dir_.Path()));
    ASSERT_TRUE(dir_.Link(3, dir_.Path() + "/missing"));
    for (const int number : {1, 2, 3, 4}) {
        cUartComPort port(number);
        EXPECT_FALSE(port.IsOpen()) << number;
        EXPECT_EQ(port.ReadBuffer(), "");
        port.SendBuffer("x");
        port.SetBaudrate(9600);
    }
    std::ifstream file(dir_.Path() + "/plain");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "not a terminal");
}

}  // namespace
