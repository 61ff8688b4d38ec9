#include "transport/uart_drain.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace uart {

namespace {

constexpr int64_t kBitsPerByte = 10;
// A queue that has not shrunk for this long, and for a few byte times more, is
// held: flow control, or an adapter that has stopped sending.
constexpr int64_t kDrainStallBaseUs = 200'000;
constexpr int64_t kStallBytes = 4;
// Sleep steps: short enough to see an early end soon, long enough not to spin.
constexpr int64_t kMinStepUs = 200;
constexpr int64_t kMaxStepUs = 20'000;
// Beyond any queue a driver keeps; keeps the arithmetic far from overflow.
constexpr size_t kMaxBytes = size_t{1} << 32;

}  // namespace

int64_t WireTimeUs(size_t bytes, long bitsPerSecond) {
    if (bitsPerSecond <= 0)
        return 0;
    const int64_t bits = static_cast<int64_t>(std::min(bytes, kMaxBytes)) * kBitsPerByte;
    // Rounded up: the last bit has to be out too.
    return (bits * 1'000'000 + bitsPerSecond - 1) / bitsPerSecond;
}

int64_t DrainStallUs(long bitsPerSecond) {
    return kDrainStallBaseUs + WireTimeUs(kStallBytes, bitsPerSecond);
}

eDrain WaitUntilSent(const sDrainIo& io, size_t frameBytes, long bitsPerSecond) {
    long left = io.queued();
    if (left < 0) {
        io.sleepUs(WireTimeUs(frameBytes, bitsPerSecond));
        return eDrain::kWireTime;
    }
    const int64_t stallUs = DrainStallUs(bitsPerSecond);
    int64_t lastProgressUs = io.nowUs();
    while (left > 0) {
        const int64_t needUs = WireTimeUs(static_cast<size_t>(left), bitsPerSecond);
        io.sleepUs(std::clamp(needUs, kMinStepUs, kMaxStepUs));
        const long now = io.queued();
        if (now < 0)
            return eDrain::kGaveUp;
        const int64_t nowUs = io.nowUs();
        if (now < left) {
            lastProgressUs = nowUs;
        } else if (nowUs - lastProgressUs >= stallUs) {
            return eDrain::kGaveUp;
        }
        left = now;
    }
    return eDrain::kSent;
}

sDrainIo DrainIoOf(int fd) {
    sDrainIo io;
    io.queued = [fd]() -> long {
        int count = 0;
        if (::ioctl(fd, TIOCOUTQ, &count) != 0 || count < 0)
            return -1;
        return count;
    };
    io.nowUs = []() -> int64_t {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    io.sleepUs = [](int64_t us) {
        if (us > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(us));
    };
    return io;
}

}  // namespace uart
