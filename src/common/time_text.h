// Times as text: seconds since 1970 written in UTC by a strftime format, the
// one way every program beside the tool writes a UTC time.
#pragma once

#include <cstdint>
#include <string>

// `seconds` in UTC through `format` ("%Y-%m-%dT%H:%M:%SZ" for ISO 8601).
std::string UtcText(int64_t seconds, const char* format);
