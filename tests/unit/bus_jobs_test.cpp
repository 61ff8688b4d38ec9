// The request/answer jobs, the bus scans and the address change against the
// simulated bus in virtual time: what crosses the wire, what the jobs return
// and how long they wait.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/clock.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"
#include "sim/bus.h"
#include "sim/sim_port.h"

namespace {

class BusJobs : public ::testing::Test {
  protected:
    BusJobs() {
        ports.Attach(0, bus);
        proc = std::make_unique<cSimpleComProc>(0, 19200, clock);
    }

    sim::cDevice& AddDevice(int address, int type = 0x03, int revision = 0x12) {
        return bus.AddDevice(sim::DeviceData(address, type, revision));
    }

    // The frames the bus received, as bytes.
    std::vector<std::string> Sent() const {
        std::vector<std::string> sent;
        for (const auto& frame : bus.Frames()) sent.push_back(frame.bytes);
        return sent;
    }

    int64_t Elapsed(int64_t since) { return clock.NowMs() - since; }

    cVirtualClock clock;
    sim::cBus bus;
    sim::cScopedPorts ports{clock};
    std::unique_ptr<cSimpleComProc> proc;
};

TEST_F(BusJobs, ValidAnswerArrivesInTheFirstPoll) {
    AddDevice(1, 0x03, 0x12);
    ASSERT_TRUE(proc->IsOpen());
    std::string answer = "untouched";
    EXPECT_EQ(proc->TryBusPollJob(1, "V", answer, 10), kJobOk);
    EXPECT_EQ(answer, BuildFrame(1, "V0312"));
    EXPECT_EQ(clock.NowMs(), kPollPauseMs);
    EXPECT_EQ(Sent(), std::vector<std::string>{"01V31\r"});
}

TEST_F(BusJobs, AnswerShapes) {
    sim::cDevice& device = AddDevice(1, 0x03, 0x12);
    const std::string v = BuildFrame(1, "V0312");
    std::string upper = v;
    for (size_t i = upper.size() - 3; i < upper.size() - 1; ++i) {
        upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(upper[i])));
    }
    ASSERT_NE(upper, v) << "pick digits with a letter";
    const struct {
        const char* what;
        void (*set)(sim::sFaults&);
        int result;
        std::string answer;  // when the result is 0
        int64_t elapsed;
    } cases[] = {
        {"upper-case checksum digits", [](sim::sFaults& f) { f.upperChecksum = true; }, kJobOk,
         upper, 25},
        {"three pieces, one per poll", [](sim::sFaults& f) { f.split = 3; }, kJobOk, v, 75},
        {"late but within the polls", [](sim::sFaults& f) { f.delayMs = 200; }, kJobOk, v, 225},
        {"wrong checksum", [](sim::sFaults& f) { f.badChecksum = true; }, kJobBadAnswer, "", 25},
        {"four characters and CR", [](sim::sFaults& f) { f.rawAnswer = std::string("01V3\r"); },
         kJobBadAnswer, "", 25},
        {"CR alone", [](sim::sFaults& f) { f.rawAnswer = std::string("\r"); }, kJobBadAnswer, "",
         25},
        // Bytes after the terminator keep the answer open until the polls end.
        {"stray bytes after CR", [](sim::sFaults& f) { f.trailing = "xy"; }, kJobTimeout, "", 250},
        // ... and a later terminator closes an answer that is no longer valid.
        {"stray bytes and a second CR", [](sim::sFaults& f) { f.trailing = "x\r"; }, kJobBadAnswer,
         "", 25},
        {"silence", [](sim::sFaults& f) { f.silent = true; }, kJobTimeout, "", 250},
        {"too late for the polls", [](sim::sFaults& f) { f.delayMs = 300; }, kJobTimeout, "", 250},
    };
    for (const auto& c : cases) {
        device.Data().faults = sim::sFaults();
        c.set(device.Data().faults);
        // A fresh port each time, so that late bytes of one case miss the next.
        proc = std::make_unique<cSimpleComProc>(0, 19200, clock);
        const int64_t start = clock.NowMs();
        std::string answer = "before";
        EXPECT_EQ(proc->TryBusPollJob(1, "V", answer, 10), c.result) << c.what;
        EXPECT_EQ(answer, c.result == kJobOk ? c.answer : "before") << c.what;
        EXPECT_EQ(Elapsed(start), c.elapsed) << c.what;
    }
}

TEST_F(BusJobs, TimeoutsAreRetriedBadAnswersAreNot) {
    sim::cDevice& device = AddDevice(1);
    std::string answer = "stale";

    device.Data().faults.silent = true;
    EXPECT_EQ(proc->BusPollJob(1, "V", answer, 4, 3), kJobTimeout);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(Sent(), std::vector<std::string>(3, "01V31\r"));
    EXPECT_EQ(clock.NowMs(), 3 * 4 * kPollPauseMs);

    bus.ClearLogs();
    device.Data().faults = sim::sFaults();
    device.Data().faults.badChecksum = true;
    answer = "stale";
    EXPECT_EQ(proc->BusPollJob(1, "V", answer, 4, 3), kJobBadAnswer);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(Sent().size(), 1u);

    // Two lost answers, then one that arrives: the third try succeeds.
    bus.ClearLogs();
    device.Data().faults = sim::sFaults();
    device.Data().faults.skipAnswers = 2;
    EXPECT_EQ(proc->BusPollJob(1, "V", answer, 4, 3), kJobOk);
    EXPECT_EQ(answer, BuildFrame(1, "V0312"));
    EXPECT_EQ(Sent().size(), 3u);

    // No tries: nothing is sent.
    bus.ClearLogs();
    EXPECT_EQ(proc->BusPollJob(1, "V", answer, 4, 0), kJobTimeout);
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(Sent().empty());
}

