/*
 * Chooses the recordings that can matter for a period and streams one device's records in time
 * order without duplicates. Each open file holds one pending record; the merge takes the earliest,
 * after opening any further recording that might start before it. A record is known by a hash of
 * its printed content plus its place among identical lines, and that key is looked up among those
 * already given out at the same second. A bad line or file is reported and marks the result as not
 * clean, while the stream carries on.
 */
#include "export/archive_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "export/archive_selection.h"
#include "protocol/device_families.h"

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    // Rounds down for negative years too, where plain division would round towards zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 here, and (153 * month + 2) / 5 gives the days before it: April, month 1,
    // gives 155 / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Stops at the first character that is no digit. The NUL that ends a string is one of those, so a
// text that is too short is not read past its end.
bool Digits(const char* p, int n, int& value) {
    value = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}

// Looser than NoSuchDateTime: February has 29 days in every year and second 60 is accepted. The
// sum simply runs on, so 2023-02-29 counts as 2023-03-01. `seconds` is set only on success.
bool DateTime(int y, int mo, int d, int h, int mi, int s, int64_t& seconds) {
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 60)
        return false;
    seconds = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
              h * 3600 + mi * 60 + s;
    return true;
}

// Whether a date and time of the right form exists: empty when it does, else
// what is wrong ("no such date (February 2023 has 28 days)").
std::string NoSuchDateTime(int y, int mo, int d, int h, int mi, int s) {
    static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Has to come first, as the month indexes both tables below.
    if (mo < 1 || mo > 12)
        return "no such date (months run from 01 to 12)";
    // 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int days = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
    if (d < 1 || d > days)
        return std::string("no such date (") + kMonths[mo - 1] + " " + std::to_string(y) + " has " +
               std::to_string(days) + " days)";
    if (h > 23)
        return "no such time (hours run from 00 to 23)";
    if (mi > 59)
        return "no such time (minutes run from 00 to 59)";
    if (s > 59)
        return "no such time (seconds run from 00 to 59)";
    return "";
}

// FNV-1a, 64 bits: stable from one run and one build to the next, as the key
// a measurements database keeps must be.
struct cHash {
    uint64_t h = 1469598103934665603ull;
    void Add(const void* data, size_t n) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    void Add(std::string_view t) {
        Add(t.data(), t.size());
        // Ends each text with a separator, so that "ab" followed by "c" does not hash like "a"
        // followed by "bc".
        Add("\x1f", 1);
    }
};

}  // namespace

// The checks run from left to right and stop at the first mismatch, so a short text ends the
// reading at its NUL. Whatever follows the 19 characters is not looked at.
bool RecordSeconds(const char* t, int64_t& seconds) {
    int y, mo, d, h, mi, s;
    return Digits(t, 4, y) && t[4] == '-' && Digits(t + 5, 2, mo) && t[7] == '-' &&
           Digits(t + 8, 2, d) && t[10] == 'T' && Digits(t + 11, 2, h) && t[13] == ':' &&
           Digits(t + 14, 2, mi) && t[16] == ':' && Digits(t + 17, 2, s) &&
           DateTime(y, mo, d, h, mi, s, seconds);
}

namespace {

// Takes a zone designator off the end of a date and time: "Z", "+HH:MM",
// "+HHMM" or "+HH" (or with "-"), only after the hours and minutes. The
// seconds east of UTC in `offset`; false for an offset of these forms that no
// zone has, told in `noSuchTime`.
bool TakeZone(std::string& t, int64_t& offset, std::string& noSuchTime) {
    offset = 0;
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) {
        t.pop_back();
        return true;
    }
    // The search starts behind "YYYY-MM-DDTHH:MM", so the dashes of the date are not taken for a
    // sign.
    const size_t sign = t.size() > 16 ? t.find_first_of("+-", 16) : std::string::npos;
    if (sign == std::string::npos)
        return true;
    const std::string zone = t.substr(sign + 1);
    int h = 0, m = 0;
    const char* z = zone.c_str();
    const bool read = (zone.size() == 2 && Digits(z, 2, h)) ||
                      (zone.size() == 4 && Digits(z, 2, h) && Digits(z + 2, 2, m)) ||
                      (zone.size() == 5 && Digits(z, 2, h) && z[2] == ':' && Digits(z + 3, 2, m));
    // The text keeps its sign, which fits none of the forms ParseSelectionTime accepts, so it is
    // refused there without a reason.
    if (!read)
        return true;  // not a zone: the text is of another form
    if (h > 23 || m > 59) {
        noSuchTime = "no such offset from UTC (hours run from 00 to 23, minutes from 00 to 59)";
        return false;
    }
    // "+02:00" gives 7200 and "-05:30" gives -19800.
    offset = (t[sign] == '-' ? -1 : 1) * (h * 3600 + m * 60);
    t.erase(sign);
    return true;
}

}  // namespace

