#include "plot/archive_figure.h"
#include "common/time_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <functional>
#include <memory>

#include "data/quantities.h"
#include "export/archive_export.h"
#include "export/archive_selection.h"
#include "export/record_export.h"
#include "plot/curve_trend.h"

namespace {

const char kUsage[] =
    "usage: vondrel-plot --archive DIR --station NAME [--device TYPE-NUMBER]... [--since TIME]\n"
    "                    [--until TIME] [--size WxH] [--model platt|eilers-peeters|tanh]\n"
    "                    -o OUT.svg|OUT.png|OUT.pdf\n"
    "Draws the quantities of a station's devices over a period across all their\n"
    "recordings (default: the last 7 days that hold data), one series per device,\n"
    "and the alpha and ETRmax of each device's light curves fitted with MODEL.\n";

std::string Utc(int64_t seconds) {
    return UtcText(seconds, "%Y-%m-%d %H:%M");
}

void Report(const std::string& problem) { std::fprintf(stderr, "%s\n", problem.c_str()); }

// The figure's titles and clock once its panels are there; the exit code.
// The time axis shows [from, to]: the period chosen, or where no end of it
// was given, the data up to that end.
int FinishFigure(const std::string& dir, const sArchiveSelection& selection, int64_t from,
                 int64_t to, int devices, bool instrument, bool logger, bool clean,
                 cFigure& figure) {
    figure.title = "Station " + (selection.stations.empty() ? std::string("(all)")
                                                             : selection.stations.front());
    figure.subtitle = Utc(from) + " to " + Utc(to) + ", " + std::to_string(devices) +
                      (devices == 1 ? " device" : " devices");
    figure.from = static_cast<double>(from);
    figure.to = static_cast<double>(to);
    figure.clock = logger && !instrument ? "logger clock"
                   : logger              ? "UTC; loggers: their own clock"
                                         : "UTC";
    if (figure.panels.empty()) {
        std::fprintf(stderr, "vondrel-plot: %s: no records in %s to %s to draw\n", dir.c_str(),
                     Utc(selection.since).c_str(), Utc(selection.until).c_str());
        return 1;
    }
    return clean ? 0 : 1;
}

// The export columns drawn over time.
std::vector<int> PlottedColumns(const cRecordExport& table) {
    std::vector<int> plotted;
    for (size_t i = 0; i < table.Columns().size(); ++i) {
        const cQuantity* q = QuantityOf(table.Columns()[i].name);
        if (q && q->plotted)
            plotted.push_back(static_cast<int>(i));
    }
    return plotted;
}

int64_t SlotOf(int64_t t) {
    return t >= 0 ? t / kExtractSlot : -((-t + kExtractSlot - 1) / kExtractSlot);
}

using cColumnPoints = std::map<int, std::vector<std::pair<int64_t, double>>>;

// What every reading of records needs: the table and its drawn columns.
struct cColumns {
    cRecordExport table{eExportFormat::Csv};
    std::vector<int> plotted = PlottedColumns(table);
};

// The drawn values of the current record of `records` by export column, or
// false for a record that is not drawn (a light-curve step, a line that does
// not read); sets the clock seen.
bool DrawnValues(const cDeviceRecords& records, const cColumns& columns,
                 std::vector<cCell>& cells, bool& utc, bool& logger) {
    const cDataFileReader& reader = records.Reader();
    if (reader.Curve() > 0)  // a light-curve step
        return false;
    if (!columns.table.Cells(reader, "", cells))
        return false;
    (reader.Line().timeIsUtc ? utc : logger) = true;
    return true;
}

// Reads one recording alone: its values by export column, in time order;
// with `bounded`, the records outside [from, to] are left out of them (not
// of the extent).
cColumnPoints PointsOf(const std::string& dir, const sArchivedRecording& r,
                       const cColumns& columns, const std::vector<int>& wanted, bool bounded,
                       int64_t from, int64_t to, sRecordingExtract& e) {
    cDeviceRecords records(dir, {&r}, Report);
    cColumnPoints points;
    std::vector<cCell> cells;
    while (records.Next()) {
        const int64_t t = records.Seconds();
        if (e.records == 0 || t < e.firstRecord)
            e.firstRecord = t;
        if (e.records == 0 || t > e.lastRecord)
            e.lastRecord = t;
        ++e.records;
        if (bounded && (t < from || t > to))
            continue;
        if (!DrawnValues(records, columns, cells, e.utc, e.logger))
            continue;
        for (const int column : wanted) {
            const cCell& cell = cells[static_cast<size_t>(column)];
            if (cell.kind == eCell::Number)
                points[column].emplace_back(t, std::strtod(cell.text.c_str(), nullptr));
        }
    }
    e.clean = records.Clean();
    for (auto& [column, p] : points)
        std::stable_sort(p.begin(), p.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    return points;
}

// One series' points reduced to slots (see sExtractSeries); false in `fits`
// for a time or value that an extract cannot hold.
sExtractSeries SlotsOf(int column, const std::vector<std::pair<int64_t, double>>& p,
                       int64_t base, bool& fits) {
    constexpr int64_t kMost = std::numeric_limits<int32_t>::max();
    sExtractSeries s;
    s.column = column;
    s.first = p.front().first;
    s.last = p.back().first;
    int64_t slot = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const auto [t, v] = p[i];
        const int64_t spacing = i > 0 ? t - p[i - 1].first : 0;
        if (!std::isfinite(v) || t - base > kMost || t - base < -kMost || spacing > kMost ||
            std::fabs(v) > std::numeric_limits<float>::max())
            fits = false;
        if (spacing > 0)
            ++s.spacings[spacing];
        // A slot ends at the grid and where the points lie apart, so that a
        // break of the line falls between slots.
        if (i == 0 || SlotOf(t) != slot || spacing > kExtractSlot / 4) {
            slot = SlotOf(t);
            s.slots.push_back(sExtractSlot{static_cast<int32_t>(t - base),
                                           static_cast<int32_t>(spacing), 0,
                                           static_cast<float>(v), static_cast<float>(v)});
            continue;
        }
        sExtractSlot& last = s.slots.back();
        last.widest = std::max(last.widest, static_cast<int32_t>(spacing));
        last.lo = std::min(last.lo, static_cast<float>(v));
        last.hi = std::max(last.hi, static_cast<float>(v));
    }
    return s;
}

// Reads one recording alone into its extract (see PointsOf).
sRecordingExtract ExtractOf(const std::string& dir, const sArchivedRecording& r,
                            const cColumns& columns, bool bounded, int64_t from, int64_t to) {
    sRecordingExtract e;
    const cColumnPoints points = PointsOf(dir, r, columns, columns.plotted, bounded, from, to, e);
    e.base = e.firstRecord;
    for (const auto& [column, p] : points) e.series.push_back(SlotsOf(column, p, e.base, e.fits));
    if (!e.fits)
        e.series.clear();
    return e;
}

// A run of one series within one recording, as steps in time order: each
// the lowest and highest value at a time (an extract's slot, or one point as
// read), the seconds since the point before in the recording (0: the first)
// and the widest spacing between the points the step stands for.
struct cStep {
    double t, lo, hi;
    double gapBefore, widest;
};

struct cPiece {
    const sArchivedRecording* recording = nullptr;
    bool cut = false;        // by the period
    bool fromSlots = false;  // an extract's slots: a break inside one needs the points
    int64_t first = 0, last = 0;
    std::map<int64_t, int64_t> spacings;  // within the piece
    std::vector<cStep> steps;
};

// A device's series by export column, each its pieces in time order.
struct cDevice {
    std::string name;
    std::map<int, std::vector<cPiece>> series;
    std::vector<cTimePanel> trends;  // of its light curves
    bool utc = false, logger = false, clean = true;
};

cPiece PieceOfSlots(const sArchivedRecording& r, const sRecordingExtract& e,
                    const sExtractSeries& s, bool cut) {
    cPiece piece{&r, cut, true, s.first, s.last, s.spacings, {}};
    piece.steps.reserve(s.slots.size());
    for (const sExtractSlot& slot : s.slots)
        piece.steps.push_back(cStep{static_cast<double>(e.base + slot.at), slot.lo, slot.hi,
                                    static_cast<double>(slot.gapBefore),
                                    static_cast<double>(slot.widest)});
    return piece;
}

// Adds a point as read to a piece of points.
void AddPoint(cPiece& piece, int64_t t, double v) {
    const int64_t gap = piece.steps.empty() ? 0 : t - piece.last;
    if (piece.steps.empty())
        piece.first = t;
    else if (gap > 0)
        ++piece.spacings[gap];
    piece.last = t;
    piece.steps.push_back(cStep{static_cast<double>(t), v, v, static_cast<double>(gap), 0});
}

// The piece of one series of one recording from its points as read.
cPiece PieceOfPoints(const sArchivedRecording& r, bool cut,
                     const std::vector<std::pair<int64_t, double>>& points) {
    cPiece piece{&r, cut, false, 0, 0, {}, {}};
    piece.steps.reserve(points.size());
    for (const auto& [t, v] : points) AddPoint(piece, t, v);
    return piece;
}

// A device's series from its records, merged across its recordings (each
// record once), within the period: a piece wherever the recording changes.
cDevice DeviceFromRecords(const std::string& dir, const std::vector<const sArchivedRecording*>& rs,
                          const cColumns& columns, const sArchiveSelection& selection) {
    cDevice device;
    device.name = rs.front()->device;
    cDeviceRecords records(dir, rs, Report);
    std::map<int, size_t> recordingOf;  // by column: the recording of its last point
    std::vector<cCell> cells;
    while (records.Next()) {
        const int64_t t = records.Seconds();
        if (t < selection.since || t > selection.until ||
            !DrawnValues(records, columns, cells, device.utc, device.logger))
            continue;
        const size_t recording = records.RecordingIndex();
        for (const int column : columns.plotted) {
            const cCell& cell = cells[static_cast<size_t>(column)];
            if (cell.kind != eCell::Number)
                continue;
            std::vector<cPiece>& pieces = device.series[column];
            const auto [at, first] = recordingOf.emplace(column, recording);
            if (first || at->second != recording) {
                pieces.push_back(cPiece{&records.Recording(), false, false, 0, 0, {}, {}});
                at->second = recording;
            }
            AddPoint(pieces.back(), t, std::strtod(cell.text.c_str(), nullptr));
        }
    }
    device.clean = records.Clean();
    return device;
}

using cExtractOf = std::function<const sRecordingExtract&(const sArchivedRecording&)>;

// A device's series from the extracts of its recordings. False when they
// cannot stand for the records: recordings whose records overlap in time
// (there the records merge and repeated ones are left out), a recording out
// of an extract's range.
bool DeviceFromExtracts(const std::string& dir, const std::vector<const sArchivedRecording*>& rs,
                        const cColumns& columns, const sArchiveSelection& selection,
                        const cExtractOf& extract, cDevice& device) {
    device.name = rs.front()->device;
    bool any = false;
    int64_t last = 0;
    for (const sArchivedRecording* r : rs) {
        const sRecordingExtract* e = &extract(*r);
        if (e->records == 0)
            continue;
        if (!e->fits || (any && e->firstRecord <= last))
            return false;
        // A kept extract names only columns that are drawn.
        for (const sExtractSeries& series : e->series)
            if (!std::binary_search(columns.plotted.begin(), columns.plotted.end(), series.column))
                return false;
        any = true;
        last = e->lastRecord;
        if (e->lastRecord < selection.since || e->firstRecord > selection.until)
            continue;
        // A recording the period cuts: its extract of the records within.
        sRecordingExtract within;
        const bool cut = e->firstRecord < selection.since || e->lastRecord > selection.until;
        if (cut) {
            within = ExtractOf(dir, *r, columns, true, selection.since, selection.until);
            if (!within.fits)
                return false;
            e = &within;
        }
        device.clean = e->clean && device.clean;
        device.utc = device.utc || e->utc;
        device.logger = device.logger || e->logger;
        for (const sExtractSeries& s : e->series)
            device.series[s.column].push_back(PieceOfSlots(*r, *e, s, cut));
    }
    return true;
}

// The newest record of the selected devices, from the recordings of each
// that start last (its newest record is in one of them); INT64_MIN for none.
int64_t NewestRecord(const std::string& dir, const std::vector<sArchivedRecording>& all,
                     sArchiveSelection selection, const cExtractOf* extract, bool& clean) {
    selection.hasSince = false;
    int64_t newest = std::numeric_limits<int64_t>::min();
    ForEachDevice(SelectRecordings(all, selection), [&](std::vector<const sArchivedRecording*> rs) {
        const int64_t lastStart = rs.back()->row.key.startTime;
        std::vector<const sArchivedRecording*> latest;
        for (const sArchivedRecording* r : rs)
            if (r->row.key.startTime + ClockSlack(r->row.key.deviceType) >= lastStart)
                latest.push_back(r);
        if (extract) {
            for (const sArchivedRecording* r : latest) {
                const sRecordingExtract& e = (*extract)(*r);
                if (e.records > 0)
                    newest = std::max(newest, e.lastRecord);
                clean = e.clean && clean;
            }
            return;
        }
        cDeviceRecords records(dir, latest, Report);
        while (records.Next()) newest = std::max(newest, records.Seconds());
        clean = records.Clean() && clean;
    });
    return newest;
}

// The largest spacing that a series' line bridges: kGapFactor times the
// median spacing of its points over the period, within each piece and from
// one piece to the next.
double GapLimitOf(const std::vector<cPiece>& pieces) {
    std::map<int64_t, int64_t> spacings;
    int64_t last = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && pieces[i].first > last)
            ++spacings[pieces[i].first - last];
        for (const auto& [spacing, n] : pieces[i].spacings) spacings[spacing] += n;
        last = pieces[i].last;
    }
    return GapLimit(spacings);
}

