// Firmware files for trying out updates against the simulator: an image with
// header and deterministic data, and a multi-image container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct sImageFields {
    int controller = 8;  // xmega128a1
    int deviceType = 0x70;
    int subType = 0;
    int revision = 2;
    int svn = 0x1234;
    uint32_t buildTime = 1700000000u;
    size_t dataLength = 4 * 128;  // bytes after the header
    uint32_t seed = 1;            // varies the data bytes
};

// Header length of a controller: 32 bytes for the xmega codes, else 16.
size_t HeaderLength(int controller);

// "FW", the header fields, an erase block (32-byte headers) and the data.
std::string BuildImage(const sImageFields& fields);

// "MCBF" and one length-prefixed section per image.
std::string BuildContainer(const std::vector<std::string>& images);

// `size` bytes of varied data, every byte value possible.
std::string PatternBytes(size_t size, uint32_t seed);

}  // namespace sim
