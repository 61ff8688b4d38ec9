// Text codecs of the bus protocol and the frame checksum.
//
// Byte strings are std::string: explicit length, any byte value. None of these
// functions fails: every input has a defined result.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "common/text_printf.h"

// CRC-8/MAXIM (Dallas 1-Wire) over the bytes of `text`; 0 for an empty text.
uint8_t CalcChk(const std::string& text);

// Two characters, high digit first, lower-case hexadecimal for 0..255. Only the
// low 8 bits of larger values appear; negative values give characters below '0'.
std::string itoh(int value);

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

// A bus address that no device has: on the wire it reads "//".
constexpr int kNoBusAddress = -1;

// A bus address typed in the address form; kNoBusAddress for a number that
// does not fit in an int, so that a wrapped value never reaches a device.
int ParseBusAddress(const std::string& text);

// The C library's atoi rule (leading blanks, optional sign, digits), clamped to
// the int range instead of overflowing.
int ParseAtoi(const std::string& text);

// The value of one hexadecimal digit (either case); -1 for any other character.
int HexDigitValue(char c);

// One hexadecimal digit, read on its own: the value of text[pos] as a digit, 0
// for a character that is not a hex digit or a position past the end.
int HexDigitAt(const std::string& text, size_t pos);

// Two digits at pos, pos+1 read as one unsigned byte, each digit on its own.
int HexByteAt(const std::string& text, size_t pos);
