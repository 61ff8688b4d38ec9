#include "protocol/clock.h"

#include <wx/utils.h>

#include <chrono>

namespace {

class cSystemClock : public cClock {
  public:
    void SleepMs(int ms) override { wxMilliSleep(static_cast<unsigned long>(ms)); }
    int64_t NowMs() override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

cClock& SystemClock() {
    static cSystemClock clock;
    return clock;
}
