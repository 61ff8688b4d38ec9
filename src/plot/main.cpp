// vondrel-plot: a quick look at one recording. Time-series panels of the main
// quantities and one panel per light curve, drawn with PLplot's cairo output.
#include <fcntl.h>
#include <plplot/plplot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "data/data_file_reader.h"
#include "plot/envelope.h"

namespace {

const char kUsage[] =
    "usage: vondrel-plot [-o OUT.svg|OUT.png|OUT.pdf] DATAFILE\n"
    "Draws the main quantities of a data file over time and every light curve;\n"
    "without -o the picture is DATAFILE.svg.\n";

// A quantity drawn over time: the record field it comes from and its axis name.
struct cSeries {
    const char* field;
    const char* label;
};
const cSeries kSeries[] = {
    {"fluo_f", "Fluorescence F (counts)"},
    {"fluo_fm", "Maximal Fm (counts)"},
    {"yield", "Yield (Fm-F)/Fm"},
    {"etr_umol_m2_s", "ETR (#gmmol m#u-2#d s#u-1#d)"},
    {"par_umol_m2_s", "Light PAR (#gmmol m#u-2#d s#u-1#d)"},
    {"temperature_c", "Temperature (#uo#dC)"},
    {"channel1", "Channel 1"},
    {"channel2", "Channel 2"},
    {"channel3", "Channel 3"},
    {"channel4", "Channel 4"},
    {"channel5", "Channel 5"},
    {"channel6", "Channel 6"},
};
constexpr size_t kSeriesCount = sizeof kSeries / sizeof kSeries[0];
// Pixel columns of a panel: the most points per series that reach the library
// is twice this.
constexpr size_t kColumns = 600;
// Light curves drawn at most; the title says how many there are.
constexpr size_t kMaxCurves = 8;
constexpr size_t kMaxCurvePoints = 500;

// Seconds since 1970 of an ISO date and time "2024-05-01T11:45:10", read as
// UTC (the axis shows them as written).
double Seconds(const char* t) {
    const auto n = [&](int at, int len) {
        int v = 0;
        for (int i = 0; i < len; ++i) v = v * 10 + (t[at + i] - '0');
        return v;
    };
    int y = n(0, 4);
    const int m = n(5, 2), d = n(8, 2);
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
    return static_cast<double>(days * 86400 + n(11, 2) * 3600 + n(14, 2) * 60 + n(17, 2));
}

// For each layout, the field index of every series (-1: not in this layout).
struct cFieldMap {
    const cRecordLayout* layout;
    int field[kSeriesCount];
    int par = -1, etr = -1, yield = -1;
};

int FieldIndex(const cRecordLayout* layout, const char* name) {
    for (size_t i = 0; i < layout->count; ++i)
        if (layout->fields[i].name && std::strcmp(layout->fields[i].name, name) == 0)
            return static_cast<int>(i);
    return -1;
}

std::vector<cFieldMap> FieldMaps() {
    std::vector<cFieldMap> maps;
    for (const cRecordLayout* layout : AllRecordLayouts()) {
        cFieldMap m{layout, {}};
        for (size_t s = 0; s < kSeriesCount; ++s) m.field[s] = FieldIndex(layout, kSeries[s].field);
        m.par = FieldIndex(layout, "par_umol_m2_s");
        m.etr = FieldIndex(layout, "etr_umol_m2_s");
        m.yield = FieldIndex(layout, "yield");
        maps.push_back(m);
    }
    return maps;
}

const cFieldMap* MapOf(const std::vector<cFieldMap>& maps, const cRecordLayout* layout) {
    for (const cFieldMap& m : maps)
        if (m.layout == layout)
            return &m;
    return nullptr;
}

bool Value(const cDataLine& line, int field, double& v) {
    if (field < 0 || line.values[field].empty())
        return false;
    const std::string_view t = line.values[field];
    return std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc();
}

struct cCurvePoint {
    double par, etr, yield;
    bool hasEtr, hasYield;
};
struct cCurve {
    double start = 0;
    std::vector<cCurvePoint> points;
};

struct cRecording {
    std::string deviceType, deviceNumber, deviceComment;
    bool utc = true;
    double t0 = 0, t1 = 0;
    size_t points[kSeriesCount] = {};
    double lo[kSeriesCount], hi[kSeriesCount];
    int curves = 0;
    std::vector<cEnvelope> envelopes;
    std::vector<std::vector<std::pair<double, double>>> raw;
    std::vector<cCurve> curveData;
};

// One pass over the file. The first pass finds the time range, the counts and
// the bad lines; the second fills the envelopes and the light curves.
bool Pass(const std::string& name, bool second, cRecording& r) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), std::strerror(errno));
        return false;
    }
    static const std::vector<cFieldMap> maps = FieldMaps();
    cDataFileReader reader(fd);
    bool ok = true, anyTime = false;
    while (reader.Next()) {
        if (!reader.LineError().empty()) {
            std::fprintf(stderr, "%s:%zu: %s\n", name.c_str(), reader.LineNumber(),
                         reader.LineError().c_str());
            ok = false;
            continue;
        }
        const cDataLine& line = reader.Line();
        if (line.kind != eDataLineKind::Record || !line.layout)
            continue;
        const cFieldMap* map = MapOf(maps, line.layout);
        if (!map)
            continue;
        const double t = Seconds(line.time);
        r.utc = line.timeIsUtc;
        for (size_t s = 0; s < kSeriesCount; ++s) {
            double v;
            if (!Value(line, map->field[s], v))
                continue;
            if (!second) {
                if (r.points[s]++ == 0) {
                    r.lo[s] = r.hi[s] = v;
                } else {
                    r.lo[s] = std::min(r.lo[s], v);
                    r.hi[s] = std::max(r.hi[s], v);
                }
                if (!anyTime) {
                    r.t0 = r.t1 = t;
                    anyTime = true;
                }
                r.t0 = std::min(r.t0, t);
                r.t1 = std::max(r.t1, t);
            } else if (r.points[s] <= kColumns) {
                r.raw[s].emplace_back(t, v);
            } else {
                r.envelopes[s].Add(t, v);
            }
        }
        const int curve = reader.Curve();
        if (curve <= 0)
            continue;
        if (!second) {
            r.curves = std::max(r.curves, curve);
        } else if (static_cast<size_t>(curve) <= r.curveData.size()) {
            cCurve& c = r.curveData[static_cast<size_t>(curve) - 1];
            cCurvePoint p{};
            if (c.points.empty())
                c.start = t;
            if (Value(line, map->par, p.par) && c.points.size() < kMaxCurvePoints) {
                p.hasEtr = Value(line, map->etr, p.etr);
                p.hasYield = Value(line, map->yield, p.yield);
                c.points.push_back(p);
            }
        }
    }
    if (!reader.Error().empty()) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), reader.Error().c_str());
        ok = false;
    }
    r.deviceType = reader.Device().type;
    r.deviceNumber = reader.Device().number;
    r.deviceComment = reader.Device().comment;
    ::close(fd);
    return ok;
}