// The line of one series: its pieces one after the other, broken wherever
// the gap rule breaks it, within a recording and from one to the next. A
// piece of slots whose line breaks inside a slot is read again for its
// points.
std::vector<cPoint> LineOf(const std::string& dir, const cColumns& columns,
                           const sArchiveSelection& selection, int column,
                           std::vector<cPiece>& pieces) {
    const double limit = GapLimitOf(pieces);
    std::vector<cPoint> points;
    int64_t last = 0;
    for (cPiece& piece : pieces) {
        bool wide = false;
        for (const cStep& step : piece.steps) wide = wide || step.widest > limit;
        if (piece.fromSlots && wide) {
            sRecordingExtract scratch;
            const cColumnPoints raw = PointsOf(dir, *piece.recording, columns, {column}, piece.cut,
                                               selection.since, selection.until, scratch);
            const auto at = raw.find(column);
            piece = PieceOfPoints(*piece.recording, piece.cut,
                                  at == raw.end() ? decltype(at->second){} : at->second);
        }
        if (piece.steps.empty())
            continue;
        // Another recording goes on the line where its first point follows
        // at the usual spacing; a gap or an overlap in time breaks it.
        if (!points.empty() &&
            (piece.first < last || static_cast<double>(piece.first - last) > limit))
            points.push_back(cPoint{piece.steps.front().t, std::nan("")});
        last = piece.last;
        for (const cStep& step : piece.steps) {
            if (step.gapBefore > limit)
                points.push_back(cPoint{step.t, std::nan("")});
            points.push_back(cPoint{step.t, step.lo});
            if (step.hi != step.lo)
                points.push_back(cPoint{step.t, step.hi});
        }
    }
    return points;
}

