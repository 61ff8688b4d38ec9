// Devices that misbehave on purpose: one that streams without end, answers
// that outgrow every real one, identity answers too short to decode, and
// device text that would steer the user's terminal.
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame_codecs.h"
#include "tool_run.h"
#include "transport/comport.h"

namespace {

const std::string kFlood = "0123456789abcdef";

// `count` bytes of the flood pattern, from its start.
std::string FloodBytes(size_t count) {
    std::string bytes;
    while (bytes.size() < count) bytes += kFlood;
    return bytes.substr(0, count);
}

// The simulator's flood: it starts with the device's first answer, never runs
// dry, continues the pattern across reads, and ends when the host lets go.
TEST(SimFlood, StartsWithTheFirstAnswerAndEndsWithTheLine) {
    sim::cBus bus;
    bus.AddDevice(sim::DeviceData(1, 0x03, 0x12)).Data().faults.flood = kFlood;
    sim::cLink link(bus);
    link.Receive(BuildFrame(1, "V"), 0);
    EXPECT_EQ(link.NextEventMs(), std::optional<int64_t>(sim::kDefaultLatencyMs));
    EXPECT_EQ(link.TakeReady(sim::kDefaultLatencyMs - 1), "");
    EXPECT_EQ(link.TakeReady(sim::kDefaultLatencyMs, 10), "0123456789");
    EXPECT_EQ(link.TakeReady(sim::kDefaultLatencyMs, 10), "abcdef0123");
    EXPECT_EQ(link.TakeReady(100).size(), sim::kFloodReadBytes);
    EXPECT_EQ(link.NextEventMs(), std::nullopt);  // a running flood needs no wake-up
    link.Reset();
    EXPECT_FALSE(link.Flooding(200));
    EXPECT_EQ(link.TakeReady(200), "");
}

TEST(ComPortFacade, EndlessStreamComesInBoundedReads) {
    cVirtualClock clock;
    sim::cBus bus;
    sim::cScopedPorts ports(clock);
    ports.Attach(0, bus);
    bus.AddDevice(sim::DeviceData(1, 0x03, 0x12)).Data().faults.flood = kFlood;

    cComPort port;
    ASSERT_TRUE(port.Open(0));
    port.SendBuffer(BuildFrame(1, "V"));
    clock.SleepMs(kPollPauseMs);
    // The simulated link hands over far more per read than the cap; the
    // facade passes it on in bounded pieces, every byte in order.
    std::string all;
    for (int i = 0; i < 40; ++i) {
        const std::string piece = port.ReadBuffer();
        ASSERT_EQ(piece.size(), kMaxReadBytes) << i;
        all += piece;
    }
    EXPECT_EQ(all, FloodBytes(40 * kMaxReadBytes));
}

class AnswerCap : public ToolOnBus {
  protected:
    int Exchange(std::string& answer) {
        cSimpleComProc proc(0, 19200, clock);
        return proc.BusPollJob(1, "ML", answer, 10, 3);
    }
};

TEST_F(AnswerCap, OutgrownAnswersAreBadAndLongRealOnesPass) {
    sim::cDevice& device = AddDevice(1, 0x88, 1);
    // Twice the longest record catalogue still passes whole.
    const std::string catalogue = "ML" + std::string(2 * 256 * 28, '7');
    device.Data().commands["ML"] = catalogue;
    std::string answer;
    EXPECT_EQ(Exchange(answer), kJobOk);
    EXPECT_EQ(answer, BuildFrame(1, catalogue));

    // Past the cap an answer is garbage, even when it ends in a valid frame;
    // a bad answer is not asked again.
    const std::string garbage(kMaxAnswerBytes, 'x');
    for (const std::string& raw : {garbage + "\r", garbage + BuildFrame(1, "ML00")}) {
        device.Data().faults.rawAnswer = raw;
        bus.ClearLogs();
        answer = "untouched";
        EXPECT_EQ(Exchange(answer), kJobBadAnswer);
        EXPECT_EQ(answer, "");
        EXPECT_EQ(bus.Frames().size(), 1u);
    }
}

// A device that streams without pause and without a carriage return: each
// poll costs one pause and one bounded read, and every job ends when its
// polls and tries are used up, as with a silent device.
TEST_F(ToolOnBus, EndlessStreamEndsEachJobOnTime) {
    AddDevice(1, 0x03, 0x12).Data().faults.flood = kFlood;
    const struct {
        std::vector<std::string> args;
        std::string out;
        int code;
        int64_t elapsedMs;
    } cases[] = {
        {{"-p", "V"}, "ERROR: V: Timeout\n", 0, 3 * 10 * 25},
        {{"-ps", "V"}, "ERROR: V: Timeout\n", 0, 3 * 120 * 25},
        {{"-I"}, "error: failed\n", 1, 3 * 25 * 25},
        {{"-b+"}, "No devices found\n", 0, 256 * 2 * 2 * 25},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-c", "com1", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const sToolRun run = Run(args);
        EXPECT_EQ(run.out, c.out) << c.args[0];
        EXPECT_EQ(run.code, c.code) << c.args[0];
        EXPECT_EQ(run.elapsedMs, c.elapsedMs) << c.args[0];
    }
}

// "V" answers without room for type and revision are not decoded from their
// checksum and terminator: no listing row, and -I fails as for a wrong echo.
TEST_F(ToolOnBus, ShortIdentityAnswers) {
    sim::cDevice& device = AddDevice(1, 0x03, 0x12);
    const std::string header = "\nadr type                 rev  \n";
    const std::string row = "  1 Sorbel-KRX            18 (0x0312) \n";
    const std::string info =
        "\ndevice type         : Sorbel-KRX (0x03)\nfirmware rev        : 18 (0x12)\n";
    const struct {
        std::string payload;
        std::string listing;
        std::string information;
        int informationCode;
    } cases[] = {
        {"V", header, "error: failed\n", 1},
        {"V031", header, "error: failed\n", 1},
        {"V0312", header + row, info, 0},
    };
    device.Data().firmwareRecord.reset();
    for (const auto& c : cases) {
        device.Data().commands["V"] = c.payload;
        sToolRun run = Run({"-c", "com1", "-q", "-b"});
        EXPECT_EQ(run.out, c.listing) << c.payload;
        EXPECT_EQ(run.code, 0);
        run = Run({"-c", "com1", "-q", "-I"});
        EXPECT_EQ(run.out, c.information) << c.payload;
        EXPECT_EQ(run.code, c.informationCode) << c.payload;
    }
}

// Device bytes reach a terminal in visible form, and a pipe or file as sent.
TEST_F(ToolOnBus, DeviceTextOnATerminal) {
    sim::cDevice& device = AddDevice(1, 0x03, 0x12);
    const std::string answer = "\x1b[2Jgone\r" + std::string(1, '\0') + "\x9b\\";
    device.Data().commands["X"] = answer;
    device.Data().commands["V"] = "V\x1b[2J";
    const std::string row = "  1 uncrypted MSP         32 (0x";
    const struct {
        bool terminal;
        std::string free;
        std::string listing;
    } cases[] = {
        {false, answer, row + "\x1b[2J) \n"},
        {true, "\\x1b[2Jgone\\r\\x00\\x9b\\\\", row + "\\x1b[2J) \n"},
    };
    for (const auto& c : cases) {
        onTerminal = c.terminal;
        EXPECT_EQ(Run({"-c", "com1", "-q", "-p", "X"}).out, c.free) << c.terminal;
        EXPECT_EQ(Run({"-c", "com1", "-q", "-b"}).out,
                  "\nadr type                 rev  \n" + c.listing)
            << c.terminal;
    }
}

TEST(DeviceText, OnATerminalEveryByteOutsidePrintableAsciiIsEscaped) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    console::cCapture capture;
    EXPECT_EQ(console::DeviceText(all), all);
    capture.SetTerminal(true);
    const std::string visible = console::DeviceText(all);
    for (const char c : visible) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
    EXPECT_EQ(console::DeviceText("ok 09 AZ ~"), "ok 09 AZ ~");
    EXPECT_EQ(console::DeviceText(std::string("\t\n\r\\\x7f\x80\xff", 7)),
              "\\t\\n\\r\\\\\\x7f\\x80\\xff");
}

}  // namespace
