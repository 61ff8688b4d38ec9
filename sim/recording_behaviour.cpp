// The catalogue and download commands of simulated instruments and loggers.
#include <algorithm>
#include <chrono>

#include "protocol/frame_codecs.h"
#include "recordings.h"
#include "text.h"

namespace sim {
namespace {

// 128 bytes become 256 hexadecimal digits in a full answer.
constexpr size_t kDatasetBytes = 128;
// A short answer carries this many digits of its dataset.
constexpr size_t kShortDigits = 100;

enum class eKind { kNone, kInstrument, kLogger, kModem };

bool IsInstrument(int type) {
    return (type >= 0x03 && type <= 0x06) || (type >= 0x70 && type <= 0x73);
}

// The kind decides which commands Handle takes. A type outside the known ranges gets kNone, and
// then no recording command is answered.
eKind KindOf(int type) {
    if (IsInstrument(type))
        return eKind::kInstrument;
    if (type == 0x88)
        return eKind::kLogger;
    if (type == 0xf1)
        return eKind::kModem;
    return eKind::kNone;
}

std::string Hex16(uint32_t v) {
    return itoh(static_cast<int>((v >> 8) & 0xff)) + itoh(static_cast<int>(v & 0xff));
}

std::string Hex32(uint32_t v) {
    return Hex16(v >> 16) + Hex16(v & 0xffff);
}

// `digits` hexadecimal digits of `command` from `pos`, or false.
bool CommandNumber(const std::string& command, size_t pos, size_t digits, uint32_t& value) {
    // The number must fill the rest of the command exactly: with pos 2 and digits 2, "MF03" gives
    // 3 while "MF3" and "MF031" are refused.
    if (command.size() != pos + digits)
        return false;
    value = 0;
    for (size_t i = pos; i < command.size(); ++i) {
        const int d = HexDigitValue(command[i]);
        if (d < 0)
            return false;
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return true;
}

// With duplicate ids the first entry wins. The pointer leads into r.files, so it holds only while
// that vector stays unchanged.
const sRecordedFile* FindFile(const sRecordings& r, int id) {
    for (const sRecordedFile& f : r.files) {
        if (f.id == id)
            return &f;
    }
    return nullptr;
}

uint32_t DatasetCount(const sRecordings& r, const sRecordedFile& f) {
    if (f.first <= f.last)
        return f.last - f.first + 1;
    // The file runs over the end of the ring. With capacity 100, first 98 and last 1 it covers
    // slots 98, 99, 0 and 1: 100 + 1 - 98 + 1 = 4. The sum is made in 64 bits because capacity
    // plus last may exceed 32.
    return static_cast<uint32_t>(uint64_t{r.capacity} + f.last - f.first + 1);
}

// A start time set in the scenario wins; otherwise it is the big-endian time in the first four
// bytes of the file's first dataset. The casts to uint8_t keep a char above 0x7f from being
// sign-extended into the higher bytes.
uint32_t StartTime(const sRecordings& r, const sRecordedFile& f) {
    if (f.startTime)
        return *f.startTime;
    const std::string d = DatasetAt(r, f.first);
    return static_cast<uint32_t>(static_cast<uint8_t>(d[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[2])) << 8 | static_cast<uint8_t>(d[3]);
}

// Without growUntil a growing file never becomes complete.
bool StillGrowing(const sRecordedFile& f) {
    return f.growMs > 0 && (!f.growUntil || f.last != *f.growUntil);
}

// A growing file is partial: 1 in "MI" (2 is complete), 3 in "ML" (1 is
// complete) and in a logger's "MF" (2 would ask for the device list).
int Status(const sRecordedFile* f, int complete) {
    if (!f)
        return 0;
    // Growth outranks a status set in the scenario, which shows only once the file has stopped
    // growing. A negative status means none was set.
    if (StillGrowing(*f))
        return complete == 2 ? 1 : 3;
    return f->status >= 0 ? f->status : complete;
}

std::string RecordCatalogue(const sRecordings& r, bool modem) {
    std::string payload = "ML" + Hex16(static_cast<uint32_t>(r.deviceNumber));
    // Sorts a copy, so the answer runs by id whatever the order of the scenario's keys, and
    // r.files keeps its own order.
    std::vector<sRecordedFile> files = r.files;
    std::sort(files.begin(), files.end(),
              [](const sRecordedFile& a, const sRecordedFile& b) { return a.id < b.id; });
    for (const sRecordedFile& f : files) {
        payload += itoh(f.id) + itoh(Status(&f, 1)) + Hex16(static_cast<uint32_t>(f.number)) +
                   Hex32(StartTime(r, f)) + Hex32(f.size ? *f.size : DatasetCount(r, f));
        if (modem)
            payload += Hex16(static_cast<uint32_t>(r.deviceNumber));
    }
    return payload;
}

int NewestId(const sRecordings& r) {
    // A negative newestId means the scenario set none; then the highest id counts, or 0 when there
    // are no files.
    if (r.newestId >= 0)
        return r.newestId;
    int newest = 0;
    for (const sRecordedFile& f : r.files) newest = std::max(newest, f.id);
    return newest;
}

std::string SlotEntry(const sRecordings& r, int id) {
    const sRecordedFile* f = FindFile(r, id);
    if (!f)
        return "MI00" + std::string(28, '0');
    return "MI00" + itoh(Status(f, 2)) + Hex16(static_cast<uint32_t>(f->number)) +
           Hex32(StartTime(r, *f)) + Hex16(f->first) + Hex16(f->last) + Hex16(r.capacity);
}

// Both texts are cut or padded to a fixed width, the id with the digit '0' and the name with zero
// bytes, so that what follows keeps its position.
std::string HeadText(const sRecordingHead& head) {
    std::string id = head.id.substr(0, 4);
    id.resize(4, '0');
    std::string name = head.name.substr(0, 20);
    name.resize(20, '\0');
    return itoh(head.number) + id + ToHex(name);
}

std::string InstrumentDescription(const sRecordings& r, int id, int type) {
    const sRecordedFile* f = FindFile(r, id);
    std::string payload = "MF00" + itoh(Status(f, 2));
    if (!f)
        return payload + std::string(20, '0');
    // The ring positions and the capacity are 16-bit fields here, while LoggerDescription sends
    // them as 32-bit ones.
    payload += Hex16(static_cast<uint32_t>(f->number)) +
               Hex16(static_cast<uint32_t>(r.deviceNumber)) + Hex16(f->first) + Hex16(f->last) +
               Hex16(r.capacity);
    const size_t heads = type >= 0x70 ? 3 : 1;
    // Heads the scenario left out are sent with default values, so the answer's length depends on
    // the type alone.
    for (size_t i = 0; i < heads; ++i)
        payload += HeadText(i < r.heads.size() ? r.heads[i] : sRecordingHead());
    return payload;
}

std::string LoggerDescription(const sRecordings& r, int id) {
    const sRecordedFile* f = FindFile(r, id);
    std::string payload = "MF00" + itoh(Status(f, 2));
    if (!f)
        return payload + std::string(32, '0');
    // Two 16-bit and three 32-bit fields make 32 digits, the number of zeros that stand in for a
    // missing file.
    return payload + Hex16(static_cast<uint32_t>(f->number)) +
           Hex16(static_cast<uint32_t>(r.deviceNumber)) + Hex32(f->first) + Hex32(f->last) +
           Hex32(r.capacity);
}

// Whether a fault hits this answer, counting it down.
bool Hits(std::optional<sDatasetFault>& fault, uint32_t index) {
    // A negative count never runs out, a positive one drops with each hit, and 0 is used up: "x2"
    // spoils two answers for that index and then stops.
    if (!fault || fault->index != index || fault->times == 0)
        return false;
    if (fault->times > 0)
        --fault->times;
    return true;
}

cBehaviour::eResult DatasetAnswer(cDevice& device, sRecordings& r, uint32_t index,
                                  const std::string& prefix, std::string& payload) {
    // A negative limit means none. With 3, three dataset requests are answered and each later one
    // meets silence. This comes before the faults, so a silent request uses up none of them.
    if (r.silentAfterDatasets >= 0 && r.datasetsAnswered >= r.silentAfterDatasets)
        return cBehaviour::eResult::kSilent;
    ++r.datasetsAnswered;
    std::string digits = ToHex(DatasetAt(r, index));
    // These two faults leave the payload alone and only raise counters in the device's fault data;
    // the next two change the digits themselves.
    if (Hits(r.lostAnswer, index))
        ++device.Data().faults.skipAnswers;
    if (Hits(r.badChecksum, index))
        ++device.Data().faults.badChecksumAnswers;
    if (Hits(r.shortAnswer, index))
        digits.resize(kShortDigits);
    // Overwrites 16 digits, those of bytes 8 to 15, with a letter that is not hexadecimal. A
    // shortened answer still has 100 digits, so both faults can hit the same one.
    if (Hits(r.garbled, index))
        digits.replace(16, 16, 16, 'x');
    payload = prefix + digits;
    return cBehaviour::eResult::kAnswer;
}

}  // namespace

// Works out each file's end afresh from the time elapsed, not by adding to the last result, so it
// doesn't matter how often it is called. A capacity of 0 has to leave early, since the ring
// arithmetic divides by it.
void GrowFiles(sRecordings& r) {
    bool growing = false;
    for (const sRecordedFile& f : r.files) growing = growing || f.growMs > 0;
    if (!growing || r.capacity == 0)
        return;
    // A clock supplied in nowMs replaces the steady one, which in turn is immune to changes of the
    // system time.
    const int64_t now = r.nowMs ? r.nowMs()
                                : std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
    // Growth starts with the first call, not when the scenario is loaded, so the first command
    // sees the files at their initial length.
    if (!r.growStartMs)
        r.growStartMs = now;
    const int64_t elapsed = now - *r.growStartMs;
    for (sRecordedFile& f : r.files) {
        if (f.growMs == 0)
            continue;
        // Whole steps only: with growMs 500, 1700 ms give 3 more datasets.
        uint64_t steps = static_cast<uint64_t>(elapsed / f.growMs);
        if (f.growUntil) {
            // Distance round the ring to the final slot: with capacity 100, from 98 until 3, it is
            // (3 + 100 - 98) % 100 = 5. Adding the capacity first keeps the unsigned difference
            // from going below zero.
            const uint64_t room = (uint64_t{*f.growUntil} + r.capacity - f.grownFrom) % r.capacity;
            steps = std::min(steps, room);
        }
        // Never more than the ring: the oldest dataset is not overwritten.
        steps = std::min<uint64_t>(steps, r.capacity - 1);
        f.last = static_cast<uint32_t>((uint64_t{f.grownFrom} + steps) % r.capacity);
    }
}

// A dataset written out in the scenario comes first, then the fill pattern, then zeros.
std::string DatasetAt(const sRecordings& r, uint32_t index) {
    const auto found = r.datasets.find(index);
    if (found != r.datasets.end())
        return found->second;
    std::string bytes(kDatasetBytes, '\0');
    if (!r.fill)
        return bytes;
    bytes = *r.fill;
    bytes.resize(kDatasetBytes, '\0');
    uint32_t time = 0;
    for (size_t i = 0; i < 4; ++i) time = time << 8 | static_cast<uint8_t>(bytes[i]);
    // Each slot of the fill pattern gets its own time: with a step of 10 seconds, slot 3 lies 30
    // seconds after the pattern's time. The bytes are read and written back big-endian.
    time += r.fillStepSeconds * index;
    for (size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>(time >> (24 - 8 * i));
    return bytes;
}

cBehaviour::eResult cRecordingBehaviour::Handle(cDevice& device, const std::string& command,
                                                std::string& payload) {
    // Holding a shared pointer keeps the recordings alive for as long as the reference r is in
    // use.
    const std::shared_ptr<sRecordings> held = device.Data().recordings;
    if (!held)
        return eResult::kNotMine;
    sRecordings& r = *held;
    // Growth is applied before the command is looked at, so every field of one answer describes
    // the same moment.
    GrowFiles(r);
    const int type = device.Data().type;
    const eKind kind = KindOf(type);
    uint32_t n = 0;
    if (kind == eKind::kLogger || kind == eKind::kModem) {
        if (command.compare(0, 2, "ML") == 0 && CommandNumber(command, 2, 2, n)) {
            payload = RecordCatalogue(r, kind == eKind::kModem);
            return eResult::kAnswer;
        }
    }
    if (kind == eKind::kInstrument) {
        if (command == "MS") {
            payload = "MS" + itoh(NewestId(r)) + itoh(r.catalogueSlots) +
                      Hex16(static_cast<uint32_t>(r.deviceNumber));
            return eResult::kAnswer;
        }
        if (command.compare(0, 2, "MI") == 0 && CommandNumber(command, 2, 2, n)) {
            payload = SlotEntry(r, static_cast<int>(n));
            return eResult::kAnswer;
        }
        if (command.compare(0, 2, "MF") == 0 && CommandNumber(command, 2, 2, n)) {
            payload = InstrumentDescription(r, static_cast<int>(n), type);
            return eResult::kAnswer;
        }
        // An instrument's index has 4 digits and its data goes out bare; a logger's has 8, and its
        // answer begins with "MRL".
        if (command.compare(0, 2, "MD") == 0 && CommandNumber(command, 2, 4, n))
            return DatasetAnswer(device, r, n, "", payload);
    }
    if (kind == eKind::kLogger) {
        if (command.compare(0, 2, "MF") == 0 && CommandNumber(command, 2, 2, n)) {
            payload = LoggerDescription(r, static_cast<int>(n));
            return eResult::kAnswer;
        }
        if (command.compare(0, 5, "MRL01") == 0 && CommandNumber(command, 5, 8, n))
            return DatasetAnswer(device, r, n, "MRL", payload);
    }
    return eResult::kNotMine;
}

// Has to run after the scenario keys are read: a device has recordings only if one of them created
// the object, and without it no behaviour is added.
void AttachRecordings(cDevice& device) {
    if (device.Data().recordings)
        device.AddBehaviour(std::make_shared<cRecordingBehaviour>());
}

}  // namespace sim