bool ParseSelectionTime(const std::string& text, bool periodEnd, int64_t& seconds,
                        std::string* noSuchTime) {
    std::string t = text;
    int64_t offset = 0;
    std::string why;
    // The zone comes off first, because the length of what remains (10, 16 or 19) tells the form.
    if (!TakeZone(t, offset, why)) {
        if (noSuchTime)
            *noSuchTime = why;
        return false;
    }
    int y, mo, d, h = 0, mi = 0, s = 0;
    const char* p = t.c_str();
    if (t.size() < 10 || !Digits(p, 4, y) || p[4] != '-' || !Digits(p + 5, 2, mo) ||
        p[7] != '-' || !Digits(p + 8, 2, d))
        return false;
    int64_t rest = 0;  // what a period that ends at this time adds
    if (t.size() == 10) {
        // A day's last second: 2024-05-01 as the end of a period means 23:59:59.
        rest = 86399;
    } else if ((p[10] != 'T' && p[10] != 't' && p[10] != ' ') || t.size() < 16 ||
               !Digits(p + 11, 2, h) || p[13] != ':' || !Digits(p + 14, 2, mi)) {
        return false;
    } else if (t.size() == 16) {
        rest = 59;
    } else if (t.size() != 19 || p[16] != ':' || !Digits(p + 17, 2, s)) {
        return false;
    }
    // Checks the date as written, before the offset can move it to another day.
    if (why = NoSuchDateTime(y, mo, d, h, mi, s); !why.empty()) {
        if (noSuchTime)
            *noSuchTime = why;
        return false;
    }
    if (!DateTime(y, mo, d, h, mi, s, seconds))
        return false;
    // A zone east of UTC is ahead of it: 11:45+02:00 becomes 09:45 UTC.
    seconds -= offset;
    if (periodEnd)
        seconds += rest;
    return true;
}

// Families are looked up by two lower-case hex digits of the low byte, so 0x1F becomes "1f". A
// type without a known family gets the one hour.
int64_t ClockSlack(int deviceType) {
    char type[8];
    std::snprintf(type, sizeof type, "%02x", deviceType & 0xff);
    const sDeviceFamily* family = FindDeviceFamily(type);
    return family && family->download == eDownloadKind::kLogger ? 15 * 3600 : 3600;
}

// The result points into `all`, which must stay alive and unchanged while the pointers are in use.
std::vector<const sArchivedRecording*> SelectRecordings(
    const std::vector<sArchivedRecording>& all, const sArchiveSelection& selection) {
    const auto listed = [](const std::vector<std::string>& list, const std::string& name,
                           bool anyCase) {
        return list.empty() || std::any_of(list.begin(), list.end(), [&](const std::string& l) {
                   return anyCase ? SameDeviceName(l, name) : l == name;
               });
    };
    std::vector<const sArchivedRecording*> chosen;
    for (const sArchivedRecording& r : all) {
        if (!listed(selection.stations, r.row.key.station, false) ||
            !listed(selection.devices, r.device, true))
            continue;
        const int64_t slack = ClockSlack(r.row.key.deviceType);
        // With an hour of slack, a recording that starts at 10:00 stays for a period ending at
        // 09:30 and drops out for one ending at 08:59.
        if (selection.hasUntil && r.row.key.startTime - slack > selection.until)
            continue;
        // A lastCollected of 0 gives no end to compare with, so such a recording stays.
        if (selection.hasSince && r.row.lastCollected > 0 &&
            r.row.lastCollected + slack < selection.since)
            continue;
        chosen.push_back(&r);
    }
    return chosen;
}

