// vondrel-plot: a quick look at one recording. Its quantities over time and its
// light curves, drawn through the drawing library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "plot/archive_figure.h"
#include "plot/drawing.h"
#include "plot/recording_figure.h"

namespace {

// Turns a command line into one picture file. Arguments are first read as plain text into a
// struct, then checked and turned into drawing options, so a bad option ends the run before the
// data file is opened. The figure is then filled from a file descriptor and handed to the drawing.
// Functions here report their own failures on standard error, and main only maps them to exit code
// 1.
const char kUsage[] =
    "usage: vondrel-plot [-o OUT.svg|OUT.png|OUT.pdf] [--curves LIST] [--size WxH]\n"
    "                    [--model platt|eilers-peeters|tanh] DATAFILE\n"
    "Draws the quantities of a data file over time and its light curves, each with\n"
    "the fit of MODEL (default platt); without -o the picture is DATAFILE.svg\n"
    "(plot.svg for standard input). DATAFILE - reads standard input. LIST: all, none,\n"
    "or numbers and ranges such as 1-4,9.\n"
    "       vondrel-plot --archive DIR --station NAME ... -o OUT (see --archive --help)\n";

std::string Basename(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The command line of a plot of one recording.
struct sPlotArguments {
    // Empty means the option was not given, which later selects its default.
    std::string out, in, curves, size, model;
    // Kept apart from `in` so that a second file name is refused even when the first was an empty
    // string.
    bool haveIn = false;
};

// Reads the command line; -1 to go on, else the exit code.
int ParsePlotArguments(int argc, char** argv, sPlotArguments& p) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // An option that stands last, without its value, fails this test and ends up as an unknown
        // option below.
        if (a == "-o" && i + 1 < argc) {
            p.out = argv[++i];
        } else if (a == "--curves" && i + 1 < argc) {
            p.curves = argv[++i];
        } else if (a.rfind("--curves=", 0) == 0) {
            p.curves = a.substr(9);
        } else if (a == "--size" && i + 1 < argc) {
            p.size = argv[++i];
        } else if (a == "--model" && i + 1 < argc) {
            p.model = argv[++i];
        } else if (a != "-" && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "vondrel-plot: unknown option %s\n%s", a.c_str(), kUsage);
            return 1;
        } else if (!p.haveIn) {
            // A lone "-" arrives here as a file name, since the option test above needs more than
            // one character.
            p.in = a;
            p.haveIn = true;
        } else {
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    if (!p.haveIn || p.in.empty()) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    return -1;
}

// The picture's name and how to draw it, checked; false, said on standard
// error, for a value that does not read.
bool CheckPlotArguments(sPlotArguments& p, cFigureOptions& options) {
    // The extension is appended, not replaced: "run.csv" gives "run.csv.svg".
    if (p.out.empty())
        p.out = p.in == "-" ? "plot.svg" : p.in + ".svg";
    if (PictureFormatOf(p.out) == ePictureFormat::None) {
        std::fprintf(stderr, "vondrel-plot: %s: the picture must be .svg, .png or .pdf\n",
                     p.out.c_str());
        return false;
    }
    std::string why;
    if (!ParseCurveList(p.curves, options, why)) {
        std::fprintf(stderr, "vondrel-plot: --curves %s: %s\n", p.curves.c_str(), why.c_str());
        return false;
    }
    // Without --model, options.model keeps the default it was constructed with.
    if (!p.model.empty() && !ParseCurveModel(p.model, options.model)) {
        std::fprintf(stderr, "vondrel-plot: --model %s: expected platt, eilers-peeters or tanh\n",
                     p.model.c_str());
        return false;
    }
    if (p.size.empty())
        return true;
    int w = 0, h = 0;
    char end = 0;
    // The trailing %c catches leftovers: "800x600" converts two items and passes, "800x600px"
    // converts three and is refused. Each side must lie within 200 to 20000.
    if (std::sscanf(p.size.c_str(), "%dx%d%c", &w, &h, &end) != 2 || w < 200 || h < 200 ||
        w > 20000 || h > 20000) {
        std::fprintf(stderr, "vondrel-plot: --size %s: expected WIDTHxHEIGHT in pixels\n",
                     p.size.c_str());
        return false;
    }
    options.width = w;
    options.height = h;
    return true;
}

// The data file opened for reading (standard input for "-"); -1, said on
// standard error, when it cannot be read.
int OpenDataFile(const std::string& in) {
    if (in == "-")
        return 0;
    const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s\n", in.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st {};
    // open() for reading also succeeds on a directory, so the type is checked here. Pipes are let
    // through beside regular files.
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        std::fprintf(stderr, "%s: not a regular file\n", in.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    // Looked for at any position before the normal parsing, which would refuse --archive as an
    // unknown option.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--archive") == 0)
            return PlotArchive(argc, argv);
    sPlotArguments p;
    // Help yields 0 and a usage error 1, both ending the run; only -1 goes on.
    if (const int code = ParsePlotArguments(argc, argv, p); code >= 0)
        return code;
    cFigureOptions options;
    if (!CheckPlotArguments(p, options))
        return 1;
    const int fd = OpenDataFile(p.in);
    if (fd < 0)
        return 1;
    const bool isStdin = p.in == "-";
    cFigure figure;
    const bool read =
        ReadRecordingFigure(fd, isStdin ? "standard input" : p.in,
                            isStdin ? "standard input" : Basename(p.in), options, figure);
    // Standard input was not opened here, so it is left open.
    if (!isStdin)
        ::close(fd);
    // One unreadable line is enough for false, so no picture is drawn then; the reading has
    // already printed the reasons.
    if (!read)
        return 1;
    if (std::string why; !DrawFigure(figure, p.out, why)) {
        std::fprintf(stderr, "vondrel-plot: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
