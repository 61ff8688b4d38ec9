// The simulator's scenario reader: any file text is read or refused with an
// error line, and a scenario that reads puts its devices on a bus.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_support.h"
#include "sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InitialiseOnce();
    static const std::string path = "scenario-fuzz-" + std::to_string(getpid()) + ".ini";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    sim::sScenario scenario;
    std::string error;
    if (sim::LoadScenario(path, scenario, error)) {
        sim::cBus bus;
        sim::Populate(scenario, bus);
    }
    std::remove(path.c_str());
    return 0;
}
