// The fields of every record line of a data file, in line order: where each
// field's text begins, how its value is printed, what stands in for a missing
// value, and the column name it goes by outside the data file.
//
// The record writers print their lines through these tables, and the data-file
// reader parses lines with the same tables, so the two cannot disagree about a
// field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "data/data_format.h"

// How a field's value is printed after the field's leading text.
enum class eFieldForm {
    Fixed,       // no value: the leading text is the whole field
    Int,         // "%*d"
    ZeroInt,     // "%0*d"
    Tenths,      // value / 10, ".", |value % 10|, the whole part in `width` columns
    ZeroTenths,  // "%02d.%01d" of value / 10 and value % 10 (a byte)
    Yield,       // thousandths as "0.%03d"; 1000 is "1.000"
    Rate,        // tenths as "%*d.%01d" with value / 10 and value % 10
    Factor,      // hundredths as "%1d.%02d"
    Hex4,        // a 16-bit value as four lower-case hexadecimal digits
    Event,       // "device added" (value not 0) or "device removed" (0)
};

// One field of a record line: the leading text (blanks and label), the value,
// and the closing ";".
struct cRecordField {
    const char* name;  // column name in exports (lower case, unit last); nullptr for Fixed
    const char* lead;  // text before the value, blanks and label included
    eFieldForm form;
    int width;         // columns of the value (Int, ZeroInt, Tenths, Rate)
    const char* dash;  // printed after `lead` for a missing value; nullptr: never missing
    bool optional;     // the field may be left out of a line altogether
    // The printed value that stands for "not measured" in a family without a
    // dash for the field (the word 0x8000 printed as a number); nullptr: none.
    const char* notMeasured = nullptr;
};

// Whether `value` (as printed, without blanks) is the field's "not measured"
// marker: such a value is no data and is left out of exports and plots.
inline bool IsNotMeasured(const cRecordField& field, std::string_view value) {
    return field.notMeasured != nullptr && value == field.notMeasured;
}

// What follows the last field of a record line.
enum class eRecordEnd {
    LineEnd,     // "\r\n" at once
    CurveList,   // the curve list: n values " %04d;", the last " %04d\r\n"
    QuotedName,  // " \"", the name, "\"\r\n"
};

// The fields of one kind of record line.
struct cRecordLayout {
    const char* kind;  // what the record is, for messages
    const char* tag;   // line tag, the four characters and ";" ("F   ;")
    const cRecordField* fields;
    size_t count;
    eRecordEnd end;
    const char* endName;  // column of the curve list or name; nullptr for LineEnd
};

// The record layouts. The fluorescence layouts also take the tags "FO  ;"
// (logger) and "Fo  ;" (second family).
extern const cRecordLayout kWaterFluoLayout;
extern const cRecordLayout kSecondFluoLayout;
extern const cRecordLayout kLoggerFluoLayout;
extern const cRecordLayout kLoggerDeviceLayout;
extern const cRecordLayout kLoggerRecordLayout;

// A value a writer hands to RenderFields: a number, a missing value (printed as
// the field's dash) or nothing at all (an optional field left out).
struct cFieldValue {
    enum eState { Present, Missing, Absent };
    eState state = Present;
    int64_t value = 0;

    cFieldValue(int64_t v) : value(v) {}  // NOLINT: numbers convert on purpose
    static cFieldValue MissingValue() { return cFieldValue(Missing); }
    static cFieldValue Left() { return cFieldValue(Absent); }
    // The field's dash when `v` is the invalid word, else the number.
    static cFieldValue WordOrMissing(int v);

  private:
    explicit cFieldValue(eState s) : state(s) {}
};

// The yield and the rate of a record, or their dash fields.
cFieldValue YieldValue(const cYieldEtr& v);
cFieldValue EtrValue(const cYieldEtr& v);

// The text of a value in a field's form, without its leading text and ";".
std::string FieldValueText(const cRecordField& field, int64_t value);

// The fields of a record line, from the one after the tag to the last ";",
// with one value for each field that is not Fixed, in table order.
std::string RenderFields(const cRecordLayout& layout, std::initializer_list<cFieldValue> values);
std::string RenderFields(const cRecordLayout& layout, const cFieldValue* values, size_t count);
