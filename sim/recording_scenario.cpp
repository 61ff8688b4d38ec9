// Scenario keys of recordings, and datasets written as field values.
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "protocol/frame_codecs.h"
#include "recordings.h"
#include "text.h"

namespace sim {
namespace {

// Must equal the constant of the same name in recording_behaviour.cpp, which serves the datasets
// built here without checking their length.
constexpr size_t kDatasetBytes = 128;

// An empty part in the middle is kept, so "a,,b" gives three parts, while a separator at the very
// end adds none. Callers decide what an empty part means: BuildDataset skips it, FileEntry rejects
// it as an unknown field.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(Trim(part));
    return parts;
}

// "2024-05-01 11:45:10" (UTC) or seconds since 1970.
bool Time(const std::string& text, uint32_t& seconds, std::string& error) {
    long long value = 0;
    // A plain number is tried first: "1714563910" and "2024-05-01 11:45:10" give the same result.
    if (NumberIn(text, 0, 0xffffffffLL, value)) {
        seconds = static_cast<uint32_t>(value);
        return true;
    }
    std::tm t{};
    char rest = 0;
    // The final %c is there to fail: exactly six conversions mean the text ended after the
    // seconds, and a seventh means something followed them.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec, &rest) != 6) {
        error = "\"" + text + "\" is not a time (YYYY-MM-DD HH:MM:SS or seconds)";
        return false;
    }
    // std::tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // timegm() reads the fields as UTC, so the result doesn't depend on the time zone of the
    // machine.
    const long long s = static_cast<long long>(timegm(&t));
    // The device's time is an unsigned 32-bit number, so dates before 1970 and those beyond its
    // range are refused.
    if (s < 0 || s > 0xffffffffLL) {
        error = "\"" + text + "\" is outside the device's time range";
        return false;
    }
    seconds = static_cast<uint32_t>(s);
    return true;
}

// Each kind fixes both the text PutField accepts and the bytes it writes; kCurve, kDevices and
// kName start with a count byte at the field's offset.
enum class eField { kByte, kWord, kLong, kChar, kTime, kCurve, kDevices, kName };

// One named place in a dataset, with the offset counted in bytes from its start. The name is not
// copied, so it has to point to text that lives on, such as a literal.
struct sField {
    const char* name;
    size_t offset;
    eField type;
};

// The tables are built once and live until the program ends, so callers may keep the reference. A
// type in neither instrument range gets the logger's table.
const std::vector<sField>& Layout(int type) {
    static const std::vector<sField> second = {
        {"time", 0, eField::kTime},        {"kind", 5, eField::kChar},
        {"fluoF", 10, eField::kWord},      {"fluoFm", 12, eField::kWord},
        {"par", 14, eField::kWord},        {"temp", 16, eField::kWord},
        {"etr_factor", 18, eField::kByte}, {"oxygen", 19, eField::kWord},
        {"ph", 21, eField::kWord},         {"conductivity", 23, eField::kWord},
        {"aux", 25, eField::kWord},        {"flags", 28, eField::kByte},
        {"mode", 29, eField::kByte},       {"sg", 30, eField::kByte},
        {"curve", 31, eField::kCurve},
    };
    static const std::vector<sField> water = {
        {"time", 0, eField::kTime},        {"kind", 5, eField::kChar},
        {"fluoF", 10, eField::kWord},      {"fluoFm", 12, eField::kWord},
        {"par", 14, eField::kWord},        {"temp", 16, eField::kWord},
        {"etr_factor", 18, eField::kByte}, {"gain", 19, eField::kByte},
        {"ubat", 20, eField::kByte},       {"depth", 21, eField::kWord},
        {"sg", 30, eField::kByte},         {"curve", 31, eField::kCurve},
    };
    // Some of these fields share bytes: the text of "name" runs from 13 over "fluoF", and a curve
    // of five values reaches 35, the count of "devices". Items are applied in the order written,
    // so the later one wins.
    static const std::vector<sField> logger = {
        {"time", 0, eField::kTime},        {"kind", 4, eField::kChar},
        {"sub", 5, eField::kChar},         {"humidity", 6, eField::kWord},
        {"extras", 11, eField::kByte},     {"fluoF", 13, eField::kWord},
        {"fluoFm", 15, eField::kWord},     {"par", 17, eField::kWord},
        {"temp", 19, eField::kWord},       {"etr_factor", 24, eField::kByte},
        {"curve", 25, eField::kCurve},     {"zone", 127, eField::kByte},
        {"devices", 35, eField::kDevices}, {"name", 12, eField::kName},
    };
    if (type >= 0x70 && type <= 0x73)
        return water;
    if (type >= 0x03 && type <= 0x06)
        return second;
    return logger;
}

