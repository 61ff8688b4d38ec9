/*
 * Turns data file lines that a reader has parsed into rows of one wide table, written as CSV or as
 * one JSON object per line. The constructor builds the column list from the record layouts, so
 * records of different kinds share one set of columns, and a column that a record has no value for
 * stays null. For each line the reader holds, `Cells` fills a `cRecordCells` with views, and
 * `AppendTableRow` then formats them. Those views point into the reader's current line, the source
 * text or the row's own buffers, so a row must be written or copied before the reader moves on or
 * the row is reset.
 */
#include "export/record_export.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

void AppendInt(std::string& out, int v) {
    char text[16];
    const char* end = std::to_chars(text, text + sizeof text, v).ptr;
    out.append(text, static_cast<size_t>(end - text));
}

bool NeedsCsvQuotes(std::string_view text) {
    for (const char c : text)
        if (c == ',' || c == '"' || c == '\r' || c == '\n')
            return true;
    return false;
}

// Most cells are a few bytes, which a loop copies sooner than a call.
char* PutText(char* to, std::string_view text) {
    if (text.size() > 16) {
        std::memcpy(to, text.data(), text.size());
        return to + text.size();
    }
    for (const char c : text) *to++ = c;
    return to;
}

char* PutCsvField(char* to, std::string_view text) {
    if (!NeedsCsvQuotes(text))
        return PutText(to, text);
    *to++ = '"';
    for (const char c : text) {
        if (c == '"')
            *to++ = '"';
        *to++ = c;
    }
    *to++ = '"';
    return to;
}

// A CSV row written in place: room for the longest it can be first, then the
// cells, then the string cut to what was written. A row has many short cells,
// and one append each would cost more than their bytes.
void AppendCsvRow(const std::vector<sCellView>& cells, std::string& out) {
    // One byte per cell covers the commas, and the extra one the newline of a row with no cells. A
    // quoted text at worst doubles and gains two quotes: a text of two quote characters takes 2 *
    // 2 + 2 = 6 bytes. `PutCsvField` relies on this bound, so a change to the quoting must change
    // it too.
    size_t most = cells.size() + 1;
    for (const sCellView& c : cells)
        most += c.kind == eCell::Text ? 2 * c.text.size() + 2 : c.text.size();
    const size_t at = out.size();
    out.resize(at + most);
    // Taken only after the resize, which may move the string's buffer.
    char* const begin = out.data();
    char* to = begin + at;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i)
            *to++ = ',';
        // Only text cells are checked for quoting. Numbers and lists go out as they are, so they
        // must never hold a comma, a quote or a line break; lists are joined with spaces for this
        // reason.
        to = cells[i].kind == eCell::Text ? PutCsvField(to, cells[i].text)
                                          : PutText(to, cells[i].text);
    }
    *to++ = '\n';
    out.resize(static_cast<size_t>(to - begin));
}

}  // namespace

// Drops padding zeros, which JSON does not allow in a number. A zero goes only when another digit
// follows it: "007" gives "7", "000" gives "0" and "0.5" stays. The result points into `printed`
// or, for a negative number that lost zeros, into `scratch`, so both must outlive it.
std::string_view PlainNumber(std::string_view printed, std::string& scratch) {
    const bool negative = !printed.empty() && printed[0] == '-';
    std::string_view digits = negative ? printed.substr(1) : printed;
    while (digits.size() > 1 && digits[0] == '0' && digits[1] >= '0' && digits[1] <= '9')
        digits.remove_prefix(1);
    if (!negative)
        return digits;
    // Nothing was stripped if the digits still start right after the sign, so "-0.5" is returned
    // without a copy. "-005" goes on and is put together again as "-5".
    if (digits.data() == printed.data() + 1)
        return printed;
    scratch.assign("-");
    scratch.append(digits);
    return scratch;
}

// Writes pure ASCII apart from bytes of 0x80 and up, each of which is taken as one Latin-1
// character and becomes two bytes of UTF-8. Text that is already UTF-8 would be encoded twice.
void AppendJsonString(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    // Runs of characters that stand as they are go in one append.
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\')
            continue;
        // Flushes the plain run before this byte; the next run starts after it. The append after
        // the loop writes the last run.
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
            // The top two bits go into the first byte and the low six into the second: 0xb5
            // becomes 0xc2 0xb5.
            out += static_cast<char>(0xc0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3f));
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