// A tick step for the time axis that gives a handful of labels.
double TimeStep(double span, double labels) {
    static const double kSteps[] = {1,         5,          10,         30,         60,
                                    300,       600,        1800,       3600,       7200,
                                    10800,     21600,      43200,      86400,      2 * 86400,
                                    7 * 86400, 14 * 86400, 30 * 86400, 91 * 86400, 365 * 86400};
    for (double s : kSteps)
        if (span / s <= labels)
            return s;
    return span / labels;
}

void Range(double lo, double hi, double& a, double& b) {
    const double pad = hi > lo ? (hi - lo) * 0.08 : std::max(std::fabs(hi) * 0.1, 1.0);
    a = lo - pad;
    b = hi + pad;
}

void DrawSeries(const cRecording& r, size_t s) {
    double y0, y1;
    Range(r.lo[s], r.hi[s], y0, y1);
    const double span = r.t1 - r.t0;
    const double pad = span > 0 ? span * 0.02 : 60;
    plwind(r.t0 - pad, r.t1 + pad, y0, y1);
    plcol0(15);
    // Within one day the date goes into the axis name, else into the labels.
    char first[16], last[16];
    const time_t a = static_cast<time_t>(r.t0), b = static_cast<time_t>(r.t1);
    tm pa{}, pb{};
    gmtime_r(&a, &pa);
    gmtime_r(&b, &pb);
    std::strftime(first, sizeof first, "%Y-%m-%d", &pa);
    std::strftime(last, sizeof last, "%Y-%m-%d", &pb);
    const bool oneDay = std::strcmp(first, last) == 0;
    pltimefmt(oneDay ? "%H:%M" : span > 3 * 86400 ? "%m-%d" : "%m-%d %H:%M");
    // Short labels ("11:45", "05-01") leave room for more of them.
    plbox("bcnstd", TimeStep(span + 2 * pad, oneDay || span > 3 * 86400 ? 7 : 4), 0, "bcnstv", 0,
          0);
    const std::string axis =
        (oneDay ? std::string("Time on ") + first : std::string("Time, ") + first + " to " + last) +
        (r.utc ? " (UTC)" : " (logger clock)");
    pllab(axis.c_str(), kSeries[s].label, "");
    plcol0(9);
    plwidth(1.5);
    if (!r.raw[s].empty()) {
        std::vector<std::pair<double, double>> pts = r.raw[s];
        std::stable_sort(pts.begin(), pts.end());
        std::vector<PLFLT> x, y;
        for (const auto& p : pts) {
            x.push_back(p.first);
            y.push_back(p.second);
        }
        plline(static_cast<PLINT>(x.size()), x.data(), y.data());
        if (x.size() <= 200)
            plpoin(static_cast<PLINT>(x.size()), x.data(), y.data(), 17);
    } else {
        // Runs of filled columns, each column as its low and high point.
        const cEnvelope& e = r.envelopes[s];
        std::vector<PLFLT> x, y;
        for (size_t c = 0; c <= e.Columns(); ++c) {
            if (c < e.Columns() && e.Has(c)) {
                x.push_back(e.X(c));
                y.push_back(e.Low(c));
                x.push_back(e.X(c));
                y.push_back(e.High(c));
                continue;
            }
            if (x.size() >= 2)
                plline(static_cast<PLINT>(x.size()), x.data(), y.data());
            x.clear();
            y.clear();
        }
    }
    plwidth(1);
}

