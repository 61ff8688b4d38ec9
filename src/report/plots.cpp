#include "report/plots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include "archive/archive.h"
#include "curves/light_curve_fit.h"
#include "export/archive_export.h"
#include "export/light_curve_export.h"
#include "plot/archive_figure.h"
#include "plot/curve_trend.h"
#include "plot/drawing.h"
#include "plot/recording_figure.h"
#include "report/files.h"

namespace {

void Say(const std::string& problem) {
    std::fprintf(stderr, "vondrel-collect: report: %s\n", problem.c_str());
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// What the pictures were drawn from: the newest recording's path, checksum,
// size and when it last came in; and, for the last 7 days, every recording of
// the device (which of them hold data of those days only their data files
// tell, and an older one may come after a newer one): their count and a hash
// of their paths, checksums and sizes.
std::string StampOf(const std::vector<sRecordingRow>& recordings) {
    const sRecordingRow& newest = recordings.front();
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const sRecordingRow& r : recordings) {
        for (const char c : r.path + "\n" + r.sha256 + "\n" + std::to_string(r.bytes) + "\n")
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char week[64];
    std::snprintf(week, sizeof week, "%zu %016llx\n", recordings.size(),
                  static_cast<unsigned long long>(hash));
    return newest.path + "\n" + newest.sha256 + "\n" + std::to_string(newest.bytes) + "\n" +
           std::to_string(newest.lastCollected) + "\n" + week;
}

// The files beside a device's page: its two pictures, and the stamp of what
// they were drawn from.
std::string NewestName(const std::string& device) {
    return device + "-newest.svg";
}
std::string WeekName(const std::string& device) {
    return device + "-week.svg";
}
std::string TrendName(const std::string& device) {
    return device + "-curves.svg";
}
std::string StampPath(const std::string& folder, const std::string& device) {
    return folder + "/" + device + ".plots";
}

// Draws `figure` into `path`, readable by a web server of another user.
bool Draw(const cFigure& figure, const std::string& path, std::string& error,
          cReplacedFiles& replaced, cDrawingProcess& process) {
    if (figure.panels.empty() && figure.curves.empty()) {
        error = "nothing to draw";
        return false;
    }
    if (!replaced.Replace(path, [&] { return process.Draw(figure, path, error); }))
        return false;
    ::chmod(path.c_str(), 0644);
    return true;
}

// Removes `path`, its blocks freed in the background.
void Remove(const std::string& path, cReplacedFiles& replaced) {
    replaced.Replace(path, [&] { return ::unlink(path.c_str()) == 0; });
}

// The figure of the newest recording; false, with `error`, when its data
// file does not open.
bool NewestFigure(const std::string& archive, const sRecordingRow& newest,
                  const std::string& device, cFigure& figure, std::string& error) {
    const std::string file = archive + "/" + newest.path;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = file + ": " + std::strerror(errno);
        return false;
    }
    const size_t slash = newest.path.rfind('/');
    const std::string name =
        slash == std::string::npos ? newest.path : newest.path.substr(slash + 1);
    cFigureOptions options;
    options.width = 1000;
    // Bad lines are said on standard error; what did read is drawn.
    ReadRecordingFigure(fd, file, device + ": " + name, options, figure);
    ::close(fd);
    return true;
}

// A manifest row of `device` as the archive readers take it.
sArchivedRecording ArchivedOf(const sRecordingRow& row, const std::string& device) {
    return sArchivedRecording{row, device, row.path.substr(row.path.rfind('/') + 1)};
}

// The figure of the last 7 days, from the device's own recordings. The
// extracts of its recordings are kept beside the picture (DEVICE.extracts),
// so that the next figure reads only the data files that came since.
void WeekFigure(const std::string& archive, const std::string& station, const std::string& device,
                const std::vector<sRecordingRow>& newestFirst, const std::string& extractsPath,
                cFigure& figure, cReplacedFiles& replaced) {
    std::vector<sArchivedRecording> recordings;
    recordings.reserve(newestFirst.size());
    for (auto r = newestFirst.rbegin(); r != newestFirst.rend(); ++r)
        recordings.push_back(ArchivedOf(*r, device));
    // By start time and file number, as the manifest reader gives them (the
    // rows come newest first, so reversed they are in order already).
    const auto earlier = [](const sArchivedRecording& a, const sArchivedRecording& b) {
        return a.row.key.startTime != b.row.key.startTime
                   ? a.row.key.startTime < b.row.key.startTime
                   : a.row.key.fileNumber < b.row.key.fileNumber;
    };
    if (!std::is_sorted(recordings.begin(), recordings.end(), earlier))
        std::stable_sort(recordings.begin(), recordings.end(), earlier);
    cExtractCache extracts;
    extracts.Parse(ReadWholeFile(extractsPath));  // none, or not of this version: read anew
    sArchiveSelection selection;
    selection.stations = {station};
    selection.devices = {device};
    // Lines that do not read are said on standard error; the rest is drawn.
    BuildArchiveFigure(archive, recordings, selection, figure, &extracts);
    std::string ignored;
    if (!WriteAtomically(extractsPath, extracts.Serialize(), ignored, &replaced))
        Say(ignored);
    figure.width = 1000;
}

// The quantities an operator looks at first, in this order: their panels
// come first, the others below them in the figure's order.
const char* const kWatched[] = {"Yield (Fm-F)/Fm", "ETR", "PAR", "Temperature",
                                "Fluorescence", "Fluorescence F", "Maximal fluorescence Fm"};
constexpr size_t kWatchedCount = sizeof kWatched / sizeof kWatched[0];
// The height of a time panel in pixels (on a page 1000 wide); a row of light
// curves takes 1.25 times as much, as the drawing shares the page out.
constexpr double kPanelPx = 160;

size_t WatchRank(const std::string& quantity) {
    for (size_t i = 0; i < kWatchedCount; ++i)
        if (quantity == kWatched[i])
            return i;
    return kWatchedCount;
}

// The figure as a device page shows it: the watched quantities first, and
// small panels, so that the page reads at a glance.
void FitForThePage(cFigure& figure) {
    std::stable_sort(figure.panels.begin(), figure.panels.end(),
                     [](const cTimePanel& a, const cTimePanel& b) {
                         return WatchRank(a.quantity) < WatchRank(b.quantity);
                     });
    const size_t columns = std::min<size_t>(std::max<size_t>(figure.curves.size(), 1), 3);
    const size_t curveRows = (figure.curves.size() + columns - 1) / columns;
    const double shares =
        static_cast<double>(figure.panels.size()) + 1.25 * static_cast<double>(curveRows);
    // The title, the margins and the curves' axis titles besides the panels.
    const double around = (figure.subtitle.empty() ? 70 : 95) + 10 + (curveRows ? 25 : 0);
    figure.width = 1000;
    if (shares > 0)
        figure.height = static_cast<int>(around + shares * kPanelPx + 0.5);
}

// The time of the newest reading a figure shows; 0 when it shows none.
int64_t NewestReading(const cFigure& figure) {
    double newest = std::isfinite(figure.to) ? figure.to : 0;
    for (const cTimePanel& panel : figure.panels)
        for (const cNamedSeries& series : panel.series)
            for (const cPoint& p : series.points)
                if (std::isfinite(p.t) && std::isfinite(p.v))
                    newest = std::max(newest, p.t);
    return static_cast<int64_t>(newest);
}

// The curves of the newest `count` recordings of a device, each once.
std::map<std::string, sHeldCurve> CurvesOf(const std::string& archive, const std::string& device,
                                           const std::vector<sRecordingRow>& newestFirst,
                                           size_t count) {
    std::vector<sArchivedRecording> recordings;
    for (size_t i = std::min(count, newestFirst.size()); i-- > 0;) {
        const sRecordingRow& row = newestFirst[i];
        if (IsArchivePath(row.path))
            recordings.push_back(ArchivedOf(row, device));
    }
    std::vector<const sArchivedRecording*> inOrder;
    for (const sArchivedRecording& r : recordings) inOrder.push_back(&r);
    std::map<std::string, sHeldCurve> held;
    DeviceLightCurves(archive, inOrder, held, [](const std::string&) {});
    return held;
}

// The newest light curves of a device, newest first, each once, from its
// newest recording, and from the one before it too when the newest begins
// inside a curve (which that one holds whole). Lines that do not read are
// said by the pictures, which read the same files.
std::vector<sCurveFacts> NewestCurves(const std::string& archive, const std::string& device,
                                      const std::vector<sRecordingRow>& newestFirst) {
    std::map<std::string, sHeldCurve> held = CurvesOf(archive, device, newestFirst, 1);
    if (!held.empty() && held.begin()->second.curve.number == 0 && newestFirst.size() > 1)
        held = CurvesOf(archive, device, newestFirst, 2);
    std::vector<sCurveFacts> curves;
    for (auto it = held.rbegin(); it != held.rend() && curves.size() < kCurvesShown; ++it) {
        const sLightCurve& curve = it->second.curve;
        const sCurveFit fit = FitLightCurve(curve.steps, eCurveModel::kPlatt, curve.partial);
        const bool ok = fit.result == eFitResult::kOk;
        const double none = std::numeric_limits<double>::quiet_NaN();
        curves.push_back(sCurveFacts{curve.start, ok ? fit.alpha : none, ok ? fit.etrMax : none,
                                     ok ? fit.ik : none, ok ? fit.rSquared : none,
                                     FitResultText(fit.result)});
    }
    return curves;
}

// The alpha and ETRmax of the device's light curves that start within the
// 7 days' picture, from the recordings that can hold them: those that start
// within it and the last one that starts before it. No panels when no such
// curve has a fit.
void TrendFigure(const std::string& archive, const std::string& device,
                 const std::vector<sRecordingRow>& newestFirst, const cFigure& week,
                 cFigure& figure) {
    if (!std::isfinite(week.from) || !std::isfinite(week.to))
        return;
    const int64_t since = static_cast<int64_t>(week.from), until = static_cast<int64_t>(week.to);
    std::vector<sArchivedRecording> recordings;
    for (const sRecordingRow& row : newestFirst) {
        if (row.key.startTime > until || !IsArchivePath(row.path))
            continue;
        recordings.push_back(ArchivedOf(row, device));
        if (row.key.startTime < since)
            break;
    }
    std::vector<const sArchivedRecording*> inOrder;
    for (auto r = recordings.rbegin(); r != recordings.rend(); ++r) inOrder.push_back(&*r);
    // Lines that do not read are said by the pictures, which read the same files.
    bool clean = true;
    figure.panels = LightCurveTrendPanels(archive, inOrder, since, until, eCurveModel::kPlatt,
                                          device, clean);
    if (figure.panels.empty())
        return;
    figure.title = "Light curves of " + device + " (platt)";
    figure.subtitle = week.subtitle;
    figure.from = week.from;
    figure.to = week.to;
    figure.clock = week.clock;
    figure.width = 1000;
    figure.height = static_cast<int>(95 + 10 + 2 * kPanelPx + 0.5);
}

// What the stamp file keeps after the stamp: the newest reading, then a line
// per light curve, their fields separated by tabs.
std::string FactsText(const sDevicePlots& plots) {
    std::string text = "reading\t" + std::to_string(plots.newestReading) +
                       (plots.readingUtc ? "\tutc\n" : "\tlogger\n");
    char number[40];
    for (const sCurveFacts& c : plots.curves) {
        text += "curve\t" + c.start;
        for (const double v : {c.alpha, c.etrMax, c.ik, c.rSquared}) {
            std::snprintf(number, sizeof number, "\t%.17g", v);
            text += number;
        }
        text += "\t" + c.reason + "\n";
    }
    if (!plots.trend.file.empty())
        text += "trend\t" + plots.trend.file + "\n";
    return text;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
        fields.push_back(line.substr(at, tab - at));
    fields.push_back(line.substr(at));
    return fields;
}

// Reads FactsText back; false when `text` is not such a text.
bool ReadFacts(const std::string& text, sDevicePlots& plots) {
    size_t at = 0;
    bool reading = false;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::vector<std::string> f = Fields(text.substr(at, end - at));
        if (f.size() == 3 && f[0] == "reading" && !reading) {
            reading = true;
            plots.newestReading = std::strtoll(f[1].c_str(), nullptr, 10);
            plots.readingUtc = f[2] == "utc";
        } else if (f.size() == 2 && f[0] == "trend" && reading) {
            plots.trend.file = f[1];
        } else if (f.size() == 7 && f[0] == "curve" && reading) {
            plots.curves.push_back(sCurveFacts{f[1], std::strtod(f[2].c_str(), nullptr),
                                               std::strtod(f[3].c_str(), nullptr),
                                               std::strtod(f[4].c_str(), nullptr),
                                               std::strtod(f[5].c_str(), nullptr), f[6]});
        } else {
            return false;
        }
    }
    return reading && at == text.size();
}

