#include "export/record_export.h"

#include <charconv>
#include <cstring>

namespace {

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
    // Runs of characters that stand as they are go in one append.
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\')
            continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b < 0x20 || b == 0x7f) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += static_cast<char>(0xc0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3f));
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

void AppendCsvField(std::string& out, std::string_view text) {
    bool quoted = false;
    for (const char c : text)
        if (c == ',' || c == '"' || c == '\r' || c == '\n') {
            quoted = true;
            break;
        }
    if (!quoted) {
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

int cRecordExport::AddColumn(const std::string& name, eColumnType type) {
    for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].name == name)
            return static_cast<int>(i);
    columns_.push_back(cExportColumn{name, type});
    return static_cast<int>(columns_.size() - 1);
}

int cRecordExport::ColumnIndex(std::string_view name) const {
    for (size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].name == name)
            return static_cast<int>(i);
    return -1;
}

cRecordExport::cRecordExport(eExportFormat format) : format_(format) {
    source_ = AddColumn("source", eColumnType::Text);
    time_ = AddColumn("time", eColumnType::Text);
    deviceTime_ = AddColumn("device_time", eColumnType::Text);
    tag_ = AddColumn("tag", eColumnType::Text);
    model_ = AddColumn("device_model", eColumnType::Text);
    headNumbers_ = AddColumn("device_head_numbers", eColumnType::Text);
    headIds_ = AddColumn("device_head_ids", eColumnType::Text);
    headNames_ = AddColumn("device_head_names", eColumnType::Text);
    chart_ = AddColumn("chart", eColumnType::Integer);
    curve_ = AddColumn("light_curve", eColumnType::Integer);
    step_ = AddColumn("light_curve_step", eColumnType::Integer);
    curveStart_ = AddColumn("light_curve_start", eColumnType::Text);
    const auto typeOf = [](const char* name) {
        const cQuantity* q = QuantityOf(name);
        return q ? q->type : eColumnType::Text;
    };
    for (const cRecordLayout* layout : AllRecordLayouts()) {
        cLayoutColumns c{layout, {}, -1};
        for (size_t i = 0; i < layout->count; ++i) {
            const char* name = layout->fields[i].name;
            c.fieldColumn.push_back(name ? AddColumn(name, typeOf(name)) : -1);
        }
        layouts_.push_back(c);
    }
    for (cLayoutColumns& c : layouts_)
        if (c.layout->endName)
            c.endColumn = AddColumn(c.layout->endName, typeOf(c.layout->endName));
}

void AppendTableHeader(eExportFormat format, const std::vector<cExportColumn>& columns,
                       std::string& out) {
    if (format != eExportFormat::Csv)
        return;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i)
            out += ',';
        AppendCsvField(out, columns[i].name);
    }
    out += '\n';
}

void cRecordExport::AppendHeader(std::string& out) const {
    AppendTableHeader(format_, columns_, out);
}

bool cRecordExport::Cells(const cDataFileReader& reader, const std::string& source,
                          std::vector<cCell>& cells) const {
    const cDataLine& line = reader.Line();
    if (line.kind != eDataLineKind::Record || !reader.LineError().empty() || !line.layout)
        return false;
    const cLayoutColumns* lc = nullptr;
    for (const cLayoutColumns& c : layouts_)
        if (c.layout == line.layout)
            lc = &c;
    if (!lc)
        return false;
    cells.resize(columns_.size());
    for (cCell& c : cells) {
        c.kind = eCell::Null;
        c.text.clear();
    }
    const auto set = [&](int column, eCell kind, std::string_view text) {
        if (column < 0)
            return;
        cells[column].kind = kind;
        cells[column].text.assign(text);
    };
    const auto text = [&](int column, std::string_view t) {
        if (!t.empty())
            set(column, eCell::Text, t);
    };
    const auto number = [&](int column, int value) {
        if (value <= 0)
            return;
        set(column, eCell::Number, {});
        AppendInt(cells[column].text, value);
    };

    set(source_, eCell::Text, source);
    // Instrument records are in UTC. A logger's records show its own clock,
    // whose offset from UTC the data file does not hold: no UTC time for them.
    set(deviceTime_, eCell::Text, line.time);
    if (line.timeIsUtc) {
        set(time_, eCell::Text, line.time);
        cells[time_].text += 'Z';
    }
    set(tag_, eCell::Text, line.tag);
    const cDataFileDevice& device = reader.Device();
    text(model_, device.type);
    text(headNumbers_, device.number);
    text(headIds_, device.id);
    text(headNames_, device.comment);
    number(chart_, reader.Chart());
    number(curve_, reader.Curve());
    number(step_, reader.Step());
    if (reader.Curve() != 0 && reader.CurveStartIsUtc()) {
        set(curveStart_, eCell::Text, reader.CurveStart());
        cells[curveStart_].text += 'Z';
    }

    thread_local std::string scratch;
    for (size_t i = 0; i < lc->fieldColumn.size(); ++i) {
        const int column = lc->fieldColumn[i];
        if (column < 0)
            continue;
        const cRecordField& field = line.layout->fields[i];
        const std::string_view value = line.values[i];
        if (value.empty() || IsNotMeasured(field, value))
            continue;
        if (field.form == eFieldForm::Hex4)
            set(column, eCell::Text, value);
        else if (field.form == eFieldForm::Event)
            set(column, eCell::Text, value == "device added" ? "added" : "removed");
        else
            set(column, eCell::Number, PlainNumber(value, scratch));
    }
    if (line.layout->end == eRecordEnd::QuotedName) {
        set(lc->endColumn, eCell::Text, line.name);
    } else if (line.layout->end == eRecordEnd::CurveList) {
        thread_local std::string curve;
        curve.clear();
        for (size_t i = 0; i < line.curve.size(); ++i) {
            if (i)
                curve += ' ';
            AppendInt(curve, line.curve[i]);
        }
        set(lc->endColumn, eCell::List, curve);
    }
    return true;
}

void cRecordExport::AppendRow(const cDataFileReader& reader, const std::string& source,
                              std::string& out) const {
    thread_local std::vector<cCell> cells;
    if (Cells(reader, source, cells))
        AppendCells(cells, out);
}

void cRecordExport::AppendCells(const std::vector<cCell>& cells, std::string& out) const {
    AppendTableRow(format_, columns_, cells, out);
}

void AppendTableRow(eExportFormat format, const std::vector<cExportColumn>& columns,
                    const std::vector<cCell>& cells, std::string& out) {
    if (format == eExportFormat::Csv) {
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
    for (size_t i = 0; i < cells.size() && i < columns.size(); ++i) {
        if (i)
            out += ',';
        AppendJsonString(out, columns[i].name);
        out += ':';
        switch (cells[i].kind) {
            case eCell::Null:
                out += "null";
                break;
            case eCell::Number:
                out.append(cells[i].text);
                break;
            case eCell::Text:
                AppendJsonString(out, cells[i].text);
                break;
            case eCell::List:
                out += '[';
                for (char c : cells[i].text) out += c == ' ' ? ',' : c;
                out += ']';
                break;
        }
    }
    out += "}\n";
}
