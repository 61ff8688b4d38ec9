/*
 * Implements the real clock as one stateless object, made at the first call and shared by all
 * callers.
 */
#include "protocol/clock.h"

#include <wx/utils.h>

#include <chrono>
#include <ctime>

namespace {

class cSystemClock : public cClock {
  public:
    void SleepMs(int ms) override { wxMilliSleep(static_cast<unsigned long>(ms)); }
    int64_t NowMs() override {
        using namespace std::chrono;
        // A steady clock does not jump when the calendar time is set, so differences between
        // readings stay usable as durations.
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    int64_t EpochSeconds() override { return static_cast<int64_t>(std::time(nullptr)); }
};

}  // namespace

cClock& SystemClock() {
    static cSystemClock clock;
    return clock;
}