// A position behind the end is ignored, so no write can lengthen the dataset. Masking keeps the
// low eight bits, which turns -1 into 0xff.
void PutByte(std::string& b, size_t k, long long v) {
    if (k < b.size())
        b[k] = static_cast<char>(v & 0xff);
}
// High byte first: 0x1234 at offset 10 puts 0x12 at 10 and 0x34 at 11. PutLong builds on the same
// order, and StartTime reads it back.
void PutWord(std::string& b, size_t k, long long v) {
    PutByte(b, k, v >> 8);
    PutByte(b, k + 1, v);
}
void PutLong(std::string& b, size_t k, long long v) {
    PutWord(b, k, v >> 16);
    PutWord(b, k + 2, v);
}

// "byte12", "word8", "long0": any offset, for fields without a name.
bool RawField(const std::string& name, sField& field) {
    const struct {
        const char* prefix;
        eField type;
    } kinds[] = {{"byte", eField::kByte}, {"word", eField::kWord}, {"long", eField::kLong}};
    for (const auto& k : kinds) {
        const std::string prefix = k.prefix;
        // The offset may be any from 0 to 127. A word or long that starts too near the end loses
        // the bytes that don't fit, because PutByte drops them.
        long long offset = 0;
        if (name.compare(0, prefix.size(), prefix) == 0 &&
            NumberIn(name.substr(prefix.size()), 0, kDatasetBytes - 1, offset)) {
            field = {k.prefix, static_cast<size_t>(offset), k.type};
            return true;
        }
    }
    return false;
}

