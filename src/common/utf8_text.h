// Text from devices and files as valid UTF-8: what a page, a picture or a
// library that rejects malformed text is given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the UTF-8 sequence at `i` (1 for ASCII), or 0 when the bytes
// there are not one: a stray or cut sequence, an overlong form, a surrogate,
// a noncharacter or a C1 control.
size_t Utf8Length(std::string_view text, size_t i);

// `text` with every byte that does not begin a valid sequence, and every
// control character but tab and line feed, replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);
