// vondrel-export: data files as one table of records, in CSV or JSON Lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/data_file_reader.h"
#include "export/archive_export.h"
#include "export/archive_selection.h"
#include "export/light_curve_export.h"
#include "export/measurements_db.h"
#include "export/record_export.h"

namespace {

// Goes to standard output with exit code 0 for --help, and to standard error with code 1 for a bad
// command line.
const char kUsage[] =
    "usage: vondrel-export [--format csv|jsonl] [-o OUT] DATAFILE...\n"
    "       vondrel-export --archive DIR [--station NAME]... [--device TYPE-NUMBER]...\n"
    "                      [--since TIME] [--until TIME] [--format csv|jsonl] [-o OUT]\n"
    "       vondrel-export --archive DIR --format sqlite -o OUT.sqlite\n"
    "       vondrel-export --light-curves [--model platt|eilers-peeters|tanh]\n"
    "                      [--format csv|jsonl] [-o OUT] (DATAFILE... | --archive DIR ...)\n"
    "Writes the record lines of data files as CSV (default) or JSON Lines, one row per\n"
    "record, to OUT or standard output. DATAFILE - reads standard input. With --archive,\n"
    "the records of every recording of a vondrel-collect archive, sorted by station,\n"
    "device and time, each record once; --format sqlite keeps OUT.sqlite current as a\n"
    "measurements database. --light-curves writes one row per light curve instead, with\n"
    "the parameters of its fit (alpha, ETRmax, Ik). TIME: an ISO 8601 date or date-time\n"
    "in UTC, or ending in its offset from UTC (Z, +02:00, -0530). TYPE-NUMBER matches in\n"
    "any case; a station or device the archive does not hold is an error.\n";

// What the command line asks for. Input is either `files` or `archive`, and ParseArguments refuses
// both together. `sqlite` stands apart from `format` because the database is not written through
// the row tables, and main looks at it first.
struct cOptions {
    eExportFormat format = eExportFormat::Csv;
    std::string out;
    std::vector<std::string> files;
    std::string archive;
    bool sqlite = false;
    bool lightCurves = false;
    // Tells "--model platt" from the default, so that --model without --light-curves can be
    // refused.
    bool modelGiven = false;
    eCurveModel model = eCurveModel::kPlatt;
    sArchiveSelection selection;
};

// The value of an option, from "--format=csv" or the next argument; false
// when there is none.
bool OptionValue(int argc, char** argv, int& i, const std::string& a, std::string& value) {
    // --format alone has the "=" form; "--model=tanh" ends as a bad command line in ReadOption.
    // The 9 is the length of "--format=", and an empty value after it is refused as an unknown
    // format.
    if (a.rfind("--format=", 0) == 0) {
        value = a.substr(9);
        return true;
    }
    if (i + 1 >= argc)
        return false;
    // The next argument is taken whatever it looks like: "-o --archive" names an output called
    // "--archive". Moving `i` keeps the caller's loop from reading the value as an option.
    value = argv[++i];
    return true;
}

// Reads argv[i] (and its value, moving `i` on): as ParseArguments.
int ReadOption(int argc, char** argv, int& i, cOptions& o, std::string& why) {
    const std::string a = argv[i];
    std::string value;
    // Ends the reading at once, so nothing after --help is looked at, while an error before it
    // wins.
    if (a == "-h" || a == "--help")
        return 2;
    if (a == "--light-curves") {
        o.lightCurves = true;
    } else if (a == "--format" || a.rfind("--format=", 0) == 0) {
        if (!OptionValue(argc, argv, i, a, value))
            return 1;
        // Set anew each time, so the last --format counts: "--format sqlite --format csv" writes
        // csv.
        o.sqlite = value == "sqlite";
        if (value == "csv" || value == "jsonl") {
            o.format = value == "csv" ? eExportFormat::Csv : eExportFormat::JsonLines;
        } else if (!o.sqlite) {
            why = "unknown format \"" + value + "\" (expected csv, jsonl or sqlite)";
            return 3;
        }
    } else if (a == "--model" || a == "-o" || a == "--archive" || a == "--station" ||
               a == "--device" || a == "--since" || a == "--until") {
        if (!OptionValue(argc, argv, i, a, value))
            return 1;
        if (a == "--model") {
            o.modelGiven = true;
            if (!ParseCurveModel(value, o.model)) {
                why = "unknown model \"" + value + "\" (expected platt, eilers-peeters or tanh)";
                return 3;
            }
        } else if (a == "-o") {
            o.out = value;
        } else if (a == "--archive") {
            // The condition above lets through just the four selection options here, so kOther
            // cannot come back and kBad is the one result to test for.
            o.archive = value;
        } else if (ReadSelectionOption(a, value, o.selection, why) == eSelectionOption::kBad) {
            return 3;
        }
    } else if (a == "--") {
        // Everything after "--" is a file, even a name such as "-5.dat". The loop takes `i` to
        // argc, which also ends the caller's loop.
        for (++i; i < argc; ++i) o.files.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
        return 1;
    } else {
        // A lone "-" also lands here, since the test above asks for more than one character;
        // OpenDataFile reads it as standard input.
        o.files.push_back(a);
    }
    return 0;
}

// 0: go on; 1: bad command line; 2: help was asked for; 3: a bad value, told
// in `why`.
int ParseArguments(int argc, char** argv, cOptions& o, std::string& why) {
    for (int i = 1; i < argc; ++i)
        if (const int code = ReadOption(argc, argv, i, o, why); code != 0)
            return code;
    const sArchiveSelection& sel = o.selection;
    const bool selected =
        !sel.stations.empty() || !sel.devices.empty() || sel.hasSince || sel.hasUntil;
    // Checks that involve several options wait until all are read, so their order on the command
    // line does not matter.
    if (o.modelGiven && !o.lightCurves)
        return 1;
    if (o.lightCurves && o.sqlite) {
        why =
            "--light-curves writes csv or jsonl; the measurements database is --format sqlite "
            "alone";
        return 3;
    }
    // Without an archive there must be files, and neither sqlite nor a selection: "--since
    // 2024-05-01 a.dat" is a bad command line.
    if (o.archive.empty())
        return o.files.empty() || o.sqlite || selected ? 1 : 0;
    // The database holds the whole archive, so that it can follow it.
    if (!o.files.empty() || (o.sqlite && (o.out.empty() || o.out == "-" || selected)))
        return 1;
    // An empty period is a bad value with its own message, not a case for the usage text.
    return CheckSelectionPeriod(sel, why) ? 0 : 3;
}

// Gathers output text and writes it in large blocks. Writers append to Text() and then call
// FlushIfFull; the last block needs a Flush from the caller, as no destructor does it. A failed
// write does not stop the run but is remembered for Failed(). The FILE is borrowed and never
// closed here.
class cOutput {
  public:
    // The size is tested after a row is appended, so the text can pass 256 KiB by that row; the
    // extra 64 KiB takes it without a new allocation unless the row is longer than that.
    explicit cOutput(std::FILE* f) : file_(f) { text_.reserve(kFlushAt + 64 * 1024); }
    std::string& Text() { return text_; }
    void FlushIfFull() {
        if (text_.size() >= kFlushAt)
            Flush();
    }
    void Flush() {
        if (!text_.empty() && std::fwrite(text_.data(), 1, text_.size(), file_) != text_.size())
            failed_ = true;
        // Cleared even when the write failed, so the text does not grow for the rest of the run;
        // failed_ stays set.
        text_.clear();
    }
    bool Failed() const { return failed_; }

