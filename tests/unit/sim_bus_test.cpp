// The simulated bus on its own: the devices' built-in commands, the address
// query, framing, fault timing and the extension hook. The jobs' view of the
// same is in bus_jobs_test.cpp.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"
#include "sim/bus.h"
#include "sim/text.h"

namespace {

class SimBus : public ::testing::Test {
  protected:
    sim::cDevice& AddDevice(int address, int type = 0x03, int revision = 0x12) {
        return bus.AddDevice(sim::DeviceData(address, type, revision));
    }

    // Sends a command frame at `now` and returns everything answered to it.
    std::string Ask(int address, const std::string& command) {
        link.Receive(BuildFrame(address, command), now);
        now += 1000;
        return link.TakeReady(now);
    }

    sim::cBus bus;
    sim::cLink link{bus};
    int64_t now = 0;
};

TEST_F(SimBus, BuiltInCommands) {
    sim::cDevice& device = AddDevice(1, 0x70, 0x03);
    device.Data().subType = 0x02;
    device.Data().bootState = 0x01;
    std::string record(32, '\0');
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 8);

    EXPECT_EQ(Ask(1, "V"), BuildFrame(1, "V7003"));
    EXPECT_EQ(Ask(1, "VV"), BuildFrame(1, "VV700201"));
    EXPECT_EQ(Ask(1, "WR"), BuildFrame(1, "WR" + std::string(64, 'f')));  // blank by default
    device.Data().firmwareRecord = record;
    EXPECT_EQ(Ask(1, "WR"), BuildFrame(1, "WR" + sim::ToHex(record)));
    EXPECT_EQ(Ask(1, "Z41e400"), BuildFrame(1, "Z"));
    EXPECT_EQ(device.Data().comment, std::string("A\xe4\0", 3));

    // Commands the device does not know, or not in this form, get no answer.
    device.Data().subType = -1;
    device.Data().firmwareRecord.reset();
    for (const char* command : {"VV", "WR", "", "v", "V0000", "Z414", "Zzz", "!7", "!0g", "!070"}) {
        EXPECT_EQ(Ask(1, command), "") << command;
    }
    EXPECT_EQ(device.Data().comment, std::string("A\xe4\0", 3));
    EXPECT_EQ(device.Address(), 1);
    EXPECT_EQ(device.Received().size(), 15u);  // every valid frame is noted
}

TEST_F(SimBus, FreeCommandsComeFirstAndTheDefaultLast) {
    sim::cDevice& device = AddDevice(3);
    device.Data().commands["WR"] = "WRshort";
    device.Data().commands["MF03"] = "MF03\x01\x02";
    EXPECT_EQ(Ask(3, "WR"), BuildFrame(3, "WRshort"));
    EXPECT_EQ(Ask(3, "MF03"), BuildFrame(3, "MF03\x01\x02"));
    EXPECT_EQ(Ask(3, "MF04"), "");
    device.Data().defaultAnswer = "?";
    EXPECT_EQ(Ask(3, "MF04"), BuildFrame(3, "?"));
    EXPECT_EQ(Ask(3, "V"), BuildFrame(3, "V0312"));
}

TEST_F(SimBus, AddressChangeMovesAndConfirmsFromTheNewAddress) {
    sim::cDevice& device = AddDevice(5);
    EXPECT_EQ(Ask(5, "!FE"), BuildFrame(254, ""));
    EXPECT_EQ(device.Address(), 254);
    // At 254 it is still reached by commands, and the query is still the query.
    EXPECT_EQ(Ask(254, "V"), BuildFrame(254, "V0312"));
    EXPECT_EQ(Ask(254, ""), BuildFrame(254, "fe"));
}

TEST_F(SimBus, AddressQuery) {
    EXPECT_EQ(Ask(254, ""), "");  // empty bus
    AddDevice(12);
    AddDevice(3);
    sim::cDevice& third = AddDevice(40);
    // Nobody flagged: the lowest address answers.
    EXPECT_EQ(Ask(254, ""), BuildFrame(3, "03"));
    third.Data().answersQuery = true;
    EXPECT_EQ(Ask(254, ""), BuildFrame(40, "28"));
    bus.Devices()[0]->Data().answersQuery = true;
    EXPECT_EQ(Ask(254, ""), BuildFrame(12, "0c") + BuildFrame(40, "28"));
    EXPECT_EQ(third.Received(), std::vector<std::string>(2, ""));
}

