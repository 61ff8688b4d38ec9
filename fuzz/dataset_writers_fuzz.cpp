// The data-file writers: a dataset text in, data-file lines out, for every
// family, with the state the writers carry from one dataset to the next.
// Input: a selector byte, then dataset texts of up to 300 bytes each.
#include <cstddef>
#include <cstdint>

#include "data/data_writers.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::cInput input(data, size);
    const uint8_t selector = input.Byte();
    cMemoryDataSink sink;
    cWriterState state;
    if (selector & 0x80)
        sink.FailAfter(selector & 0x07);
    while (!input.Empty()) {
        const std::string dataset = input.Take(input.Byte() + 45u);
        switch (selector % 4) {
            case 0:
                WriteHeader(dataset, sink);
                break;
            case 1:
                WriteData(dataset, sink);
                break;
            case 2:
                WriteDataWater(dataset, sink, state);
                break;
            default:
                WriteDataIsrael(dataset, input.Empty() ? 1 : 0, sink, state);
                break;
        }
    }
    return 0;
}
