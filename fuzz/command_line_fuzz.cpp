// The command line and the environment: any words, any numbers, against a
// small bus of well-behaved devices. Input: TESSARK_ADDR, TESSARK_PORT (each
// up to a NUL; an empty one is unset), then the arguments, NUL-separated.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "protocol/frame_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InitialiseOnce();
    fuzz::cInput input(data, size);
    std::map<std::string, std::string> env;
    const std::string address = input.UpToNul();
    const std::string port = input.UpToNul();
    if (!address.empty())
        env["TESSARK_ADDR"] = address;
    if (!port.empty())
        env["TESSARK_PORT"] = port;
    std::vector<std::string> args;
    while (!input.Empty() && args.size() < 64) args.push_back(input.UpToNul());

    // Every try of a free command that nobody answers costs 250 ms: a huge -pr
    // is a long run the user asked for, not a hang.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-pr" && ParseAtoi(args[i + 1]) > 10)
            return -1;
    }

    sim::cBus bus;
    bus.AddDevice(sim::DeviceData(1, 0x03, 18));
    bus.AddDevice(sim::DeviceData(5, 0x70, 3));
    fuzz::RunTool(bus, args, env);
    return 0;
}