TEST_F(SimBus, OnlyValidFramesAreAnswered) {
    AddDevice(1);
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"01V31\r", true},  {"01V3F\r", false},  // checksum does not match
        {"01V3\r", false},                       // too short
        {"\r", false},      {"g1V" + itoh(CalcChk("g1V")) + "\r", false},  // address not hex
        {"01Vx1\r", false},                                                // checksum not hex
        {"0aV46\r", true},  // valid, but nobody there
    };
    for (const auto& c : cases) {
        bus.ClearLogs();
        link.Receive(c.bytes, now);
        now += 1000;
        const std::string answer = link.TakeReady(now);
        ASSERT_EQ(bus.Frames().size(), 1u) << sim::Escape(c.bytes);
        EXPECT_EQ(bus.Frames()[0].valid, c.valid) << sim::Escape(c.bytes);
        EXPECT_EQ(answer.empty(), c.bytes != "01V31\r") << sim::Escape(c.bytes);
    }
    EXPECT_EQ(bus.Frames()[0].address, 10);
    EXPECT_EQ(bus.Frames()[0].command, "V");
}

TEST_F(SimBus, FramesAcrossReadsAndStaleInput) {
    AddDevice(1);
    // A frame in two pieces, the second soon after the first, is one frame.
    link.Receive("01V", 0);
    link.Receive("31\r", sim::kStaleInputMs - 1);
    EXPECT_EQ(link.TakeReady(100), BuildFrame(1, "V0312"));

    // A lone byte followed by a pause is dropped, and does not spoil the next
    // frame; the raw log still has it.
    link.Receive("\x55", 200);
    EXPECT_EQ(link.NextEventMs(), 200 + sim::kStaleInputMs);
    link.Receive("01V31\r", 200 + sim::kStaleInputMs);
    EXPECT_EQ(link.TakeReady(300), BuildFrame(1, "V0312"));
    EXPECT_EQ(bus.RawLog(),
              "01V31\r\x55"
              "01V31\r");
    EXPECT_EQ(bus.Frames().size(), 2u);

    // Endless input without a terminator is not kept.
    link.Receive(std::string(sim::kMaxFrameBytes + 1, 'a') + "01V31\r", 400);
    EXPECT_EQ(link.TakeReady(500), BuildFrame(1, "V0312"));
    EXPECT_EQ(link.NextEventMs(), std::nullopt);
}

// Input without a terminator is dropped each time it grows past the limit,
// also when it comes in one piece; a frame of the limit's length is a frame.
TEST_F(SimBus, OverlongInputIsDroppedAtTheLimit) {
    std::vector<std::string> lines;
    bus.SetLog([&lines](const std::string& line) { lines.push_back(line); });
    AddDevice(1);
    const std::string atLimit(sim::kMaxFrameBytes, 'a');
    link.Receive(atLimit.substr(0, 10), 0);
    link.Receive(atLimit.substr(10) + "\r", 1);
    const std::string past(sim::kMaxFrameBytes + 1, 'c');
    link.Receive(past + past, 2);
    link.Receive("01V31\r", 3);
    EXPECT_EQ(link.TakeReady(100), BuildFrame(1, "V0312"));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "<- " + atLimit + " (not a valid frame, ignored)",
                         "<- " + past + " (too long, dropped)",
                         "<- " + past + " (too long, dropped)",
                         "<- 01V31",
                         "-> " + sim::LogForm(BuildFrame(1, "V0312")),
                     }));
}

