// Small pieces of the pages: escaped text, times, ages and sizes.
#pragma once

#include <cstdint>
#include <string>

// Text made safe for an element or an attribute value: valid UTF-8 (anything
// else becomes U+FFFD), no control characters, & < > " ' escaped.
std::string Escaped(const std::string& text);
// A path for an href: each segment percent-encoded beyond the unreserved.
std::string UrlPath(const std::string& path);
// "2024-05-01 11:45:10 UTC" in a <time> element with its ISO 8601 form;
// "never" for 0.
std::string TimeHtml(int64_t seconds);
// ISO 8601 with the zone: "2024-05-01T11:45:10Z".
std::string IsoUtc(int64_t seconds);
// "4 min", "3 h 12 min", "2 d 5 h".
std::string AgeText(int64_t seconds);
// "812 B", "12.4 kB", "1.2 MB", "3.0 GB".
std::string SizeText(int64_t bytes);