void DrawCurve(const cCurve& c, int number) {
    double parMax = 1, etrMax = 1;
    for (const cCurvePoint& p : c.points) {
        parMax = std::max(parMax, p.par);
        if (p.hasEtr)
            etrMax = std::max(etrMax, p.etr);
    }
    std::vector<PLFLT> x, y;
    const auto draw = [&](int colour) {
        plcol0(colour);
        plwidth(1.5);
        if (x.size() >= 2)
            plline(static_cast<PLINT>(x.size()), x.data(), y.data());
        plpoin(static_cast<PLINT>(x.size()), x.data(), y.data(), 17);
        plwidth(1);
        x.clear();
        y.clear();
    };
    plwind(0, parMax * 1.05, 0, etrMax * 1.1);
    plcol0(15);
    plbox("bcnst", 0, 0, "bnstv", 0, 0);
    char title[80];
    char when[32];
    const time_t t = static_cast<time_t>(c.start);
    tm parts{};
    gmtime_r(&t, &parts);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &parts);
    std::snprintf(title, sizeof title, "Light curve %d, %s", number, when);
    pllab("Light PAR (#gmmol m#u-2#d s#u-1#d)", "#fr#fn", title);
    plcol0(9);
    plmtex("l", 5.0, 0.5, 0.5, "ETR (#gmmol m#u-2#d s#u-1#d)");
    for (const cCurvePoint& p : c.points)
        if (p.hasEtr) {
            x.push_back(p.par);
            y.push_back(p.etr);
        }
    draw(9);
    plwind(0, parMax * 1.05, 0, 1.0);
    plcol0(15);
    plbox("", 0, 0, "cmstv", 0, 0);
    plcol0(3);
    plmtex("r", 4.0, 0.5, 0.5, "Yield (Fm-F)/Fm");
    for (const cCurvePoint& p : c.points)
        if (p.hasYield) {
            x.push_back(p.par);
            y.push_back(p.yield);
        }
    draw(3);
}