// A bus told to keep no history answers as before and records nothing.
TEST_F(SimBus, WithoutHistoryAnswersAlikeAndRecordsNothing) {
    sim::cDevice& device = AddDevice(1);
    Ask(1, "V");
    bus.SetKeepHistory(false);
    EXPECT_TRUE(bus.RawLog().empty());
    EXPECT_TRUE(bus.Frames().empty());
    EXPECT_TRUE(device.Received().empty());
    EXPECT_EQ(Ask(1, "V"), BuildFrame(1, "V0312"));
    link.Receive("\x55", now);
    now += 1000;  // a lone byte, gone stale before the next frame
    EXPECT_TRUE(bus.RawLog().empty());
    EXPECT_TRUE(bus.Frames().empty());
    EXPECT_TRUE(device.Received().empty());
    bus.SetKeepHistory(true);
    EXPECT_EQ(Ask(1, "V"), BuildFrame(1, "V0312"));
    EXPECT_EQ(bus.Frames().size(), 1u);
    EXPECT_EQ(device.Received(), std::vector<std::string>{"V"});
}

// A bus that runs long keeps its newest history and forgets the rest: the
// frames, the device's commands and the raw bytes each stay below twice their
// size, and the newest of each is still there.
TEST_F(SimBus, HistoryKeepsTheNewestWithinAFixedSize) {
    sim::cDevice& device = AddDevice(1);
    const std::string padding(40, 'x');  // long frames: the bytes outgrow their size too
    const size_t count = 3 * sim::kHistoryEntries + 7;
    for (size_t i = 0; i < count; ++i) {
        link.Receive(BuildFrame(1, "V" + padding + std::to_string(i)), now);
        now += 10;
    }
    const std::string last = BuildFrame(1, "V" + padding + std::to_string(count - 1));
    EXPECT_GE(bus.Frames().size(), sim::kHistoryEntries);
    EXPECT_LT(bus.Frames().size(), 2 * sim::kHistoryEntries);
    EXPECT_EQ(bus.Frames().back().bytes, last);
    EXPECT_GE(device.Received().size(), sim::kHistoryEntries);
    EXPECT_LT(device.Received().size(), 2 * sim::kHistoryEntries);
    EXPECT_EQ(device.Received().back(), "V" + padding + std::to_string(count - 1));
    EXPECT_GE(bus.RawLog().size(), sim::kHistoryBytes);
    EXPECT_LT(bus.RawLog().size(), 2 * sim::kHistoryBytes);
    EXPECT_EQ(bus.RawLog().substr(bus.RawLog().size() - last.size()), last);
    // What is kept runs on without a gap up to the newest.
    const std::vector<sim::sFrame>& frames = bus.Frames();
    const std::string first = frames.front().command.substr(1 + padding.size());
    EXPECT_EQ(std::stoul(first) + frames.size(), count);
}

TEST_F(SimBus, AnswerTiming) {
    sim::cDevice& device = AddDevice(1);
    device.Data().faults.split = 3;
    device.Data().faults.delayMs = 10;
    device.Data().faults.trailing = "xyz";
    bus.SetLatencyMs(2);
    const std::string whole = BuildFrame(1, "V0312") + "xyz";

    link.Receive(BuildFrame(1, "V"), 100);
    EXPECT_EQ(link.NextEventMs(), 112);
    EXPECT_EQ(link.TakeReady(111), "");
    std::string got = link.TakeReady(112);
    EXPECT_EQ(got, whole.substr(0, 4));
    EXPECT_EQ(link.NextEventMs(), 137);
    got += link.TakeReady(161);
    EXPECT_EQ(got, whole.substr(0, 8));
    got += link.TakeReady(162);
    EXPECT_EQ(got, whole);
    EXPECT_EQ(link.NextEventMs(), std::nullopt);

    // More pieces than bytes: one byte each.
    device.Data().faults = sim::sFaults();
    device.Data().faults.rawAnswer = std::string("ab");
    device.Data().faults.split = 5;
    link.Receive(BuildFrame(1, "V"), 1000);
    EXPECT_EQ(link.TakeReady(1002), "a");
    EXPECT_EQ(link.TakeReady(1027), "b");

    // A reset forgets what was still to come.
    device.Data().faults = sim::sFaults();
    link.Receive(BuildFrame(1, "V"), 2000);
    link.Reset();
    EXPECT_EQ(link.TakeReady(3000), "");
}