// A panel per quantity, in the order of the quantity table; a series per
// device that has values of it.
std::vector<cTimePanel> PanelsOf(const std::string& dir, const cColumns& columns,
                                 const sArchiveSelection& selection,
                                 std::vector<cDevice>& devices) {
    std::map<int, std::vector<cNamedSeries>> byColumn;
    for (cDevice& device : devices)
        for (auto& [column, pieces] : device.series) {
            cNamedSeries named{device.name, LineOf(dir, columns, selection, column, pieces)};
            named.breaksGiven = true;
            byColumn[column].push_back(std::move(named));
        }
    std::vector<cTimePanel> panels;
    for (auto& [column, list] : byColumn) {
        const cQuantity* q = QuantityOf(columns.table.Columns()[static_cast<size_t>(column)].name);
        panels.push_back(cTimePanel{q->quantity, q->unit, std::move(list)});
    }
    return panels;
}

// The figure of the devices read: its panels (the light-curve trends after
// the quantities), its legend when it shows more than one device, and its
// time axis: the period chosen, or where no end of it was given, the data up
// to that end. The exit code.
int Finish(const std::string& dir, const cColumns& columns, const sArchiveSelection& given,
           const sArchiveSelection& selection, std::vector<cDevice>& devices, cFigure& figure) {
    int64_t first = std::numeric_limits<int64_t>::max();
    int64_t last = std::numeric_limits<int64_t>::min();
    bool instrument = false, logger = false, clean = true;
    std::vector<cTimePanel> trends;
    figure.legend.clear();
    for (cDevice& device : devices) {
        for (const auto& [column, pieces] : device.series)
            for (const cPiece& piece : pieces) {
                first = std::min(first, piece.first);
                last = std::max(last, piece.last);
            }
        for (const cTimePanel& panel : device.trends)
            for (const cPoint& p : panel.series.front().points) {
                first = std::min(first, static_cast<int64_t>(p.t));
                last = std::max(last, static_cast<int64_t>(p.t));
            }
        if (!device.series.empty() || !device.trends.empty())
            figure.legend.push_back(device.name);
        for (cTimePanel& panel : device.trends) trends.push_back(std::move(panel));
        clean = device.clean && clean;
        instrument = instrument || device.utc;
        logger = logger || device.logger;
    }
    if (figure.legend.size() < 2)
        figure.legend.clear();  // one device: its name is the only series
    const int64_t from = given.hasSince || first > last ? selection.since : first;
    const int64_t to = given.hasUntil || first > last ? selection.until : last;
    figure.panels = PanelsOf(dir, columns, selection, devices);
    for (cTimePanel& panel : trends) figure.panels.push_back(std::move(panel));
    return FinishFigure(dir, selection, from, to, static_cast<int>(devices.size()), instrument,
                        logger, clean, figure);
}

}  // namespace

