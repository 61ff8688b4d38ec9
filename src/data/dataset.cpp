/*
 * Turns the hexadecimal text of a dataset into 128 bytes and back, and reads times out of it.
 * Words and 32-bit counts are put together from single bytes, high byte first, so the bounds
 * checks of Byte and SetByte cover them too. Device times stay 64-bit until the C library splits
 * them into calendar fields.
 */
#include "data/dataset.h"

#include <ctime>

#include "protocol/frame_codecs.h"

static_assert(sizeof(time_t) >= 8, "device times beyond 2038 need a 64-bit time_t");

cDataset::cDataset(const std::string& text) {
    for (size_t k = 0; k < kBytes; ++k) bytes_[k] = static_cast<uint8_t>(HexByteAt(text, 2 * k));
}

int cDataset::Word(size_t k) const {
    const int raw = Byte(k) * 256 + Byte(k + 1);
    // Bytes 0xFF 0xFE give 65534, which is 0x8000 or more, so the result is 65534 - 65536 = -2.
    return raw >= 0x8000 ? raw - 0x10000 : raw;
}

uint32_t cDataset::Count32(size_t k) const {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint32_t>(Byte(k + i));
    return value;
}

cDataset& cDataset::SetByte(size_t k, int value) {
    if (k < kBytes)
        bytes_[k] = static_cast<uint8_t>(value & 0xFF);
    return *this;
}

cDataset& cDataset::SetWord(size_t k, int value) {
    // SetByte keeps the low eight bits of what it gets, so -2 is stored as 0xFF 0xFE and Word
    // reads -2 again.
    SetByte(k, value >> 8);
    return SetByte(k + 1, value);
}

cDataset& cDataset::SetCount32(size_t k, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) SetByte(k + i, static_cast<int>(value >> (24 - 8 * i)));
    return *this;
}

std::string cDataset::Text() const {
    std::string text;
    text.reserve(2 * kBytes);
    for (uint8_t b : bytes_) text += itoh(b);
    return text;
}

namespace {

cDateTime FromTm(const tm& t) {
    cDateTime d;
    d.year = t.tm_year + 1900;
    d.month = t.tm_mon + 1;
    d.day = t.tm_mday;
    d.hour = t.tm_hour;
    d.minute = t.tm_min;
    d.second = t.tm_sec;
    return d;
}

}  // namespace

// The conversions cannot fail for the times the tool handles (0 to a little past
// 2^32 seconds); should the C library refuse one, the epoch is shown.
cDateTime UtcDateTime(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    if (gmtime_r(&t, &parts) == nullptr)
        return cDateTime{};
    return FromTm(parts);
}

cDateTime LocalDateTime(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    if (localtime_r(&t, &parts) == nullptr)
        return cDateTime{};
    return FromTm(parts);
}

int64_t InstrumentRecordTime(const cDataset& data) {
    return data.Count32(0);
}

int64_t LoggerRecordTime(const cDataset& data) {
    // A byte 127 of 8 adds 8 x 900 = 7200 seconds, two hours; the sum is 64-bit because it can
    // pass 2^32.
    return static_cast<int64_t>(data.Count32(0)) + static_cast<int64_t>(data.Byte(127)) * 900;
}
