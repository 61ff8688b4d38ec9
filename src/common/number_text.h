// Numbers as text: the decimal and hexadecimal forms that device answers, the
// command line and the messages use, read and written the same way in every
// layer.
//
// Byte strings are std::string: explicit length, any byte value. None of these
// functions fails: every input has a defined result.
#pragma once

#include <cstdint>
#include <string>

// The value of one hexadecimal digit (either case); -1 for any other character.
// Pages of hex text are read a character at a time, so this is arithmetic on
// the character's bits, without a branch, a comparison or a table look-up
// (each of which costs a call per character in the instrumented fuzz build).
inline int HexDigitValue(char c) {
    const auto u = static_cast<uint32_t>(static_cast<unsigned char>(c));
    // The digits as bits of two words: '0'-'9' are 0x30-0x39 (word 0, bits
    // 48-57); 'A'-'F' and 'a'-'f' are 0x41-0x46 and 0x61-0x66 (word 1, bits
    // 1-6 and 33-38). Characters from 0x80 up are in neither.
    constexpr uint64_t kDigitBits = 0x03FF000000000000u;
    constexpr uint64_t kLetterBits = 0x0000007E0000007Eu;
    const uint64_t letterHalf = (u >> 6) & 1u;
    const uint64_t word = kDigitBits ^ ((kDigitBits ^ kLetterBits) & (0u - letterHalf));
    const uint32_t isDigit = static_cast<uint32_t>((word >> (u & 63u)) & 1u) & ((u >> 7) ^ 1u);
    // '0'-'9' give their low four bits; the letters 1-6 of them, plus 9.
    const uint32_t value = (u & 15u) + 9u * static_cast<uint32_t>(letterHalf);
    // -1 (all bits set) where the character is no digit.
    return static_cast<int>(value | (isDigit - 1u));
}

// Hexadecimal text to int. Non-hex characters are skipped, every '-' toggles the
// sign. With `isSigned`, texts of 2, 4 or 8 characters read as two's complement.
int htoi(const std::string& text, bool isSigned);
inline int htoui(const std::string& text) {
    return htoi(text, false);
}

// Decimal text of `value`, with `decimals` digits after a period; `blank` puts a
// blank between the minus sign and the digits.
std::string itos(long value, int decimals = 0, bool blank = false);

// Leading decimal number of `text`: minus signs before the first other
// character set the sign, digits accumulate, anything else ends the scan.
// Call it as ::stoi: the standard library's std::stoi is found for a std::string
// argument too, and the unqualified call is ambiguous.
int stoi(const std::string& text);

// The "address form" of command-line numbers: "0x" followed by hexadecimal
// digits, otherwise decimal.
int ParseAddressForm(const std::string& text);

// The number `text` gives by the `stoi` rule, when it fits in an int. False for
// a number that runs past the int range, where `stoi` wraps around.
bool StoiInRange(const std::string& text, int& value);

// The same for the address form.
bool ParseAddressFormInRange(const std::string& text, int& value);

// The C library's atoi rule (leading blanks, optional sign, digits), clamped to
// the int range instead of overflowing.
int ParseAtoi(const std::string& text);