  private:
    static constexpr size_t kFlushAt = 256 * 1024;
    std::FILE* file_;
    std::string text_;
    bool failed_ = false;
};

// Opens a data file named on the command line ("-": standard input, 0); -1
// after saying why it cannot be read.
int OpenDataFile(const std::string& name) {
    const bool isStdin = name == "-";
    const int fd = isStdin ? 0 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st {};
    // Opening a directory for reading succeeds and the reads would fail later, so it is refused
    // here with a plainer message.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: is a directory, not a data file\n", name.c_str());
        if (!isStdin)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Exports one file; false when a line or the file itself could not be read.
bool ExportFile(const std::string& name, const cRecordExport& table, cOutput& out) {
    const bool isStdin = name == "-";
    const int fd = OpenDataFile(name);
    if (fd < 0)
        return false;
    bool ok = true;
    cDataFileReader reader(fd);
    while (reader.Next()) {
        if (!reader.LineError().empty()) {
            std::fprintf(stderr, "%s:%zu: %s\n", name.c_str(), reader.LineNumber(),
                         reader.LineError().c_str());
            ok = false;
            continue;
        }
        // Good lines are exported even after bad ones; the bad ones show in the result and on
        // standard error.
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

// --light-curves: the curves of the files or of the archive.
int ExportLightCurves(const cOptions& o, const std::vector<sArchivedRecording>& recordings,
                      cOutput& out) {
    // The last argument must agree with the `where` given to AppendRow: one name for files, three
    // for an archive.
    const cLightCurveTable table(o.format, o.model, !o.archive.empty());
    if (!o.archive.empty())
        return ExportArchiveLightCurves(o.archive, recordings, o.selection, table, out.Text(),
                                        [&out] { out.FlushIfFull(); });
    table.AppendHeader(out.Text());
    const auto report = [](const std::string& problem) {
        std::fprintf(stderr, "%s\n", problem.c_str());
    };
    int code = 0;
    for (const std::string& name : o.files) {
        const int fd = OpenDataFile(name);
        if (fd < 0) {
            // A file that cannot be opened does not stop the ones after it, but the exit code
            // stays 1.
            code = 1;
            continue;
        }
        const bool read = ReadLightCurves(
            fd, name,
            [&](const sLightCurve& curve) {
                table.AppendRow({name}, curve, out.Text());
                out.FlushIfFull();
            },
            report);
        // Descriptor 0 is standard input, which OpenDataFile did not open.
        if (fd != 0)
            ::close(fd);
        code = read ? code : 1;
    }
    return code;
}

// The output file, written beside its final name and renamed over it at the
// end, so that no run leaves a partial file and an input named as output is
// read whole before anything replaces it.
class cOutputFile {
  public:
    // Clears up after any return without a successful Commit: the temporary file goes and the
    // target is left as it was. Commit empties both members, so nothing is left to do here after
    // it.
    ~cOutputFile() {
        if (file_)
            std::fclose(file_);
        if (!temporary_.empty())
            ::unlink(temporary_.c_str());
    }
    bool Open(const std::string& path, std::string& why) {
        // A link as output: the file it names is replaced, the link stays.
        char resolved[PATH_MAX];
        struct stat st {};
        target_ = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
                          ::realpath(path.c_str(), resolved)
                      ? resolved
                      : path;
        // In the target's own directory, because rename cannot move a file to another file system.
        temporary_ = target_ + ".XXXXXX";
        // mkstemp writes the name it chose over the X's, so temporary_ then holds the real path.
        const int fd = ::mkstemp(temporary_.data());
        if (fd < 0) {
            // No file was made, so the destructor must have no name to remove.
            temporary_.clear();
            why = std::strerror(errno);
            return false;
        }
        // mkstemp makes the file readable by its owner alone, so it gets the mode a newly created
        // file would have: with mask 022 that is 0644. The mask can be read only by setting it, so
        // it is set to 0 and put straight back.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
        file_ = ::fdopen(fd, "wb");
        // temporary_ stays set here, and the destructor removes the file.
        if (!file_) {
            why = std::strerror(errno);
            ::close(fd);
            return false;
        }
        return true;
    }
    std::FILE* File() { return file_; }
    // Call it once, after the last write; File() is null afterwards. The data is synced before the
    // rename so that a crash cannot leave the final name on a file whose contents never reached
    // the disk. The file is closed even when flushing failed, and file_ is cleared so that the
    // destructor does not close it again.
    bool Commit() {
        const bool ok = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        // On failure temporary_ keeps its name, so the destructor deletes the unfinished file.
        if (!ok || !closed || std::rename(temporary_.c_str(), target_.c_str()) != 0)
            return false;
        temporary_.clear();
        return true;
    }

  private:
    std::string target_, temporary_;
    std::FILE* file_ = nullptr;
};

// The input that is the same file as `out` (also through another path or a
// link), or an empty text.
std::string InputThatIsOutput(const std::string& out, const std::vector<std::string>& files) {
    struct stat o {};
    // An output that does not exist yet cannot be one of the inputs.
    if (::stat(out.c_str(), &o) != 0)
        return "";
    for (const std::string& name : files) {
        struct stat i {};
        // Device and inode together identify a file, so "a.dat", "./a.dat" and a hard link to it
        // all match.
        if (name != "-" && ::stat(name.c_str(), &i) == 0 && i.st_dev == o.st_dev &&
            i.st_ino == o.st_ino)
            return name;
    }
    return "";
}

// --format sqlite: the measurements database brought up to date.
int UpdateDatabase(const cOptions& options) {
    sMeasurementsUpdate update;
    std::string error;
    bool manifest = false;
    if (!UpdateMeasurementsDatabase(
            options.archive, options.out,
            [](const std::string& problem) { std::fprintf(stderr, "%s\n", problem.c_str()); },
            update, error, &manifest)) {
        std::fprintf(stderr, "vondrel-export: %s\n", error.c_str());
        return manifest ? kArchiveExportNoManifest : 1;
    }
    // An update that went through but was not clean also gives 1, though the database was updated.
    return update.clean ? 0 : 1;
}

// The table the options ask for, into `out`: the exit code.
int WriteTable(const cOptions& options, const std::vector<sArchivedRecording>& recordings,
               cOutput& out) {
    // Asked first because ExportLightCurves handles both archives and plain files itself.
    if (options.lightCurves)
        return ExportLightCurves(options, recordings, out);
    if (!options.archive.empty())
        return ExportArchiveTable(options.archive, recordings, options.selection, options.format,
                                  out.Text(), [&out] { out.FlushIfFull(); });
    const cRecordExport table(options.format);
    table.AppendHeader(out.Text());
    int code = 0;
    // Once 1, the code stays 1, and the remaining files are still exported.
    for (const std::string& name : options.files)
        code = ExportFile(name, table, out) ? code : 1;
    return code;
}

// The archive's recordings, the selection checked against them: 0, or the
// exit code after saying why not.
int ReadArchive(const cOptions& options, std::vector<sArchivedRecording>& recordings) {
    if (const int code = ReadArchiveManifest(options.archive, recordings); code != 0)
        return code;
    std::string why;
    if (!CheckSelectionNames(options.selection, recordings, why)) {
        std::fprintf(stderr, "vondrel-export: %s\n", why.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    DisableSqliteMemoryStatistics();
    cOptions options;
    std::string why;
    const int parsed = ParseArguments(argc, argv, options, why);
    if (parsed == 2) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (parsed == 3) {
        std::fprintf(stderr, "vondrel-export: %s\n", why.c_str());
        return 1;
    }
    if (parsed != 0) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    // The database update takes the output path itself, so none of the temporary file handling
    // below applies to it.
    if (options.sqlite)
        return UpdateDatabase(options);
    // The manifest first: an archive that cannot be read leaves OUT as it was.
    std::vector<sArchivedRecording> recordings;
    if (!options.archive.empty())
        if (const int code = ReadArchive(options, recordings); code != 0)
            return code;
    const bool toFile = !options.out.empty() && options.out != "-";
    // Declared outside the block so that it lives until main returns: a return before Commit then
    // removes the temporary file.
    cOutputFile output;
    std::FILE* file = stdout;
    if (toFile) {
        // Checked before Open, since Commit would otherwise replace an input with its own export.
        const std::string input =
            options.archive.empty()
                ? InputThatIsOutput(options.out, options.files)
                : SameFileAs(options.out, ArchiveFiles(options.archive, recordings));
        if (!input.empty()) {
            std::fprintf(stderr,
                         "vondrel-export: %s: the output is the input %s; nothing was written\n",
                         options.out.c_str(), input.c_str());
            return 1;
        }
        if (!output.Open(options.out, why)) {
            std::fprintf(stderr, "%s: %s\n", options.out.c_str(), why.c_str());
            return 1;
        }
        file = output.File();
    }
    cOutput out(file);
    // The code is held back, not returned at once: with bad lines in the input, the output is
    // still put in place and the run then ends with a nonzero code.
    const int code = WriteTable(options, recordings, out);
    // Must come before Commit, which closes the file that `out` writes to.
    out.Flush();
    // Failed() goes first, so after a failed write Commit is not called and the earlier output
    // file stays in place. Standard output is flushed here because an error may show only then.
    const bool written =
        !out.Failed() && (toFile ? output.Commit() : std::fflush(file) == 0 && !std::ferror(file));
    if (!written) {
        std::fprintf(stderr, "vondrel-export: error writing %s: %s\n",
                     toFile ? options.out.c_str() : "standard output", std::strerror(errno));
        return 1;
    }
    return code;
}
