// vondrel-export: data files as one table of records, in CSV or JSON Lines.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/data_file_reader.h"
#include "export/record_export.h"

namespace {

const char kUsage[] =
    "usage: vondrel-export [--format csv|jsonl] [-o OUT] DATAFILE...\n"
    "Writes the record lines of data files as CSV (default) or JSON Lines, one row per\n"
    "record, to OUT or standard output. DATAFILE - reads standard input.\n";

struct cOptions {
    eExportFormat format = eExportFormat::Csv;
    std::string out;
    std::vector<std::string> files;
};

// 0: go on; 1: bad command line; 2: help was asked for.
int ParseArguments(int argc, char** argv, cOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::string value;
        const bool hasValue = i + 1 < argc;
        if (a == "-h" || a == "--help")
            return 2;
        if (a == "--format" || a.rfind("--format=", 0) == 0) {
            if (a == "--format") {
                if (!hasValue)
                    return 1;
                value = argv[++i];
            } else {
                value = a.substr(9);
            }
            if (value == "csv")
                o.format = eExportFormat::Csv;
            else if (value == "jsonl")
                o.format = eExportFormat::JsonLines;
            else
                return 1;
        } else if (a == "-o") {
            if (!hasValue)
                return 1;
            o.out = argv[++i];
        } else if (a == "--") {
            for (++i; i < argc; ++i) o.files.push_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            return 1;
        } else {
            o.files.push_back(a);
        }
    }
    return o.files.empty() ? 1 : 0;
}

class cOutput {
  public:
    explicit cOutput(std::FILE* f) : file_(f) { text_.reserve(kFlushAt + 64 * 1024); }
    std::string& Text() { return text_; }
    void FlushIfFull() {
        if (text_.size() >= kFlushAt)
            Flush();
    }
    void Flush() {
        if (!text_.empty() && std::fwrite(text_.data(), 1, text_.size(), file_) != text_.size())
            failed_ = true;
        text_.clear();
    }
    bool Failed() const { return failed_; }

  private:
    static constexpr size_t kFlushAt = 256 * 1024;
    std::FILE* file_;
    std::string text_;
    bool failed_ = false;
};

// Exports one file; false when a line or the file itself could not be read.
bool ExportFile(const std::string& name, const cRecordExport& table, cOutput& out) {
    const bool isStdin = name == "-";
    const int fd = isStdin ? 0 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = true;
    cDataFileReader reader(fd);
    while (reader.Next()) {
        if (!reader.LineError().empty()) {
            std::fprintf(stderr, "%s:%zu: %s\n", name.c_str(), reader.LineNumber(),
                         reader.LineError().c_str());
            ok = false;
            continue;
        }
        table.AppendRow(reader, name, out.Text());
        out.FlushIfFull();
    }
    if (!reader.Error().empty()) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), reader.Error().c_str());
        ok = false;
    }
    if (!isStdin)
        ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    cOptions options;
    const int parsed = ParseArguments(argc, argv, options);
    if (parsed == 2) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (parsed != 0) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    std::FILE* file = stdout;
    if (!options.out.empty() && options.out != "-") {
        file = std::fopen(options.out.c_str(), "wb");
        if (!file) {
            std::fprintf(stderr, "%s: %s\n", options.out.c_str(), std::strerror(errno));
            return 1;
        }
    }
    const cRecordExport table(options.format, options.files.size() > 1);
    cOutput out(file);
    table.AppendHeader(out.Text());
    bool ok = true;
    for (const std::string& name : options.files) ok = ExportFile(name, table, out) && ok;
    out.Flush();
    const bool written = !out.Failed() && std::fflush(file) == 0 && !std::ferror(file) &&
                         (file == stdout || std::fclose(file) == 0);
    if (!written) {
        std::fprintf(stderr, "vondrel-export: error writing %s: %s\n",
                     options.out.empty() ? "standard output" : options.out.c_str(),
                     std::strerror(errno));
        return 1;
    }
    return ok ? 0 : 1;
}
