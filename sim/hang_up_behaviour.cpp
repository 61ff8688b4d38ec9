#include "hang_up_behaviour.h"

namespace sim {
namespace {

class cHangUpBehaviour : public cBehaviour {
  public:
    explicit cHangUpBehaviour(long commands) : left_(commands) {}

    eResult Handle(cDevice& device, const std::string&, std::string&) override {
        if (left_ < 0)
            return eResult::kNotMine;
        if (left_-- > 0)
            return eResult::kNotMine;
        device.Data().faults.hangUp = true;
        return eResult::kSilent;
    }

  private:
    long left_;  // commands still let through; -1 once the line has hung up
};

}  // namespace

std::shared_ptr<cBehaviour> MakeHangUpBehaviour(long commands) {
    return std::make_shared<cHangUpBehaviour>(commands);
}

}  // namespace sim
