#include "plot/drawing.h"

#include <plplot/plplot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/temporary_path.h"
#include "common/utf8_text.h"
#include "plot/svg_text.h"

namespace {

// Colours of the series, in order (colour map 0 entries from 1 on).
const int kPalette[][3] = {
    {31, 100, 180}, {214, 95, 20},  {40, 150, 60},  {200, 40, 40},  {130, 80, 180},
    {140, 90, 70},  {220, 100, 170}, {100, 100, 100}, {170, 170, 30}, {20, 170, 190},
};
constexpr int kPaletteSize = sizeof kPalette / sizeof kPalette[0];
constexpr int kInk = 15;  // axes and text

// Text as PLplot takes it literally: valid UTF-8 (it drops a whole string
// that is not, and text from devices may hold any bytes), on one line, and
// '#', which starts an escape, doubled.
std::string Plain(const std::string& text) {
    std::string out;
    for (char c : ValidUtf8(text)) {
        out += c == '\n' || c == '\t' ? ' ' : c;
        if (c == '#')
            out += '#';
    }
    return out;
}

std::string AxisTitle(const std::string& quantity, const std::string& unit) {
    return unit.empty() ? Plain(quantity) : Plain(quantity) + " (" + Plain(unit) + ")";
}

// A round step (1, 2 or 5 times a power of ten) that splits `span` into at
// most `most` parts.
double NiceStep(double span, double most) {
    if (!(span > 0) || most < 1)
        return 1;
    const double raw = span / most;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw)
            return m * power;
    return 10 * power;
}

void Range(double lo, double hi, double& a, double& b) {
    const double pad = hi > lo ? (hi - lo) * 0.06 : hi != 0 ? std::fabs(hi) * 0.1 : 1.0;
    a = lo - pad;
    b = hi + pad;
}

// The time axis: the step between labels and the label format, from the span
// and the room for labels. Labels never repeat: a format without hours only
// goes with a step of whole days.
struct cTimeAxis {
    double step;
    const char* format;
    std::string title;
};

cTimeAxis ChooseTimeAxis(double t0, double t1, double widthPx, double charPx,
                         const std::string& clock) {
    static const double kSteps[] = {1,     2,     5,     10,    15,    30,        60,
                                    120,   300,   600,   900,   1800,  3600,      7200,
                                    10800, 21600, 43200, 86400, 2 * 86400, 7 * 86400,
                                    14 * 86400, 28 * 86400, 91 * 86400, 182 * 86400, 365 * 86400};
    const double span = std::max(t1 - t0, 1.0);
    char first[16], last[16];
    const time_t a = static_cast<time_t>(t0), b = static_cast<time_t>(t1);
    tm pa{}, pb{};
    gmtime_r(&a, &pa);
    gmtime_r(&b, &pb);
    std::strftime(first, sizeof first, "%Y-%m-%d", &pa);
    std::strftime(last, sizeof last, "%Y-%m-%d", &pb);
    const bool oneDay = std::strcmp(first, last) == 0;
    cTimeAxis axis{};
    for (double s : kSteps) {
        const char* format = s < 60 ? (oneDay ? "%H:%M:%S" : "%m-%d %H:%M:%S")
                             : s < 86400 ? (oneDay ? "%H:%M" : "%m-%d %H:%M")
                                         : "%Y-%m-%d";
        // Characters of a label and a gap of four between labels.
        const double labelPx = (static_cast<double>(std::strlen(format)) * 1.4 + 4) * charPx;
        if (span / s * labelPx <= widthPx) {
            axis.step = s;
            axis.format = format;
            break;
        }
    }
    if (axis.format == nullptr) {
        axis.step = 365 * 86400 * std::ceil(span / (365 * 86400) / 4);
        axis.format = "%Y-%m-%d";
    }
    axis.title = (oneDay ? std::string("Time on ") + first
                         : std::string("Time, ") + first + " to " + last) +
                 " (" + clock + ")";
    return axis;
}

