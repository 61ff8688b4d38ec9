// The data file's shared rules: line prefixes, line tags, number fields and
// their dash fields, yield and rate, the curve list, marker lines and the
// version and device lines at the top of a file.
//
// A data file is a text of lines ended by "\r\n". Every line starts with a
// date, "; ", a time and "; ", then a line tag and its fields, most of them
// leading blanks, a value and ";".
#pragma once

#include <cstdint>
#include <string>

#include "data/dataset.h"
#include "protocol/frame_codecs.h"

// "2024-05-01; 13:45:10; ": instrument records use four-digit years, logger
// records at least two digits (the same text for the years a device can show).
std::string InstrumentLinePrefix(const cDateTime& t);
std::string LoggerLinePrefix(const cDateTime& t);

// Line tags.
constexpr const char* kTagFluo = "F   ;";
constexpr const char* kTagFluoO = "FO  ;";
constexpr const char* kTagFluoSmallO = "Fo  ;";
constexpr const char* kTagDevice = "D   ;";
constexpr const char* kTagLogger = "TLG ;";

// Dash fields, printed in place of a value that is missing.
constexpr const char* kDashYield = "    - ;";  // also an invalid word in " %5d;"
constexpr const char* kDashWide = "     - ;";  // rate and logger tenths fields

// " %5d;": a word right-aligned in five columns.
std::string IntField(int value);
// " %02d; A;": a small number and the fixed field "A".
std::string SmallAField(int value);

// A value in tenths, as "%<width>d.%1d" would print value / 10 and the
// absolute value of value % 10, except that values from -9 to -1 keep their
// minus sign: -5 gives "-0.5" where the bare format shows "0.5". The width
// counts the sign and the digits before the point.
std::string Tenths(int value, int width);

// " %1d.%02d; ": the rate factor (a byte) in hundredths, a blank after the ";".
std::string EtrFactorField(int etrFactor);

// Quantum yield in thousandths and rate in tenths, each with its validity.
struct cYieldEtr {
    bool yieldValid = false;
    int yield = 0;  // 0..1000
    bool etrValid = false;
    int64_t etr = 0;  // 0..417779
};

// Yield (Fm - F) / Fm and rate PAR x yield x factor / 2, rounded. Both are
// invalid unless Fm >= 50, F >= 10 and F < Fm; the rate is also invalid for a
// negative PAR. The rate is computed in 64 bits and kept whole (see
// YieldEtrFields for how it prints).
cYieldEtr CalcYieldEtr(int16_t fluoF, int16_t fluoFm, int16_t par, uint8_t etrFactor);

// What both instrument families' F records measure, at the same places: F
// (word 10), Fm (word 12), PAR (word 14) and the rate factor (byte 18), with
// the yield and rate computed from them.
struct sFluoMeasurement {
    int fluoF;
    int fluoFm;
    int par;
    int etrFactor;
    cYieldEtr computed;
};
sFluoMeasurement ReadFluoMeasurement(const cDataset& d);

// The two fields " 0.%03d;" and " %4d.%01d;", or their dash fields. A yield of
// exactly 1000 prints " 1.000;"; a rate of 1000.0 or more simply takes more
// columns.
std::string YieldEtrFields(const cYieldEtr& v);

// Both fields straight from a record's decoded words and rate-factor byte.
std::string YieldEtrFields(int fluoF, int fluoFm, int par, int etrFactor);

// The end of an F record line: the count byte n at countByte and n words from
// firstValueByte on, each value modulo 10000 as " %04d;", the last one as
// " %04d\r\n". With n = 0 just "\r\n".
std::string CurveList(const cDataset& data, size_t countByte, size_t firstValueByte);

// Text from a device put into a line as it is, except control characters
// (bytes below 0x20 and 0x7F), which become '?': a carriage return or line
// feed in a device name must not split the line.
std::string PrintableText(const std::string& text);

// Marker lines of the instrument files, ended by "\r\n".
std::string ChartStartLine(const cDateTime& t);
std::string LightCurveStartLine(const cDateTime& t);
std::string LightCurveEndLine(const cDateTime& t);

// The model word of an instrument device line.
enum class eDeviceModel { DrellinBlue, DrellinRed, DrellinGreen, SorbelKrx, TolvaKrxII };
// "Drellin-Blue", "Sorbel-KRX", ...
const char* DeviceModelWord(eDeviceModel model);

// First line of a data file, with the local date and time at which the
// download started; a logger file names the logger's firmware revision.
std::string InstrumentVersionLine(const cDateTime& started);
std::string LoggerVersionLine(const cDateTime& started, int revision);

// One device line of an instrument file: the start time, the device number,
// its four-character id and its name (at most 20 characters, up to the first
// 0 byte).
std::string InstrumentDeviceLine(const cDateTime& started, eDeviceModel model, int number,
                                 const std::string& id, const std::string& name);
