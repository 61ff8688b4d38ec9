// The simulator's scenario reader: any file text is read or refused with an
// error line, and a scenario that reads puts its devices on a bus.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InitialiseOnce();
    // The reader opens the file by its name, as it would one on disk.
    static fuzz::cMemoryFile file("scenario");
    if (file.Fill(data, size) < 0)
        return 0;
    static const std::string path = file.Path();
    sim::sScenario scenario;
    std::string error;
    if (sim::LoadScenario(path, scenario, error)) {
        sim::cBus bus;
        sim::Populate(scenario, bus);
    }
    return 0;
}
