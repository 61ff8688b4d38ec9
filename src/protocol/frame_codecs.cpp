#include "protocol/frame_codecs.h"

namespace {

// The checksum is linear in the bits of crc ^ byte: each set bit adds (XOR)
// its term. So its 256-entry table is the XOR of two 16-entry ones, one for
// the low four bits and one for the high four; each of those is held as a
// 128-bit number with entry n in its byte n. Frames of pages are summed a
// byte at a time: a shift of a number in a register costs less than a table
// look-up, which in the instrumented fuzz build costs a call per byte.
// A compiler extension of GCC and clang (marked so for -Wpedantic).
__extension__ typedef unsigned __int128 Uint128;

constexpr uint8_t kBitTerms[8] = {0x5E, 0xBC, 0x61, 0xC2, 0x9D, 0x23, 0x46, 0x8C};

constexpr Uint128 NibbleTable(int firstBit) {
    Uint128 table = 0;
    for (int n = 0; n < 16; ++n) {
        unsigned sum = 0;
        for (int bit = 0; bit < 4; ++bit) {
            if (n & (1 << bit))
                sum ^= kBitTerms[firstBit + bit];
        }
        table |= static_cast<Uint128>(sum) << (8 * n);
    }
    return table;
}

constexpr Uint128 kLowNibbles = NibbleTable(0);
constexpr Uint128 kHighNibbles = NibbleTable(4);

}  // namespace

uint8_t CalcChk(std::string_view text) {
    uint8_t crc = 0;
    for (const unsigned char byte : text) {
        const unsigned x = static_cast<uint8_t>(crc ^ byte);
        crc = static_cast<uint8_t>(kLowNibbles >> (8 * (x & 15u))) ^
              static_cast<uint8_t>(kHighNibbles >> (8 * (x >> 4)));
    }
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
