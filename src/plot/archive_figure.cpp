#include "plot/archive_figure.h"
#include "common/time_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <memory>

#include "data/quantities.h"
#include "export/archive_export.h"
#include "export/record_export.h"

namespace {

const char kUsage[] =
    "usage: vondrel-plot --archive DIR --station NAME [--device TYPE-NUMBER]... [--since TIME]\n"
    "                    [--until TIME] [--size WxH] -o OUT.svg|OUT.png|OUT.pdf\n"
    "Draws the quantities of a station's devices over a period across all their\n"
    "recordings (default: the last 7 days that hold data), one series per device.\n";

std::string Utc(int64_t seconds) {
    return UtcText(seconds, "%Y-%m-%d %H:%M");
}

void Report(const std::string& problem) { std::fprintf(stderr, "%s\n", problem.c_str()); }

}  // namespace

int BuildArchiveFigure(const std::string& dir, sArchiveSelection selection, cFigure& figure) {
    std::vector<sArchivedRecording> all;
    if (const int code = ReadArchiveManifest(dir, all); code != kArchiveExportOk)
        return code;
    return BuildArchiveFigure(dir, all, std::move(selection), figure);
}

namespace {

// The figure's titles and clock once its panels are there; the exit code.
int FinishFigure(const std::string& dir, const sArchiveSelection& selection, int devices,
                 bool instrument, bool logger, bool clean, cFigure& figure) {
    figure.title = "Station " + (selection.stations.empty() ? std::string("(all)")
                                                             : selection.stations.front());
    figure.subtitle = Utc(selection.since) + " to " + Utc(selection.until) + ", " +
                      std::to_string(devices) + (devices == 1 ? " device" : " devices");
    // The time axis shows the period the subtitle names, not only the part
    // of it that holds data.
    figure.from = static_cast<double>(selection.since);
    figure.to = static_cast<double>(selection.until);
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

// Reads one recording alone: its values by export column, in time order;
// with `bounded`, the records outside [from, to] are left out of them (not
// of the extent).
cColumnPoints PointsOf(const std::string& dir, const sArchivedRecording& r,
                       const cRecordExport& table, const std::vector<int>& plotted, bool bounded,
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
        const cDataFileReader& reader = records.Reader();
        if (reader.Curve() > 0)  // a light-curve step
            continue;
        if (!table.Cells(reader, "", cells))
            continue;
        (reader.Line().timeIsUtc ? e.utc : e.logger) = true;
        for (const int column : plotted) {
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

// Reads one recording alone into its extract (see PointsOf).
sRecordingExtract ExtractOf(const std::string& dir, const sArchivedRecording& r,
                            const cRecordExport& table, const std::vector<int>& plotted,
                            bool bounded, int64_t from, int64_t to) {
    sRecordingExtract e;
    const cColumnPoints points = PointsOf(dir, r, table, plotted, bounded, from, to, e);
    e.base = e.firstRecord;
    constexpr int64_t kMost = std::numeric_limits<int32_t>::max();
    for (const auto& [column, p] : points) {
        sExtractSeries s;
        s.column = column;
        s.first = p.front().first;
        s.last = p.back().first;
        int64_t slot = 0;
        for (size_t i = 0; i < p.size(); ++i) {
            const auto [t, v] = p[i];
            const int64_t spacing = i > 0 ? t - p[i - 1].first : 0;
            if (!std::isfinite(v) || t - e.base > kMost || t - e.base < -kMost ||
                spacing > kMost || std::fabs(v) > std::numeric_limits<float>::max())
                e.fits = false;
            if (spacing > 0)
                ++s.spacings[spacing];
            // A slot ends at the grid and where the points lie apart, so
            // that a break of the line falls between slots.
            if (i == 0 || SlotOf(t) != slot || spacing > kExtractSlot / 4) {
                slot = SlotOf(t);
                s.slots.push_back(sExtractSlot{static_cast<int32_t>(t - e.base),
                                               static_cast<int32_t>(spacing), 0,
                                               static_cast<float>(v), static_cast<float>(v)});
                continue;
            }
            sExtractSlot& last = s.slots.back();
            last.widest = std::max(last.widest, static_cast<int32_t>(spacing));
            last.lo = std::min(last.lo, static_cast<float>(v));
            last.hi = std::max(last.hi, static_cast<float>(v));
        }
        e.series.push_back(std::move(s));
    }
    if (!e.fits)
        e.series.clear();
    return e;
}

// The points of the devices' series from the extracts of their recordings:
// the same lines as from the records, each slot drawn as its lowest and
// highest value; a recording whose line breaks inside a slot is read again
// for its points. False when the extracts cannot stand for the records
// (recordings whose records overlap in time, where the records merge and
// repeated ones are left out; a recording out of range): the caller then
// reads the records.
bool FigureFromExtracts(const std::string& dir, const std::vector<sArchivedRecording>& all,
                        sArchiveSelection selection, cFigure& figure, cExtractCache& cache,
                        int& code) {
    const cRecordExport table(eExportFormat::Csv);
    const std::vector<int> plotted = PlottedColumns(table);
    bool clean = true;
    const auto extract = [&](const sArchivedRecording& r) -> const sRecordingExtract& {
        const std::string key = cExtractCache::KeyOf(r);
        if (const sRecordingExtract* e = cache.Find(key))
            return *e;
        cache.Put(key, ExtractOf(dir, r, table, plotted, false, 0, 0));
        return *cache.Find(key);
    };
    if (!selection.hasUntil) {
        sArchiveSelection devices = selection;
        devices.hasSince = false;
        int64_t newest = std::numeric_limits<int64_t>::min();
        ForEachDevice(SelectRecordings(all, devices),
                      [&](std::vector<const sArchivedRecording*> recordings) {
                          const int64_t lastStart = recordings.back()->row.key.startTime;
                          for (const sArchivedRecording* r : recordings) {
                              if (r->row.key.startTime + ClockSlack(r->row.key.deviceType) <
                                  lastStart)
                                  continue;
                              const sRecordingExtract& e = extract(*r);
                              if (e.records > 0)
                                  newest = std::max(newest, e.lastRecord);
                              clean = e.clean && clean;
                          }
                      });
        if (newest == std::numeric_limits<int64_t>::min()) {
            std::fprintf(stderr, "vondrel-plot: %s: no records of the station to draw\n",
                         dir.c_str());
            code = 1;
            return true;
        }
        selection.hasUntil = true;
        selection.until = newest;
    }
    if (!selection.hasSince) {
        selection.hasSince = true;
        selection.since = selection.until - kDefaultArchivePeriod + 1;
    }
    struct cSeries {
        std::vector<cPoint> points;
        std::map<int64_t, int64_t> spacings;
        int64_t last = 0;
        bool any = false;
    };
    struct cPart {
        const sArchivedRecording* recording;
        const sRecordingExtract* extract;
        bool cut;  // by the period: its extract holds the records within only
    };
    struct cDevice {
        std::string name;
        std::vector<cPart> parts;
    };
    std::vector<cDevice> devices;
    std::vector<std::unique_ptr<sRecordingExtract>> cut;  // recordings the period cuts
    bool instrument = false, logger = false, fits = true;
    ForEachDevice(SelectRecordings(all, selection), [&](std::vector<const sArchivedRecording*> rs) {
        cDevice device{rs.front()->device, {}};
        bool any = false;
        int64_t last = 0;
        for (const sArchivedRecording* r : rs) {
            const sRecordingExtract* e = &extract(*r);
            bool cutByPeriod = false;
            if (e->records == 0)
                continue;
            if (!e->fits || (any && e->firstRecord <= last))
                fits = false;
            // A kept extract names only columns that are drawn.
            for (const sExtractSeries& series : e->series)
                if (!std::binary_search(plotted.begin(), plotted.end(), series.column))
                    fits = false;
            any = true;
            last = e->lastRecord;
            if (e->lastRecord < selection.since || e->firstRecord > selection.until)
                continue;
            if (e->firstRecord < selection.since || e->lastRecord > selection.until) {
                cut.push_back(std::make_unique<sRecordingExtract>(ExtractOf(
                    dir, *r, table, plotted, true, selection.since, selection.until)));
                e = cut.back().get();
                cutByPeriod = true;
                if (!e->fits)
                    fits = false;
            }
            clean = e->clean && clean;
            instrument = instrument || e->utc;
            logger = logger || e->logger;
            device.parts.push_back(cPart{r, e, cutByPeriod});
        }
        devices.push_back(std::move(device));
    });
    if (!fits)
        return false;
    std::map<int, std::vector<cNamedSeries>> byColumn;
    for (const cDevice& device : devices) {
        std::map<int, cSeries> series;
        // The spacings of each series over the period, as the drawing's gap
        // rule counts them: within each recording and from one to the next.
        for (const cPart& part : device.parts)
            for (const sExtractSeries& s : part.extract->series) {
                cSeries& into = series[s.column];
                if (into.any && s.first > into.last)
                    ++into.spacings[s.first - into.last];
                for (const auto& [spacing, count] : s.spacings) into.spacings[spacing] += count;
                into.last = s.last;
                into.any = true;
                into.points.reserve(into.points.size() + s.slots.size() * 2 + 1);
            }
        for (auto& [column, into] : series) {
            const double limit = GapLimit(into.spacings);
            for (const cPart& part : device.parts)
                for (const sExtractSeries& s : part.extract->series) {
                    if (s.column != column || s.slots.empty())
                        continue;
                    const sRecordingExtract* e = part.extract;
                    // A recording of its own is a line of its own.
                    if (!into.points.empty())
                        into.points.push_back(cPoint{static_cast<double>(e->base + s.slots[0].at),
                                                     std::nan("")});
                    bool wide = false;
                    for (const sExtractSlot& slot : s.slots) wide = wide || slot.widest > limit;
                    if (wide) {
                        // The line breaks inside a slot: this recording's
                        // points as they are, broken where the rule says.
                        sRecordingExtract scratch;
                        const cColumnPoints raw =
                            PointsOf(dir, *part.recording, table, {column}, part.cut,
                                     selection.since, selection.until, scratch);
                        const auto at = raw.find(column);
                        if (at == raw.end())
                            continue;
                        for (size_t i = 0; i < at->second.size(); ++i) {
                            const double t = static_cast<double>(at->second[i].first);
                            if (i > 0 && t - static_cast<double>(at->second[i - 1].first) > limit)
                                into.points.push_back(cPoint{t, std::nan("")});
                            into.points.push_back(cPoint{t, at->second[i].second});
                        }
                        continue;
                    }
                    for (const sExtractSlot& slot : s.slots) {
                        const double t = static_cast<double>(e->base + slot.at);
                        if (slot.gapBefore > limit)
                            into.points.push_back(cPoint{t, std::nan("")});
                        into.points.push_back(cPoint{t, slot.lo});
                        if (slot.hi != slot.lo)
                            into.points.push_back(cPoint{t, slot.hi});
                    }
                }
            cNamedSeries named{device.name, std::move(into.points)};
            named.breaksGiven = true;
            byColumn[column].push_back(std::move(named));
        }
    }
    figure.panels.clear();
    for (auto& [column, list] : byColumn) {
        const cQuantity* q = QuantityOf(table.Columns()[static_cast<size_t>(column)].name);
        figure.panels.push_back(cTimePanel{q->quantity, q->unit, std::move(list)});
    }
    code = FinishFigure(dir, selection, static_cast<int>(devices.size()), instrument, logger,
                        clean, figure);
    return true;
}

}  // namespace

int BuildArchiveFigure(const std::string& dir, const std::vector<sArchivedRecording>& all,
                       sArchiveSelection selection, cFigure& figure, cExtractCache* cache) {
    int code = 0;
    if (cache) {
        cFigure fromExtracts = figure;
        if (FigureFromExtracts(dir, all, selection, fromExtracts, *cache, code)) {
            figure = std::move(fromExtracts);
            return code;
        }
    }
    bool clean = true;
    // No end given: the newest record of the devices, from the recordings
    // that start last (each device's newest record is in one of them).
    if (!selection.hasUntil) {
        sArchiveSelection devices = selection;
        devices.hasSince = false;
        const std::vector<const sArchivedRecording*> chosen = SelectRecordings(all, devices);
        int64_t newest = std::numeric_limits<int64_t>::min();
        ForEachDevice(chosen, [&](std::vector<const sArchivedRecording*> recordings) {
            int64_t lastStart = recordings.back()->row.key.startTime;
            std::vector<const sArchivedRecording*> latest;
            for (const sArchivedRecording* r : recordings)
                if (r->row.key.startTime + ClockSlack(r->row.key.deviceType) >= lastStart)
                    latest.push_back(r);
            cDeviceRecords records(dir, latest, Report);
            while (records.Next()) newest = std::max(newest, records.Seconds());
            clean = records.Clean() && clean;
        });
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

    const cRecordExport table(eExportFormat::Csv);
    const std::vector<int> plotted = PlottedColumns(table);
    // Panel per quantity, series per device, in the order they first come.
    std::map<int, size_t> panelOf;
    std::vector<int> panelColumn;
    std::vector<cTimePanel> panels;
    bool instrument = false, logger = false;
    std::vector<cCell> cells;
    int devices = 0;
    ForEachDevice(SelectRecordings(all, selection), [&](std::vector<const sArchivedRecording*> rs) {
        const std::string name = rs.front()->device;
        ++devices;
        cDeviceRecords records(dir, rs, Report);
        std::map<int, size_t> recordingOf;  // by column: the recording of its last point
        while (records.Next()) {
            const int64_t t = records.Seconds();
            if (t < selection.since || t > selection.until)
                continue;
            const cDataFileReader& reader = records.Reader();
            if (reader.Curve() > 0)  // a light-curve step
                continue;
            if (!table.Cells(reader, "", cells))
                continue;
            (reader.Line().timeIsUtc ? instrument : logger) = true;
            const size_t recording = records.RecordingIndex();
            for (const int column : plotted) {
                const cCell& cell = cells[static_cast<size_t>(column)];
                if (cell.kind != eCell::Number)
                    continue;
                auto at = panelOf.find(column);
                if (at == panelOf.end()) {
                    const cQuantity* q = QuantityOf(table.Columns()[column].name);
                    cTimePanel panel;
                    panel.quantity = q->quantity;
                    panel.unit = q->unit;
                    panels.push_back(panel);
                    at = panelOf.emplace(column, panels.size() - 1).first;
                }
                std::vector<cNamedSeries>& series = panels[at->second].series;
                if (series.empty() || series.back().name != name)
                    series.push_back(cNamedSeries{name, {}});
                std::vector<cPoint>& points = series.back().points;
                // A recording of its own is a line of its own.
                const auto [last, first] = recordingOf.emplace(column, recording);
                if (!first && last->second != recording) {
                    points.push_back(cPoint{static_cast<double>(t), std::nan("")});
                    last->second = recording;
                }
                points.push_back(
                    cPoint{static_cast<double>(t), std::strtod(cell.text.c_str(), nullptr)});
            }
        }
        clean = records.Clean() && clean;
    });
    // Panels in the order of the quantity table.
    std::vector<cTimePanel> ordered;
    for (const auto& [column, index] : panelOf) ordered.push_back(std::move(panels[index]));
    figure.panels = std::move(ordered);
    return FinishFigure(dir, selection, devices, instrument, logger, clean, figure);
}

int PlotArchive(int argc, char** argv) {
    std::string dir, out, size;
    sArchiveSelection selection;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        const bool hasValue = i + 1 < argc;
        if (!hasValue) {
            std::fputs(kUsage, stderr);
            return 1;
        }
        const std::string value = argv[++i];
        if (a == "--archive") {
            dir = value;
        } else if (a == "--station") {
            selection.stations.push_back(value);
        } else if (a == "--device") {
            selection.devices.push_back(value);
        } else if (a == "--since" || a == "--until") {
            const bool end = a == "--until";
            std::string noSuchTime;
            if (!ParseSelectionTime(value, end, end ? selection.until : selection.since,
                                    &noSuchTime)) {
                std::fprintf(
                    stderr, "vondrel-plot: %s %s: %s\n", a.c_str(), value.c_str(),
                    noSuchTime.empty() ? "not an ISO 8601 date or date-time" : noSuchTime.c_str());
                return 1;
            }
            (end ? selection.hasUntil : selection.hasSince) = true;
        } else if (a == "-o") {
            out = value;
        } else if (a == "--size") {
            size = value;
        } else {
            std::fprintf(stderr, "vondrel-plot: unknown option %s\n%s", a.c_str(), kUsage);
            return 1;
        }
    }
    if (dir.empty() || selection.stations.size() != 1 || out.empty()) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    if (PictureFormatOf(out) == ePictureFormat::None) {
        std::fprintf(stderr, "vondrel-plot: %s: the picture must be .svg, .png or .pdf\n",
                     out.c_str());
        return 1;
    }
    cFigure figure;
    if (!size.empty()) {
        char end = 0;
        if (std::sscanf(size.c_str(), "%dx%d%c", &figure.width, &figure.height, &end) != 2 ||
            figure.width < 200 || figure.height < 200 || figure.width > 20000 ||
            figure.height > 20000) {
            std::fprintf(stderr, "vondrel-plot: --size %s: expected WxH, 200 to 20000 each\n",
                         size.c_str());
            return 1;
        }
    }
    const int code = BuildArchiveFigure(dir, selection, figure);
    if (code == kArchiveExportNoManifest || figure.panels.empty())
        return code;
    std::string error;
    if (!DrawFigure(figure, out, error)) {
        std::fprintf(stderr, "vondrel-plot: %s: %s\n", out.c_str(), error.c_str());
        return 1;
    }
    return code;
}
