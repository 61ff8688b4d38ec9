/*
 * Formats in two passes: one to measure, one to write into a buffer of that size plus the
 * terminator.
 */
#include "common/text_printf.h"

#include <cstdio>
#include <vector>

std::string StringVPrintf(const char* format, va_list args) {
    // Measuring uses up its argument list, so it gets a copy and `args` remains for the second
    // pass.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed <= 0)
        return std::string();
    std::vector<char> buffer(static_cast<size_t>(needed) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<size_t>(needed));
}

std::string StringPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = StringVPrintf(format, args);
    va_end(args);
    return text;
}