void cSecondKeys::Clear() {
    used_ = 0;
    // Slots marked with an earlier round count as free, so nothing has to be wiped. Round 0 is
    // kept for slots never used.
    if (++round_ == 0) {  // the rounds wrapped: every slot is free again
        for (sSlot& slot : slots_) slot.round = 0;
        round_ = 1;
    }
}

// Starts at 16 slots and doubles, which keeps the size a power of two as the mask in Find
// requires. Slots move, so a reference from Find holds only until the next call of Find.
void cSecondKeys::Grow() {
    std::vector<sSlot> old(std::max<size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    used_ = 0;
    bool added = false;
    for (const sSlot& slot : old)
        if (slot.round == round_)
            Find(slot.key, slot.value, added);
}

int64_t& cSecondKeys::Find(uint64_t key, int64_t value, bool& added) {
    // Also makes the first table, as there are no slots at the start. With 16 slots and 8 taken, 2
    // * 9 = 18 is above 16 and the table grows to 32.
    if (2 * (used_ + 1) > slots_.size())
        Grow();
    const size_t mask = slots_.size() - 1;
    // Open addressing: the slots from the key's own on, until the key or a
    // free one. At most half the slots are taken, so a free one comes soon.
    for (size_t i = static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 32) & mask;;
         i = (i + 1) & mask) {
        sSlot& slot = slots_[i];
        // A slot of an earlier round is overwritten, key and number together.
        if (slot.round != round_) {
            slot = sSlot{key, value, round_};
            ++used_;
            added = true;
            return slot.value;
        }
        if (slot.key == key) {
            added = false;
            return slot.value;
        }
    }
}

// One open recording. `seconds` and `key` belong to the record its reader stands on; the
// descriptor is closed when the source is dropped.
struct cDeviceRecords::cSource {
    size_t index = 0;
    std::string name;  // as messages name the file
    int fd = -1;
    std::unique_ptr<cDataFileReader> reader;
    int64_t seconds = 0;
    uint64_t key = 0;
    // Identical lines at the same second: how many this recording had.
    int64_t lastSecond = INT64_MIN;
    cSecondKeys repeats;

    ~cSource() {
        if (fd >= 0)
            ::close(fd);
    }
};

cDeviceRecords::cDeviceRecords(const std::string& dir,
                               std::vector<const sArchivedRecording*> recordings,
                               std::function<void(const std::string&)> report)
    : dir_(dir),
      recordings_(std::move(recordings)),
      report_(std::move(report)),
      extents_(recordings_.size()) {}

// Defined here because destroying the sources in open_ needs the complete cSource.
cDeviceRecords::~cDeviceRecords() = default;

// This and the accessors below follow current_, which is set only after Next has returned true;
// the record stays in place until the next call.
const cDataFileReader& cDeviceRecords::Reader() const { return *current_->reader; }
const sArchivedRecording& cDeviceRecords::Recording() const {
    return *recordings_[current_->index];
}
size_t cDeviceRecords::RecordingIndex() const { return current_->index; }
int64_t cDeviceRecords::Seconds() const { return current_->seconds; }
uint64_t cDeviceRecords::Key() const { return current_->key; }

