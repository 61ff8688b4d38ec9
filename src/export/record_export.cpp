#include "export/record_export.h"

#include <charconv>
#include <cstring>

namespace {

bool IsNumberText(std::string_view t) {
    if (t.empty())
        return false;
    size_t at = t[0] == '-' ? 1 : 0;
    if (at == t.size())
        return false;
    for (; at < t.size(); ++at)
        if (t[at] < '0' || t[at] > '9')
            return false;
    return t.size() <= 15;
}

void AppendInt(std::string& out, int v) {
    char text[16];
    const char* end = std::to_chars(text, text + sizeof text, v).ptr;
    out.append(text, static_cast<size_t>(end - text));
}

}  // namespace

std::string_view PlainNumber(std::string_view printed, std::string& scratch) {
    const bool negative = !printed.empty() && printed[0] == '-';
    std::string_view digits = negative ? printed.substr(1) : printed;
    while (digits.size() > 1 && digits[0] == '0' && digits[1] >= '0' && digits[1] <= '9')
        digits.remove_prefix(1);
    if (!negative)
        return digits;
    if (digits.data() == printed.data() + 1)
        return printed;
    scratch.assign("-");
    scratch.append(digits);
    return scratch;
}

void AppendJsonString(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b == 0x7f) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else if (b >= 0x80) {
            out += static_cast<char>(0xc0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3f));
        } else {
            out += c;
        }
    }
    out += '"';
}

void AppendCsvField(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(text);
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

int cRecordExport::ColumnOf(const std::string& name) {
    for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i] == name)
            return static_cast<int>(i);
    columns_.push_back(name);
    return static_cast<int>(columns_.size() - 1);
}

cRecordExport::cRecordExport(eExportFormat format, bool withSource)
    : format_(format), withSource_(withSource) {
    if (withSource)
        source_ = ColumnOf("source");
    time_ = ColumnOf("time");
    tag_ = ColumnOf("tag");
    deviceType_ = ColumnOf("device_type");
    deviceNumber_ = ColumnOf("device_number");
    deviceComment_ = ColumnOf("device_comment");
    chart_ = ColumnOf("chart");
    curve_ = ColumnOf("light_curve");
    step_ = ColumnOf("light_curve_step");
    for (const cRecordLayout* layout : AllRecordLayouts()) {
        cLayoutColumns c{layout, {}, -1};
        for (size_t i = 0; i < layout->count; ++i)
            c.fieldColumn.push_back(layout->fields[i].name ? ColumnOf(layout->fields[i].name) : -1);
        layouts_.push_back(c);
    }
    for (cLayoutColumns& c : layouts_)
        if (c.layout->endName)
            c.endColumn = ColumnOf(c.layout->endName);
    curveColumn_ = ColumnOf("curve");
}

void cRecordExport::AppendHeader(std::string& out) const {
    if (format_ != eExportFormat::Csv)
        return;
    for (size_t i = 0; i < columns_.size(); ++i) {
        if (i)
            out += ',';
        AppendCsvField(out, columns_[i]);
    }
    out += '\n';
}

void cRecordExport::AppendRow(const cDataFileReader& reader, const std::string& source,
                              std::string& out) const {
    const cDataLine& line = reader.Line();
    if (line.kind != eDataLineKind::Record || !reader.LineError().empty() || !line.layout)
        return;
    const cLayoutColumns* lc = nullptr;
    for (const cLayoutColumns& c : layouts_)
        if (c.layout == line.layout)
            lc = &c;
    if (!lc)
        return;

    // Cells by column; `used` marks the columns this record kind has.
    thread_local std::vector<cCell> cells;
    thread_local std::vector<bool> used;
    thread_local std::string scratch[kMaxRecordFields + 1];
    thread_local std::string numbers;
    cells.assign(columns_.size(), cCell{});
    used.assign(columns_.size(), false);
    const auto set = [&](int column, eCell kind, std::string_view text) {
        if (column < 0)
            return;
        cells[column] = cCell{kind, text};
        used[column] = true;
    };

    std::string& time = scratch[kMaxRecordFields];
    time.assign(line.time);
    if (line.timeIsUtc)
        time += 'Z';
    if (withSource_)
        set(source_, eCell::Text, source);
    set(time_, eCell::Text, time);
    set(tag_, eCell::Text, line.tag);
    const cDataFileDevice& device = reader.Device();
    const auto textOrNull = [](const std::string& t) {
        return t.empty() ? eCell::Null : eCell::Text;
    };
    set(deviceType_, textOrNull(device.type), device.type);
    set(deviceNumber_, IsNumberText(device.number) ? eCell::Number : textOrNull(device.number),
        device.number);
    set(deviceComment_, textOrNull(device.comment), device.comment);

    numbers.clear();
    numbers.reserve(64);
    const auto number = [&](int column, int value) {
        if (value <= 0) {
            set(column, eCell::Null, {});
            return;
        }
        const size_t at = numbers.size();
        AppendInt(numbers, value);
        set(column, eCell::Number, std::string_view(numbers).substr(at));
    };
    // The views into `numbers` stay valid: it never grows past its reserve.
    number(chart_, reader.Chart());
    number(curve_, reader.Curve());
    number(step_, reader.Step());

    for (size_t i = 0; i < lc->fieldColumn.size(); ++i) {
        const int column = lc->fieldColumn[i];
        if (column < 0)
            continue;
        const cRecordField& field = line.layout->fields[i];
        if (line.values[i].empty()) {
            set(column, eCell::Null, {});
        } else if (field.form == eFieldForm::Hex4) {
            set(column, eCell::Text, line.values[i]);
        } else if (field.form == eFieldForm::Event) {
            set(column, eCell::Text, line.values[i] == "device added" ? "added" : "removed");
        } else {
            set(column, eCell::Number, PlainNumber(line.values[i], scratch[i]));
        }
    }
    if (line.layout->end == eRecordEnd::QuotedName) {
        set(lc->endColumn, eCell::Text, line.name);
    } else if (line.layout->end == eRecordEnd::CurveList) {
        thread_local std::string curve;
        curve.clear();
        for (size_t i = 0; i < line.curve.size(); ++i) {
            if (i)
                curve += format_ == eExportFormat::Csv ? ' ' : ',';
            AppendInt(curve, line.curve[i]);
        }
        set(lc->endColumn, format_ == eExportFormat::Csv ? eCell::Text : eCell::Number, curve);
    }
    AppendCells(cells, used, out);
}

void cRecordExport::AppendCells(const std::vector<cCell>& cells, const std::vector<bool>& used,
                                std::string& out) const {
    if (format_ == eExportFormat::Csv) {
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i)
                out += ',';
            if (cells[i].kind == eCell::Text)
                AppendCsvField(out, cells[i].text);
            else
                out.append(cells[i].text);
        }
        out += '\n';
        return;
    }
    out += '{';
    bool first = true;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (!used[i])
            continue;
        if (!first)
            out += ',';
        first = false;
        AppendJsonString(out, columns_[i]);
        out += ':';
        const bool isCurve = static_cast<int>(i) == curveColumn_;
        switch (cells[i].kind) {
            case eCell::Null:
                out += "null";
                break;
            case eCell::Number:
                if (isCurve)
                    out += '[';
                out.append(cells[i].text);
                if (isCurve)
                    out += ']';
                break;
            case eCell::Text:
                AppendJsonString(out, cells[i].text);
                break;
        }
    }
    out += "}\n";
}