int BuildArchiveFigure(const std::string& dir, sArchiveSelection selection, cFigure& figure,
                       const eCurveModel* trends) {
    std::vector<sArchivedRecording> all;
    if (const int code = ReadArchiveManifest(dir, all); code != kArchiveExportOk)
        return code;
    if (std::string why; !CheckSelectionNames(selection, all, why)) {
        std::fprintf(stderr, "vondrel-plot: %s\n", why.c_str());
        return 1;
    }
    return BuildArchiveFigure(dir, all, std::move(selection), figure, nullptr, trends);
}

int BuildArchiveFigure(const std::string& dir, const std::vector<sArchivedRecording>& all,
                       sArchiveSelection selection, cFigure& figure, cExtractCache* cache,
                       const eCurveModel* trends) {
    const cColumns columns;
    const sArchiveSelection given = selection;
    const cExtractOf extract = [&](const sArchivedRecording& r) -> const sRecordingExtract& {
        const std::string key = cExtractCache::KeyOf(r);
        if (const sRecordingExtract* e = cache->Find(key))
            return *e;
        cache->Put(key, ExtractOf(dir, r, columns, false, 0, 0));
        return *cache->Find(key);
    };
    bool clean = true;
    if (!selection.hasUntil) {
        const int64_t newest = NewestRecord(dir, all, selection, cache ? &extract : nullptr, clean);
        if (newest == std::numeric_limits<int64_t>::min()) {
            std::fprintf(stderr, "vondrel-plot: %s: no records of the station to draw\n",
                         dir.c_str());
            return 1;
        }
        selection.hasUntil = true;
        selection.until = newest;
    }
    if (!selection.hasSince) {
        selection.hasSince = true;
        selection.since = selection.until - kDefaultArchivePeriod + 1;
    }
    std::vector<cDevice> devices;
    ForEachDevice(SelectRecordings(all, selection), [&](std::vector<const sArchivedRecording*> rs) {
        cDevice device;
        if (!cache || !DeviceFromExtracts(dir, rs, columns, selection, extract, device))
            device = DeviceFromRecords(dir, rs, columns, selection);
        if (trends)
            device.trends = LightCurveTrendPanels(dir, rs, selection.since, selection.until,
                                                  *trends, device.name, device.clean);
        devices.push_back(std::move(device));
    });
    return Finish(dir, columns, given, selection, devices, figure);
}

