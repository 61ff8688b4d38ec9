/*
 * Breaks the seconds down in UTC and formats them; a result too long for the buffer comes out
 * empty.
 */
#include "common/time_text.h"

#include <ctime>

std::string UtcText(int64_t seconds, const char* format) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, format, &utc);
    return std::string(text, n);
}
