// What the bus frames are made of: the frame checksum, the two-digit address
// and byte form, the hexadecimal digits of answers read one by one, and bus
// addresses as typed. The number texts they build on are in common.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/number_text.h"
#include "common/text_printf.h"

// CRC-8/MAXIM (Dallas 1-Wire) over the bytes of `text`; 0 for an empty text.
uint8_t CalcChk(std::string_view text);

// Two characters, high digit first, lower-case hexadecimal for 0..255. Only the
// low 8 bits of larger values appear; negative values give characters below '0'.
std::string itoh(int value);

// A bus address that no device has: on the wire it reads "//".
constexpr int kNoBusAddress = -1;

// A bus address typed in the address form; kNoBusAddress for a number that
// does not fit in an int, so that a wrapped value never reaches a device.
int ParseBusAddress(const std::string& text);

// One hexadecimal digit, read on its own: the value of text[pos] as a digit, 0
// for a character that is not a hex digit or a position past the end.
int HexDigitAt(const std::string& text, size_t pos);

// Two digits at pos, pos+1 read as one unsigned byte, each digit on its own.
int HexByteAt(const std::string& text, size_t pos);
