/*
 * Keeps extracts of recordings by key and turns them into one block of bytes and back. Parse fills
 * kept_ from such a block; Find moves an entry to used_ when it is asked for, and Put stores new
 * ones there. Serialize writes used_ alone, so an extract that was not asked for since the last
 * Parse drops out of the next file. Serialize and Parse must keep the same fields in the same
 * order and widths, since the bytes carry no field names.
 */
#include "plot/archive_extract.h"

#include <cstddef>
#include <cstring>

namespace {

const char kMagic[] = "vondrel extracts 1 504\n";
// Parse refuses a file whose first line differs, so a new slot width has to change that line too;
// older files are then discarded instead of misread.
static_assert(kExtractSlot == 504, "the file's header names the slot width");

// Copies the value's own bytes, so the width written follows the type: a field passed without an
// explicit type must stay as wide as the matching Get in Parse.
template <typename T>
void Append(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// A slot is kept as its five fields in order, without padding, so a series'
// slots are written and read as one block.
static_assert(sizeof(sExtractSlot) == 20 && offsetof(sExtractSlot, at) == 0 &&
                  offsetof(sExtractSlot, gapBefore) == 4 && offsetof(sExtractSlot, widest) == 8 &&
                  offsetof(sExtractSlot, lo) == 12 && offsetof(sExtractSlot, hi) == 16,
              "the extracts file holds slots as they lie in memory");

// Reads what Put wrote; any read past the end fails every later one.
struct cReader {
    const std::string& in;
    size_t at = 0;
    bool ok = true;
    template <typename T>
    T Get() {
        T v{};
        if (!ok || in.size() - at < sizeof v) {
            ok = false;
            return v;
        }
        std::memcpy(&v, in.data() + at, sizeof v);
        at += sizeof v;
        return v;
    }
    // A count of items of `size` bytes each that the rest can hold.
    uint32_t Count(size_t size) {
        const uint32_t n = Get<uint32_t>();
        // Dividing the rest cannot overflow, as n * size might. The bound keeps a damaged count
        // from causing a huge allocation: with 100 bytes left and 28 per item, 3 passes and 4 is
        // refused.
        if (ok && n > (in.size() - at) / size)
            ok = false;
        return ok ? n : 0;
    }
};

}  // namespace

// Path, hash and size together: a recording whose content changes gets a new key, so its old
// extract is no longer found.
std::string cExtractCache::KeyOf(const sArchivedRecording& r) {
    return r.row.path + "\n" + r.row.sha256 + "\n" + std::to_string(r.row.bytes);
}

const sRecordingExtract* cExtractCache::Find(const std::string& key) {
    if (auto at = used_.find(key); at != used_.end())
        return &at->second;
    auto at = kept_.find(key);
    if (at == kept_.end())
        return nullptr;
    // The extract is moved out before the erase below destroys the entry that held it.
    auto moved = used_.emplace(key, std::move(at->second)).first;
    kept_.erase(at);
    return &moved->second;
}

void cExtractCache::Put(const std::string& key, sRecordingExtract extract) {
    used_[key] = std::move(extract);
}

std::string cExtractCache::Serialize() const {
    // The size first, so the file is built without growing (a device's file
    // is some hundreds of kilobytes).
    size_t size = sizeof kMagic + 4;
    for (const auto& [key, e] : used_) {
        size += 4 + key.size() + 4 * 8 + 1 + 4;
        for (const sExtractSeries& s : e.series)
            size += 4 + 8 + 8 + 4 + s.spacings.size() * 16 + 4 + s.slots.size() * sizeof(sExtractSlot);
    }
    std::string out;
    out.reserve(size);
    out = kMagic;
    Append<uint32_t>(out, static_cast<uint32_t>(used_.size()));
    for (const auto& [key, e] : used_) {
        Append<uint32_t>(out, static_cast<uint32_t>(key.size()));
        out += key;
        Append(out, e.records);
        Append(out, e.firstRecord);
        Append(out, e.lastRecord);
        Append(out, e.base);
        // Four flags share one byte: utc with clean gives 1 + 4 = 5, which Parse takes apart with
        // the same masks.
        Append<uint8_t>(out, static_cast<uint8_t>((e.utc ? 1 : 0) | (e.logger ? 2 : 0) |
                                               (e.clean ? 4 : 0) | (e.fits ? 8 : 0)));
        Append<uint32_t>(out, static_cast<uint32_t>(e.series.size()));
        for (const sExtractSeries& s : e.series) {
            Append<int32_t>(out, s.column);
            Append(out, s.first);
            Append(out, s.last);
            Append<uint32_t>(out, static_cast<uint32_t>(s.spacings.size()));
            for (const auto& [spacing, count] : s.spacings) {
                Append(out, spacing);
                Append(out, count);
            }
            Append<uint32_t>(out, static_cast<uint32_t>(s.slots.size()));
            out.append(reinterpret_cast<const char*>(s.slots.data()),
                       s.slots.size() * sizeof(sExtractSlot));
        }
    }
    return out;
}

bool cExtractCache::Parse(const std::string& bytes) {
    // Both maps are emptied first, so a refused file leaves an empty cache. Entries gather in a
    // local map and reach kept_ only when the whole file was good.
    kept_.clear();
    used_.clear();
    const size_t magic = sizeof kMagic - 1;
    if (bytes.compare(0, magic, kMagic) != 0)
        return false;
    cReader in{bytes, magic};
    std::map<std::string, sRecordingExtract> read;
    const uint32_t entries = in.Count(4);
    for (uint32_t i = 0; i < entries && in.ok; ++i) {
        const uint32_t length = in.Count(1);
        std::string key = in.ok ? bytes.substr(in.at, length) : std::string();
        in.at += length;
        sRecordingExtract e;
        e.records = in.Get<int64_t>();
        e.firstRecord = in.Get<int64_t>();
        e.lastRecord = in.Get<int64_t>();
        e.base = in.Get<int64_t>();
        const uint8_t flags = in.Get<uint8_t>();
        e.utc = flags & 1;
        e.logger = flags & 2;
        e.clean = flags & 4;
        e.fits = flags & 8;
        // 28 bytes is the least a series takes: its fixed fields and the two counts.
        const uint32_t series = in.Count(4 + 8 + 8 + 4 + 4);
        for (uint32_t j = 0; j < series && in.ok; ++j) {
            sExtractSeries s;
            s.column = in.Get<int32_t>();
            s.first = in.Get<int64_t>();
            s.last = in.Get<int64_t>();
            const uint32_t spacings = in.Count(16);
            for (uint32_t k = 0; k < spacings && in.ok; ++k) {
                const int64_t spacing = in.Get<int64_t>();
                s.spacings[spacing] = in.Get<int64_t>();
            }
            const uint32_t slots = in.Count(20);
            if (slots == 0)  // a series has a point, so a slot
                in.ok = false;
            s.slots.resize(slots);
            if (in.ok) {  // Count checked that the rest holds them
                std::memcpy(s.slots.data(), bytes.data() + in.at, slots * sizeof(sExtractSlot));
                in.at += slots * sizeof(sExtractSlot);
            }
            e.series.push_back(std::move(s));
        }
        read.emplace(std::move(key), std::move(e));
    }
    // Bytes left over after the last entry refuse the file just as a short one does.
    if (!in.ok || in.at != bytes.size())
        return false;
    kept_ = std::move(read);
    return true;
}
