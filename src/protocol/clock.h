// The one source of waiting in the tool: every poll pause goes through a cClock,
// so that tests can run the bus in virtual time.
#pragma once

#include <cstdint>

class cClock {
  public:
    virtual ~cClock() = default;
    // Waits `ms` milliseconds (real or virtual).
    virtual void SleepMs(int ms) = 0;
    // Milliseconds since an arbitrary fixed start.
    virtual int64_t NowMs() = 0;
};

// The real clock: wxMilliSleep and a monotonic time source.
cClock& SystemClock();

// A clock whose time moves only when someone sleeps on it.
class cVirtualClock : public cClock {
  public:
    void SleepMs(int ms) override { now_ += ms; }
    int64_t NowMs() override { return now_; }
    void Advance(int64_t ms) { now_ += ms; }

  private:
    int64_t now_ = 0;
};
