// Reads data files back: every line the downloads write, parsed with the same
// record field tables that the writers print with, one line at a time, so
// memory stays the same whatever the length of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/record_fields.h"

enum class eDataLineKind {
    Version,     // first line: the program and the family of the file
    Device,      // an instrument's device line
    Record,      // a record line of any kind
    ChartStart,  // "SCHS" marker
    CurveStart,  // "SLCS" marker
    CurveEnd,    // "SLCE" marker
};

// Which devices wrote a file, as its version line says.
enum class eFileFamily { Unknown, Instrument, Logger };

// The device a file comes from, from its version and device lines.
struct cDataFileDevice {
    std::string type;     // model word(s) of the device lines, or the logger's name
    std::string number;   // head number(s) of the device lines, decimal
    std::string id;       // head id(s) of the device lines, as written
    std::string comment;  // the device name(s) of the device lines
};

// The largest number of fields in a record layout.
constexpr size_t kMaxRecordFields = 20;

// One parsed line. The text views point into the reader's buffer and stay valid
// until the next call of Next.
struct cDataLine {
    eDataLineKind kind = eDataLineKind::Record;
    // "2024-05-01T11:45:10": the date and time as the line shows them, in ISO form.
    char time[20] = {};
    // Instrument records show UTC; logger records the logger's clock
    // (device time plus its zone offset); version and device lines the local
    // time of the computer that downloaded.
    bool timeIsUtc = false;
    std::string_view tag;  // the tag without its blanks: "F", "Fo", "TLG", ...
    const cRecordLayout* layout = nullptr;
    // Per field of the layout: the value as printed, without blanks; empty for
    // Fixed fields, for a missing value (a dash) and for a field left out.
    std::string_view values[kMaxRecordFields];
    bool missing[kMaxRecordFields] = {};
    // The curve values of a curve-list record, or the name of a quoted one.
    std::vector<int> curve;
    std::string_view name;
};

class cDataFileReader {
  public:
    // Reads from the open file descriptor `fd`, which the caller closes.
    explicit cDataFileReader(int fd);

    // Reads the next line. False at the end of the input (and after a read
    // error, which Error then names). A line that does not parse still
    // returns true, with LineError set to the reason.
    bool Next();

    size_t LineNumber() const { return lineNumber_; }
    // Why the current line did not parse; empty when it did.
    const std::string& LineError() const { return lineError_; }
    const cDataLine& Line() const { return line_; }
    // A read error of the input, empty if none.
    const std::string& Error() const { return error_; }

    // What the lines so far said about the file.
    eFileFamily Family() const { return family_; }
    const cDataFileDevice& Device() const { return device_; }
    // Chart-start markers seen so far; 0 before the first.
    int Chart() const { return chart_; }
    // The light curve the current record belongs to (from 1) and its step in
    // that curve (from 1); both 0 outside a light curve.
    int Curve() const { return inCurve_ ? curve_ : 0; }
    int Step() const { return inCurve_ ? step_ : 0; }
    // The time of the current light curve's first step, as Line().time
    // shows it, and whether it is UTC; empty outside a light curve. It is
    // the curve's identity across recordings that hold the same curve.
    const char* CurveStart() const { return inCurve_ && step_ > 0 ? curveStart_ : ""; }
    bool CurveStartIsUtc() const { return curveStartIsUtc_; }

    // The head that measured the current record: on a logger its number on
    // the logger's bus (fluorescence and device records), on an instrument of
    // one head that head's number; -1 where the file does not say (a logger's
    // own records, an instrument of three heads).
    int Head() const { return head_; }
    // The name of that head: on a logger the name the head's latest device
    // record gave it, on an instrument the name of its device line; empty
    // when the file names none.
    std::string_view HeadName() const;

  private:
    bool ReadLine(std::string_view& text);
    size_t FirstBufferSize() const;
    void GrowBuffer(size_t size);
    bool Parse(std::string_view text);
    bool ParseVersion(std::string_view whole, std::string_view rest);
    bool ParseDevice(std::string_view whole, std::string_view rest);
    bool ParseRecord(const cRecordLayout& layout, std::string_view rest, std::string& why);
    bool ParseFluo(std::string_view tag, std::string_view rest);
    void TakeHead();

    int fd_;
    // Bytes read ahead, [begin_, end_) of the buffer's size_ not yet taken;
    // the rest is not initialised, reads fill it.
    std::unique_ptr<char[]> buffer_;
    size_t size_ = 0, begin_ = 0, end_ = 0;
    bool eof_ = false;
    size_t lineNumber_ = 0;
    std::string lineError_;
    std::string error_;
    cDataLine line_;

    eFileFamily family_ = eFileFamily::Unknown;
    cDataFileDevice device_;
    int deviceLines_ = 0;
    const cRecordLayout* lastFluo_ = nullptr;
    int chart_ = 0;
    int curve_ = 0;
    int step_ = 0;
    bool inCurve_ = false;
    char curveStart_[20] = {};
    bool curveStartIsUtc_ = false;
    int head_ = -1;
    int instrumentHead_ = -1;  // the head of an instrument file of one device line
    // A logger's heads by number, with the name of each one's latest device
    // record; head numbers are a byte, so there are never more than 256.
    std::vector<std::pair<int, std::string>> headNames_;
};

// The record layouts in a fixed order: the columns of an export follow it.
const std::vector<const cRecordLayout*>& AllRecordLayouts();