// Whether the pictures in `folder` were drawn from what `d` would draw (its
// stamp), and are there; if so `d` takes them and what was kept with them.
bool KeepPictures(sDeviceDrawing& d, const std::string& stampPath) {
    const std::string kept = ReadWholeFile(stampPath);
    sDevicePlots plots = d.plots;
    if (kept.compare(0, d.stamp.size(), d.stamp) != 0 ||
        !ReadFacts(kept.substr(d.stamp.size()), plots) ||
        !Exists(d.folder + "/" + NewestName(d.device)) ||
        !Exists(d.folder + "/" + WeekName(d.device)) ||
        (!plots.trend.file.empty() && (plots.trend.file != TrendName(d.device) ||
                                       !Exists(d.folder + "/" + plots.trend.file))))
        return false;
    plots.newest.file = NewestName(d.device);
    plots.week.file = WeekName(d.device);
    d.plots = plots;
    return true;
}

// Removes the pictures and the stamp of a device whose newest recording is
// no file of the archive: nothing outside the archive is read or shown,
// whatever a row says.
void Refuse(sDeviceDrawing& d, const std::string& path, cReplacedFiles& replaced) {
    d.plots.newest.problem = d.plots.week.problem =
        "no plot: the data file " + path + " is not a file of the archive";
    Say(d.station + " " + d.device + ": the data file " + path + " is not a file of the archive");
    for (const std::string& name :
         {StampPath(d.folder, d.device), d.folder + "/" + NewestName(d.device),
          d.folder + "/" + WeekName(d.device), d.folder + "/" + TrendName(d.device)})
        Remove(name, replaced);
}