// Writes one value into b, or sets error and returns false. Lists are written item by item, so b
// can be partly changed after a failure; BuildDataset therefore works on a copy of its own.
bool PutField(const sField& f, const std::string& value, std::string& b, std::string& error) {
    long long v = 0;
    switch (f.type) {
        case eField::kByte:
            // The range spans signed and unsigned readings, here and for words and longs: -1 and
            // 255 store the same byte.
            if (!NumberIn(value, -128, 255, v, error))
                return false;
            PutByte(b, f.offset, v);
            return true;
        case eField::kWord:
            // "-": the marker of a field without a value.
            if (value == "-") {
                // The same bytes as -32768, so that number can't be told from a missing value.
                PutWord(b, f.offset, 0x8000);
                return true;
            }
            if (!NumberIn(value, -32768, 65535, v, error))
                return false;
            PutWord(b, f.offset, v);
            return true;
        case eField::kLong:
            if (!NumberIn(value, -2147483648LL, 0xffffffffLL, v, error))
                return false;
            PutLong(b, f.offset, v);
            return true;
        case eField::kChar:
            if (value.size() != 1) {
                error = "\"" + value + "\" is not one character";
                return false;
            }
            // The cast keeps a character above 0x7f from becoming a negative number on the way.
            PutByte(b, f.offset, static_cast<unsigned char>(value[0]));
            return true;
        case eField::kTime: {
            uint32_t seconds = 0;
            if (!Time(value, seconds, error))
                return false;
            PutLong(b, f.offset, seconds);
            return true;
        }
        case eField::kCurve: {
            // A count byte at the field's offset, then one word per value. The count is known only
            // after the loop and is written last; an empty value gives a curve of 0 points.
            std::istringstream in(value);
            size_t n = 0;
            for (std::string item; in >> item; ++n) {
                if (!NumberIn(item, -32768, 65535, v, error))
                    return false;
                // Tests the low byte of the word about to be written. For a curve at 31, value
                // number 47 (from 0) ends at 31 + 1 + 94 + 1 = 127, the last byte, so 48 values
                // fit.
                if (f.offset + 1 + 2 * n + 1 >= kDatasetBytes) {
                    error = "the curve does not fit into the dataset";
                    return false;
                }
                PutWord(b, f.offset + 1 + 2 * n, v);
            }
            PutByte(b, f.offset, static_cast<long long>(n));
            return true;
        }
        case eField::kDevices: {
            // "5/1234 7/0a1f": device number and id; entries of 3 bytes from 41.
            std::istringstream in(value);
            size_t n = 0;
            for (std::string item; in >> item; ++n) {
                const size_t slash = item.find('/');
                long long id = 0;
                // The number before the slash is one byte; the id is hexadecimal without a prefix,
                // hence the added "0x". "5/1234" as the first item stores 05 12 34 at 41 to 43.
                // The last test admits 29 entries, the 29th ending at 41 + 84 + 2 = 127.
                if (slash == std::string::npos || !NumberIn(item.substr(0, slash), 0, 255, v) ||
                    !NumberIn("0x" + item.substr(slash + 1), 0, 0xffff, id) ||
                    41 + 3 * n + 2 >= kDatasetBytes) {
                    error = "\"" + item + "\" is not a device NUMBER/HEXID";
                    return false;
                }
                PutByte(b, 41 + 3 * n, v);
                PutWord(b, 41 + 3 * n + 1, id);
            }
            // The count goes to the field's own offset, apart from the entries, which start at the
            // fixed position 41.
            PutByte(b, f.offset, static_cast<long long>(n));
            return true;
        }
        case eField::kName: {
            std::string bytes;
            // Escapes are resolved first, so the limit and the stored length count the bytes of
            // the name and not the characters typed.
            if (!Unescape(value, bytes, error))
                return false;
            // One length byte and the name have to end within the dataset: at offset 12 there is
            // room for 115 bytes. Without this test replace() could make the dataset longer than
            // 128.
            if (f.offset + 1 + bytes.size() > kDatasetBytes) {
                error = "the name does not fit into the dataset";
                return false;
            }
            PutByte(b, f.offset, static_cast<long long>(bytes.size()));
            b.replace(f.offset + 1, bytes.size(), bytes);
            return true;
        }
    }
    return false;
}

// "INDEX" or "INDEX xTIMES".
bool DatasetFault(const std::string& text, std::optional<sDatasetFault>& fault,
                  std::string& error) {
    std::istringstream in(text);
    std::string index;
    std::string times;
    std::string rest;
    in >> index >> times >> rest;
    long long i = 0;
    // Stays at -1 when no xTIMES follows, which Hits takes as a fault that never runs out.
    long long n = -1;
    // "5 x2" hits slot 5 twice. A third word lands in rest and makes the line invalid, as does a
    // count without its x.
    if (!NumberIn(index, 0, 0xffffffffLL, i) || !rest.empty() ||
        (!times.empty() && (times[0] != 'x' || !NumberIn(times.substr(1), 1, 1000000, n)))) {
        error = "expected a ring index, optionally followed by xTIMES";
        return false;
    }
    fault = sDatasetFault{static_cast<uint32_t>(i), static_cast<int>(n)};
    return true;
}

