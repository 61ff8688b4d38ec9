#include "plot/recording_figure.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>

#include "data/data_file_reader.h"
#include "data/quantities.h"

namespace {

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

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

// A measured value of field `i` of the line; NaN when missing or "not measured".
double Value(const cDataLine& line, int i) {
    if (i < 0 || line.values[i].empty() || IsNotMeasured(line.layout->fields[i], line.values[i]))
        return kNoValue;
    const std::string_view t = line.values[i];
    double v;
    if (std::from_chars(t.data(), t.data() + t.size(), v).ec != std::errc())
        return kNoValue;
    return v;
}

int FieldIndex(const cRecordLayout* layout, const char* name) {
    for (size_t i = 0; i < layout->count; ++i)
        if (layout->fields[i].name && std::strcmp(layout->fields[i].name, name) == 0)
            return static_cast<int>(i);
    return -1;
}

// The panels in the order they are drawn: the columns that share a panel
// (F and Fm) name the same panel.
struct cPanelOf {
    const char* column;
    const char* panel;   // the panel's quantity
    const char* series;  // the series' name within it
};
const cPanelOf kPanels[] = {
    {"fluo_f", "Fluorescence", "F"},
    {"fluo_fm", "Fluorescence", "Fm"},
    {"yield", nullptr, nullptr},
    {"etr_umol_m2_s", nullptr, nullptr},
    {"par_umol_m2_s", nullptr, nullptr},
    {"temperature_c", nullptr, nullptr},
    {"air_humidity_pct", nullptr, nullptr},
    {"oxygen", nullptr, nullptr},
    {"ph", nullptr, nullptr},
    {"conductivity", nullptr, nullptr},
    {"aux", nullptr, nullptr},
    {"depth", nullptr, nullptr},
    {"ubat_v", nullptr, nullptr},
    {"channel1", nullptr, nullptr},
    {"channel2", nullptr, nullptr},
    {"channel3", nullptr, nullptr},
    {"channel4", nullptr, nullptr},
    {"channel5", nullptr, nullptr},
    {"channel6", nullptr, nullptr},
};
constexpr size_t kPanelCount = sizeof kPanels / sizeof kPanels[0];

bool Wanted(const cFigureOptions& o, int curve) {
    if (o.allCurves)
        return true;
    if (o.defaultCurves)
        return curve <= kDefaultCurves;
    for (const auto& r : o.curveRanges)
        if (curve >= r.first && curve <= r.second)
            return true;
    return false;
}

std::string Stamp(double t, const char* clock) {
    char text[40];
    const time_t s = static_cast<time_t>(t);
    tm parts{};
    gmtime_r(&s, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(text) + " " + clock;
}

// "1-4, 9" from the numbers in order.
std::string Ranges(const std::vector<int>& numbers) {
    std::string out;
    for (size_t i = 0; i < numbers.size();) {
        size_t j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
        if (!out.empty())
            out += ", ";
        out += std::to_string(numbers[i]);
        if (j > i)
            out += (j == i + 1 ? ", " : "-") + std::to_string(numbers[j]);
        i = j + 1;
    }
    return out;
}

// The points of one quantity measured by one head (-1: the file does not
// say which).
struct cHeadSeries {
    int head;
    std::vector<cPoint> points;
};

cHeadSeries& SeriesOf(std::vector<cHeadSeries>& list, int head) {
    for (cHeadSeries& s : list)
        if (s.head == head)
            return s;
    list.push_back(cHeadSeries{head, {}});
    return list.back();
}

// The heads of a file by the name its device lines give each, for legends.
class cHeadNames {
  public:
    void Take(int head, std::string_view name) {
        if (head < 0)
            return;
        for (auto& [number, known] : names_)
            if (number == head) {
                if (known.empty() && !name.empty())
                    known.assign(name);
                return;
            }
        names_.emplace_back(head, std::string(name));
    }
    // "Leaf north", or "head 7" for a head without a name.
    std::string Label(int head) const {
        for (const auto& [number, name] : names_)
            if (number == head && !name.empty())
                return name;
        return head < 0 ? "no head" : "head " + std::to_string(head);
    }

  private:
    std::vector<std::pair<int, std::string>> names_;
};

}  // namespace

bool ParseCurveList(const std::string& text, cFigureOptions& options, std::string& why) {
    if (text.empty())
        return true;
    options.defaultCurves = false;
    options.allCurves = false;
    options.curveRanges.clear();
    if (text == "all") {
        options.allCurves = true;
        return true;
    }
    if (text == "none")
        return true;
    const char* p = text.c_str();
    while (*p) {
        int a = 0, b = 0;
        auto r = std::from_chars(p, text.c_str() + text.size(), a);
        if (r.ec != std::errc() || a < 1) {
            why = "expected all, none, or curve numbers from 1 and ranges such as 1-4,9";
            return false;
        }
        p = r.ptr;
        b = a;
        if (*p == '-') {
            r = std::from_chars(p + 1, text.c_str() + text.size(), b);
            if (r.ec != std::errc() || b < a) {
                why = "a range runs from a smaller number to a larger one, such as 2-5";
                return false;
            }
            p = r.ptr;
        }
        options.curveRanges.emplace_back(a, b);
        if (*p == ',')
            ++p;
        else if (*p) {
            why = "expected all, none, or curve numbers from 1 and ranges such as 1-4,9";
            return false;
        }
    }
    return true;
}

namespace {

// Three significant digits, trailing zeros kept ("0.400", "93.0", "309").
std::string Significant(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%#.3g", v);
    std::string s = text;
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

}  // namespace

void FitCurvePanel(cCurvePanel& panel, eCurveModel model, bool partial) {
    std::vector<sCurveStep> steps;
    double parMax = 0;
    for (const cCurveStep& s : panel.steps) {
        const bool measured = std::isfinite(s.par) && std::isfinite(s.etr);
        steps.push_back({measured ? s.par : 0, measured ? s.etr : 0, measured});
        if (measured)
            parMax = std::max(parMax, s.par);
    }
    const sCurveFit fit = FitLightCurve(steps, model, partial);
    if (fit.result != eFitResult::kOk) {
        panel.fitText = std::string("no fit: ") + FitResultText(fit.result);
        return;
    }
    constexpr int kFitPoints = 100;
    for (int i = 0; i <= kFitPoints; ++i) {
        const double par = parMax * 1.05 * i / kFitPoints;
        panel.fitPar.push_back(par);
        panel.fitEtr.push_back(FittedEtr(fit, par));
    }
    panel.fitText = "alpha " + Significant(fit.alpha) + ", ETRmax " + Significant(fit.etrMax) +
                    ", Ik " + Significant(fit.ik) + " (" + CurveModelName(model) + ")";
}

bool ReadRecordingFigure(int fd, const std::string& name, const std::string& title,
                         const cFigureOptions& options, cFigure& figure) {
    // Per layout, the field index of each panel column.
    struct cLayoutMap {
        const cRecordLayout* layout;
        int field[kPanelCount];
        int par, etr, yield;
    };
    std::vector<cLayoutMap> maps;
    for (const cRecordLayout* layout : AllRecordLayouts()) {
        cLayoutMap m{layout,
                     {},
                     FieldIndex(layout, "par_umol_m2_s"),
                     FieldIndex(layout, "etr_umol_m2_s"),
                     FieldIndex(layout, "yield")};
        for (size_t p = 0; p < kPanelCount; ++p) m.field[p] = FieldIndex(layout, kPanels[p].column);
        maps.push_back(m);
    }
    // Per panel column, a series per head: a logger's heads each draw a line
    // of their own.
    std::vector<std::vector<cHeadSeries>> points(kPanelCount);
    cHeadNames heads;
    std::map<int, cCurvePanel> curves;
    std::map<int, double> curveStart;
    int curveCount = 0;
    bool utc = true, anyRecord = false;

    cDataFileReader reader(fd);
    bool ok = true;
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
        const cLayoutMap* map = nullptr;
        for (const cLayoutMap& m : maps)
            if (m.layout == line.layout)
                map = &m;
        if (!map)
            continue;
        const double t = Seconds(line.time);
        if (!anyRecord)
            utc = line.timeIsUtc;
        anyRecord = true;
        const int curve = reader.Curve();
        if (curve > 0) {
            // A light curve's steps belong to the curve, not to the time series.
            curveCount = std::max(curveCount, curve);
            if (!Wanted(options, curve))
                continue;
            if (curveStart.find(curve) == curveStart.end())
                curveStart[curve] = t;
            curves[curve].steps.push_back(
                cCurveStep{Value(line, map->par), Value(line, map->etr), Value(line, map->yield)});
            continue;
        }
        const int head = reader.Head();
        heads.Take(head, reader.HeadName());
        for (size_t p = 0; p < kPanelCount; ++p) {
            if (map->field[p] < 0)
                continue;
            const double v = Value(line, map->field[p]);
            if (!std::isnan(v))
                SeriesOf(points[p], head).points.push_back(cPoint{t, v});
        }
    }
    if (!reader.Error().empty()) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), reader.Error().c_str());
        ok = false;
    }
    // A curve still open at the end of the file was cut off there.
    const int cut = reader.Curve();

    const char* clock = utc ? "UTC" : "logger clock";
    figure = cFigure{};
    figure.clock = clock;
    figure.width = options.width;
    figure.height = options.height;
    for (size_t p = 0; p < kPanelCount; ++p) {
        if (points[p].empty())
            continue;
        const cQuantity* q = QuantityOf(kPanels[p].column);
        const std::string panelName = kPanels[p].panel ? kPanels[p].panel : q->quantity;
        cTimePanel* panel = nullptr;
        for (cTimePanel& existing : figure.panels)
            if (existing.quantity == panelName)
                panel = &existing;
        if (!panel) {
            figure.panels.push_back(cTimePanel{panelName, q->unit, {}});
            panel = &figure.panels.back();
        }
        for (cHeadSeries& s : points[p]) {
            std::string label = kPanels[p].series ? kPanels[p].series : q->quantity;
            if (points[p].size() > 1) {
                const std::string head = heads.Label(s.head);
                label = kPanels[p].series ? label + " (" + head + ")" : head;
            }
            panel->series.push_back(cNamedSeries{label, std::move(s.points)});
        }
    }
    std::vector<int> shown;
    for (auto& [number, c] : curves) {
        c.title = "Light curve " + std::to_string(number) + ", " + Stamp(curveStart[number], clock);
        FitCurvePanel(c, options.model, number == cut);
        figure.curves.push_back(std::move(c));
        shown.push_back(number);
    }

    // The title names the device by its model, head id and name, then the file.
    const cDataFileDevice& device = reader.Device();
    // Three heads of one instrument: the model once, then the heads' ids.
    std::string who = device.type;
    const size_t dash = who.find('-');
    if (who.find(" / ") != std::string::npos && dash != std::string::npos)
        who = who.substr(0, dash) + ", heads";
    if (!device.id.empty())
        who += " id " + device.id;
    if (!device.comment.empty())
        who += " \"" + device.comment + "\"";
    figure.title = who.empty() ? title : who + " - " + title;
    if (curveCount > 0) {
        if (shown.empty())
            figure.subtitle = "light curves: none of " + std::to_string(curveCount) + " shown";
        else if (static_cast<int>(shown.size()) == curveCount)
            figure.subtitle = "light curves: all " + std::to_string(curveCount) + " shown";
        else
            figure.subtitle = "light curves " + Ranges(shown) + " of " +
                              std::to_string(curveCount) + " shown (--curves picks)";
    }
    return ok;
}