namespace {

// The least page an archive picture is drawn on: narrower or lower, the
// labels of its panels would overlap.
constexpr int kArchiveMinWidth = 1000;
constexpr int kArchiveMinTitlePx = 150, kArchiveMinPanelPx = 180;

struct sArchiveOptions {
    std::string dir, out, size;
    sArchiveSelection selection;
    eCurveModel model = eCurveModel::kPlatt;
};

// Reads the command line; -1 to go on, else the exit code.
int ParseArchiveOptions(int argc, char** argv, sArchiveOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fputs(kUsage, stderr);
            return 1;
        }
        const std::string value = argv[++i];
        std::string why;
        if (a == "--archive") {
            o.dir = value;
        } else if (const eSelectionOption read = ReadSelectionOption(a, value, o.selection, why);
                   read != eSelectionOption::kOther) {
            if (read == eSelectionOption::kBad) {
                std::fprintf(stderr, "vondrel-plot: %s\n", why.c_str());
                return 1;
            }
        } else if (a == "-o") {
            o.out = value;
        } else if (a == "--size") {
            o.size = value;
        } else if (a == "--model") {
            if (!ParseCurveModel(value, o.model)) {
                std::fprintf(stderr,
                             "vondrel-plot: --model %s: expected platt, eilers-peeters or tanh\n",
                             value.c_str());
                return 1;
            }
        } else {
            std::fprintf(stderr, "vondrel-plot: unknown option %s\n%s", a.c_str(), kUsage);
            return 1;
        }
    }
    return -1;
}

