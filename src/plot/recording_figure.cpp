#include "plot/recording_figure.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "data/data_file_reader.h"
#include "data/quantities.h"
#include "export/light_curve_export.h"
#include "plot/series_reduction.h"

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
// say which), reduced as they come.
struct cHeadSeries {
    int head;
    cReducedSeries points;
};

// The widest page the drawing chooses by itself, in pixels.
constexpr size_t kDefaultPageWidth = 1400;

cReducedSeries& SeriesOf(std::vector<cHeadSeries>& list, int head, int width) {
    for (cHeadSeries& s : list)
        if (s.head == head)
            return s.points;
    const size_t columns = std::max(kDefaultPageWidth, static_cast<size_t>(std::max(width, 0)));
    list.push_back(cHeadSeries{head, cReducedSeries(columns)});
    return list.back().points;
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

namespace {

// What the picture of a recording gathers as its lines are read: the points
// of each panel's quantities by head, and the light curves. Which records
// belong to a light curve is the light-curve export's rule (its collector):
// the steps between a curve's markers, and the records before a file's first
// marker when that is an end marker (the file begins inside a curve). Those
// records are held until the rule has decided.
class cRecordingPoints {
  public:
    explicit cRecordingPoints(const cFigureOptions& options) : options_(options) {
        for (const cRecordLayout* layout : AllRecordLayouts()) {
            cLayoutMap m{layout, {}};
            for (size_t p = 0; p < kPanelCount; ++p)
                m.field[p] = FieldIndex(layout, kPanels[p].column);
            maps_.push_back(m);
        }
    }

    // The reader's current line, which parsed.
    void Take(const cDataFileReader& reader) {
        const cDataLine& line = reader.Line();
        const cLayoutMap* map = line.kind == eDataLineKind::Record ? MapOf(line.layout) : nullptr;
        const size_t held = curves_.Held();
        TakeCurves([&](const tDone& done) { curves_.Take(reader, done); });
        if (!map)
            return;
        if (!anyRecord_)
            utc_ = line.timeIsUtc;
        anyRecord_ = true;
        if (reader.Curve() > 0) {
            // A light curve's steps belong to the curve, not to the time series.
            curveCount_ = std::max(curveCount_, reader.Curve());
            return;
        }
        const bool heldNow = curves_.Held() > held;
        const double t = Seconds(line.time);
        const int head = reader.Head();
        heads_.Take(head, reader.HeadName());
        for (size_t p = 0; p < kPanelCount; ++p) {
            const double v = Value(line, map->field[p]);
            if (std::isnan(v))
                continue;
            if (heldNow)
                held_.push_back(cHeld{p, head, cPoint{t, v}});
            else
                SeriesOf(points_[p], head, options_.width).Add(t, v);
        }
    }

    // The end of the file: a curve still open there was cut off.
    void Finish() {
        TakeCurves([&](const tDone& done) { curves_.Finish(done); });
    }

    // The panels, the curves and the subtitle that says which are shown.
    void Into(cFigure& figure) {
        figure.clock = utc_ ? "UTC" : "logger clock";
        AddPanels(figure);
        std::vector<int> shown;
        for (sCurve& c : drawn_) {
            c.panel.title = (c.number > 0 ? "Light curve " + std::to_string(c.number) + ", "
                                          : std::string("Light curve, ")) +
                            Stamp(c.start, figure.clock.c_str());
            figure.curves.push_back(std::move(c.panel));
            if (c.number > 0)
                shown.push_back(c.number);
        }
        if (curveCount_ == 0)
            return;
        if (shown.empty())
            figure.subtitle = "light curves: none of " + std::to_string(curveCount_) + " shown";
        else if (static_cast<int>(shown.size()) == curveCount_)
            figure.subtitle = "light curves: all " + std::to_string(curveCount_) + " shown";
        else
            figure.subtitle = "light curves " + Ranges(shown) + " of " +
                              std::to_string(curveCount_) + " shown (--curves picks)";
    }

  private:
    using tDone = cLightCurveCollector::tDone;
    struct cLayoutMap {
        const cRecordLayout* layout;
        int field[kPanelCount];
    };
    // A point of a record held until the light-curve rule decides on it.
    struct cHeld {
        size_t panel;
        int head;
        cPoint point;
    };
    struct sCurve {
        int number;
        double start;
        cCurvePanel panel;
    };

    const cLayoutMap* MapOf(const cRecordLayout* layout) const {
        for (const cLayoutMap& m : maps_)
            if (m.layout == layout)
                return &m;
        return nullptr;
    }

    // Runs one step of the collector, keeps the curves it ends, and settles
    // the held records: the tail of a curve, or readings after all.
    template <typename tStep>
    void TakeCurves(const tStep& step) {
        bool tail = false;
        step([&](const sLightCurve& c) {
            tail = tail || c.number == 0;
            AddCurve(c);
        });
        if (tail)
            held_.clear();
        if (curves_.Held() > 0)
            return;
        for (const cHeld& h : held_)
            SeriesOf(points_[h.panel], h.head, options_.width).Add(h.point.t, h.point.v);
        held_.clear();
    }

    void AddCurve(const sLightCurve& c) {
        if (!Wanted(options_, c.number))
            return;
        sCurve drawn{c.number, Seconds(c.start.c_str()), {}};
        for (const sCurveStep& s : c.steps) drawn.panel.steps.push_back({s.par, s.etr, s.yield});
        FitCurvePanel(drawn.panel, options_.model, c.partial);
        drawn_.push_back(std::move(drawn));
    }

    void AddPanels(cFigure& figure) {
        for (size_t p = 0; p < kPanelCount; ++p) {
            if (points_[p].empty())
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
            for (cHeadSeries& s : points_[p]) {
                std::string label = kPanels[p].series ? kPanels[p].series : q->quantity;
                if (points_[p].size() > 1) {
                    const std::string head = heads_.Label(s.head);
                    label = kPanels[p].series ? label + " (" + head + ")" : head;
                }
                panel->series.push_back(s.points.Take(label));
            }
        }
    }

    const cFigureOptions& options_;
    std::vector<cLayoutMap> maps_;
    // Per panel column, a series per head: a logger's heads each draw a line
    // of their own.
    std::vector<std::vector<cHeadSeries>> points_{kPanelCount};
    std::vector<cHeld> held_;
    cHeadNames heads_;
    cLightCurveCollector curves_;
    std::vector<sCurve> drawn_;
    int curveCount_ = 0;
    bool utc_ = true, anyRecord_ = false;
};

// "Tolva-KRX/II id 0a1f "Greenhouse 3" - title": the device by its model,
// head id and name, then the file.
std::string FigureTitle(const cDataFileDevice& device, const std::string& title) {
    // Three heads of one instrument: the model once, then the heads' ids.
    std::string who = device.type;
    const size_t dash = who.find('-');
    if (who.find(" / ") != std::string::npos && dash != std::string::npos)
        who = who.substr(0, dash) + ", heads";
    if (!device.id.empty())
        who += " id " + device.id;
    if (!device.comment.empty())
        who += " \"" + device.comment + "\"";
    return who.empty() ? title : who + " - " + title;
}

}  // namespace

bool ReadRecordingFigure(int fd, const std::string& name, const std::string& title,
                         const cFigureOptions& options, cFigure& figure) {
    cRecordingPoints points(options);
    cDataFileReader reader(fd);
    bool ok = true;
    while (reader.Next()) {
        if (!reader.LineError().empty()) {
            std::fprintf(stderr, "%s:%zu: %s\n", name.c_str(), reader.LineNumber(),
                         reader.LineError().c_str());
            ok = false;
            continue;
        }
        points.Take(reader);
    }
    if (!reader.Error().empty()) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), reader.Error().c_str());
        ok = false;
    }
    points.Finish();
    figure = cFigure{};
    figure.width = options.width;
    figure.height = options.height;
    points.Into(figure);
    figure.title = FigureTitle(reader.Device(), title);
    return ok;
}
