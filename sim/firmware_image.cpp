/*
 * Builds firmware files in memory: an image is a zero-filled header with fields written at fixed
 * offsets, then seeded pattern data, and a container joins finished images.
 */
#include "firmware_image.h"

namespace sim {
namespace {

// Overwrites in place, so the string must already reach offset + width. Value 0x1234 at width 2
// becomes 0x12, 0x34.
void PutBigEndian(std::string& bytes, size_t offset, uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes[offset + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
}

}  // namespace

size_t HeaderLength(int controller) {
    return controller == 8 || (controller >= 9 && controller <= 14) ? 32 : 16;
}

std::string PatternBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 12345u;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        // The low bits of a generator like this repeat after few steps, so the byte is taken from
        // bits 16 to 23.
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

std::string BuildImage(const sImageFields& fields) {
    const size_t headerLength = HeaderLength(fields.controller);
    std::string image(headerLength, '\0');
    image[0] = 'F';
    image[1] = 'W';
    image[2] = static_cast<char>(fields.controller);
    image[4] = static_cast<char>(fields.deviceType);
    image[5] = static_cast<char>(fields.revision);
    PutBigEndian(image, 6, static_cast<uint32_t>(fields.svn), 2);
    PutBigEndian(image, 8, fields.buildTime, 4);
    image[12] = static_cast<char>(fields.subType);
    if (headerLength == 32)
        image.replace(16, 16, PatternBytes(16, fields.seed + 1000));
    return image + PatternBytes(fields.dataLength, fields.seed);
}

std::string BuildContainer(const std::vector<std::string>& images) {
    std::string file = "MCBF";
    // The length leaves out its own four bytes: a 544-byte image is preceded by 00 00 02 20.
    for (const std::string& image : images) {
        std::string length(4, '\0');
        PutBigEndian(length, 0, static_cast<uint32_t>(image.size()), 4);
        file += length + image;
    }
    return file;
}

}  // namespace sim