// Draws the picture of the device's light curves over time, or removes the
// one of an earlier drawing when there is none now.
void DrawTrend(const sDeviceDrawing& d, sDevicePlots& plots, cReplacedFiles& replaced,
               cDrawingProcess& process) {
    const std::string name = TrendName(d.device);
    std::string error;
    if (d.trend.panels.empty()) {
        Remove(d.folder + "/" + name, replaced);
    } else if (Draw(d.trend, d.folder + "/" + name, error, replaced, process)) {
        plots.trend.file = name;
    } else {
        Say(d.station + "/" + d.device + ": the plot of the light curves failed: " + error);
        plots.trend.problem = "the plot of the light curves could not be drawn: " + error;
        Remove(d.folder + "/" + name, replaced);
    }
}

}  // namespace

sDeviceDrawing PrepareDevicePlots(const sReportSettings& settings, const std::string& folder,
                                  const std::string& station, const std::string& device,
                                  const std::vector<sRecordingRow>& recordings,
                                  cReplacedFiles& replaced) {
    sDeviceDrawing d;
    d.folder = folder;
    d.station = station;
    d.device = device;
    sDevicePlots& plots = d.plots;
    plots.newest.alt = "The quantities of " + device + " over its newest recording";
    plots.week.alt = "The quantities of " + device + " over its last 7 days of data";
    plots.trend.alt = "The alpha and ETRmax of the light curves of " + device + " over time";
    if (recordings.empty()) {
        plots.newest.problem = plots.week.problem = "no recording archived";
        return d;
    }
    const sRecordingRow& newest = recordings.front();
    d.stamp = StampOf(recordings);
    if (!IsArchivePath(newest.path)) {
        Refuse(d, newest.path, replaced);
        return d;
    }
    const std::string stampPath = StampPath(folder, device);
    if (KeepPictures(d, stampPath))
        return d;
    // Pictures of older data must not stand beside the new page as if new.
    Remove(stampPath, replaced);
    const std::string data = settings.archive + "/" + newest.path;
    if (::access(data.c_str(), F_OK) != 0) {
        // An archive whose files are elsewhere (or gone) says so once per
        // site, not once per device; the page says it for its device.
        plots.noData = true;
        plots.newest.problem = plots.week.problem =
            "no plot: the data file " + newest.path + " is not in the archive";
        Remove(folder + "/" + NewestName(device), replaced);
        Remove(folder + "/" + WeekName(device), replaced);
        Remove(folder + "/" + TrendName(device), replaced);
        return d;
    }
    d.draw = true;
    NewestFigure(settings.archive, newest, device, d.newest, d.newestError);
    WeekFigure(settings.archive, station, device, recordings,
               folder + "/" + device + ".extracts", d.week, replaced);
    FitForThePage(d.newest);
    FitForThePage(d.week);
    plots.newestReading = std::max(NewestReading(d.newest), NewestReading(d.week));
    plots.readingUtc = d.week.clock == "UTC" && d.newest.clock == "UTC";
    plots.curves = NewestCurves(settings.archive, device, recordings);
    if (!plots.curves.empty())
        TrendFigure(settings.archive, device, recordings, d.week, d.trend);
    return d;
}

