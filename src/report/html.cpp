/*
 * Turns values into text for HTML pages: escaped text, URL paths, times, ages and sizes. The
 * functions keep no state between calls, and each result is a new string; TimeHtml builds on
 * IsoUtc for the machine-readable half of its element.
 */
#include "report/html.h"
#include "common/time_text.h"
#include "common/utf8_text.h"

#include <cstdio>
#include <ctime>

std::string Escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8Length(text, i);
        // No valid UTF-8 character starts here: one byte becomes U+FFFD and the scan resumes at
        // the next, so the output stays valid UTF-8.
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        const char c = text[i++];
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // Both kinds of quote are escaped, so the result also fits inside a quoted attribute.
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '\t':
            case '\n':
                out += ' ';
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += "\xef\xbf\xbd";
                else
                    out += c;
        }
    }
    return out;
}

std::string UrlPath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        // Unsigned, because a negative char would give a negative index into kHex. A blank becomes
        // "%20", and a character of two UTF-8 bytes becomes two such groups.
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string IsoUtc(int64_t seconds) {
    return UtcText(seconds, "%Y-%m-%dT%H:%M:%SZ");
}

std::string TimeHtml(int64_t seconds) {
    // Zero and negative times stand for something that has not happened.
    if (seconds <= 0)
        return "never";
    const time_t t = static_cast<time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return "<time datetime=\"" + IsoUtc(seconds) + "\">" + text + "</time>";
}

std::string AgeText(int64_t seconds) {
    if (seconds < 0)
        seconds = 0;
    // Whole units, rounded down: 3700 s gives "1 h 1 min", 7200 s "2 h" and 90000 s "1 d 1 h".
    const int64_t minutes = seconds / 60;
    const int64_t hours = minutes / 60;
    const int64_t days = hours / 24;
    if (minutes < 1)
        return "under a minute";
    if (hours < 1)
        return std::to_string(minutes) + " min";
    if (days < 1)
        return std::to_string(hours) + " h" +
               (minutes % 60 ? " " + std::to_string(minutes % 60) + " min" : "");
    return std::to_string(days) + " d " + std::to_string(hours % 24) + " h";
}

std::string SizeText(int64_t bytes) {
    if (bytes < 1000)
        return std::to_string(bytes) + " B";
    static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1000;
    int unit = 0;
    // From 999.95 on, one decimal would print "1000.0", so 999950 bytes become "1.0 MB" while
    // 999949 stay "999.9 kB". The limit on `unit` keeps the index on the last entry, "PB".
    while (value >= 999.95 && unit < 4) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}
