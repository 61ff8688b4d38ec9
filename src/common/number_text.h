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
int HexDigitValue(char c);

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
