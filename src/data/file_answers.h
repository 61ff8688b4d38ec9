// What the catalogue and download jobs share: the file id the user gives, the
// number fields of device answers, the ring of dataset slots and the data-file
// name.
#pragma once

#include <cstdint>
#include <string>

#include "common/outcome.h"

// The file id given with -d: its leading decimal digits (0 when there are
// none), low 8 bits, as the two hexadecimal digits that the commands carry.
std::string FileIdDigits(const std::string& cmdDownloadName);

// The payload of a valid answer: the whole answer text without its checksum
// digits and terminator, so that they are never read as data.
std::string AnswerBody(const std::string& answer);

// `digits` hexadecimal digits from `pos` of `body`, most significant first,
// each read on its own: a character that is not a digit, or a position past
// the end, counts as 0. At most 8 digits.
uint32_t BodyNumber(const std::string& body, size_t pos, size_t digits);

// A file's datasets: the ring slots from `first` to `last`, both included,
// stepping up and wrapping from capacity - 1 to 0.
struct cRingSpan {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t capacity = 0;

    // The walk ends only when both indices lie below a capacity above 0.
    bool IsWalkable() const { return capacity > 0 && first < capacity && last < capacity; }
    // The slot after `index`.
    uint32_t Next(uint32_t index) const {
        return static_cast<uint64_t>(index) + 1 >= capacity ? 0 : index + 1;
    }
    // Where the walk stops: the slot after `last`.
    uint32_t End() const { return Next(last); }
    // Number of datasets of a walkable span: 1..capacity.
    uint64_t Count() const {
        return first <= last ? uint64_t{last} - first + 1 : uint64_t{capacity} + last - first + 1;
    }
};

// The line that refuses a file description whose ring walk would never end.
constexpr const char* kBadRingMessage = "error: file indices out of range";

// "W24-0007.KRX": the letter, the device number modulo 100 in two digits, the
// file number in at least four.
std::string DataFileName(char letter, int deviceNumber, int fileNumber);

// The data file cannot be created, or a write to it failed: "File Error!" and
// an empty line; the run ends with exit code 1 and what was written stays.
cOutcome FileErrorExit();
