#include "protocol/frame_codecs.h"

#include <array>

namespace {

// The checksum is linear in the bits of crc ^ byte: each set bit adds (XOR)
// its term. The table holds the sum for each of the 256 values.
constexpr std::array<uint8_t, 256> ChecksumTable() {
    constexpr uint8_t kBitTerms[8] = {0x5E, 0xBC, 0x61, 0xC2, 0x9D, 0x23, 0x46, 0x8C};
    std::array<uint8_t, 256> table{};
    for (int x = 0; x < 256; ++x) {
        uint8_t sum = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (x & (1 << bit))
                sum ^= kBitTerms[bit];
        }
        table[x] = sum;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kChecksumTable = ChecksumTable();

}  // namespace

uint8_t CalcChk(std::string_view text) {
    uint8_t crc = 0;
    for (unsigned char byte : text) crc = kChecksumTable[crc ^ byte];
    return crc;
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