// The page size asked for, checked for the figure's panels; false (said on
// standard error) for a size that does not parse or is too small.
bool PageFits(const std::string& size, cFigure& figure) {
    const int panels = static_cast<int>(figure.panels.size());
    const int leastHeight = kArchiveMinTitlePx + kArchiveMinPanelPx * std::max(panels, 1);
    if (figure.width >= kArchiveMinWidth && figure.height >= leastHeight)
        return true;
    std::fprintf(stderr,
                 "vondrel-plot: --size %s: a picture of %d %s needs at least %dx%d (%d pixels "
                 "wide, %d high per panel and %d for the titles)\n",
                 size.c_str(), panels, panels == 1 ? "panel" : "panels", kArchiveMinWidth,
                 leastHeight, kArchiveMinWidth, kArchiveMinPanelPx, kArchiveMinTitlePx);
    return false;
}

}  // namespace

int PlotArchive(int argc, char** argv) {
    sArchiveOptions o;
    if (const int code = ParseArchiveOptions(argc, argv, o); code >= 0)
        return code;
    if (o.dir.empty() || o.selection.stations.size() != 1 || o.out.empty()) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    if (std::string why; !CheckSelectionPeriod(o.selection, why)) {
        std::fprintf(stderr, "vondrel-plot: %s\n", why.c_str());
        return 1;
    }
    if (PictureFormatOf(o.out) == ePictureFormat::None) {
        std::fprintf(stderr, "vondrel-plot: %s: the picture must be .svg, .png or .pdf\n",
                     o.out.c_str());
        return 1;
    }
    cFigure figure;
    if (!o.size.empty()) {
        char end = 0;
        if (std::sscanf(o.size.c_str(), "%dx%d%c", &figure.width, &figure.height, &end) != 2 ||
            figure.width < 200 || figure.height < 200 || figure.width > 20000 ||
            figure.height > 20000) {
            std::fprintf(stderr, "vondrel-plot: --size %s: expected WxH, 200 to 20000 each\n",
                         o.size.c_str());
            return 1;
        }
    }
    const int code = BuildArchiveFigure(o.dir, o.selection, figure, &o.model);
    if (code == kArchiveExportNoManifest || figure.panels.empty())
        return code;
    if (!o.size.empty() && !PageFits(o.size, figure))
        return 1;
    std::string error;
    if (!DrawFigure(figure, o.out, error)) {
        std::fprintf(stderr, "vondrel-plot: %s: %s\n", o.out.c_str(), error.c_str());
        return 1;
    }
    return code;
}
