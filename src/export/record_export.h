// The records of data files as a table: one row per record line, one fixed set
// of columns for every kind of file, each column of one type in every row, in
// CSV (RFC 4180 quoting) or as JSON Lines (every column a key of every object).
//
// A program that exports records from elsewhere (an archive) reuses the
// columns: Cells turns one parsed record into typed cells, AppendCells writes
// them, and further columns can be added in front of the record's.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "data/data_file_reader.h"
#include "data/quantities.h"

enum class eExportFormat { Csv, JsonLines };

// One cell of a row: null (an empty CSV cell), a number, a text or a list of
// integers (blank-separated in CSV, an array in JSON), as printed.
enum class eCell { Null, Number, Text, List };
struct cCell {
    eCell kind = eCell::Null;
    std::string text;
};

// A cell as a row is built, without a copy of its text: the text lives in the
// data-file reader's line or in the cRecordCells that holds the cell, and
// stays valid until the reader reads on or the cells are filled again.
struct sCellView {
    eCell kind = eCell::Null;
    std::string_view text;
};

// The cells of one record row, by column, filled by cRecordExport::Cells.
// Kept from row to row, so that a row costs no allocation.
class cRecordCells {
  public:
    const sCellView& operator[](size_t column) const { return cells_[column]; }
    const std::vector<sCellView>& Views() const { return cells_; }

    // Every cell null, `columns` of them.
    void Reset(size_t columns);
    // The cell `column` (nothing for -1) set to `text`, which must outlive it.
    void Set(int column, eCell kind, std::string_view text);
    // As Set, for a text that is not empty; an empty one leaves a null.
    void Text(int column, std::string_view text);
    // A whole number; Positive leaves a null for 0 and below.
    void Integer(int column, int value);
    void Positive(int column, int value);
    // A number as printed, without the zeros that pad it (see PlainNumber).
    void Number(int column, std::string_view printed);
    // A reader's time ("2024-05-01T11:45:10") marked as UTC with a "Z".
    void UtcTime(int column, const char* time);
    // Integers separated by blanks.
    void List(int column, const std::vector<int>& values);

  private:
    char* Own(int column) { return own_[static_cast<size_t>(column)].text; }

    // Room for a cell's text of its own: a number, a time with its "Z".
    struct sOwnText {
        char text[24];
    };
    std::vector<sCellView> cells_;
    std::vector<sOwnText> own_;
    std::string list_;
};

// A column of the table: its name and the one type its cells have.
struct cExportColumn {
    std::string name;
    eColumnType type;
    // A column that records of every kind fill, also where it bears the
    // name of one kind's field (head_name).
    bool everyKind = false;
};

class cRecordExport {
  public:
    explicit cRecordExport(eExportFormat format);

    // The columns, in order: source, time, device_time, tag, the device's
    // identity, chart and light curve, then every field of every record kind,
    // the record's head and its name, and the curve list.
    const std::vector<cExportColumn>& Columns() const { return columns_; }
    int ColumnIndex(std::string_view name) const;

    // The header row (CSV; nothing for JSON Lines), appended to `out`.
    void AppendHeader(std::string& out) const;
    // The cells of the reader's current line, by column, when it is a record
    // line that parsed; false for any other line.
    bool Cells(const cDataFileReader& reader, std::string_view source, cRecordCells& cells) const;
    // The same cells as texts of their own.
    bool Cells(const cDataFileReader& reader, const std::string& source,
               std::vector<cCell>& cells) const;
    // The row of the reader's current line when it is a record line.
    void AppendRow(const cDataFileReader& reader, std::string_view source,
                   std::string& out) const;
    // A row of cells by column, appended to `out`.
    void AppendCells(const std::vector<cCell>& cells, std::string& out) const;

  private:
    struct cLayoutColumns {
        const cRecordLayout* layout;
        std::vector<int> fieldColumn;  // per field, -1 for fixed text
        int endColumn;
    };
    const cLayoutColumns* ColumnsOf(const cRecordLayout* layout) const;
    int AddColumn(const std::string& name, eColumnType type);

    eExportFormat format_;
    std::vector<cExportColumn> columns_;
    std::vector<cLayoutColumns> layouts_;
    int source_ = 0, time_ = 0, deviceTime_ = 0, tag_ = 0, model_ = 0, headNumbers_ = 0,
        headIds_ = 0, headNames_ = 0, head_ = 0, headName_ = 0, chart_ = 0, curve_ = 0, step_ = 0,
        curveStart_ = 0;
};

// A table of any columns in `format`: its header (CSV only) and a row of
// cells by column, appended to `out`.
void AppendTableHeader(eExportFormat format, const std::vector<cExportColumn>& columns,
                       std::string& out);
void AppendTableRow(eExportFormat format, const std::vector<cExportColumn>& columns,
                    const std::vector<cCell>& cells, std::string& out);
void AppendTableRow(eExportFormat format, const std::vector<cExportColumn>& columns,
                    const std::vector<sCellView>& cells, std::string& out);

// A printed number without the zeros that pad it: "03" is 3, "00.5" is 0.5,
// "-005" is -5. Other digits stay exactly as printed.
std::string_view PlainNumber(std::string_view printed, std::string& scratch);

// `text` as a JSON string, quotes included. Bytes from 0x80 up are taken as
// Latin-1 characters, so the result is UTF-8 whatever the device sent.
void AppendJsonString(std::string& out, std::string_view text);
// `text` as a CSV field: quoted when it holds a comma, quote, CR or LF.
void AppendCsvField(std::string& out, std::string_view text);
