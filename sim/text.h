// Text helpers of the simulator: escapes for scenario values and log lines,
// the numbers and trimming of scenario values, and the two-digits-per-byte
// hexadecimal form that the bus uses for data.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// Bytes as readable text: printable ASCII as is, backslash as "\\", carriage
// return, line feed and tab as "\r", "\n", "\t", every other byte as "\xHH".
std::string Escape(const std::string& bytes);

// The reverse of Escape, for scenario values: "\r", "\n", "\t", "\\", "\s" (a
// blank, for leading or trailing blanks) and "\xHH". False, with a message in
// `error`, for an unknown or incomplete escape.
bool Unescape(const std::string& text, std::string& bytes, std::string& error);

// The text without leading and trailing blanks and tabs.
std::string Trim(const std::string& text);

// The whole text as a number: decimal with an optional minus, or hexadecimal
// after "0x". False when it is none or lies outside [low, high]; the forms with
// `error` say so there ("\"x\" is not a number from LOW to HIGH").
bool NumberIn(const std::string& text, long long low, long long high, long long& value);
bool NumberIn(const std::string& text, int low, int high, int& value);
bool NumberIn(const std::string& text, long long low, long long high, long long& value,
              std::string& error);
bool NumberIn(const std::string& text, int low, int high, int& value, std::string& error);

// Every byte as two lower-case hexadecimal digits.
std::string ToHex(const std::string& bytes);

// Pairs of hexadecimal digits (either case) to bytes. False for an odd count or a
// character that is not a hexadecimal digit; `bytes` is left as it was then.
bool FromHex(std::string_view digits, std::string& bytes);

}  // namespace sim