void AppendCsvField(std::string& out, std::string_view text) {
    if (!NeedsCsvQuotes(text)) {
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

// A name that exists gives back its old index and keeps its first type; this is how layouts with a
// field of the same name share a column.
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

// The order of the `AddColumn` calls is the order of the columns in the output: the common ones,
// the fields of each layout, the head, then the layouts' end columns. Moving a call moves columns
// in every export.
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
        // A field name without a known quantity becomes a text column.
        const cQuantity* q = QuantityOf(name);
        return q ? q->type : eColumnType::Text;
    };
    for (const cRecordLayout* layout : AllRecordLayouts()) {
        cLayoutColumns c{layout, {}, -1};
        for (size_t i = 0; i < layout->count; ++i) {
            const char* name = layout->fields[i].name;
            // The entry is pushed for a nameless field too, as -1, so that `fieldColumn` keeps the
            // same indexes as the layout's fields and the line's values.
            c.fieldColumn.push_back(name ? AddColumn(name, typeOf(name)) : -1);
        }
        layouts_.push_back(c);
    }
    // Every record's head, then its name, which a logger's device records
    // also print as their own.
    head_ = AddColumn("head", eColumnType::Integer);
    headName_ = AddColumn("head_name", eColumnType::Text);
    columns_[head_].everyKind = columns_[headName_].everyKind = true;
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

// Clears every cell before a new record, so no value of the previous one shows through. Resizing
// `own_` may move the buffers that cells point into, which does no harm because all views are
// dropped here.
void cRecordCells::Reset(size_t columns) {
    if (cells_.size() != columns) {
        cells_.resize(columns);
        own_.resize(columns);
    }
    for (sCellView& c : cells_) c = sCellView{};
}

// A negative column means the layout has no place for the value, and it is ignored.
void cRecordCells::Set(int column, eCell kind, std::string_view text) {
    if (column >= 0)
        cells_[static_cast<size_t>(column)] = sCellView{kind, text};
}

// An empty text leaves the cell null, unlike a direct `Set`, which would make it a text cell.
void cRecordCells::Text(int column, std::string_view text) {
    if (!text.empty())
        Set(column, eCell::Text, text);
}

void cRecordCells::Integer(int column, int value) {
    if (column < 0)
        return;
    // Each column has its own buffer, so the view stays good while other columns are filled.
    char* text = Own(column);
    const char* end = std::to_chars(text, text + sizeof(sOwnText), value).ptr;
    Set(column, eCell::Number, std::string_view(text, static_cast<size_t>(end - text)));
}

void cRecordCells::Positive(int column, int value) {
    if (value > 0)
        Integer(column, value);
}

void cRecordCells::Number(int column, std::string_view printed) {
    if (column < 0)
        return;
    if (!printed.empty() && printed[0] != '0' && printed[0] != '-') {
        Set(column, eCell::Number, printed);  // nothing pads it
        return;
    }
    std::string scratch;
    std::string_view plain = PlainNumber(printed, scratch);
    // The result lies in the local `scratch`, which ends with this call, so it is copied to the
    // column's buffer. In the other case the view points into `printed` and needs no copy.
    if (plain.data() == scratch.data()) {
        // "-005": the sign and the digits after the zeros, side by side. A
        // field's number is far shorter than the room.
        plain = plain.substr(0, sizeof(sOwnText));
        std::memcpy(Own(column), plain.data(), plain.size());
        plain = std::string_view(Own(column), plain.size());
    }
    Set(column, eCell::Number, plain);
}

void cRecordCells::UtcTime(int column, const char* time) {
    if (column < 0)
        return;
    // Leaves one byte for the 'Z'; a longer time is cut.
    const size_t n = std::min(std::strlen(time), sizeof(sOwnText) - 1);
    std::memcpy(Own(column), time, n);
    Own(column)[n] = 'Z';
    Set(column, eCell::Text, std::string_view(Own(column), n + 1));
}

// Joins the values with spaces: 1, 2, 3 gives "1 2 3", which JSON output turns into [1,2,3]. All
// lists share `list_`, so a row can hold only one; a second call would change the text under the
// first cell.
void cRecordCells::List(int column, const std::vector<int>& values) {
    list_.clear();
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            list_ += ' ';
        AppendInt(list_, values[i]);
    }
    Set(column, eCell::List, list_);
}

const cRecordExport::cLayoutColumns* cRecordExport::ColumnsOf(const cRecordLayout* layout) const {
    // Layouts are matched by address, so a line must point to one of the objects from
    // `AllRecordLayouts`.
    for (const cLayoutColumns& c : layouts_)
        if (c.layout == layout)
            return &c;
    return nullptr;
}