struct cSpan {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    void Add(double v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    bool Empty() const { return lo > hi; }
};

// The runs of one series to draw, reduced to the low and high point of each
// pixel column where the run is dense: all their points in a row, and where
// each run ends.
// A run of a series narrower than this many pixels gets a marker.
constexpr double kMarkPx = 4;

struct cRuns {
    std::vector<PLFLT> x, y;
    std::vector<size_t> ends;  // one past the last point of each run
};

cRuns Runs(const cNamedSeries& series, double t0, double t1, double columns) {
    const std::vector<cPoint>& given = series.points;
    std::vector<cPoint> valid;
    valid.reserve(given.size());
    for (const cPoint& p : given)
        if (std::isfinite(p.t))
            valid.push_back(p);
    std::stable_sort(valid.begin(), valid.end(),
                     [](const cPoint& a, const cPoint& b) { return a.t < b.t; });
    const double limit =
        series.breaksGiven ? std::numeric_limits<double>::infinity() : GapLimit(valid);
    cRuns runs;
    runs.x.reserve(valid.size());
    runs.y.reserve(valid.size());
    const double width = std::max(t1 - t0, 1.0) / std::max(columns, 1.0);
    long column = std::numeric_limits<long>::min();
    double lo = 0, hi = 0, x = 0;
    const auto flushColumn = [&] {
        if (column == std::numeric_limits<long>::min())
            return;
        runs.x.push_back(x);
        runs.y.push_back(lo);
        if (hi != lo) {
            runs.x.push_back(x);
            runs.y.push_back(hi);
        }
        column = std::numeric_limits<long>::min();
    };
    const auto endRun = [&] {
        flushColumn();
        if (runs.x.size() > (runs.ends.empty() ? 0 : runs.ends.back()))
            runs.ends.push_back(runs.x.size());
    };
    double previous = std::numeric_limits<double>::quiet_NaN();
    for (const cPoint& p : valid) {
        if (std::isnan(p.v)) {
            endRun();
            previous = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        if (!std::isnan(previous) && p.t - previous > limit)
            endRun();
        previous = p.t;
        const long c = static_cast<long>(std::floor((p.t - t0) / width));
        if (c != column) {
            flushColumn();
            column = c;
            x = p.t;
            lo = hi = p.v;
        } else {
            lo = std::min(lo, p.v);
            hi = std::max(hi, p.v);
        }
    }
    endRun();
    return runs;
}

void SetColour(int index, int series) {
    const int* c = kPalette[series % kPaletteSize];
    plscol0(index, c[0], c[1], c[2]);
    plcol0(index);
}

struct cPage {
    double width, height;  // pixels
    double charPx;         // height of a character in pixels
    double X(double px) const { return px / width; }
    double Y(double px) const { return 1.0 - px / height; }
};

// How much smaller than the other text the axis title `text` must be to fit
// beside `heightPx`: 1 when it fits, never below 0.7.
double AxisTitleShrink(const std::string& text, double heightPx, const cPage& page) {
    size_t glyphs = 0;
    for (unsigned char c : text) glyphs += (c & 0xc0) != 0x80;
    const double needPx = static_cast<double>(glyphs) * page.charPx * 0.62;
    return needPx > heightPx ? std::max(0.7, heightPx / needPx) : 1.0;
}

// Writes `text` beside the left axis at `shrink` times the size of the text.
void LeftAxisTitle(const std::string& text, double shrink, double scale) {
    plschr(0, scale * shrink);
    plmtex("l", 7.0 / shrink, 0.5, 0.5, text.c_str());
    plschr(0, scale);
}

// The width of a tick label in pixels, for text of `charPx`.
double LabelPx(const std::string& label, double charPx) {
    return static_cast<double>(label.size()) * charPx * 0.8;
}

// The time axis of a panel from `left` to `right` pixels, and the room its
// last tick label needs beyond `right` to stay on the page (0 when it fits).
cTimeAxis TimeAxisOf(double t0, double t1, double left, double right, const cPage& page,
                     const std::string& clock, double& overflow) {
    const cTimeAxis axis = ChooseTimeAxis(t0, t1, right - left, page.charPx * 0.55, clock);
    const double pad = std::max(t1 - t0, 1.0) * 0.01;
    const double last = std::floor((t1 + pad) / axis.step) * axis.step;
    const time_t at = static_cast<time_t>(last);
    tm parts{};
    gmtime_r(&at, &parts);
    char label[32];
    std::strftime(label, sizeof label, axis.format, &parts);
    const double x = left + (last - (t0 - pad)) / (t1 - t0 + 2 * pad) * (right - left);
    overflow = std::max(0.0, x + LabelPx(label, page.charPx) / 2 - (page.width - 4));
    return axis;
}

// How a time panel is drawn besides its data: the figure's period and clock,
// the room at the right for a legend of the panel's own, the size of the
// axis titles, and the colour of each series (by its place in the panel when
// empty).
struct cTimePanelStyle {
    double t0, t1;
    std::string clock;
    double legendPx;
    double titleShrink;
    double scale;
    std::vector<int> colours;
};

int ColourOf(const cTimePanelStyle& style, size_t series) {
    return series < style.colours.size() ? style.colours[series] : static_cast<int>(series);
}

void PanelLegend(const cTimePanel& panel, const cTimePanelStyle& style) {
    const PLINT n = static_cast<PLINT>(panel.series.size());
    std::vector<PLINT> opt(n, PL_LEGEND_LINE), colour(n), style1(n, 1);
    std::vector<PLFLT> widths(n, 2.0);
    std::vector<std::string> names(n);
    std::vector<const char*> texts(n);
    for (PLINT i = 0; i < n; ++i) {
        colour[i] = 1 + ColourOf(style, static_cast<size_t>(i)) % 14;
        names[i] = Plain(panel.series[static_cast<size_t>(i)].name);
        texts[i] = names[i].c_str();
    }
    PLFLT w, h;
    pllegend(&w, &h, PL_LEGEND_NONE, PL_POSITION_RIGHT | PL_POSITION_TOP | PL_POSITION_OUTSIDE,
             0.01, 0.0, 0.04, 0, 0, 1, 0, 0, n, opt.data(), 0.8, 0.55, 1.8, 0, colour.data(),
             texts.data(), nullptr, nullptr, nullptr, nullptr, colour.data(), style1.data(),
             widths.data(), nullptr, nullptr, nullptr, nullptr);
}

void DrawTimePanel(const cTimePanel& panel, const cPage& page, double top, double bottom,
                   const cTimePanelStyle& style, bool timeTitle) {
    const double t0 = style.t0, t1 = style.t1;
    const double left = 11 * page.charPx + 20;
    double right = 30 + style.legendPx, overflow = 0;
    cTimeAxis axis = TimeAxisOf(t0, t1, left, page.width - right, page, style.clock, overflow);
    if (overflow > 0) {  // the last tick label would run off the page
        right += overflow;
        axis = TimeAxisOf(t0, t1, left, page.width - right, page, style.clock, overflow);
    }
    plvpor(page.X(left), page.X(page.width - right), page.Y(bottom), page.Y(top));
    cSpan values;
    for (const cNamedSeries& s : panel.series)
        for (const cPoint& p : s.points)
            if (std::isfinite(p.v))
                values.Add(p.v);
    double y0 = 0, y1 = 1;
    if (!values.Empty())
        Range(values.lo, values.hi, y0, y1);
    const double span = std::max(t1 - t0, 1.0);
    const double pad = span * 0.01;
    plwind(t0 - pad, t1 + pad, y0, y1);
    plcol0(kInk);
    pltimefmt(axis.format);
    const double heightPx = bottom - top;
    const double yStep = NiceStep(y1 - y0, std::max(2.0, heightPx / (page.charPx * 2.6)));
    plbox("bcnstd", axis.step, 0, "bcnstv", yStep, 0);
    if (timeTitle)
        pllab(axis.title.c_str(), "", "");
    LeftAxisTitle(AxisTitle(panel.quantity, panel.unit), style.titleShrink, style.scale);
    plwidth(1.5);
    for (size_t i = 0; i < panel.series.size(); ++i) {
        const int colour = ColourOf(style, i);
        SetColour(1 + colour % 14, colour);
        // A column per pixel of the panel's width.
        const double columns = std::floor(page.width - left - right);
        const cRuns runs = Runs(panel.series[i], t0, t1, columns);
        // A run narrower than a marker (a few points in a long period) is
        // marked as a single point is: a line of a pixel or two is not seen.
        const double narrow = kMarkPx * std::max(t1 - t0, 1.0) / std::max(columns, 1.0);
        size_t start = 0;
        for (const size_t end : runs.ends) {
            const PLFLT* x = runs.x.data() + start;
            const PLFLT* y = runs.y.data() + start;
            const size_t n = end - start;
            if (n >= 2)
                plline(static_cast<PLINT>(n), x, y);
            if (n < 2 || x[n - 1] - x[0] < narrow)
                plpoin(1, x + n / 2, y + n / 2, 17);
            start = end;
        }
    }
    plwidth(1);
    if (panel.series.size() > 1 && style.legendPx > 0)
        PanelLegend(panel, style);
}

void DrawCurvePanel(const cCurvePanel& c, const cPage& page, double top, double bottom,
                    double leftPx, double rightPx) {
    plvpor(page.X(leftPx), page.X(rightPx), page.Y(bottom), page.Y(top));
    double parMax = 1, etrMax = 1;
    for (const cCurveStep& s : c.steps) {
        if (std::isfinite(s.par))
            parMax = std::max(parMax, s.par);
        if (std::isfinite(s.etr))
            etrMax = std::max(etrMax, s.etr);
    }
    for (const double e : c.fitEtr)
        if (std::isfinite(e))
            etrMax = std::max(etrMax, e);
    const double widthPx = rightPx - leftPx, heightPx = bottom - top;
    const double xStep = NiceStep(parMax * 1.05, std::max(2.0, widthPx / (page.charPx * 4.0)));
    const double yStep = NiceStep(etrMax * 1.1, std::max(2.0, heightPx / (page.charPx * 2.6)));
    std::vector<PLFLT> x, y;
    const auto draw = [&](int series) {
        SetColour(1 + series, series);
        plwidth(1.5);
        if (x.size() >= 2)
            plline(static_cast<PLINT>(x.size()), x.data(), y.data());
        if (!x.empty())
            plpoin(static_cast<PLINT>(x.size()), x.data(), y.data(), 17);
        plwidth(1);
        x.clear();
        y.clear();
    };
    plwind(0, parMax * 1.05, 0, etrMax * 1.1);
    plcol0(kInk);
    plbox("bcnst", xStep, 0, "bnstv", yStep, 0);
    pllab("PAR (µmol m⁻² s⁻¹)", "", "");
    // The fit's text, when there is one, stands between the title and the
    // panel, where no step can hide it.
    plmtex("t", c.fitText.empty() ? 1.0 : 1.9, 0.5, 0.5, Plain(c.title).c_str());
    SetColour(1, 0);
    plmtex("l", 5.0, 0.5, 0.5, "ETR (µmol m⁻² s⁻¹)");
    for (const cCurveStep& s : c.steps)
        if (std::isfinite(s.par) && std::isfinite(s.etr)) {
            x.push_back(s.par);
            y.push_back(s.etr);
        }
    draw(0);
    if (c.fitPar.size() >= 2) {
        SetColour(1, 0);
        pllsty(2);
        plline(static_cast<PLINT>(c.fitPar.size()), c.fitPar.data(), c.fitEtr.data());
        pllsty(1);
    }
    if (!c.fitText.empty()) {
        PLFLT defaultMm, charMm;
        plgchr(&defaultMm, &charMm);
        const double scale = charMm / defaultMm;
        plcol0(kInk);
        plschr(0, scale * 0.8);
        plmtex("t", 0.5, 0.5, 0.5, Plain(c.fitText).c_str());
        plschr(0, scale);
    }
    plwind(0, parMax * 1.05, 0, 1.0);
    plcol0(kInk);
    plbox("", 0, 0, "cmstv", 0.2, 0);
    SetColour(2, 2);
    plmtex("r", 4.0, 0.5, 0.5, "Yield (Fm-F)/Fm");
    for (const cCurveStep& s : c.steps)
        if (std::isfinite(s.par) && std::isfinite(s.yield)) {
            x.push_back(s.par);
            y.push_back(s.yield);
        }
    draw(2);
}

// Rewrites the SVG picture in `file` with its text as plain UTF-8 (see
// PlainSvgText); false, with errno set, when it could not.
bool WritePlainSvgText(const std::string& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (!f)
        return false;
    std::string svg;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) svg.append(buffer, n);
    const bool read = std::ferror(f) == 0;
    std::fclose(f);
    if (!read) {
        errno = EIO;
        return false;
    }
    const std::string plain = PlainSvgText(svg);
    if (plain == svg)
        return true;
    f = std::fopen(file.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(plain.data(), 1, plain.size(), f) == plain.size();
    const int reason = errno;
    if (std::fclose(f) != 0 || !written) {
        if (!written)
            errno = reason;
        return false;
    }
    return true;
}

std::string gTemporary;
void (*gFatalStop)(const char* message) = nullptr;

// PLplot's fatal error: the temporary goes, then PLplot ends the process
// (exit code 1) unless the caller's stop leaves first.
int OnPlplotExit(const char* message) {
    if (!gTemporary.empty())
        ::unlink(gTemporary.c_str());
    if (gFatalStop)
        gFatalStop(message);
    std::fprintf(stderr, "vondrel-plot: %s\n", message);
    return 1;
}

const char* DeviceOf(ePictureFormat f) {
    switch (f) {
        case ePictureFormat::Svg:
            // PLplot's own SVG device writes text as text elements; the cairo
            // one draws every glyph as a path.
            return "svg";
        case ePictureFormat::Png:
            return "pngcairo";
        case ePictureFormat::Pdf:
            return "pdfcairo";
        case ePictureFormat::None:
            break;
    }
    return "";
}

// The figure's legend: its names laid out in rows under the titles, each a
// short line of its colour and the name.
struct cLegendEntry {
    double x;
    size_t row;
    std::string name;
};

std::vector<cLegendEntry> LegendLayout(const std::vector<std::string>& names, double width,
                                       double charPx) {
    std::vector<cLegendEntry> entries;
    const double start = 11 * charPx + 20, end = width - 30;
    double x = start;
    size_t row = 0;
    for (const std::string& name : names) {
        size_t glyphs = 0;
        for (unsigned char c : Plain(name)) glyphs += (c & 0xc0) != 0x80;
        const double entryPx = 3 * charPx + static_cast<double>(glyphs) * charPx * 0.75;
        if (x > start && x + entryPx > end) {
            x = start;
            ++row;
        }
        entries.push_back(cLegendEntry{x, row, Plain(name)});
        x += entryPx + 2 * charPx;
    }
    return entries;
}

double LegendRowPx(double charPx) { return charPx * 2.0; }

void DrawLegend(const std::vector<cLegendEntry>& entries, const cPage& page, double top) {
    plvpor(0, 1, 0, 1);
    plwind(0, page.width, 0, page.height);
    for (size_t i = 0; i < entries.size(); ++i) {
        const cLegendEntry& e = entries[i];
        const double y = page.height - (top + (static_cast<double>(e.row) + 0.5) *
                                                  LegendRowPx(page.charPx));
        const PLFLT x[] = {e.x, e.x + 2.2 * page.charPx}, ys[] = {y, y};
        SetColour(1 + static_cast<int>(i % 14), static_cast<int>(i));
        plwidth(2.5);
        plline(2, x, ys);
        plwidth(1);
        plcol0(kInk);
        plptex(e.x + 2.8 * page.charPx, y, 1, 0, 0, e.name.c_str());
    }
}

// The page of a figure: its size in pixels, the height of its titles, and
// how its light curves are placed.
struct cSheet {
    int width, height;
    double titlePx, legendTop;
    size_t curveColumns, curveRows;
    std::vector<cLegendEntry> legend;
};

cSheet SheetOf(const cFigure& f) {
    cSheet s{};
    // Rows of light curves: up to four side by side.
    s.curveColumns = f.curves.empty() ? 1 : std::min<size_t>(f.curves.size(), 3);
    s.curveRows = (f.curves.size() + s.curveColumns - 1) / s.curveColumns;
    s.titlePx = f.subtitle.empty() ? 70 : 95;
    s.width = f.width > 0 ? f.width : 1400;
    s.legendTop = s.titlePx - 10;
    if (!f.legend.empty()) {
        const double charPx = std::clamp(s.width / 100.0, 11.0, 16.0);
        s.legend = LegendLayout(f.legend, s.width, charPx);
        s.titlePx += static_cast<double>(s.legend.back().row + 1) * LegendRowPx(charPx);
    }
    s.height = f.height > 0 ? f.height
                            : static_cast<int>(s.titlePx +
                                               static_cast<double>(f.panels.size()) * 260 +
                                               static_cast<double>(s.curveRows) * 340 + 20);
    return s;
}

void DrawTitles(const cFigure& f, const cPage& page, const cSheet& sheet, double scale) {
    plvpor(0, 1, page.Y(sheet.titlePx), 1);
    plwind(0, 1, 0, 1);
    plcol0(kInk);
    // A long title gets smaller letters rather than run off the page.
    size_t glyphs = 0;
    for (unsigned char c : f.title) glyphs += (c & 0xc0) != 0x80;
    const double titleScale =
        std::min(1.3, (page.width - 40) / (static_cast<double>(glyphs) * page.charPx * 0.62));
    plschr(0, scale * titleScale);
    plmtex("t", -1.6, 0.5, 0.5, Plain(f.title).c_str());
    plschr(0, scale);
    if (!f.subtitle.empty())
        plmtex("t", -4.2, 0.5, 0.5, Plain(f.subtitle).c_str());
    if (f.panels.empty() && f.curves.empty())
        plmtex("t", -7, 0.5, 0.5, "no records");
    if (!sheet.legend.empty())
        DrawLegend(sheet.legend, page, sheet.legendTop);
}

// The period the time panels show: the figure's, or from the first to the
// last point.
void TimeRange(const cFigure& f, double& t0, double& t1) {
    t0 = std::numeric_limits<double>::infinity();
    t1 = -t0;
    for (const cTimePanel& p : f.panels)
        for (const cNamedSeries& s : p.series)
            for (const cPoint& pt : s.points)
                if (std::isfinite(pt.t)) {
                    t0 = std::min(t0, pt.t);
                    t1 = std::max(t1, pt.t);
                }
    if (!(t0 <= t1))
        t0 = t1 = 0;
    if (f.from <= f.to) {
        t0 = f.from;
        t1 = f.to;
    }
}

// The style the time panels share: one size for all axis titles, the
// largest at which each fits beside its panel's share of the page (it may
// reach over the panel's frame into the room of its tick labels, which
// stand further right); a colour per legend name.
cTimePanelStyle PanelStyleOf(const cFigure& f, const cPage& page, double unit, double scale) {
    cTimePanelStyle style{};
    TimeRange(f, style.t0, style.t1);
    style.clock = f.clock;
    bool anyLegend = false;
    for (const cTimePanel& p : f.panels) anyLegend = anyLegend || p.series.size() > 1;
    style.legendPx = anyLegend && f.legend.empty() ? 220 : 0;
    style.scale = scale;
    style.titleShrink = 1.0;
    for (const cTimePanel& p : f.panels)
        style.titleShrink = std::min(
            style.titleShrink,
            AxisTitleShrink(AxisTitle(p.quantity, p.unit), unit - page.charPx * 2, page));
    return style;
}

void DrawTimePanels(const cFigure& f, const cPage& page, double unit, double scale, double& y) {
    cTimePanelStyle style = PanelStyleOf(f, page, unit, scale);
    for (size_t i = 0; i < f.panels.size(); ++i) {
        // Room below a panel for its tick labels, and under the last one for
        // the time axis title (all time panels share one time range).
        const bool last = i + 1 == f.panels.size();
        const double top = y + page.charPx * 0.8;
        const double bottom = y + unit - page.charPx * (last ? 4.2 : 2.4);
        style.colours.clear();
        for (const cNamedSeries& s : f.panels[i].series) {
            const auto at = std::find(f.legend.begin(), f.legend.end(), s.name);
            if (at != f.legend.end())
                style.colours.push_back(static_cast<int>(at - f.legend.begin()));
        }
        if (style.colours.size() != f.panels[i].series.size())
            style.colours.clear();
        DrawTimePanel(f.panels[i], page, top, std::max(bottom, top + 20), style, last);
        y += unit;
    }
}

void DrawCurvePanels(const cFigure& f, const cPage& page, const cSheet& sheet, double rowPx,
                     double y) {
    const double cellPx = page.width / static_cast<double>(sheet.curveColumns);
    for (size_t i = 0; i < f.curves.size(); ++i) {
        const double row = static_cast<double>(i / sheet.curveColumns);
        const double col = static_cast<double>(i % sheet.curveColumns);
        const double top = y + row * rowPx + page.charPx * 2.6;
        const double bottom = y + (row + 1) * rowPx - page.charPx * 4.0;
        const double left = col * cellPx + page.charPx * 7 + 10;
        const double right = (col + 1) * cellPx - page.charPx * 5.5 - 10;
        DrawCurvePanel(f.curves[i], page, top, std::max(bottom, top + 20), left,
                       std::max(right, left + 20));
    }
}

// Opens the page with PLplot.
void StartPage(const cSheet& sheet, ePictureFormat format, const std::string& file) {
    plsexit(OnPlplotExit);
    plsdev(DeviceOf(format));
    plsfnam(file.c_str());
    const std::string geometry = std::to_string(sheet.width) + "x" + std::to_string(sheet.height);
    plsetopt("geometry", geometry.c_str());
    plscol0(0, 255, 255, 255);  // background
    plscol0(kInk, 40, 40, 40);
    plinit();
    pladv(0);
}

void Draw(const cFigure& f, ePictureFormat format, const std::string& file) {
    const cSheet sheet = SheetOf(f);
    StartPage(sheet, format, file);
    // The character height in pixels follows the page's width, within bounds.
    PLFLT defaultMm, charMm;
    plgchr(&defaultMm, &charMm);
    double xmin, xmax, ymin, ymax;
    plgspa(&xmin, &xmax, &ymin, &ymax);  // mm
    const double pxPerMm = sheet.width / std::max(xmax - xmin, 1.0);
    const double wantPx = std::clamp(sheet.width / 100.0, 11.0, 16.0);
    const double scale = wantPx / (defaultMm * pxPerMm);
    plschr(0, scale);
    const cPage page{static_cast<double>(sheet.width), static_cast<double>(sheet.height), wantPx};
    DrawTitles(f, page, sheet, scale);
    // The rest of the page: a share for each time panel and a larger one for
    // each row of light curves.
    const double available = sheet.height - sheet.titlePx - 10 - (f.curves.empty() ? 0 : 25);
    const double shares =
        static_cast<double>(f.panels.size()) + static_cast<double>(sheet.curveRows) * 1.25;
    const double unit = shares > 0 ? available / shares : available;
    double y = sheet.titlePx;
    DrawTimePanels(f, page, unit, scale, y);
    if (!f.panels.empty() && !f.curves.empty())
        y += page.charPx * 1.5;
    DrawCurvePanels(f, page, sheet, unit * 1.25, y);
    plend1();
}

}  // namespace

ePictureFormat PictureFormatOf(const std::string& path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return ePictureFormat::None;
    std::string e = path.substr(dot + 1);
    for (char& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (e == "svg")
        return ePictureFormat::Svg;
    if (e == "png")
        return ePictureFormat::Png;
    if (e == "pdf")
        return ePictureFormat::Pdf;
    return ePictureFormat::None;
}

double GapLimit(const std::vector<cPoint>& sorted) {
    std::vector<double> spacing;
    const cPoint* previous = nullptr;
    for (const cPoint& p : sorted) {
        if (std::isnan(p.v))
            continue;
        if (previous && p.t > previous->t)
            spacing.push_back(p.t - previous->t);
        previous = &p;
    }
    if (spacing.size() < 2)
        return std::numeric_limits<double>::infinity();
    const size_t middle = spacing.size() / 2;
    std::nth_element(spacing.begin(), spacing.begin() + static_cast<long>(middle), spacing.end());
    return spacing[middle] * kGapFactor;
}

double GapLimit(const std::map<int64_t, int64_t>& spacings) {
    int64_t count = 0;
    for (const auto& [spacing, n] : spacings) count += n;
    if (count < 2)
        return std::numeric_limits<double>::infinity();
    int64_t rank = count / 2;
    for (const auto& [spacing, n] : spacings) {
        if (rank < n)
            return static_cast<double>(spacing) * kGapFactor;
        rank -= n;
    }
    return std::numeric_limits<double>::infinity();
}

bool DrawFigure(const cFigure& figure, const std::string& path, std::string& error) {
    const ePictureFormat format = PictureFormatOf(path);
    if (format == ePictureFormat::None) {
        error = path + ": the picture must be .svg, .png or .pdf";
        return false;
    }
    // A temporary of this system's beside the picture: a writer that cleans
    // its folder knows it for one and, by the process id, whether the
    // drawing that made it is still running.
    std::string temporary = TemporaryPath(path, ::getpid()) + "-XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; the picture gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    gTemporary = temporary;
    Draw(figure, format, temporary);
    gTemporary.clear();
    struct stat st {};
    if (::stat(temporary.c_str(), &st) != 0 || st.st_size == 0) {
        error = path + ": the picture was not drawn";
        ::unlink(temporary.c_str());
        return false;
    }
    // PLplot's SVG device writes each character of a text as a reference.
    if (format == ePictureFormat::Svg && !WritePlainSvgText(temporary)) {
        error = path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void SetDrawingFatalStop(void (*stop)(const char* message)) {
    gFatalStop = stop;
}
