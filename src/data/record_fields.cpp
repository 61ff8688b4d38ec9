/*
 * Formats record lines from tables. Each layout pairs a tag and a line ending with an array of
 * fields, and RenderFields walks that array, taking one caller value for each field that is not
 * Fixed and leaving its form to FieldValueText. Values are matched by position alone, so a change
 * to the order or number of fields in a table must be made in the writer's value list too. The tag
 * and the line ending are not printed here; the writers add them around the rendered fields.
 */
#include "data/record_fields.h"

#include <cassert>

#include "common/text_printf.h"
#include "data/data_format.h"
#include "data/dataset.h"

namespace {

using F = eFieldForm;

// A field that only shows fixed text, such as the "A" after the small number.
constexpr cRecordField Fixed(const char* text) {
    // The null name fits a field that takes no value; RenderFields prints the lead and ";" and
    // moves on without using up a value.
    return {nullptr, text, F::Fixed, 0, nullptr, false};
}

// The fields that open every fluorescence record: the record number, the small
// number with its "A", and the three measured words.
// `marker`: the printed word 0x8000 where the family has no dash for it.
#define FLUO_OPENING(dash, marker)                                                     \
    {"number", " ", F::Int, 5, nullptr, false}, {"a", " ", F::ZeroInt, 2, nullptr, false}, \
        Fixed(" A"), {"fluo_f", " ", F::Int, 5, dash, false, marker},                  \
        {"fluo_fm", " ", F::Int, 5, dash, false, marker},                              \
        {"par_umol_m2_s", " ", F::Int, 5, dash, false, marker},                        \
        {"yield", " ", F::Yield, 0, "   - ", false}, {                                 \
        "etr_umol_m2_s", " ", F::Rate, 4, "    - ", false                              \
    }

// The water family prints every word as a number, also the word 0x8000 that
// the other families print as a dash: -32768, or -3276.8 in tenths.
const cRecordField kWaterFluo[] = {
    FLUO_OPENING(nullptr, "-32768"),
    {"temperature_c", " ", F::Tenths, 3, nullptr, false, "-3276.8"},
    {"etr_factor", " ", F::Factor, 0, nullptr, false},
    Fixed(" 0"),
    Fixed(" Spec: 3"),
    {"depth", " Depth: ", F::Tenths, 3, nullptr, false, "-3276.8"},
    {"ubat_v", " Ubat: ", F::Tenths, 2, nullptr, false},
    {"pm_gain", " PmGain: ", F::ZeroInt, 2, nullptr, false},
    Fixed(" SG"),
    {"sg", " ", F::Int, 2, nullptr, false},
};

// Here the measured words have dashes, so a Missing value keeps the column's place in the line,
// and no "not measured" marker is needed.
const cRecordField kSecondFluo[] = {
    FLUO_OPENING("   - ", nullptr),
    {"temperature_c", " ", F::Tenths, 3, "   - ", false},
    {"etr_factor", " ", F::Factor, 0, nullptr, false},
    Fixed(" 0"),
    Fixed(" Spec: 4"),
    {"oxygen", " Oxyg: ", F::Tenths, 3, "   - ", false},
    {"ph", " pH: ", F::Tenths, 2, "  - ", false},
    {"conductivity", " Conductivity: ", F::Int, 5, "   - ", false},
    {"aux", " Aux: ", F::Int, 5, "   - ", false},
    Fixed(" SG"),
    {"sg", " ", F::Int, 2, nullptr, false},
};

// The three measured words have neither dash nor marker, while yield and rate keep the dashes
// built into the macro. The humidity lead holds a ";" of its own, so leaving that optional field
// out also removes " Spec:1;" from the line.
const cRecordField kLoggerFluo[] = {
    FLUO_OPENING(nullptr, nullptr),
    {"temperature_c", " ", F::Tenths, 3, "    - ", false},
    {"etr_factor", " ", F::Factor, 0, nullptr, false},
    {"air_humidity_pct", " Spec:1; AirHum:  ", F::Tenths, 3, nullptr, true},
    Fixed(" SG"),
    {"sg", " ", F::Int, 2, nullptr, false},
};

#undef FLUO_OPENING

// The name that closes a device line is no field of this table; the QuotedName ending stands for
// it.
const cRecordField kLoggerDevice[] = {
    {"head_number", " ", F::ZeroInt, 2, nullptr, false},
    {"head_id", " ", F::Hex4, 0, nullptr, false},
    {"head_event", " ", F::Event, 0, nullptr, false},
};

// No field here has a dash or is optional, so a logger record needs a number for each of its eight
// value fields.
const cRecordField kLoggerRecord[] = {
    {"number", " ", F::Int, 5, nullptr, false},
    {"a", " ", F::ZeroInt, 2, nullptr, false},
    Fixed(" A"),
    {"channel1", "  ", F::ZeroTenths, 0, nullptr, false},
    {"channel2", "  ", F::ZeroTenths, 0, nullptr, false},
    {"channel3", " ", F::Int, 5, nullptr, false},
    {"channel4", " ", F::Int, 5, nullptr, false},
    {"channel5", "  ", F::Tenths, 3, nullptr, false},
    {"channel6", "   ", F::Int, 3, nullptr, false},
};

// N is deduced from the array, so the count follows the table when fields are added or removed.
template <size_t N>
constexpr cRecordLayout Layout(const char* kind, const char* tag, const cRecordField (&fields)[N],
                               eRecordEnd end, const char* endName) {
    return {kind, tag, fields, N, end, endName};
}

}  // namespace