// "first 98, last 1, number 7, status 2, start 2024-05-01 11:45:10, size 4".
bool FileEntry(const std::string& text, sRecordedFile& file, std::string& error) {
    // The two flags record that the ring positions were given, since 0 is a valid slot and can't
    // serve as the sign of a missing one.
    bool first = false;
    bool last = false;
    for (const std::string& item : Split(text, ',')) {
        const size_t blank = item.find(' ');
        const std::string name = item.substr(0, blank);
        const std::string value = blank == std::string::npos ? "" : Trim(item.substr(blank));
        long long v = 0;
        bool ok = true;
        if (name == "first" || name == "last" || name == "size") {
            ok = NumberIn(value, 0, 0xffffffffLL, v, error);
            // The value is stored before ok is tested. That does no harm, because after a false
            // return ParseRecordingKey doesn't add the file.
            const uint32_t n = static_cast<uint32_t>(v);
            if (name == "first") {
                file.first = n;
                first = true;
            } else if (name == "last") {
                file.last = n;
                last = true;
            } else {
                file.size = n;
            }
        } else if (name == "number") {
            ok = NumberIn(value, 0, 0xffff, v, error);
            file.number = static_cast<int>(v);
        } else if (name == "status") {
            ok = NumberIn(value, 0, 255, v, error);
            file.status = static_cast<int>(v);
        } else if (name == "grow") {
            ok = NumberIn(value, 1, 0x7fffffffLL, v, error);
            file.growMs = static_cast<uint32_t>(v);
        } else if (name == "until") {
            ok = NumberIn(value, 0, 0xffffffffLL, v, error);
            file.growUntil = static_cast<uint32_t>(v);
        } else if (name == "start") {
            uint32_t seconds = 0;
            ok = Time(value, seconds, error);
            file.startTime = seconds;
        } else {
            error = "unknown file field \"" + name +
                    "\" (first, last, number, status, start, size, grow, until)";
            return false;
        }
        if (!ok)
            return false;
    }
    if (!first || !last) {
        error = "a file needs its first and last ring index";
        return false;
    }
    // Set after the loop because the items may come in any order. GrowFiles counts from this slot
    // each time, while it overwrites last.
    file.grownFrom = file.last;
    return true;
}

// "COUNT, SIZE": files 1..COUNT of SIZE datasets each, back to back from slot 0.
bool FileSeries(const std::string& text, sRecordings& r, std::string& error) {
    const std::vector<std::string> parts = Split(text, ',');
    long long count = 0;
    long long size = 0;
    if (parts.size() != 2 || !NumberIn(parts[0], 1, 255, count) ||
        !NumberIn(parts[1], 1, 0xffff, size)) {
        error = "expected COUNT, SIZE (1..255 files of 1..65535 datasets)";
        return false;
    }
    // "3, 10" gives files 1 to 3 in slots 0-9, 10-19 and 20-29. Even 255 files of 65535 datasets
    // end at slot 16711424, well within 32 bits. The files are added to those already there.
    for (long long i = 0; i < count; ++i) {
        sRecordedFile file;
        file.id = static_cast<int>(i + 1);
        file.number = static_cast<int>(i + 1);
        file.first = static_cast<uint32_t>(i * size);
        file.last = static_cast<uint32_t>(i * size + size - 1);
        file.grownFrom = file.last;
        r.files.push_back(file);
    }
    return true;
}

// "7 0a1f Greenhouse 3": number, four-character id, name.
bool Head(const std::string& text, sRecordingHead& head, std::string& error) {
    std::istringstream in(text);
    std::string number;
    std::string id;
    in >> number >> id;
    std::string name;
    // Takes the rest of the line, so a name may contain blanks; the one before it is trimmed off
    // below.
    std::getline(in, name);
    long long v = 0;
    std::string idBytes;
    std::string ignored;
    // The id is measured after its escapes are resolved. Unescape's own message is dropped in
    // favour of one that shows the whole expected form.
    if (!NumberIn(number, 0, 255, v) || !Unescape(id, idBytes, ignored) || idBytes.size() != 4) {
        error = "expected NUMBER ID NAME, with an ID of four characters";
        return false;
    }
    head.number = static_cast<int>(v);
    head.id = idBytes;
    if (!Unescape(Trim(name), head.name, error))
        return false;
    // 20 bytes is the width HeadText pads to; a longer name would be cut there without notice, so
    // it is refused here.
    if (head.name.size() > 20) {
        error = "a head's name has at most 20 bytes";
        return false;
    }
    return true;
}

// Creates the object on first use. Its mere existence marks a device as one with recordings, for
// FinishRecordings as well as AttachRecordings.
sRecordings& Recordings(sDeviceData& device) {
    if (!device.recordings)
        device.recordings = std::make_shared<sRecordings>();
    return *device.recordings;
}

