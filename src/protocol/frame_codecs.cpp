#include "protocol/frame_codecs.h"

uint8_t CalcChk(std::string_view text) {
    // The checksum is linear in the bits of crc ^ byte: each set bit adds
    // (XOR) its term. Masks rather than a table or branches: frames of pages
    // are summed a byte at a time, and in the instrumented fuzz build each
    // look-up and each branch costs a call per byte.
    static constexpr uint32_t kBitTerms[8] = {0x5E, 0xBC, 0x61, 0xC2, 0x9D, 0x23, 0x46, 0x8C};
    uint32_t crc = 0;
    for (const unsigned char byte : text) {
        const uint32_t x = crc ^ byte;
        crc = (kBitTerms[0] & (0u - (x & 1u))) ^ (kBitTerms[1] & (0u - ((x >> 1) & 1u))) ^
              (kBitTerms[2] & (0u - ((x >> 2) & 1u))) ^ (kBitTerms[3] & (0u - ((x >> 3) & 1u))) ^
              (kBitTerms[4] & (0u - ((x >> 4) & 1u))) ^ (kBitTerms[5] & (0u - ((x >> 5) & 1u))) ^
              (kBitTerms[6] & (0u - ((x >> 6) & 1u))) ^ (kBitTerms[7] & (0u - ((x >> 7) & 1u)));
    }
    return static_cast<uint8_t>(crc);
}

namespace {

char DigitChar(int d) {
    return static_cast<char>(d <= 9 ? 48 + d : 87 + d);
}

}  // namespace

std::string itoh(int value) {
    const int low = value % 16;
    const int high = (value >> 4) % 16;
    return std::string{DigitChar(high), DigitChar(low)};
}

int ParseBusAddress(const std::string& text) {
    int value = 0;
    return ParseAddressFormInRange(text, value) ? value : kNoBusAddress;
}

int HexDigitAt(const std::string& text, size_t pos) {
    if (pos >= text.size())
        return 0;
    const int d = HexDigitValue(text[pos]);
    return d < 0 ? 0 : d;
}

int HexByteAt(const std::string& text, size_t pos) {
    return HexDigitAt(text, pos) * 16 + HexDigitAt(text, pos + 1);
}
