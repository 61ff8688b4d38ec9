/*
 * Converts between integers and their text. The lenient readers accumulate in uint32_t, where
 * overflow wraps by definition, and return the bits as an int. The range-checked readers scan by
 * the same rules but let a 64-bit magnitude saturate, then report whether it fits. The
 * address-form readers look for a leading "0x" and pass the text on to the hexadecimal or decimal
 * reader.
 */
#include "common/number_text.h"

#include <climits>
#include <cstdint>
#include <cstdio>

int htoi(const std::string& text, bool isSigned) {
    uint32_t value = 0;
    bool negative = false;
    for (unsigned char c : text) {
        if (c == '-') {
            negative = !negative;
            continue;
        }
        const int d = HexDigitValue(static_cast<char>(c));
        if (d >= 0)
            value = (value << 4) + static_cast<uint32_t>(d);
    }
    // A text without a single pair of digits has no width to be signed in; it
    // reads as unsigned (so the empty text is 0).
    const size_t pairs = text.size() / 2;
    // The width comes from the length of the text, skipped characters included. "FF" is one pair:
    // mask 0x100, half 0x80, so 0xFF becomes 0x100 - 0xFF = 1 and is negated to -1.
    if (isSigned && pairs > 0) {
        // A shift by 32 would be undefined, so four pairs use 0, which is 2^32 modulo 2^32. Half
        // is then 0 as well: "00000001" is negated twice and stays 1, while "FFFFFFFF" is already
        // -1.
        const uint32_t mask = pairs >= 4 ? 0u : (1u << (8 * pairs));
        const int32_t half = static_cast<int32_t>(mask / 2);
        if (static_cast<int32_t>(value) >= half) {
            value = mask - value;
            negative = true;
        }
    }
    const uint32_t result = negative ? 0u - value : value;
    return static_cast<int32_t>(result);
}

std::string itos(long value, int decimals, bool blank) {
    const bool negative = value < 0;
    // Negated as unsigned, because the magnitude of the lowest long does not fit in a long.
    const unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(value)
                                                  : static_cast<unsigned long long>(value);
    // Zeros are put in front until a digit stands before the period: 5 with two decimals becomes
    // "005", then "0.05".
    std::string digits = std::to_string(magnitude);
    if (decimals < 0)
        decimals = 0;
    while (digits.size() < static_cast<size_t>(decimals) + 1) digits.insert(digits.begin(), '0');
    if (decimals != 0)
        digits.insert(digits.size() - static_cast<size_t>(decimals), ".");
    if (negative) {
        if (blank)
            digits.insert(digits.begin(), ' ');
        digits.insert(digits.begin(), '-');
    }
    return digits;
}

int stoi(const std::string& text) {
    uint32_t result = 0;
    bool negative = false;
    for (unsigned char c : text) {
        if (c == '-') {
            // Repeated signs do not cancel as they do in htoi: "--5" is -5.
            negative = true;
        } else if (c >= '0' && c <= '9') {
            result = result * 10u + static_cast<uint32_t>(c - '0');
        } else {
            break;
        }
    }
    return static_cast<int32_t>(negative ? 0u - result : result);
}

int ParseAddressForm(const std::string& text) {
    if (text.compare(0, 2, "0x") == 0)
        return htoui(text.substr(2));
    return ::stoi(text);
}

namespace {

// Accumulated magnitudes stop here: far past the int range, and the
// accumulator itself never overflows.
constexpr uint64_t kMagnitudeCap = uint64_t{1} << 40;

uint64_t AddDigit(uint64_t magnitude, unsigned base, int digit) {
    // Cannot overflow: the magnitude is at most 2^40 and the base at most 16. Once at the cap, it
    // stays there.
    const uint64_t next = magnitude * base + static_cast<uint64_t>(digit);
    return next < kMagnitudeCap ? next : kMagnitudeCap;
}

bool SignedFits(uint64_t magnitude, bool negative, int& value) {
    // The negative side reaches one further: 2147483648 fits with a minus sign and not without.
    // The negation below is done in 64 bits for the same reason.
    const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    if (magnitude > limit)
        return false;
    const int64_t wide = static_cast<int64_t>(magnitude);
    value = static_cast<int>(negative ? -wide : wide);
    return true;
}

// `htoui` without the wrap.
bool HexInRange(const std::string& text, int& value) {
    uint64_t magnitude = 0;
    bool negative = false;
    for (char c : text) {
        if (c == '-') {
            negative = !negative;
            continue;
        }
        const int d = HexDigitValue(c);
        if (d >= 0)
            magnitude = AddDigit(magnitude, 16, d);
    }
    return SignedFits(magnitude, negative, value);
}

}  // namespace

// The scan must stay in step with stoi, so that both give the same number whenever this returns
// true. Text without digits gives 0 and true; on false, `value` is left as it was.
bool StoiInRange(const std::string& text, int& value) {
    uint64_t magnitude = 0;
    bool negative = false;
    for (char c : text) {
        if (c == '-') {
            negative = true;
        } else if (c >= '0' && c <= '9') {
            magnitude = AddDigit(magnitude, 10, c - '0');
        } else {
            break;
        }
    }
    return SignedFits(magnitude, negative, value);
}

bool ParseAddressFormInRange(const std::string& text, int& value) {
    if (text.compare(0, 2, "0x") == 0)
        return HexInRange(text.substr(2), value);
    return StoiInRange(text, value);
}

int ParseAtoi(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Stopping here keeps the long long from overflowing on long input. The bound is one past
        // INT_MAX so that "-2147483648" is still read exactly; the clamps below handle the rest.
        if (value > static_cast<long long>(INT_MAX) + 1)
            break;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}