TEST_F(BusJobs, ZeroPollsSendOnceAndLeaveTheAnswerPending) {
    AddDevice(1);
    AddDevice(2).Data().faults.silent = true;
    std::string answer = "as passed";
    EXPECT_EQ(proc->TryBusPollJob(1, "V", answer, 0), kJobOk);
    EXPECT_EQ(answer, "as passed");
    EXPECT_EQ(clock.NowMs(), 0);
    EXPECT_EQ(proc->BusPollJob(1, "V", answer, 0, 3), kJobOk);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(Sent().size(), 2u);

    // The input is not cleared before a job: the two unread answers come first
    // and make the next answer of a silent device look complete.
    EXPECT_EQ(proc->TryBusPollJob(2, "V", answer, 10), kJobBadAnswer);
}

TEST_F(BusJobs, SingleCharSendsUnframedAndDiscardsWhatCameBack) {
    AddDevice(1);
    std::string answer;
    proc->TryBusPollJob(1, "V", answer, 0);  // leaves an answer to come
    EXPECT_EQ(proc->SingleChar("\x55"), kJobOk);
    EXPECT_EQ(clock.NowMs(), kPollPauseMs);
    EXPECT_EQ(bus.RawLog(), "01V31\r\x55");
    EXPECT_EQ(bus.Frames().size(), 1u);  // the lone byte is no frame
    // The stray byte does not spoil the next frame, nor the answer the next job.
    EXPECT_EQ(proc->BusPollJob(1, "V", answer, 10, 1), kJobOk);
    EXPECT_EQ(answer, BuildFrame(1, "V0312"));
}

TEST_F(BusJobs, EchoJobWantsExactlyTheExpectedFrame) {
    sim::cDevice& device = AddDevice(7);
    device.Data().commands["S1"] = "S1ok";
    device.Data().commands["ACK"] = "";
    EXPECT_EQ(proc->BusEchoJob(7, "S1", "S1ok", 10, 3), kJobOk);
    EXPECT_EQ(proc->BusEchoJob(7, "ACK", "", 10, 3), kJobOk);
    EXPECT_EQ(proc->BusEchoJob(7, "S1", "S1no", 10, 3), kJobBadAnswer);

    device.Data().faults.answerFrom = 8;
    EXPECT_EQ(proc->BusEchoJob(7, "S1", "S1ok", 10, 3), kJobBadAnswer);

    // Failures of the exchange itself come through unchanged.
    device.Data().faults = sim::sFaults();
    device.Data().faults.silent = true;
    EXPECT_EQ(proc->BusEchoJob(7, "S1", "S1ok", 2, 2), kJobTimeout);
    device.Data().faults = sim::sFaults();
    device.Data().faults.badChecksum = true;
    EXPECT_EQ(proc->BusEchoJob(7, "S1", "S1ok", 2, 2), kJobBadAnswer);
}

TEST_F(BusJobs, ScanTakesFullTimeOnASilentBus) {
    EXPECT_TRUE(proc->FindKrxs().empty());
    EXPECT_EQ(clock.NowMs(), 34 * 2 * 2 * kPollPauseMs);
    EXPECT_EQ(bus.Frames().size(), 34u * 2u);
    EXPECT_EQ(bus.Frames().back().bytes, "ffV" + itoh(CalcChk("ffV")) + "\r");

    const int64_t start = clock.NowMs();
    EXPECT_TRUE(proc->FindKrxsExt().empty());
    EXPECT_EQ(Elapsed(start), 256 * 2 * 2 * kPollPauseMs);
}

TEST_F(BusJobs, ScanRanges) {
    for (int address : {0, 5, 32, 33, 200, 255}) AddDevice(address);
    AddDevice(9).Data().faults.badChecksum = true;  // garbled: left out
    AddDevice(11).Data().faults.skipAnswers = 1;    // answers the second try
    AddDevice(12).Data().faults.split = 2;          // second piece in the second poll
    EXPECT_EQ(proc->FindKrxs(), (std::vector<int>{0, 5, 11, 12, 32, 255}));
    EXPECT_EQ(proc->FindKrxsExt(), (std::vector<int>{0, 5, 11, 12, 32, 33, 200, 255}));
}

TEST_F(BusJobs, AddressChange) {
    sim::cDevice& device = AddDevice(5);
    EXPECT_EQ(proc->ChangeAddress(5, 7, 10, 3), kJobOk);
    EXPECT_EQ(Sent(), std::vector<std::string>{"05!0762\r"});
    EXPECT_EQ(device.Address(), 7);
    std::string answer;
    EXPECT_EQ(proc->BusPollJob(7, "V", answer, 10, 1), kJobOk);
    EXPECT_EQ(proc->BusPollJob(5, "V", answer, 2, 1), kJobTimeout);

    // A confirmation from the old address, or with a payload, is a bad answer.
    device.Data().faults.answerFrom = 7;
    EXPECT_EQ(proc->ChangeAddress(7, 8, 10, 3), kJobBadAnswer);
    device.Data().faults = sim::sFaults();
    device.Data().commands["!09"] = "!09";
    EXPECT_EQ(proc->ChangeAddress(8, 9, 10, 3), kJobBadAnswer);

    device.Data().faults.silent = true;
    EXPECT_EQ(proc->ChangeAddress(8, 10, 2, 3), kJobTimeout);
    EXPECT_EQ(device.Address(), 10);  // moved, but the confirmation was lost
}

}  // namespace
