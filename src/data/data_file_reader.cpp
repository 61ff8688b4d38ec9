/*
 * Turns the text of a data file into one parsed line at a time. Next takes a line from ReadLine
 * and hands it to Parse, which checks the stamp and sends the rest, by its tag, to the version,
 * device, fluorescence or record parser; TakeHead then works out the measuring head. The family,
 * the last matching layout, the head names and the chart and curve counters carry over between
 * lines, so what a line means depends on those before it. The views in line_ point into the read
 * buffer, which the next ReadLine may move or replace.
 */
#include "data/data_file_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "data/data_format.h"
#include "protocol/device_identity.h"

namespace {

// A line longer than this is no line of a data file; the reader skips it
// without keeping it, so memory stays bounded.
constexpr size_t kMaxLine = 64 * 1024;
// Reads take up to this much at a time. A regular file shorter than that gets
// a buffer of its own size, so a short file costs no more than its bytes.
constexpr size_t kChunk = 256 * 1024;
// A regular file that reports no bytes, or very few, still gets this much room.
constexpr size_t kSmallestBuffer = 4 * 1024;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// The length of `lead` when `text` begins with it, else npos.
size_t LeadLength(std::string_view text, const char* lead) {
    // An empty lead matches with length 0, so failure has to be npos and not 0.
    size_t i = 0;
    for (; lead[i] != '\0'; ++i)
        if (i >= text.size() || text[i] != lead[i])
            return std::string_view::npos;
    return i;
}

// The position of the first ';' from `at` on, or npos. Fields are short: a
// plain loop beats a call of memchr.
size_t NextSemicolon(std::string_view text, size_t at) {
    for (; at < text.size(); ++at)
        if (text[at] == ';')
            return at;
    return std::string_view::npos;
}

// Digits from `at` on, at least one; returns the position after them.
size_t SkipDigits(std::string_view t, size_t at) {
    while (at < t.size() && IsDigit(t[at])) ++at;
    // Without a digit at `at` this is `at` itself; callers that need a digit compare the two
    // positions.
    return at;
}

// Whether `v` is a number of the field's form as the writers print it.
bool MatchesForm(eFieldForm form, std::string_view v) {
    // The helpers below share this position and each moves it on, so the order of the calls in an
    // && chain is the order of the characters. For "-12.5" as Tenths it goes 1, 3, 4, 5.
    size_t at = 0;
    const auto digits = [&](size_t least, size_t most) {
        const size_t end = SkipDigits(v, at);
        const size_t n = end - at;
        at = end;
        return n >= least && n <= most;
    };
    const auto sign = [&] {
        if (at < v.size() && v[at] == '-')
            ++at;
    };
    // Steps over the character even when it is no point; the false result ends the match anyway.
    const auto point = [&] { return at < v.size() && v[at++] == '.'; };
    bool ok = false;
    switch (form) {
        case eFieldForm::Int:
            sign();
            ok = digits(1, 11);
            break;
        case eFieldForm::ZeroInt:
            ok = digits(1, 11);
            break;
        case eFieldForm::Tenths:
        case eFieldForm::Rate:
            sign();
            ok = digits(1, 11) && point() && digits(1, 1);
            break;
        case eFieldForm::ZeroTenths:
            ok = digits(1, 11) && point() && digits(1, 1);
            break;
        case eFieldForm::Yield:
            ok = digits(1, 1) && point() && digits(3, 3);
            break;
        case eFieldForm::Factor:
            ok = digits(1, 1) && point() && digits(2, 2);
            break;
        case eFieldForm::Hex4:
            // Only lower-case letters pass. The length is tested after the loop, so an empty value
            // fails too.
            for (char c : v)
                if (!IsDigit(c) && !(c >= 'a' && c <= 'f'))
                    return false;
            return v.size() == 4;
        case eFieldForm::Event:
            return v == "device added" || v == "device removed";
        case eFieldForm::Fixed:
            return v.empty();
    }
    // The form must use up the whole value: "12x" stops at 2 of 3 characters and fails.
    return ok && at == v.size();
}

// "2024-05-01; 11:45:10; " at the start of every line.
constexpr size_t kStampLength = 22;

bool ParseStamp(std::string_view t, cDateTime& d) {
    if (t.size() < kStampLength)
        return false;
    // A 'd' stands for any digit; every other character must appear as it is. This check lets num
    // below subtract '0' without testing again.
    static const char kShape[] = "dddd-dd-dd; dd:dd:dd; ";
    for (size_t i = 0; i < kStampLength; ++i) {
        if (kShape[i] == 'd' ? !IsDigit(t[i]) : t[i] != kShape[i])
            return false;
    }
    const auto num = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = 0; i < n; ++i) v = v * 10 + (t[at + i] - '0');
        return v;
    };
    d.year = num(0, 4);
    d.month = num(5, 2);
    d.day = num(8, 2);
    d.hour = num(12, 2);
    d.minute = num(15, 2);
    d.second = num(18, 2);
    // Second 60 leaves room for a leap second. `d` is already filled when a range test fails, so
    // callers must go by the result.
    return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31 && d.hour <= 23 &&
           d.minute <= 59 && d.second <= 60;
}