void cDeviceRecords::OpenNext() {
    // Moves on before anything can fail, so a recording that cannot be opened is not tried again.
    const size_t index = next_++;
    const sArchivedRecording& r = *recordings_[index];
    auto source = std::make_unique<cSource>();
    source->index = index;
    source->name = dir_ + "/" + r.row.path;
    // The manifest names files inside the archive only.
    if (!IsArchivePath(r.row.path)) {
        report_(source->name + ": not a file of the archive");
        clean_ = false;
        return;
    }
    source->fd = ::open(source->name.c_str(), O_RDONLY | O_CLOEXEC);
    if (source->fd < 0) {
        report_(source->name + ": " + std::strerror(errno));
        clean_ = false;
        return;
    }
    ::posix_fadvise(source->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    source->reader = std::make_unique<cDataFileReader>(source->fd);
    // Only a source with a pending record joins open_, so Next can compare times without checking.
    // A file without records is closed here.
    if (Advance(*source))
        open_.push_back(std::move(source));
}

bool cDeviceRecords::Advance(cSource& s) {
    cDataFileReader& reader = *s.reader;
    while (reader.Next()) {
        if (!reader.LineError().empty()) {
            report_(s.name + ":" + std::to_string(reader.LineNumber()) + ": " +
                    reader.LineError());
            clean_ = false;
            continue;
        }
        if (watch_)
            watch_(s.index, reader);
        const cDataLine& line = reader.Line();
        if (line.kind != eDataLineKind::Record || !line.layout)
            continue;
        // A failed read leaves `seconds` as it was, so without the reset the record would carry
        // the time of the one before.
        if (!RecordSeconds(line.time, s.seconds))
            s.seconds = 0;
        cHash hash;
        hash.Add(std::string_view(line.time, 19));
        hash.Add(line.tag);
        // A missing field hashes as "-", whatever its value slot holds.
        for (size_t i = 0; i < line.layout->count && i < kMaxRecordFields; ++i)
            hash.Add(line.missing[i] ? std::string_view("-") : line.values[i]);
        hash.Add(line.name);
        for (const int v : line.curve) hash.Add(&v, sizeof v);
        // The n-th of identical lines at one second is a record of its own.
        if (s.seconds != s.lastSecond) {
            s.lastSecond = s.seconds;
            s.repeats.Clear();
        }
        bool added = false;
        // Takes the count so far and raises the stored one: the first of two identical lines gets
        // 0, the second 1. An overlapping recording with the same two lines arrives at the same
        // two keys, so both lines survive once.
        const int seen = static_cast<int>(s.repeats.Find(hash.h, 0, added)++);
        hash.Add(&seen, sizeof seen);
        s.key = hash.h;

        sExtent& e = extents_[s.index];
        // The first record sets both ends, since the initial zeros are not times.
        if (e.records == 0 || s.seconds < e.first)
            e.first = s.seconds;
        if (e.records == 0 || s.seconds > e.last)
            e.last = s.seconds;
        ++e.records;
        return true;
    }
    // The reader stops at the end of the file and on a failure alike; only its error text tells
    // them apart.
    if (!reader.Error().empty()) {
        report_(s.name + ": " + reader.Error());
        clean_ = false;
    }
    return false;
}

bool cDeviceRecords::Next() {
    // The step past the last record waits until now, so that the caller could still read it. A
    // recording that has ended is removed, which closes its file.
    if (advanceCurrent_) {
        advanceCurrent_ = false;
        if (!Advance(*current_)) {
            for (auto it = open_.begin(); it != open_.end(); ++it)
                if (it->get() == current_) {
                    open_.erase(it);
                    break;
                }
        }
        current_ = nullptr;
    }
    for (;;) {
        // The earliest record of the open recordings; a recording that
        // starts before it (its clock allowing) is opened first.
        cSource* first = nullptr;
        // On equal seconds the source opened earlier wins, as open_ keeps the order of the list.
        // That decides which copy of a duplicate is kept.
        for (const auto& s : open_)
            if (!first || s->seconds < first->seconds)
                first = s.get();
        // With a start of 12:00 and an hour of slack, the next recording is opened once the
        // earliest pending record is at 11:00 or later, or when none is pending. The search then
        // starts over, as the new file may hold an earlier record. Looking at one recording is
        // enough because the list is sorted by start time.
        if (next_ < recordings_.size() &&
            (!first || recordings_[next_]->row.key.startTime -
                               ClockSlack(recordings_[next_]->row.key.deviceType) <=
                           first->seconds)) {
            OpenNext();
            continue;
        }
        if (!first)
            return false;
        // Equal records share their second, so keys of earlier seconds can be forgotten.
        if (first->seconds != keptSecond_) {
            keptSecond_ = first->seconds;
            kept_.Clear();
        }
        const int64_t index = static_cast<int64_t>(first->index);
        bool added = false;
        // A new key is stored with this recording's index and passes. If recording 0 gave the key
        // first, recording 1 gets 0 back instead of 1 and its copy is left out.
        if (kept_.Find(first->key, index, added) == index) {
            current_ = first;
            advanceCurrent_ = true;
            return true;
        }
        // The caller does not see a duplicate, so its source moves on at once.
        if (!Advance(*first)) {
            for (auto it = open_.begin(); it != open_.end(); ++it)
                if (it->get() == first) {
                    open_.erase(it);
                    break;
                }
        }
    }
}
