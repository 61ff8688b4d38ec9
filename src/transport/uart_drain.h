// Waiting until a frame written to a serial port has left for the line.
//
// A write to a serial device returns once the bytes are in the driver's output
// queue; the polls for an answer must only begin when the frame is on its way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace uart {

// What the wait looks at and how it passes time. The serial port passes the
// real ones (DrainIoOf); tests their own.
struct sDrainIo {
    // Bytes still in the driver's output queue; negative when it cannot tell.
    std::function<long()> queued;
    // A steady clock in microseconds, and a sleep of that many.
    std::function<int64_t()> nowUs;
    std::function<void(int64_t)> sleepUs;
};

enum class eDrain {
    kSent,      // the queue is empty
    kGaveUp,    // the queue stopped shrinking (line held), or went unreadable
    kWireTime,  // the queue cannot be seen: the frame's wire time has passed
};

// Time that `bytes` take on a line at `bitsPerSecond`, ten bits a byte (start
// bit, eight data bits, stop bit); 0 for a rate that is not positive.
int64_t WireTimeUs(size_t bytes, long bitsPerSecond);

// How long the queue may stay the same size before the wait gives up.
int64_t DrainStallUs(long bitsPerSecond);

// Waits, after a frame of `frameBytes` was handed to the driver, until its
// output queue is empty. Sleeps in steps of about the time the queued bytes
// need at `bitsPerSecond`, and gives up once the queue has not shrunk for
// DrainStallUs, so a line that never drains costs one stall window per frame.
// A queue that is empty at once costs nothing. When the driver cannot report
// its queue, waits the frame's wire time instead.
eDrain WaitUntilSent(const sDrainIo& io, size_t frameBytes, long bitsPerSecond);

// The real queue (TIOCOUTQ), steady clock and sleep for descriptor `fd`.
sDrainIo DrainIoOf(int fd);

}  // namespace uart
