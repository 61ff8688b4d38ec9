// The data-file reader and the export: any bytes as a data file, read line by
// line and every record exported as CSV and as JSON Lines.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "data/data_file_reader.h"
#include "export/record_export.h"
#include "memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The exports hold only their column tables, the same for every input.
    static const cRecordExport csv(eExportFormat::Csv);
    static const cRecordExport json(eExportFormat::JsonLines);
    static fuzz::cMemoryFile file("data-file");
    const int fd = file.Fill(data, size);
    if (fd < 0)
        return 0;
    cDataFileReader reader(fd);
    std::string out;
    while (reader.Next()) {
        csv.AppendRow(reader, "fuzz", out);
        json.AppendRow(reader, "fuzz", out);
        out.clear();
    }
    return 0;
}
