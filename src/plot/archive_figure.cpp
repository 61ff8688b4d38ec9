#include "plot/archive_figure.h"
#include "common/time_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>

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

int BuildArchiveFigure(const std::string& dir, const std::vector<sArchivedRecording>& all,
                       sArchiveSelection selection, cFigure& figure) {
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
    std::vector<int> plotted;  // export columns drawn over time
    for (size_t i = 0; i < table.Columns().size(); ++i) {
        const cQuantity* q = QuantityOf(table.Columns()[i].name);
        if (q && q->plotted)
            plotted.push_back(static_cast<int>(i));
    }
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
        size_t lastRecording = SIZE_MAX;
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
            const bool newRecording = records.RecordingIndex() != lastRecording;
            lastRecording = records.RecordingIndex();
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
                if (newRecording && !points.empty())
                    points.push_back(cPoint{static_cast<double>(t), std::nan("")});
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
    figure.title = "Station " + (selection.stations.empty() ? std::string("(all)")
                                                             : selection.stations.front());
    figure.subtitle = Utc(selection.since) + " to " + Utc(selection.until) + ", " +
                      std::to_string(devices) + (devices == 1 ? " device" : " devices");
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
            if (!ParseSelectionTime(value, end, end ? selection.until : selection.since)) {
                std::fprintf(stderr, "vondrel-plot: %s %s: not an ISO 8601 date or date-time\n",
                             a.c_str(), value.c_str());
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
