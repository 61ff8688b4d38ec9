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
    // The calendar time: whole seconds since 1970-01-01 00:00:00 UTC.
    virtual int64_t EpochSeconds() = 0;
};

// The real clock: wxMilliSleep and a monotonic time source.
cClock& SystemClock();

// A clock whose time moves only when someone sleeps on it.
class cVirtualClock : public cClock {
  public:
    void SleepMs(int ms) override { now_ += ms; }
    int64_t NowMs() override { return now_; }
    // The calendar time moves with the virtual time from a settable start.
    int64_t EpochSeconds() override { return (epochMs_ + now_) / 1000; }
    void Advance(int64_t ms) { now_ += ms; }
    // Makes EpochSeconds() read `seconds` now.
    void SetEpochSeconds(int64_t seconds) { epochMs_ = seconds * 1000 - now_; }

  private:
    int64_t now_ = 0;
    int64_t epochMs_ = 0;
};