// The number after a key's prefix: "file3" gives 3.
bool KeyNumber(const std::string& key, size_t prefix, long long high, long long& value) {
    return NumberIn(key.substr(prefix), 0, high, value);
}

}  // namespace

// Turns a dataset's text into its 128 bytes, either from raw digits after "hex " or from a list
// such as "time 1714563910, temp 215", where the type selects the named fields. The result is
// assigned only on success, so a failure leaves bytes as it was.
bool BuildDataset(int type, const std::string& text, std::string& bytes, std::string& error) {
    std::string b(kDatasetBytes, '\0');
    const std::string trimmed = Trim(text);
    if (trimmed.compare(0, 4, "hex ") == 0) {
        std::string digits;
        for (const char c : trimmed.substr(4)) {
            if (c != ' ')
                digits += c;
        }
        std::string raw;
        if (!FromHex(digits, raw) || raw.size() > kDatasetBytes) {
            error = "expected at most 256 hexadecimal digits after \"hex\"";
            return false;
        }
        // Shorter input is filled up with zeros. Nothing else is added in this form, not even the
        // default for "kind".
        bytes = raw;
        bytes.resize(kDatasetBytes, '\0');
        return true;
    }
    const std::vector<sField>& layout = Layout(type);
    // Every dataset is a measurement unless it says otherwise.
    for (const sField& f : layout) {
        // The offset has to come from the layout, as "kind" lies at 5 for instruments and at 4 for
        // loggers.
        if (std::string(f.name) == "kind")
            PutByte(b, f.offset, 'F');
    }
    for (const std::string& item : Split(trimmed, ',')) {
        // Stray commas are tolerated.
        if (item.empty())
            continue;
        const size_t blank = item.find(' ');
        const std::string name = item.substr(0, blank);
        const std::string value = blank == std::string::npos ? "" : Trim(item.substr(blank));
        sField field{};
        // Raw names such as "word8" are tried first; the table is searched only when they don't
        // match.
        bool known = RawField(name, field);
        for (const sField& f : layout) {
            if (!known && name == f.name) {
                field = f;
                known = true;
            }
        }
        if (!known) {
            error = "unknown field \"" + name + "\"";
            return false;
        }
        std::string problem;
        if (!PutField(field, value, b, problem)) {
            // PutField knows only the value, so the field's name is put in front here, and
            // FinishRecordings adds the key: "key dataset5: temp: ...".
            error = name + ": " + problem;
            return false;
        }
    }
    bytes = b;
    return true;
}

// Tells whether a key belongs to ParseRecordingKey, which has a branch for each name listed here.
// A name added only to this list would be accepted there and have no effect.
bool IsRecordingKey(const std::string& key) {
    static const char* const kNames[] = {
        "device_number", "ring_capacity",      "catalogue_slots",       "newest_file",
        "datasets_fill", "datasets_fill_step", "silent_after_datasets", "bad_checksum_dataset",
        "short_dataset", "lost_dataset",       "garbled_dataset",       "file_series",
    };
    for (const char* name : kNames) {
        if (key == name)
            return true;
    }
    for (const char* prefix : {"file", "head", "dataset"}) {
        const std::string p = prefix;
        // The prefix needs at least one digit and nothing but digits after it: "file3" matches,
        // "file" and "file3a" don't. Whether the number is in range is left to ParseRecordingKey,
        // which has a message for it.
        if (key.size() > p.size() && key.compare(0, p.size(), p) == 0 &&
            key.find_first_not_of("0123456789", p.size()) == std::string::npos)
            return true;
    }
    return false;
}

