/*
 * Redraws the device's faults on each command that reaches it, then passes the command on, so a
 * later behaviour supplies the answer and the faults shape how it is sent.
 */
#include "flaky_behaviour.h"

#include <random>

namespace sim {
namespace {

class cFlakyBehaviour : public cBehaviour {
  public:
    explicit cFlakyBehaviour(const sFlakiness& flakiness)
        : flakiness_(flakiness), random_(flakiness.seed) {}

    eResult Handle(cDevice& device, const std::string&, std::string&) override {
        sFaults& faults = device.Data().faults;
        // Each fault is assigned on either outcome, so a bad draw does not carry over to the next
        // command.
        faults.skipAnswers = Chance(flakiness_.dropPerMille) ? 1 : 0;
        faults.badChecksum = Chance(flakiness_.garblePerMille);
        faults.delayMs = Chance(flakiness_.delayPerMille)
                             ? static_cast<int>(Below(flakiness_.maxDelayMs + 1))
                             : 0;
        return eResult::kNotMine;
    }

  private:
    // Gives 0 to n - 1. n must be at least 1: at 0 the upper bound would wrap to the largest
    // uint32_t.
    uint32_t Below(int n) {
        return std::uniform_int_distribution<uint32_t>(0, static_cast<uint32_t>(n) - 1)(random_);
    }
    bool Chance(int perMille) { return perMille > 0 && static_cast<int>(Below(1000)) < perMille; }

    sFlakiness flakiness_;
    std::mt19937 random_;
};

}  // namespace

std::shared_ptr<cBehaviour> MakeFlakyBehaviour(const sFlakiness& flakiness) {
    return std::make_shared<cFlakyBehaviour>(flakiness);
}

}  // namespace sim