// Appends `value` to a joined list of device values unless it is there already.
void AddValue(std::string& list, const std::string& value) {
    if (list == value || list.find(" / " + value) != std::string::npos ||
        list.rfind(value + " / ", 0) == 0)
        return;
    // "3" and then "5" give "3 / 5"; the first value goes in without a separator.
    list += list.empty() ? value : " / " + value;
}

// The position of the field `name` in `layout`.
size_t FieldOf(const cRecordLayout& layout, const char* name) {
    // Fields without a name are passed over, since strcmp must not get a null pointer.
    for (size_t i = 0; i < layout.count; ++i)
        if (layout.fields[i].name && std::strcmp(layout.fields[i].name, name) == 0)
            return i;
    return layout.count;
}

// The largest head number: heads are numbered by a byte.
constexpr int kMaxHead = 255;

}  // namespace

const std::vector<const cRecordLayout*>& AllRecordLayouts() {
    // These are the addresses that ParseRecord stores in line_.layout, so a line's layout can be
    // looked up here by comparing pointers.
    static const std::vector<const cRecordLayout*> layouts = {
        &kSecondFluoLayout, &kWaterFluoLayout, &kLoggerFluoLayout, &kLoggerRecordLayout,
        &kLoggerDeviceLayout};
    return layouts;
}

cDataFileReader::cDataFileReader(int fd) : fd_(fd) {}

size_t cDataFileReader::FirstBufferSize() const {
    // A pipe or other non-regular input has no useful size and gets a full chunk. For a file, what
    // counts is the part after the current offset: 10000 bytes left give a buffer of 10001, 100
    // bytes give 4096, and 1 MiB gives 256 KiB.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return kChunk;
    // A failed lseek counts as offset 0, and the min keeps the subtraction from wrapping when the
    // offset lies past the end.
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    const size_t left =
        static_cast<size_t>(st.st_size) - std::min<size_t>(at < 0 ? 0 : at, st.st_size);
    // One byte more than the file holds: the read that finds its end needs room.
    return std::clamp(left + 1, kSmallestBuffer, kChunk);
}

// A buffer of `size` bytes with what the old one holds. Not zeroed first: a
// file's whole text goes through it, and a read fills it anyway.
void cDataFileReader::GrowBuffer(size_t size) {
    std::unique_ptr<char[]> grown(new char[size]);
    // Only [0, end_) is copied, so `size` must be at least end_. On the first call there is no old
    // buffer to copy from.
    if (end_ > 0)
        std::memcpy(grown.get(), buffer_.get(), end_);
    buffer_ = std::move(grown);
    size_ = size;
}

