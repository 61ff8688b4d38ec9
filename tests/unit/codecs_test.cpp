// The bus's text codecs on ordinary and odd input.
#include <gtest/gtest.h>

#include "protocol/frame_codecs.h"

namespace {

// The explicit length in the last case keeps its zero byte, at which a plain literal would end.
// The 0x31 for 01V is what closes the request 01V31.
TEST(Codecs, CalcChkKnownValues) {
    const struct {
        std::string text;
        int crc;
    } cases[] = {
        {"", 0x00},   {"123456789", 0xA1}, {"abc", 0x42},   {"01V", 0x31},
        {"fe", 0xaa}, {"07", 0x10},        {"05!07", 0x62}, {std::string("\0\xff", 2), 0x35},
    };
    for (const auto& c : cases) EXPECT_EQ(CalcChk(c.text), c.crc) << c.text;
}

// The checksum as the bus defines it, bit by bit: each set bit of the running
// value XOR the byte adds its term.
TEST(Codecs, CalcChkEveryByteAfterEveryValue) {
    // The term of bit 0 comes first. Byte 0x03 after 0 sets bits 0 and 1, which gives 0x5E ^ 0xBC
    // = 0xE2.
    const uint8_t terms[8] = {0x5E, 0xBC, 0x61, 0xC2, 0x9D, 0x23, 0x46, 0x8C};
    const auto step = [&](uint8_t crc, uint8_t byte) {
        uint8_t next = 0;
        for (int bit = 0; bit < 8; ++bit)
            if ((crc ^ byte) & (1 << bit))
                next ^= terms[bit];
        return next;
    };
    // Distinct first bytes leave distinct running values, so each second byte, from 0x00 and 0x11
    // up to 0xff, meets all 256 of them.
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; second += 17) {
            const std::string text{static_cast<char>(first), static_cast<char>(second)};
            EXPECT_EQ(CalcChk(text),
                      step(step(0, static_cast<uint8_t>(first)), static_cast<uint8_t>(second)))
                << first << " " << second;
        }
    }
}

// Only the low byte is kept, so 300 (0x12c) gives 2c. Digits of a negative value count down from
// the character 0: -28 splits into -2 and -12, a full stop and a dollar sign.
TEST(Codecs, Itoh) {
    const struct {
        int value;
        std::string text;
    } cases[] = {
        {0, "00"}, {10, "0a"}, {255, "ff"}, {256, "00"}, {300, "2c"}, {-1, "//"}, {-28, ".$"},
    };
    for (const auto& c : cases) EXPECT_EQ(itoh(c.value), c.text) << c.value;
}

// A minus negates the whole even between digits, so 1-2 is -0x12 = -18. A ninth digit pushes the
// first one out of the 32 bits.
TEST(Codecs, HtoiUnsigned) {
    const struct {
        std::string text;
        int value;
    } cases[] = {
        {"1A", 26},       {"1a", 26},       {"g1", 1},
        {"-ff", -255},    {"1-2", -18},     {"", 0},
        {"ffffffff", -1}, {"100000000", 0}, {"DEADbeef", static_cast<int>(0xdeadbeefu)},
    };
    for (const auto& c : cases) EXPECT_EQ(htoui(c.text), c.value) << c.text;
}

// The number of digits sets the width: ff is a byte and gives -1, 8000 has 16 bits and gives
// -32768.
TEST(Codecs, HtoiSigned) {
    const struct {
        std::string text;
        int value;
    } cases[] = {
        {"ff", -1},
        {"7f", 127},
        {"80", -128},
        {"8000", -32768},
        {"ffffffff", -1},
        {"7fffffff", 2147483647},
        {"80000000", -2147483647 - 1},
        {"-ff", -1},
        {"", 0},
        {"fff", 3839},
        {"0001", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(htoi(c.text, true), c.value) << c.text;
}

// The second argument is the number of decimals, filled up with zeros; the third puts a blank
// after the minus sign.
TEST(Codecs, Itos) {
    EXPECT_EQ(itos(5, 0, false), "5");
    EXPECT_EQ(itos(-42, 0, false), "-42");
    EXPECT_EQ(itos(5, 2, false), "0.05");
    EXPECT_EQ(itos(-1234, 2, true), "- 12.34");
    EXPECT_EQ(itos(0, 1, false), "0.0");
    EXPECT_EQ(itos(2147483647), "2147483647");
    EXPECT_EQ(itos(-2147483647L - 1), "-2147483648");
}

// This is the global function, not std::stoi, which throws on text without a number. Leading
// blanks are not skipped, and 4294967297 wraps to 1.
TEST(Codecs, Stoi) {
    const struct {
        std::string text;
        int value;
    } cases[] = {
        {"12ab", 12}, {"1-2", -12}, {"--5", -5}, {"ab", 0},         {"", 0},
        {" 7", 0},    {"200", 200}, {"0x10", 0}, {"4294967297", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(::stoi(c.text), c.value) << c.text;
}

TEST(Codecs, CommandLineNumberForms) {
    EXPECT_EQ(ParseAddressForm("0x10"), 16);
    EXPECT_EQ(ParseAddressForm("16"), 16);
    EXPECT_EQ(ParseAddressForm("0X10"), 0);  // only a lower-case x marks hexadecimal
    EXPECT_EQ(ParseAddressForm("0x"), 0);
    // Unlike ::stoi, ParseAtoi skips leading blanks, takes a plus sign and stops at the limits of
    // int instead of wrapping.
    EXPECT_EQ(ParseAtoi("  -12x"), -12);
    EXPECT_EQ(ParseAtoi("+7"), 7);
    EXPECT_EQ(ParseAtoi("abc"), 0);
    EXPECT_EQ(ParseAtoi("99999999999999999999"), 2147483647);
    EXPECT_EQ(ParseAtoi("-99999999999999999999"), -2147483647 - 1);
}

TEST(Codecs, HexDigitsReadOneByOne) {
    EXPECT_EQ(HexByteAt("0512", 0), 0x05);
    EXPECT_EQ(HexByteAt("0A1b", 2), 0x1b);
    EXPECT_EQ(HexByteAt("zz", 0), 0);
    EXPECT_EQ(HexByteAt("f", 0), 0xf0);  // a digit past the end counts as 0
    EXPECT_EQ(HexByteAt("", 10), 0);
}

// Every byte value, against the plain definition of a hex digit.
TEST(Codecs, HexDigitValueOfEveryByte) {
    // The cast makes codes from 128 up negative where char is signed; they too must give -1.
    for (int c = 0; c < 256; ++c) {
        int expected = -1;
        if (c >= '0' && c <= '9')
            expected = c - '0';
        else if (c >= 'a' && c <= 'f')
            expected = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            expected = c - 'A' + 10;
        EXPECT_EQ(HexDigitValue(static_cast<char>(c)), expected) << c;
    }
}

}  // namespace
