/*
 * Converts between raw bytes, readable text, hexadecimal pairs and numbers. The parsers build
 * their result in a local and hand it over only on success, so a failed call leaves the caller's
 * value as it was. The four NumberIn forms share one parser: the others call it, directly or in
 * turn, and add the narrowing to int or the message.
 */
#include "text.h"

#include <cerrno>
#include <cstdlib>

#include "protocol/frame_codecs.h"

namespace sim {

std::string Escape(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Without its own escape, a backslash followed by the letter n would read the same as a
        // line feed.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b >= 0x7f) {
            out += "\\x" + itoh(b);
        } else {
            out += c;
        }
    }
    return out;
}

bool Unescape(const std::string& text, std::string& bytes, std::string& error) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) {
            error = "backslash at the end of \"" + text + "\"";
            return false;
        }
        const char e = text[++i];
        switch (e) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 's':
                out += ' ';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x': {
                // A digit past the end of the text counts as -1, so "\x4" at the end fails like a
                // wrong digit does.
                const int high = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
                const int low = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
                if (high < 0 || low < 0) {
                    error = "\\x needs two hexadecimal digits in \"" + text + "\"";
                    return false;
                }
                out += static_cast<char>(high * 16 + low);
                // Stops on the second digit; the loop's own increment then steps past it. "\x41"
                // gives 4 * 16 + 1 = 65, the letter A.
                i += 2;
                break;
            }
            default:
                error = std::string("unknown escape \\") + e + " in \"" + text + "\"";
                return false;
        }
    }
    bytes = out;
    return true;
}

std::string ToHex(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) out += itoh(static_cast<unsigned char>(c));
    return out;
}

bool FromHex(std::string_view digits, std::string& bytes) {
    if (digits.size() % 2 != 0)
        return false;
    std::string out(digits.size() / 2, '\0');
    // One pass without a branch per digit: a digit that is none makes `bad`
    // negative, and the bytes are then dropped.
    int bad = 0;
    const char* in = digits.data();
    char* to = out.data();
    for (size_t left = out.size(); left > 0; --left) {
        const int high = HexDigitValue(in[0]);
        const int low = HexDigitValue(in[1]);
        in += 2;
        // OR never clears the sign bit, so one bad digit anywhere keeps `bad` negative to the end.
        bad |= high | low;
        *to++ = static_cast<char>(high * 16 + low);
    }
    if (bad < 0)
        return false;
    bytes.swap(out);
    return true;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool NumberIn(const std::string& text, long long low, long long high, long long& value) {
    // A bare "0x" is too short to count as hexadecimal and then fails as decimal at the x. So does
    // "-0x10", which starts with the minus.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits == "-")
        return false;
    const size_t start = !hex && digits[0] == '-' ? 1 : 0;
    // strtoll alone would accept leading blanks, a plus sign or a second "0x", and would stop
    // quietly at the first wrong character, reading "7a" as 7.
    if (digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789", start) !=
        std::string::npos)
        return false;
    // strtoll sets errno on overflow but does not clear it on success. The clamped result it
    // returns could still lie within the limits, so the range test alone is not enough.
    errno = 0;
    const long long parsed = std::strtoll(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

bool NumberIn(const std::string& text, int low, int high, int& value) {
    long long parsed = 0;
    if (!NumberIn(text, static_cast<long long>(low), static_cast<long long>(high), parsed))
        return false;
    // Nothing is lost in the cast, as the parsed number lies between two int limits.
    value = static_cast<int>(parsed);
    return true;
}

bool NumberIn(const std::string& text, long long low, long long high, long long& value,
              std::string& error) {
    if (NumberIn(text, low, high, value))
        return true;
    error = "\"" + text + "\" is not a number from " + std::to_string(low) + " to " +
            std::to_string(high);
    return false;
}

bool NumberIn(const std::string& text, int low, int high, int& value, std::string& error) {
    long long parsed = 0;
    if (!NumberIn(text, static_cast<long long>(low), static_cast<long long>(high), parsed, error))
        return false;
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace sim
