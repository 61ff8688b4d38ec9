/*
 * Reads a duration in three cuts: the leading digits, one optional blank, and the rest as a unit
 * that must match a table row exactly. The number times the row's scale must then lie between 1
 * and the caller's limit. Success writes only the seconds, failure only the message.
 */
#include "common/duration_text.h"

#include <cctype>

namespace {

// Each unit with its seconds; a unit has one row per spelling.
const struct {
    const char* name;
    int64_t seconds;
} kUnits[] = {
    {"", 1}, {"s", 1}, {"m", 60}, {"min", 60}, {"h", 3600}, {"d", 86400},
};

// More digits than any duration a configuration needs; the product stays
// far inside int64_t.
constexpr size_t kMostDigits = 9;

const char* const kForms =
    " (a whole number of seconds, or with s, m or min, h or d: 90s, 45m, 2h, 1d)";

// "7 days", "12 hours", "90 minutes", "30 seconds": a limit for a message.
std::string LimitText(int64_t seconds) {
    const auto counted = [](int64_t n, const char* unit) {
        return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    };
    // The largest unit that divides evenly is used: 604800 gives "7 days", 5400 gives "90
    // minutes".
    if (seconds % 86400 == 0)
        return counted(seconds / 86400, "day");
    if (seconds % 3600 == 0)
        return counted(seconds / 3600, "hour");
    if (seconds % 60 == 0)
        return counted(seconds / 60, "minute");
    return counted(seconds, "second");
}

}  // namespace

bool ParseDuration(const std::string& text, int64_t most, int64_t& seconds, std::string& why) {
    const std::string quoted = "\"" + text + "\"";
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    size_t unitAt = digits;
    if (unitAt < text.size() && text[unitAt] == ' ')
        ++unitAt;
    const std::string unit = text.substr(unitAt);
    int64_t scale = 0;
    // The empty unit matches only when no blank was skipped, so "90" is accepted and "90 " is not.
    for (const auto& u : kUnits)
        if (unit == u.name && (unitAt == digits || !unit.empty()))
            scale = u.seconds;
    if (digits == 0 || digits > kMostDigits || scale == 0) {
        why = quoted + " is no duration" + kForms;
        return false;
    }
    // At most 999999999 * 86400, about 8.6e13. The digit count was checked above, so std::stoll
    // cannot throw here.
    const int64_t n = std::stoll(text.substr(0, digits)) * scale;
    if (n <= 0) {
        why = quoted + " is no duration (it must be more than 0)";
        return false;
    }
    if (n > most) {
        why = quoted + " is too long (at most " + LimitText(most) + ")";
        return false;
    }
    seconds = n;
    return true;
}