// Stores one key in the device's recordings, creating them if this is the first. Simple values are
// checked at once, while the dataset texts are only kept for FinishRecordings.
bool ParseRecordingKey(const std::string& key, const std::string& value, sDeviceData& device,
                       std::string& error) {
    sRecordings& r = Recordings(device);
    long long v = 0;
    if (key == "device_number") {
        if (!NumberIn(value, 0, 0xffff, v, error))
            return false;
        r.deviceNumber = static_cast<int>(v);
    } else if (key == "ring_capacity") {
        if (!NumberIn(value, 0, 0xffffffffLL, v, error))
            return false;
        r.capacity = static_cast<uint32_t>(v);
    } else if (key == "catalogue_slots") {
        if (!NumberIn(value, 0, 255, v, error))
            return false;
        r.catalogueSlots = static_cast<int>(v);
    } else if (key == "newest_file") {
        if (!NumberIn(value, 0, 255, v, error))
            return false;
        r.newestId = static_cast<int>(v);
    } else if (key == "datasets_fill") {
        // Kept as text because the fields' offsets depend on the device's type, which may not be
        // known yet.
        r.fillText = value;
    } else if (key == "datasets_fill_step") {
        if (!NumberIn(value, 0, 0xffffffffLL, v, error))
            return false;
        r.fillStepSeconds = static_cast<uint32_t>(v);
    } else if (key == "silent_after_datasets") {
        if (!NumberIn(value, 0, 0x7fffffffLL, v, error))
            return false;
        r.silentAfterDatasets = static_cast<long>(v);
    } else if (key == "file_series") {
        // Has to be tested before the "file" prefix further down, which would look for a number in
        // "_series". For the same reason the datasets_ keys come before "dataset".
        return FileSeries(value, r, error);
    } else if (key == "bad_checksum_dataset") {
        return DatasetFault(value, r.badChecksum, error);
    } else if (key == "short_dataset") {
        return DatasetFault(value, r.shortAnswer, error);
    } else if (key == "lost_dataset") {
        return DatasetFault(value, r.lostAnswer, error);
    } else if (key == "garbled_dataset") {
        return DatasetFault(value, r.garbled, error);
    } else if (key.compare(0, 7, "dataset") == 0) {
        if (!KeyNumber(key, 7, 0xffffffffLL, v)) {
            error = "the ring index is out of range";
            return false;
        }
        // A slot given twice keeps the later text.
        r.datasetTexts[static_cast<uint32_t>(v)] = value;
    } else if (key.compare(0, 4, "file") == 0) {
        sRecordedFile file;
        if (!KeyNumber(key, 4, 255, v)) {
            error = "file ids go from 0 to 255";
            return false;
        }
        file.id = static_cast<int>(v);
        if (!FileEntry(value, file, error))
            return false;
        r.files.push_back(file);
    } else if (key.compare(0, 4, "head") == 0) {
        // KeyNumber sets the upper limit only. Without the test for 0, "head0" would reach for the
        // element before the first.
        if (!KeyNumber(key, 4, 3, v) || v < 1) {
            error = "heads are head1, head2 and head3";
            return false;
        }
        // Heads may come in any order: "head3" alone makes room for three and leaves the first two
        // at their defaults.
        if (r.heads.size() < static_cast<size_t>(v))
            r.heads.resize(static_cast<size_t>(v));
        return Head(value, r.heads[static_cast<size_t>(v - 1)], error);
    }
    return true;
}

// Builds the datasets from the texts kept by ParseRecordingKey. It must run after the device's
// last key, when the type is final, and before the first command, because DatasetAt looks only at
// the built bytes.
bool FinishRecordings(sDeviceData& device, std::string& error) {
    if (!device.recordings)
        return true;
    sRecordings& r = *device.recordings;
    for (const auto& [index, text] : r.datasetTexts) {
        std::string problem;
        if (!BuildDataset(device.type, text, r.datasets[index], problem)) {
            error = "key dataset" + std::to_string(index) + ": " + problem;
            return false;
        }
    }
    // Without a fill text r.fill stays unset, and DatasetAt returns zeros for slots that have no
    // dataset of their own.
    if (r.fillText) {
        std::string bytes;
        std::string problem;
        if (!BuildDataset(device.type, *r.fillText, bytes, problem)) {
            error = "key datasets_fill: " + problem;
            return false;
        }
        r.fill = bytes;
    }
    return true;
}

}  // namespace sim