TEST_F(SimBus, TwoDevicesAtOneAddressBothAnswer) {
    AddDevice(2, 0x03, 1);
    AddDevice(2, 0x88, 2);
    EXPECT_EQ(Ask(2, "V"), BuildFrame(2, "V0301") + BuildFrame(2, "V8802"));
}

TEST_F(SimBus, ExtensionBehaviours) {
    // A logger that knows one more command and, in its bootloader, a different "V".
    class cLogger : public sim::cBehaviour {
      public:
        bool inBootloader = false;
        eResult Handle(sim::cDevice&, const std::string& command, std::string& payload) override {
            if (command == "MRL01") {
                payload = "MRL01data";
                return eResult::kAnswer;
            }
            if (command == "V" && inBootloader)
                return eResult::kSilent;
            return eResult::kNotMine;
        }
    };
    sim::cDevice& device = AddDevice(12, 0x88, 7);
    auto logger = std::make_shared<cLogger>();
    device.AddBehaviour(logger);
    EXPECT_EQ(Ask(12, "MRL01"), BuildFrame(12, "MRL01data"));
    EXPECT_EQ(Ask(12, "V"), BuildFrame(12, "V8807"));
    logger->inBootloader = true;
    EXPECT_EQ(Ask(12, "V"), "");
    EXPECT_EQ(Ask(12, "VV"), BuildFrame(12, "VV880000"));
}

TEST_F(SimBus, LogLines) {
    std::vector<std::string> lines;
    bus.SetLog([&lines](const std::string& line) { lines.push_back(line); });
    AddDevice(1).Data().faults.trailing = "\n";
    Ask(1, "V");
    link.Receive("01V00\r", now);
    link.Receive("\x07", now);
    link.Expire(now + sim::kStaleInputMs);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "<- 01V31",
                         "-> " + sim::Escape(BuildFrame(1, "V0312")) + "\\n",
                         "<- 01V00 (not a valid frame, ignored)",
                         "<- \\x07 (unframed, dropped)",
                     }));
}

TEST(SimText, EscapesBothWays) {
    const std::string bytes("a\\b\r\n\t\x01\x7f\xff z");
    EXPECT_EQ(sim::Escape(bytes), "a\\\\b\\r\\n\\t\\x01\\x7f\\xff z");
    std::string back;
    std::string error;
    ASSERT_TRUE(sim::Unescape(sim::Escape(bytes), back, error));
    EXPECT_EQ(back, bytes);
    ASSERT_TRUE(sim::Unescape("\\s\\x4A\\x4b", back, error));
    EXPECT_EQ(back, " JK");
    for (const char* bad : {"\\", "ab\\q", "\\x4", "\\xg0"}) {
        back = "kept";
        EXPECT_FALSE(sim::Unescape(bad, back, error)) << bad;
        EXPECT_EQ(back, "kept");
        EXPECT_FALSE(error.empty());
    }
}

TEST(SimText, Hex) {
    std::string bytes;
    EXPECT_TRUE(sim::FromHex("00fFa0", bytes));
    EXPECT_EQ(bytes, std::string("\x00\xff\xa0", 3));
    EXPECT_EQ(sim::ToHex(bytes), "00ffa0");
    for (const char* bad : {"0", "0g", "0x00", " 00", "00g0"}) {
        EXPECT_FALSE(sim::FromHex(bad, bytes)) << bad;
        EXPECT_EQ(bytes, std::string("\x00\xff\xa0", 3)) << bad;
    }
}

}  // namespace

namespace {

// A bus with a rate of its own hears the host only at that rate; rates are not
// looked at unless one is set.
TEST_F(SimBus, FramesAtAnotherRateThanTheBusesAreGarbled) {
    AddDevice(1, 0x03, 0x12);
    bus.SetHostRate(38400);
    EXPECT_EQ(Ask(1, "V"), BuildFrame(1, "V0312"));  // no bus rate: answered
    bus.SetBusRate(19200);
    EXPECT_EQ(Ask(1, "V"), "");
    bus.SetHostRate(19200);
    EXPECT_EQ(Ask(1, "V"), BuildFrame(1, "V0312"));
    bus.SetBusRate(38400);
    EXPECT_EQ(Ask(1, "V"), "");
}

}  // namespace
