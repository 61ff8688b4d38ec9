/*
 * Takes each command it is handed and draws one of eight cases for it, answering through the
 * payload, through the device's faults or not at all. It never passes a command on, so behaviours
 * after it and the standard commands do not run: "!1F", for instance, does not move the device.
 * All draws come from one generator, so the same seed and the same commands in the same order give
 * the same answers.
 */
#include "hostile_behaviour.h"

#include <random>
#include <string>

namespace sim {
namespace {

class cHostileBehaviour : public cBehaviour {
  public:
    explicit cHostileBehaviour(uint32_t seed) : random_(seed) {}

    eResult Handle(cDevice& device, const std::string& command, std::string& payload) override {
        sFaults& faults = device.Data().faults;
        // Faults stay in the device's data between commands, so those set for the previous answer
        // are undone before the new draw.
        faults.rawAnswer.reset();
        faults.answerFrom = -1;
        faults.badChecksum = false;
        switch (Below(8)) {
            case 0:
                return eResult::kSilent;
            case 1:
                payload = Echo(command) + RandomBytes(Below(300));
                break;
            case 2:
                payload = RandomBytes(Below(40));
                break;
            case 3:
                payload = Echo(command) + HexDigits(Below(600));
                faults.answerFrom = static_cast<int>(Below(256));
                break;
            case 4:
                payload = Echo(command) + HexDigits(Below(600));
                faults.badChecksum = true;
                break;
            case 5:
                // The payload stays unset here, as the raw bytes replace the whole frame. The draw
                // can be 0, which still sets the fault, with an empty string.
                faults.rawAnswer = RandomBytes(Below(64));
                break;
            // Draws 6 and 7: a quarter of the commands get a frame without faults from here, whose
            // 0 to 599 digits may be odd in number.
            default:
                payload = Echo(command) + HexDigits(Below(600));
                break;
        }
        return eResult::kAnswer;
    }

  private:
    uint32_t Below(uint32_t n) {
        return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_);
    }

    // The command's letters, as a device that understood it would start.
    static std::string Echo(const std::string& command) {
        // Stops at the first non-letter or after three letters: "Z41" gives "Z", "!1F" gives
        // nothing.
        size_t letters = 0;
        while (letters < command.size() && letters < 3 &&
               ((command[letters] >= 'A' && command[letters] <= 'Z') ||
                (command[letters] >= 'a' && command[letters] <= 'z')))
            ++letters;
        return command.substr(0, letters);
    }

    std::string HexDigits(uint32_t n) {
        static const char kDigits[] = "0123456789abcdef";
        std::string text;
        for (uint32_t i = 0; i < n; ++i) text += kDigits[Below(16)];
        return text;
    }

    std::string RandomBytes(uint32_t n) {
        std::string text;
        for (uint32_t i = 0; i < n; ++i) text += static_cast<char>(Below(256));
        return text;
    }

    std::mt19937 random_;
};

}  // namespace

std::shared_ptr<cBehaviour> MakeHostileBehaviour(uint32_t seed) {
    return std::make_shared<cHostileBehaviour>(seed);
}

}  // namespace sim