std::string Extension(const std::string& path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string e = path.substr(dot + 1);
    for (char& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return e;
}

std::string gTemporary;

int OnPlplotExit(const char* message) {
    std::fprintf(stderr, "vondrel-plot: %s\n", message);
    if (!gTemporary.empty())
        ::unlink(gTemporary.c_str());
    return 1;
}

bool Draw(const cRecording& r, const std::string& dataFile, const std::string& device,
          const std::string& file) {
    std::vector<size_t> series;
    for (size_t s = 0; s < kSeriesCount; ++s)
        if (r.points[s] > 0)
            series.push_back(s);
    const size_t curves = std::min<size_t>(static_cast<size_t>(r.curves), kMaxCurves);
    const size_t panels = std::max<size_t>(series.size() + curves, 1);
    const size_t rows = (panels + 1) / 2;
    const int width = 1400;
    const int height = static_cast<int>(90 + rows * 330);
    const std::string ext = Extension(file);
    const std::string driver = ext + "cairo";
    plsexit(OnPlplotExit);
    plsdev(driver.c_str());
    plsfnam(gTemporary.c_str());
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height);
    plsetopt("geometry", geometry.c_str());
    plscol0(0, 255, 255, 255);  // background
    plscol0(15, 40, 40, 40);    // axes and text
    plscol0(9, 31, 100, 180);   // first curve
    plscol0(3, 40, 150, 60);    // second curve
    plinit();
    pladv(0);
    plschr(0, 0.6);
    const double top = 1.0 - 70.0 / height;
    plvpor(0, 1, top, 1);
    plwind(0, 1, 0, 1);
    plcol0(15);
    plschr(0, 0.75);
    std::string title = device.empty() ? dataFile : device + " - " + dataFile;
    if (static_cast<size_t>(r.curves) > kMaxCurves)
        title += " (light curves 1-" + std::to_string(kMaxCurves) + " of " +
                 std::to_string(r.curves) + ")";
    plptex(0.5, 0.45, 1, 0, 0.5, title.c_str());
    plschr(0, 0.6);
    if (series.empty() && curves == 0) {
        plptex(0.5, 0.1, 1, 0, 0.5, "no records");
    }
    const double rowHeight = top / static_cast<double>(rows);
    for (size_t p = 0; p < series.size() + curves; ++p) {
        const double col = static_cast<double>(p % 2);
        const double row = static_cast<double>(p / 2);
        const double y1 = top - row * rowHeight - rowHeight * 0.16;
        const double y0 = top - (row + 1) * rowHeight + rowHeight * 0.26;
        // Light-curve panels keep room for their yield axis on the right.
        const double right = p < series.size() ? 0.45 : 0.41;
        plvpor(col * 0.5 + 0.1, col * 0.5 + right, y0, y1);
        if (p < series.size())
            DrawSeries(r, series[p]);
        else
            DrawCurve(r.curveData[p - series.size()], static_cast<int>(p - series.size() + 1));
    }
    plend();
    return true;
}

std::string Basename(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, in;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "-o" && i + 1 < argc) {
            out = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            std::fputs(kUsage, stderr);
            return 1;
        } else if (in.empty()) {
            in = a;
        } else {
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    if (in.empty()) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    if (out.empty())
        out = in + ".svg";
    const std::string ext = Extension(out);
    if (ext != "svg" && ext != "png" && ext != "pdf") {
        std::fprintf(stderr, "vondrel-plot: %s: the picture must be .svg, .png or .pdf\n",
                     out.c_str());
        return 1;
    }
    // The file is read twice: once for its ranges, once for the points.
    struct stat st {};
    if (::stat(in.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%s: not a regular file\n", in.c_str());
        return 1;
    }
    cRecording r;
    if (!Pass(in, false, r))
        return 1;
    for (size_t s = 0; s < kSeriesCount; ++s) {
        r.envelopes.emplace_back(r.t0, r.t1, kColumns);
        r.raw.emplace_back();
    }
    r.curveData.resize(std::min<size_t>(static_cast<size_t>(r.curves), kMaxCurves));
    if (!Pass(in, true, r))
        return 1;

    // Drawn beside the target and renamed at the end: no half picture under
    // the output name.
    std::string temporary = out + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        std::fprintf(stderr, "vondrel-plot: %s: %s\n", out.c_str(), std::strerror(errno));
        return 1;
    }
    // mkstemp makes the file private; the picture gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    gTemporary = temporary;
    std::string device = r.deviceType;
    if (!r.deviceNumber.empty())
        device += " " + r.deviceNumber;
    if (!r.deviceComment.empty())
        device += " \"" + r.deviceComment + "\"";
    Draw(r, Basename(in), device, out);
    if (::access(temporary.c_str(), F_OK) != 0 ||
        std::rename(temporary.c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "vondrel-plot: %s: %s\n", out.c_str(), std::strerror(errno));
        ::unlink(temporary.c_str());
        return 1;
    }
    return 0;
}
