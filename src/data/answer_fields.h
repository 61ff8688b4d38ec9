// The fields of the catalogue and download answers: the payload without its
// checksum, the command letters it echoes, its hexadecimal number fields, and
// ring indices written as the commands carry them.
#pragma once

#include <cstdint>
#include <string>

// The payload of a valid answer: the whole answer text without its checksum
// digits and terminator, so that they are never read as data.
std::string AnswerBody(const std::string& answer);

// Whether the answer carries `letters` (two characters) at positions 2-3,
// right after the address.
bool Echoes(const std::string& answer, const char* letters);

// `digits` hexadecimal digits from `pos` of `body`, most significant first,
// each read on its own: a character that is not a digit, or a position past
// the end, counts as 0. At most 8 digits.
uint32_t BodyNumber(const std::string& body, size_t pos, size_t digits);

// A ring index as the dataset commands carry it: its low `bytes` bytes (2 or
// 4), most significant first, two lower-case hexadecimal digits each.
std::string IndexDigits(uint32_t index, size_t bytes);