// Returns false, with `cells` untouched, for a line that is not a record, has an error or has a
// layout without columns. On true, `cells` holds one entry per column.
bool cRecordExport::Cells(const cDataFileReader& reader, std::string_view source,
                          cRecordCells& cells) const {
    const cDataLine& line = reader.Line();
    if (line.kind != eDataLineKind::Record || !reader.LineError().empty() || !line.layout)
        return false;
    const cLayoutColumns* lc = ColumnsOf(line.layout);
    if (!lc)
        return false;
    cells.Reset(columns_.size());
    cells.Set(source_, eCell::Text, source);
    // Instrument records are in UTC. A logger's records show its own clock,
    // whose offset from UTC the data file does not hold: no UTC time for them.
    cells.Set(deviceTime_, eCell::Text, line.time);
    if (line.timeIsUtc)
        cells.UtcTime(time_, line.time);
    cells.Set(tag_, eCell::Text, line.tag);
    const cDataFileDevice& device = reader.Device();
    cells.Text(model_, device.type);
    cells.Text(headNumbers_, device.number);
    cells.Text(headIds_, device.id);
    cells.Text(headNames_, device.comment);
    // Head 0 is a real number here and is written, whereas chart, curve and step count only from
    // 1.
    if (reader.Head() >= 0)
        cells.Integer(head_, reader.Head());
    cells.Text(headName_, reader.HeadName());
    cells.Positive(chart_, reader.Chart());
    cells.Positive(curve_, reader.Curve());
    cells.Positive(step_, reader.Step());
    if (reader.Curve() != 0 && reader.CurveStartIsUtc())
        cells.UtcTime(curveStart_, reader.CurveStart());

    // Runs after the head cells are set: where a layout prints a head field of its own, it shares
    // that column and its value replaces the reader's. An empty or unmeasured value is skipped and
    // leaves the cell as it was.
    for (size_t i = 0; i < lc->fieldColumn.size(); ++i) {
        const int column = lc->fieldColumn[i];
        const cRecordField& field = line.layout->fields[i];
        const std::string_view value = line.values[i];
        if (column < 0 || value.empty() || IsNotMeasured(field, value))
            continue;
        if (field.form == eFieldForm::Hex4)
            cells.Set(column, eCell::Text, value);
        else if (field.form == eFieldForm::Event)
            cells.Set(column, eCell::Text, value == "device added" ? "added" : "removed");
        else
            cells.Number(column, value);
    }
    if (line.layout->end == eRecordEnd::QuotedName)
        cells.Text(lc->endColumn, line.name);
    else if (line.layout->end == eRecordEnd::CurveList)
        cells.List(lc->endColumn, line.curve);
    return true;
}

bool cRecordExport::Cells(const cDataFileReader& reader, const std::string& source,
                          std::vector<cCell>& cells) const {
    // Kept per thread so its buffers are reused from row to row. The texts are then copied into
    // `cells`, which may therefore outlive the reader's line.
    thread_local cRecordCells row;
    if (!Cells(reader, source, row))
        return false;
    const std::vector<sCellView>& views = row.Views();
    cells.resize(views.size());
    for (size_t i = 0; i < views.size(); ++i) {
        cells[i].kind = views[i].kind;
        cells[i].text.assign(views[i].text);
    }
    return true;
}

void cRecordExport::AppendRow(const cDataFileReader& reader, std::string_view source,
                              std::string& out) const {
    thread_local cRecordCells row;
    // A line that is not a usable record adds nothing to `out`.
    if (Cells(reader, source, row))
        AppendTableRow(format_, columns_, row.Views(), out);
}

void cRecordExport::AppendCells(const std::vector<cCell>& cells, std::string& out) const {
    AppendTableRow(format_, columns_, cells, out);
}

void AppendTableRow(eExportFormat format, const std::vector<cExportColumn>& columns,
                    const std::vector<cCell>& cells, std::string& out) {
    thread_local std::vector<sCellView> views;
    views.resize(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) views[i] = sCellView{cells[i].kind, cells[i].text};
    AppendTableRow(format, columns, views, out);
}

void AppendTableRow(eExportFormat format, const std::vector<cExportColumn>& columns,
                    const std::vector<sCellView>& cells, std::string& out) {
    if (format == eExportFormat::Csv) {
        AppendCsvRow(cells, out);
        return;
    }
    out += '{';
    // Stops at the shorter of the two lists, since each JSON value needs a column name; the CSV
    // branch writes all cells.
    for (size_t i = 0; i < cells.size() && i < columns.size(); ++i) {
        if (i)
            out += ',';
        AppendJsonString(out, columns[i].name);
        out += ':';
        // An empty text or list is an empty CSV cell: null, as a missing value.
        const eCell kind = cells[i].text.empty() ? eCell::Null : cells[i].kind;
        switch (kind) {
            case eCell::Null:
                out += "null";
                break;
            case eCell::Number:
                // Written without quotes, so the text must already be a valid JSON number, as
                // `PlainNumber` prepares it.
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