const cRecordLayout kWaterFluoLayout =
    Layout("water fluorescence record", "F   ;", kWaterFluo, eRecordEnd::CurveList, "curve");
const cRecordLayout kSecondFluoLayout =
    Layout("fluorescence record", "F   ;", kSecondFluo, eRecordEnd::CurveList, "curve");
const cRecordLayout kLoggerFluoLayout =
    Layout("logger fluorescence record", "F   ;", kLoggerFluo, eRecordEnd::CurveList, "curve");
const cRecordLayout kLoggerDeviceLayout =
    Layout("logger device record", "D   ;", kLoggerDevice, eRecordEnd::QuotedName, "head_name");
const cRecordLayout kLoggerRecordLayout =
    Layout("logger record", "TLG ;", kLoggerRecord, eRecordEnd::LineEnd, nullptr);

cFieldValue cFieldValue::WordOrMissing(int v) {
    return v == kInvalidWord ? MissingValue() : cFieldValue(v);
}

cFieldValue YieldValue(const cYieldEtr& v) {
    return v.yieldValid ? cFieldValue(v.yield) : cFieldValue::MissingValue();
}

cFieldValue EtrValue(const cYieldEtr& v) {
    return v.etrValid ? cFieldValue(v.etr) : cFieldValue::MissingValue();
}

std::string FieldValueText(const cRecordField& field, int64_t value) {
    // Rate is the one form that uses the full 64-bit value; the others work on this int.
    const int v = static_cast<int>(value);
    switch (field.form) {
        case F::Fixed:
            return "";
        case F::Int:
            return StringPrintf("%*d", field.width, v);
        case F::ZeroInt:
            return StringPrintf("%0*d", field.width, v);
        case F::Tenths:
            return Tenths(v, field.width);
        case F::ZeroTenths:
            // Padded to two digits before the point: 5 prints as "00.5" and 123 as "12.3".
            return StringPrintf("%02d.%01d", v / 10, v % 10);
        case F::Yield:
            // 7 prints as "0.007"; anything from 1000 up is held at "1.000", as the pattern has
            // room for three digits only.
            return v >= 1000 ? "1.000" : StringPrintf("0.%03d", v);
        case F::Rate:
            // The width covers the whole part alone: 1234 with width 4 gives " 123.4".
            return StringPrintf("%*lld.%01lld", field.width, static_cast<long long>(value / 10),
                                static_cast<long long>(value % 10));
        case F::Factor:
            // 84 prints as "0.84". The remainder needs its two digits, or 105 would read "1.5"
            // instead of "1.05".
            return StringPrintf("%1d.%02d", v / 100, v % 100);
        case F::Hex4:
            return StringPrintf("%02x%02x", (v >> 8) & 0xff, v & 0xff);
        case F::Event:
            return v != 0 ? "device added" : "device removed";
    }
    return "";
}

std::string RenderFields(const cRecordLayout& layout, std::initializer_list<cFieldValue> values) {
    return RenderFields(layout, values.begin(), values.size());
}

std::string RenderFields(const cRecordLayout& layout, const cFieldValue* values, size_t count) {
    std::string text;
    const cFieldValue* next = values;
    const cFieldValue* end = values + count;
    for (size_t i = 0; i < layout.count; ++i) {
        const cRecordField& field = layout.fields[i];
        // Handled before a value is taken, so callers pass nothing for fixed text.
        if (field.form == F::Fixed) {
            text += field.lead;
            text += ';';
            continue;
        }
        // Too few values stop a build with asserts; with NDEBUG the loop ends here and the line
        // lacks its remaining fields.
        assert(next != end);
        if (next == end)
            break;
        const cFieldValue& v = *next++;
        // An Absent value is used up but prints nothing, not even the lead or ";", so the values
        // after it still meet their own fields.
        if (v.state == cFieldValue::Absent)
            continue;
        text += field.lead;
        // A Missing value in a field without a dash is printed as a number, and that number is 0,
        // the default of cFieldValue.
        text += v.state == cFieldValue::Missing && field.dash ? field.dash
                                                              : FieldValueText(field, v.value);
        text += ';';
    }
    // Catches a caller that passes more values than the layout has fields for; without asserts the
    // extra ones are ignored.
    assert(next == end);
    return text;
}
