// Durations as the configuration files write them, one reader for every key
// that takes one: a whole number of seconds, or a whole number with a unit,
// a blank between them allowed:
//
//   s          seconds   90, 90s
//   m or min   minutes   45m, 45min
//   h          hours     2h
//   d          days      1d
#pragma once

#include <cstdint>
#include <string>

// The seconds of `text`, more than 0 and at most `most`. False, with `why`
// (the text quoted, then what is wrong with it), for anything else.
bool ParseDuration(const std::string& text, int64_t most, int64_t& seconds, std::string& why);
