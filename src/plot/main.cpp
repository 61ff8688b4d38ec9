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

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--archive") == 0)
            return PlotArchive(argc, argv);
    std::string out, in, curves, size, model;
    bool haveIn = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "-o" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--curves" && i + 1 < argc) {
            curves = argv[++i];
        } else if (a.rfind("--curves=", 0) == 0) {
            curves = a.substr(9);
        } else if (a == "--size" && i + 1 < argc) {
            size = argv[++i];
        } else if (a == "--model" && i + 1 < argc) {
            model = argv[++i];
        } else if (a != "-" && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "vondrel-plot: unknown option %s\n%s", a.c_str(), kUsage);
            return 1;
        } else if (!haveIn) {
            in = a;
            haveIn = true;
        } else {
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    if (!haveIn || in.empty()) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    const bool isStdin = in == "-";
    if (out.empty())
        out = isStdin ? "plot.svg" : in + ".svg";
    if (PictureFormatOf(out) == ePictureFormat::None) {
        std::fprintf(stderr, "vondrel-plot: %s: the picture must be .svg, .png or .pdf\n",
                     out.c_str());
        return 1;
    }
    cFigureOptions options;
    std::string why;
    if (!ParseCurveList(curves, options, why)) {
        std::fprintf(stderr, "vondrel-plot: --curves %s: %s\n", curves.c_str(), why.c_str());
        return 1;
    }
    if (!model.empty() && !ParseCurveModel(model, options.model)) {
        std::fprintf(stderr, "vondrel-plot: --model %s: expected platt, eilers-peeters or tanh\n",
                     model.c_str());
        return 1;
    }
    if (!size.empty()) {
        int w = 0, h = 0;
        char end = 0;
        if (std::sscanf(size.c_str(), "%dx%d%c", &w, &h, &end) != 2 || w < 200 || h < 200 ||
            w > 20000 || h > 20000) {
            std::fprintf(stderr, "vondrel-plot: --size %s: expected WIDTHxHEIGHT in pixels\n",
                         size.c_str());
            return 1;
        }
        options.width = w;
        options.height = h;
    }
    int fd = 0;
    if (!isStdin) {
        fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "%s: %s\n", in.c_str(), std::strerror(errno));
            return 1;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
            std::fprintf(stderr, "%s: not a regular file\n", in.c_str());
            ::close(fd);
            return 1;
        }
    }
    cFigure figure;
    const bool read =
        ReadRecordingFigure(fd, isStdin ? "standard input" : in,
                            isStdin ? "standard input" : Basename(in), options, figure);
    if (!isStdin)
        ::close(fd);
    if (!read)
        return 1;
    if (!DrawFigure(figure, out, why)) {
        std::fprintf(stderr, "vondrel-plot: %s\n", why.c_str());
        return 1;
    }
    return 0;
}
