// The wait for a written frame to leave the driver's queue, against a model
// line in virtual time: a queue that drains at the line rate, one that is held,
// and one the driver cannot report.
#include "transport/uart_drain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace {

// The driver's output queue of a line that sends `sendable` of its `queued`
// bytes at `rate` bit/s, ten bits a byte, and then holds the rest.
struct sModelLine {
    long rate = 19200;
    long queued = 0;
    long sendable = 0;
    bool blind = false;  // the driver cannot report its queue
    int64_t nowUs = 0;
    int sleeps = 0;

    long Left() const {
        if (blind)
            return -1;
        const long sent = static_cast<long>(nowUs * rate / 10 / 1'000'000);
        return queued - std::min(sent, sendable);
    }
    uart::sDrainIo Io() {
        uart::sDrainIo io;
        io.queued = [this] { return Left(); };
        io.nowUs = [this] { return nowUs; };
        io.sleepUs = [this](int64_t us) {
            nowUs += us;
            ++sleeps;
        };
        return io;
    }
};

sModelLine Draining(long rate, long bytes) {
    return sModelLine{rate, bytes, bytes};
}

TEST(UartDrain, WireTimeTenBitsAByte) {
    EXPECT_EQ(uart::WireTimeUs(6, 19200), 3125);
    EXPECT_EQ(uart::WireTimeUs(266, 19200), 138542);  // a firmware page frame
    EXPECT_EQ(uart::WireTimeUs(1, 50), 200000);
    EXPECT_EQ(uart::WireTimeUs(6, 0), 0);
    EXPECT_EQ(uart::WireTimeUs(6, -19200), 0);
    EXPECT_GT(uart::WireTimeUs(SIZE_MAX, 1), 0);
}

TEST(UartDrain, EmptyQueueCostsNothing) {
    sModelLine line = Draining(19200, 0);
    EXPECT_EQ(uart::WaitUntilSent(line.Io(), 6, line.rate), uart::eDrain::kSent);
    EXPECT_EQ(line.nowUs, 0);
    EXPECT_EQ(line.sleeps, 0);
}

TEST(UartDrain, ReturnsWhenTheLastByteHasLeft) {
    const struct {
        long rate;
        long bytes;
    } cases[] = {{19200, 6}, {19200, 266}, {115200, 266}, {300, 266}, {1200, 4095}};
    for (const auto& c : cases) {
        sModelLine line = Draining(c.rate, c.bytes);
        const int64_t wire = uart::WireTimeUs(static_cast<size_t>(c.bytes), c.rate);
        EXPECT_EQ(uart::WaitUntilSent(line.Io(), static_cast<size_t>(c.bytes), c.rate),
                  uart::eDrain::kSent)
            << c.rate << " " << c.bytes;
        // Slow lines drain for far longer than the stall window: progress counts.
        EXPECT_GE(line.nowUs, wire) << c.rate << " " << c.bytes;
        // At most one sleep step late.
        EXPECT_LE(line.nowUs, wire + 20000) << c.rate << " " << c.bytes;
        EXPECT_LE(line.sleeps, wire / 20000 + 4) << c.rate << " " << c.bytes;
    }
}

TEST(UartDrain, HeldLineGivesUpAfterTheStallWindow) {
    const struct {
        long rate;
        long queued;
        long sendable;
    } cases[] = {{19200, 6, 0}, {19200, 4000, 0}, {19200, 266, 100}, {50, 10, 0}};
    for (const auto& c : cases) {
        sModelLine line{c.rate, c.queued, c.sendable};
        const int64_t lastByte = uart::WireTimeUs(static_cast<size_t>(c.sendable), c.rate);
        const int64_t stall = uart::DrainStallUs(c.rate);
        EXPECT_EQ(uart::WaitUntilSent(line.Io(), 6, c.rate), uart::eDrain::kGaveUp) << c.queued;
        EXPECT_GE(line.nowUs, lastByte + stall) << c.queued;
        EXPECT_LE(line.nowUs, lastByte + stall + 40000) << c.queued;
    }
    EXPECT_LE(uart::DrainStallUs(19200), 250000);
}

TEST(UartDrain, BlindDriverWaitsTheFramesWireTime) {
    for (long rate : {19200L, 9600L, 115200L}) {
        sModelLine line = Draining(rate, 0);
        line.blind = true;
        EXPECT_EQ(uart::WaitUntilSent(line.Io(), 266, rate), uart::eDrain::kWireTime);
        EXPECT_EQ(line.nowUs, uart::WireTimeUs(266, rate));
    }
}

}  // namespace
