// A device that answers every command with the fuzzer's bytes: the answer
// decoders and every job that reads device answers (listings, identity,
// free commands, address change, and the jobs added later) must stay in bounds
// and end whatever comes back.
//
// Input: one byte picks the command line, then pieces, one per answer: a mode
// byte (bit 0: the bytes go out exactly as given, unframed; else they are the
// payload of a well-formed frame with a valid checksum; bit 1: the frame comes
// from another address), a length byte and the bytes. When the pieces run out
// the device falls silent.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "sim/device.h"

namespace {

const std::vector<std::vector<std::string>> kCommandLines = {
    {"-c", "com1", "-b"},
    {"-c", "com1", "-I"},
    {"-c", "com1", "-p", "V", "-ps", "X", "-pc", "T", "1", "-pi", "T", "4660"},
    {"-c", "com1", "-n", "0x10"},
    {"-c", "com1", "-co", "comment", "-x", "0x1b"},
    {"-c", "com1", "-a", "255", "-I"},
    {"-c", "com1", "-l"},
    {"-c", "com1", "-d", "3"},
    {"-c", "com1", "-db", "-ds", "serial"},
    {"-c", "com1", "-da", "2", "-ds", "serial"},
};

class cFuzzedAnswers : public sim::cBehaviour {
  public:
    explicit cFuzzedAnswers(fuzz::cInput& input) : input_(input) {}

    eResult Handle(sim::cDevice& device, const std::string&, std::string& payload) override {
        if (input_.Empty())
            return eResult::kSilent;
        const uint8_t mode = input_.Byte();
        payload = input_.Piece();
        sim::sFaults& faults = device.Data().faults;
        faults.rawAnswer.reset();
        faults.answerFrom = -1;
        if (mode & 1)
            faults.rawAnswer = payload;
        if (mode & 2)
            faults.answerFrom = (mode >> 2) & 0xff;
        return eResult::kAnswer;
    }

  private:
    fuzz::cInput& input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InitialiseOnce();
    fuzz::cInput input(data, size);
    const auto& args = kCommandLines[input.Byte() % kCommandLines.size()];
    sim::cBus bus;
    sim::cDevice& device = bus.AddDevice(sim::DeviceData(1, 0x03, 18));
    device.Data().answersQuery = true;
    device.AddBehaviour(std::make_shared<cFuzzedAnswers>(input));
    fuzz::RunTool(bus, args);
    return 0;
}
