// The records of data files as a table: one row per record line, one column per
// field of any record kind, in CSV (RFC 4180 quoting) or as JSON Lines.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "data/data_file_reader.h"

enum class eExportFormat { Csv, JsonLines };

class cRecordExport {
  public:
    // `withSource` adds the column that names the input file of each row.
    cRecordExport(eExportFormat format, bool withSource);

    // The column names, in order.
    const std::vector<std::string>& Columns() const { return columns_; }

    // The header row (CSV; nothing for JSON Lines), appended to `out`.
    void AppendHeader(std::string& out) const;
    // The row of the reader's current line, appended to `out`, when that line
    // is a record line; other lines add nothing.
    void AppendRow(const cDataFileReader& reader, const std::string& source,
                   std::string& out) const;

  private:
    struct cLayoutColumns {
        const cRecordLayout* layout;
        std::vector<int> fieldColumn;  // per field, -1 for fixed text
        int endColumn;
    };
    enum class eCell { Null, Number, Text };
    struct cCell {
        eCell kind = eCell::Null;
        std::string_view text;
    };

    int ColumnOf(const std::string& name);
    void AppendCells(const std::vector<cCell>& cells, const std::vector<bool>& used,
                     std::string& out) const;

    eExportFormat format_;
    bool withSource_;
    std::vector<std::string> columns_;
    std::vector<cLayoutColumns> layouts_;
    int time_ = 0, tag_ = 0, source_ = -1, deviceType_ = 0, deviceNumber_ = 0, deviceComment_ = 0,
        chart_ = 0, curve_ = 0, step_ = 0, curveColumn_ = -1;
};

// A printed number without the zeros that pad it: "03" is 3, "00.5" is 0.5,
// "-005" is -5. Other digits stay exactly as printed.
std::string_view PlainNumber(std::string_view printed, std::string& scratch);

// `text` as a JSON string, quotes included. Bytes from 0x80 up are taken as
// Latin-1 characters, so the result is UTF-8 whatever the device sent.
void AppendJsonString(std::string& out, std::string_view text);
// `text` as a CSV field: quoted when it holds a comma, quote, CR or LF.
void AppendCsvField(std::string& out, std::string_view text);