sDevicePlots DrawDevicePlots(const sDeviceDrawing& d, cReplacedFiles& replaced,
                             cDrawingProcess& process) {
    sDevicePlots plots = d.plots;
    if (!d.draw)
        return plots;
    plots.drawn = true;
    const std::string newestName = NewestName(d.device);
    const std::string weekName = WeekName(d.device);
    std::string error = d.newestError;
    if (error.empty() && Draw(d.newest, d.folder + "/" + newestName, error, replaced, process)) {
        plots.newest.file = newestName;
    } else {
        Say(d.station + "/" + d.device + ": the plot of the newest recording failed: " + error);
        plots.newest.problem = "the plot of the newest recording could not be drawn: " + error;
        Remove(d.folder + "/" + newestName, replaced);
    }
    error.clear();
    if (Draw(d.week, d.folder + "/" + weekName, error, replaced, process)) {
        plots.week.file = weekName;
    } else {
        Say(d.station + "/" + d.device + ": the plot of the last 7 days failed: " + error);
        plots.week.problem = "the plot of the last 7 days could not be drawn: " + error;
        Remove(d.folder + "/" + weekName, replaced);
    }
    DrawTrend(d, plots, replaced, process);
    if (!plots.newest.file.empty() && !plots.week.file.empty() &&
        (d.trend.panels.empty() || !plots.trend.file.empty())) {
        std::string ignored;
        if (!WriteAtomically(StampPath(d.folder, d.device), d.stamp + FactsText(plots), ignored,
                             &replaced))
            Say(ignored);
    }
    return plots;
}
