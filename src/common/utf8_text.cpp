/*
 * Decodes one UTF-8 sequence at a time and copies the accepted ones, putting a replacement
 * character where decoding fails.
 */
#include "common/utf8_text.h"

#include <cstdint>

// `i` must lie inside the text, since the first byte is read unchecked.
size_t Utf8Length(std::string_view t, size_t i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80)
        return 1;
    if ((c & 0xe0) == 0xc0) {
        n = 2;
        cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3;
        cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > t.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(t[i + k]);
        if ((d & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (d & 0x3f);
    }
    // A code point must use its shortest form: C0 AF decodes to 0x2F, which fits in one byte, so
    // it is refused.
    const bool overlong =
        (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    // The mask finds the last two code points of every plane, such as U+FFFE and U+1FFFF.
    const bool noncharacter = (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe;
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || noncharacter ||
        (cp >= 0x80 && cp < 0xa0))
        return 0;
    return n;
}

std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8Length(text, i);
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (n == 0 || (n == 1 && ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f))) {
            out += "\xef\xbf\xbd";
            // Only one byte is skipped, so a broken sequence does not swallow what follows: E2 82
            // 41 gives two replacements and then "A".
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}
