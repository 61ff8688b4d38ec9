// One dataset of a recording: 128 bytes, sent by the device as 256 hexadecimal
// digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class cDataset {
  public:
    static constexpr size_t kBytes = 128;

    // Byte k is made of digits 2k (high nibble) and 2k+1 (low nibble), each read
    // on its own: a character that is not a hexadecimal digit, or a digit past
    // the end of the text, counts as 0. Characters after digit 255 are ignored.
    explicit cDataset(const std::string& text);
    // A dataset of zero bytes, to be filled with the setters.
    cDataset() = default;

    // The accessors read byte numbers past the end of the dataset as 0.
    int Byte(size_t k) const { return k < kBytes ? bytes_[k] : 0; }
    // Big-endian, signed 16-bit: -32768..32767.
    int Word(size_t k) const;
    // Big-endian, unsigned 32-bit.
    uint32_t Count32(size_t k) const;

    // The setters build datasets the way a device would send them (the bus
    // simulator and tests); writes past the end are dropped.
    cDataset& SetByte(size_t k, int value);
    cDataset& SetWord(size_t k, int value);
    cDataset& SetCount32(size_t k, uint32_t value);
    // The dataset as a device sends it: 256 lower-case hexadecimal digits.
    std::string Text() const;

  private:
    std::array<uint8_t, kBytes> bytes_{};
};

// Word value that marks a field without a value.
constexpr int kInvalidWord = -32768;

// Calendar date and time, month 1..12.
struct cDateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Seconds since 1970-01-01 00:00:00 UTC as a UTC date and time; 64-bit, so the
// whole range of a 32-bit device time (up to the year 2106) converts.
cDateTime UtcDateTime(int64_t seconds);
// The same instant in the local time zone of the computer.
cDateTime LocalDateTime(int64_t seconds);

// Record time of an instrument dataset: bytes 0..3, no zone offset.
int64_t InstrumentRecordTime(const cDataset& data);
// Record time of a logger dataset: bytes 0..3 plus byte 127 quarter hours.
int64_t LoggerRecordTime(const cDataset& data);
