// The data-file reader and the export: any bytes as a data file, read line by
// line and every record exported as CSV and as JSON Lines.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "data/data_file_reader.h"
#include "export/record_export.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("data-file", 0);
    if (fd < 0)
        return 0;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    const cRecordExport csv(eExportFormat::Csv);
    const cRecordExport json(eExportFormat::JsonLines);
    cDataFileReader reader(fd);
    std::string out;
    while (reader.Next()) {
        csv.AppendRow(reader, "fuzz", out);
        json.AppendRow(reader, "fuzz", out);
        out.clear();
    }
    close(fd);
    return 0;
}