// Each round looks for a newline in the bytes at hand and, if there is none, makes room and reads
// more. Most calls in a file of short lines return from the first round without a read.
bool cDataFileReader::ReadLine(std::string_view& text) {
    bool tooLong = false;
    for (;;) {
        const char* start = buffer_.get() + begin_;
        const void* nl = end_ > begin_ ? std::memchr(start, '\n', end_ - begin_) : nullptr;
        // At the end of the input, what is left without a newline still counts as a line.
        if (nl != nullptr || (eof_ && end_ > begin_)) {
            const size_t length =
                nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : end_ - begin_;
            text = std::string_view(start, length);
            begin_ += nl ? length + 1 : length;
            ++lineNumber_;
            // A null view with an impossible length is the sign for an overlong line, which Next
            // tests for. A real empty line has a pointer into the buffer, so the two can't be
            // confused.
            if (tooLong || length > kMaxLine)
                text = std::string_view(nullptr, kMaxLine + 1);
            return true;
        }
        if (eof_)
            return false;
        if (end_ - begin_ > kMaxLine) {
            // Keep nothing of an overlong line but the fact.
            tooLong = true;
            begin_ = end_;
        }
        // Moving the unfinished line to the front frees the space of the lines already taken. This
        // is what makes the views of the previous line invalid.
        if (begin_ > 0) {
            std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        // Doubles the buffer when less than half of it is free: with 4096 bytes and 2100 pending,
        // 1996 are free and it grows to 8192. As at most kMaxLine bytes are pending here, growth
        // ends before the buffer exceeds kChunk.
        if (size_ == 0)
            GrowBuffer(FirstBufferSize());
        else if (size_ - end_ < std::min(size_, kChunk) / 2)
            GrowBuffer(size_ * 2);
        const ssize_t n = ::read(fd_, buffer_.get() + end_, size_ - end_);
        if (n < 0) {
            // A signal broke in before any byte was read, so the read is simply repeated.
            if (errno == EINTR)
                continue;
            error_ = std::strerror(errno);
            eof_ = true;
            return false;
        }
        // No return here: the next round hands out a last line without a newline, or reports the
        // end.
        if (n == 0)
            eof_ = true;
        end_ += static_cast<size_t>(n);
    }
}

bool cDataFileReader::Next() {
    std::string_view text;
    if (!ReadLine(text))
        return false;
    // Cleared only once there is a new line, so at the end of the input the last line and its
    // error stay readable.
    lineError_.clear();
    if (text.data() == nullptr && text.size() > kMaxLine) {
        lineError_ = "line too long";
        return true;
    }
    // The writers end lines with "\r\n" and ReadLine cuts at '\n' only. The '\r' must go, because
    // the parsers compare lines up to their last character.
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (!Parse(text) && lineError_.empty())
        lineError_ = "not a data-file line";
    return true;
}

bool cDataFileReader::Parse(std::string_view text) {
    cDateTime d;
    // On a bad stamp line_ still holds the line before, so callers have to look at LineError
    // first.
    if (!ParseStamp(text, d)) {
        lineError_ = "no date and time at the start of the line";
        return false;
    }
    // "2024-05-01; 11:45:10" becomes "2024-05-01T11:45:10".
    std::memcpy(line_.time, text.data(), 10);
    line_.time[10] = 'T';
    std::memcpy(line_.time + 11, text.data() + 12, 8);
    line_.time[19] = '\0';
    // Drops what the previous line left behind. The values and missing flags are reset field by
    // field in ParseRecord, so only the first layout->count of them belong to the current record.
    line_.layout = nullptr;
    line_.curve.clear();
    line_.name = {};
    head_ = -1;
    const std::string_view rest = text.substr(kStampLength);
    const auto marker = [&](eDataLineKind kind, std::string_view tag) {
        line_.kind = kind;
        line_.tag = tag;
        line_.timeIsUtc = true;
        return true;
    };
    // The markers must match to the last character, including the missing blank before the quote,
    // as the marker line functions in data_format.cpp print them.
    if (rest == "SCHS;\"Chart Start\"") {
        ++chart_;
        return marker(eDataLineKind::ChartStart, "SCHS");
    }
    // curve_ goes on counting through the whole file, while step_ starts again, so that the next
    // good record is step 1.
    if (rest == "SLCS;\"Light Curve start\"") {
        ++curve_;
        step_ = 0;
        inCurve_ = true;
        return marker(eDataLineKind::CurveStart, "SLCS");
    }
    if (rest == "SLCE;\"Light Curve end\"") {
        inCurve_ = false;
        return marker(eDataLineKind::CurveEnd, "SLCE");
    }
    if (StartsWith(rest, "V; "))
        return ParseVersion(text, rest.substr(3));
    if (StartsWith(rest, "D;"))
        return ParseDevice(text, rest.substr(2));

    line_.kind = eDataLineKind::Record;
    // A record tag takes four characters, padded with blanks, and a semicolon: "F   ;" is stored
    // as "F". If nothing follows the stamp, tag.size() - 1 wraps to the largest size_t, and substr
    // then takes all of the empty tag.
    const std::string_view tag = rest.substr(0, 5);
    const std::string_view fields = rest.substr(tag.size());
    line_.tag = Trim(tag.substr(0, tag.size() - 1));
    if (tag == "F   ;" || tag == "Fo  ;" || tag == "FO  ;") {
        if (!ParseFluo(tag, fields))
            return false;
    } else if (tag == kLoggerRecordLayout.tag || tag == kLoggerDeviceLayout.tag) {
        const cRecordLayout& layout =
            tag == kLoggerRecordLayout.tag ? kLoggerRecordLayout : kLoggerDeviceLayout;
        std::string why;
        if (!ParseRecord(layout, fields, why)) {
            lineError_ = std::string(layout.kind) + ": " + why;
            return false;
        }
    } else {
        lineError_ = "unknown line tag";
        return false;
    }
    // Has to follow the record parsers, since it reads the layout and values they set.
    TakeHead();
    // Logger lines show the logger's clock, instrument records UTC.
    line_.timeIsUtc = line_.layout != &kLoggerFluoLayout && line_.layout != &kLoggerRecordLayout &&
                      line_.layout != &kLoggerDeviceLayout;
    // Only records that parsed get here, so a bad line inside a curve takes no step number. The
    // first step's time is copied because the next line overwrites line_.time.
    if (inCurve_ && ++step_ == 1) {
        std::memcpy(curveStart_, line_.time, sizeof curveStart_);
        curveStartIsUtc_ = line_.timeIsUtc;
    }
    return true;
}

void cDataFileReader::TakeHead() {
    const bool device = line_.layout == &kLoggerDeviceLayout;
    if (line_.layout != &kLoggerFluoLayout && !device) {
        // The logger's own records reach this return with head_ still at -1, as Parse set it.
        if (line_.layout == &kWaterFluoLayout || line_.layout == &kSecondFluoLayout)
            head_ = instrumentHead_;
        return;
    }
    // A logger's fluorescence record names its head in the small number
    // before "A", a device record in its first field.
    static const size_t kFluoHead = FieldOf(kLoggerFluoLayout, "a");
    // Both positions are looked up once per program run and used as unchecked indices, so the two
    // field names must exist in the layout tables.
    static const size_t kDeviceHead = FieldOf(kLoggerDeviceLayout, "head_number");
    const std::string_view text = line_.values[device ? kDeviceHead : kFluoHead];
    int number = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole value must be a number. An empty one, as a dash leaves it, or one too large for
    // int gives an error and keeps head_ at -1.
    if (error != std::errc() || end != text.data() + text.size() || number > kMaxHead)
        return;
    head_ = number;
    if (!device)
        return;
    for (auto& [head, name] : headNames_)
        if (head == number) {
            // The name is copied, as line_.name points into the read buffer. A later device record
            // of the same head replaces it.
            name.assign(line_.name);
            return;
        }
    headNames_.emplace_back(number, std::string(line_.name));
}

std::string_view cDataFileReader::HeadName() const {
    if (head_ < 0)
        return {};
    // An instrument record has a head only while the file has shown a single device line, so the
    // comment is that one device's name and not a joined list.
    if (line_.layout != &kLoggerFluoLayout && line_.layout != &kLoggerDeviceLayout)
        return device_.comment;
    for (const auto& [head, name] : headNames_)
        if (head == head_)
            return name;
    return {};
}

bool cDataFileReader::ParseFluo(std::string_view tag, std::string_view rest) {
    // The family decides which layout comes first; the tag rules some out.
    const cRecordLayout* order[3];
    size_t n = 0;
    // A layout already in the list is not added again. With three fluorescence layouts in all,
    // `order` can't overflow.
    const auto add = [&](const cRecordLayout* l) {
        for (size_t i = 0; i < n; ++i)
            if (order[i] == l)
                return;
        if (tag == "Fo  ;" && l != &kSecondFluoLayout)
            return;
        if (tag == "FO  ;" && l != &kLoggerFluoLayout)
            return;
        order[n++] = l;
    };
    // The layout that matched last, or that the latest device line suggests, goes first: records
    // of a kind tend to follow each other, and the first layout that matches wins.
    if (lastFluo_)
        add(lastFluo_);
    if (family_ == eFileFamily::Logger)
        add(&kLoggerFluoLayout);
    add(&kSecondFluoLayout);
    add(&kWaterFluoLayout);
    add(&kLoggerFluoLayout);
    std::string firstWhy;
    for (size_t i = 0; i < n; ++i) {
        std::string why;
        if (ParseRecord(*order[i], rest, why)) {
            lastFluo_ = order[i];
            return true;
        }
        // If none fits, the reason given is that of the likeliest layout, the one tried first.
        if (i == 0)
            firstWhy = std::string(order[i]->kind) + ": " + why;
    }
    lineError_ = firstWhy;
    return false;
}

// Takes the fields from left to right, each made of its lead, its value and a semicolon, and then
// checks the end of the line as the layout demands. On failure `why` says what was wrong, and
// line_ may be partly filled.
bool cDataFileReader::ParseRecord(const cRecordLayout& layout, std::string_view rest,
                                  std::string& why) {
    size_t at = 0;
    for (size_t i = 0; i < layout.count; ++i) {
        const cRecordField& field = layout.fields[i];
        const std::string_view here = rest.substr(at);
        const char* name = field.name ? field.name : field.lead;
        line_.values[i] = {};
        line_.missing[i] = false;
        const size_t lead = LeadLength(here, field.lead);
        if (lead == std::string_view::npos) {
            // `at` stays where it is, so the next field is tried on the same text.
            if (field.optional)
                continue;
            if (Trim(here).empty()) {
                why = "line ends before " + std::string(Trim(name));
                return false;
            }
            why = "expected \"" + std::string(Trim(field.lead)) + "\" before " +
                  (field.name ? field.name : "the fixed text");
            return false;
        }
        const size_t valueAt = at + lead;
        const size_t semicolon = NextSemicolon(rest, valueAt);
        if (semicolon == std::string_view::npos) {
            why = "line ends before " + std::string(Trim(name));
            return false;
        }
        const std::string_view value = Trim(rest.substr(valueAt, semicolon - valueAt));
        // A dash counts as missing only where the field allows one; elsewhere it must pass
        // MatchesForm, which refuses it.
        if (field.dash && value == "-") {
            line_.missing[i] = true;
        } else if (!MatchesForm(field.form, value)) {
            why = std::string("bad value \"") + std::string(value) + "\" in field " +
                  std::string(Trim(name));
            return false;
        } else {
            line_.values[i] = value;
        }
        at = semicolon + 1;
    }
    rest = rest.substr(at);
    switch (layout.end) {
        case eRecordEnd::LineEnd:
            if (!rest.empty()) {
                why = "text after the last field";
                return false;
            }
            break;
        case eRecordEnd::QuotedName:
            // Three characters are the least: a blank and two quotes, for an empty name. For a
            // blank and "Ab" in quotes, size 5, the name is the 2 characters from position 2.
            if (rest.size() < 3 || !StartsWith(rest, " \"") || rest.back() != '"') {
                why = "no quoted name at the end";
                return false;
            }
            line_.name = rest.substr(2, rest.size() - 3);
            break;
        case eRecordEnd::CurveList:
            // Each entry is a blank, perhaps a minus, and one to four digits, with semicolons
            // between entries but none after the last. " 0012; 0345" gives 12 and 345; an empty
            // rest gives an empty curve.
            while (!rest.empty()) {
                size_t p = 1;
                if (rest[0] != ' ') {
                    why = "bad curve list";
                    return false;
                }
                const bool negative = p < rest.size() && rest[p] == '-';
                if (negative)
                    ++p;
                const size_t end = SkipDigits(rest, p);
                if (end == p || end - p > 4 || (end < rest.size() && rest[end] != ';') ||
                    (end + 1 == rest.size())) {
                    why = "bad curve list";
                    return false;
                }
                int v = 0;
                for (size_t k = p; k < end; ++k) v = v * 10 + (rest[k] - '0');
                line_.curve.push_back(negative ? -v : v);
                rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
            }
            break;
    }
    // Set last, so a record that failed keeps the null layout from Parse.
    line_.layout = &layout;
    return true;
}

// Rebuilds the line with the function that writes it and compares the two in full, so the reader
// has no second description of the format. The 2 taken off the size are the "\r\n", which Next has
// removed.
bool cDataFileReader::ParseVersion(std::string_view whole, std::string_view rest) {
    line_.kind = eDataLineKind::Version;
    line_.tag = "V";
    line_.timeIsUtc = false;
    cDateTime d;
    // The result can be ignored, since Parse has already accepted this stamp.
    ParseStamp(whole, d);
    std::string expected;
    if (StartsWith(rest, "QV")) {
        expected = InstrumentVersionLine(d);
        family_ = eFileFamily::Instrument;
    } else if (StartsWith(rest, "TLG")) {
        const size_t end = SkipDigits(rest, 3);
        int revision = 0;
        // At most five digits are used, so the number can't overflow: "TLG07" gives 7. With more
        // digits the rebuilt line differs and is refused.
        for (size_t k = 3; k < end && k < 8; ++k) revision = revision * 10 + (rest[k] - '0');
        expected = LoggerVersionLine(d, revision);
        family_ = eFileFamily::Logger;
        device_.type = DeviceName(0x88);
    }
    if (expected.empty() || expected.compare(0, expected.size() - 2, whole) != 0 ||
        expected.size() - 2 != whole.size()) {
        lineError_ = "not a version line of a known program";
        return false;
    }
    return true;
}

bool cDataFileReader::ParseDevice(std::string_view whole, std::string_view rest) {
    line_.kind = eDataLineKind::Device;
    line_.tag = "D";
    line_.timeIsUtc = false;
    // ";   %3d; <id>; Device: <model>; \"<name>\""
    size_t at = 0;
    while (at < rest.size() && rest[at] == ' ') ++at;
    const size_t numberEnd = SkipDigits(rest, at);
    // Finds the parts by the fixed text between them; a missing model text carries npos on to
    // nameAt, so one test below covers both.
    const size_t modelAt = rest.find("; Device: ", numberEnd);
    const size_t nameAt = modelAt == std::string_view::npos ? modelAt : rest.find("; \"", modelAt);
    // At most six digits keep std::stoi from throwing. The last condition makes sure that the
    // closing quote is not the opening one, so the length of the name can't wrap.
    if (numberEnd == at || numberEnd - at > 6 || numberEnd >= rest.size() ||
        rest[numberEnd] != ';' || nameAt == std::string_view::npos || rest.back() != '"' ||
        nameAt + 3 > rest.size() - 1) {
        lineError_ = "not a device line";
        return false;
    }
    const std::string number(rest.substr(at, numberEnd - at));
    const std::string id(rest.substr(numberEnd + 2, modelAt - numberEnd - 2));
    const std::string model(rest.substr(modelAt + 10, nameAt - modelAt - 10));
    const std::string name(rest.substr(nameAt + 3, rest.size() - 1 - nameAt - 3));
    cDateTime d;
    ParseStamp(whole, d);
    for (eDeviceModel m :
         {eDeviceModel::DrellinBlue, eDeviceModel::DrellinRed, eDeviceModel::DrellinGreen,
          eDeviceModel::SorbelKrx, eDeviceModel::TolvaKrxII}) {
        if (model != DeviceModelWord(m))
            continue;
        const std::string expected = InstrumentDeviceLine(d, m, std::stoi(number), id, name);
        // Compared with the line the writer would print, which also refuses an id or a name longer
        // than the writer allows.
        if (expected.size() - 2 != whole.size() || expected.compare(0, whole.size(), whole) != 0)
            break;
        family_ = eFileFamily::Instrument;
        // The first device line starts afresh, dropping a logger name set by a version line; later
        // ones add their values to the lists.
        if (deviceLines_++ == 0)
            device_ = cDataFileDevice{};
        AddValue(device_.type, model);
        AddValue(device_.number, number);
        AddValue(device_.id, id);
        AddValue(device_.comment, name);
        // With a second device line, a record no longer tells which head measured it.
        instrumentHead_ = deviceLines_ == 1 ? std::stoi(number) : -1;
        line_.name = {};
        // Only a first guess for ParseFluo, which still tries the other layouts when it fails.
        lastFluo_ = m == eDeviceModel::SorbelKrx || m == eDeviceModel::TolvaKrxII
                        ? &kSecondFluoLayout
                        : &kWaterFluoLayout;
        return true;
    }
    lineError_ = "not a device line of a known model";
    return false;
}
