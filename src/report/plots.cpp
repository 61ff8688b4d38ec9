#include "report/plots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "export/archive_export.h"
#include "plot/archive_figure.h"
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

// The figure of the last 7 days, from the device's own recordings. The
// extracts of its recordings are kept beside the picture (DEVICE.extracts),
// so that the next figure reads only the data files that came since.
void WeekFigure(const std::string& archive, const std::string& station, const std::string& device,
                const std::vector<sRecordingRow>& newestFirst, const std::string& extractsPath,
                cFigure& figure, cReplacedFiles& replaced) {
    std::vector<sArchivedRecording> recordings;
    recordings.reserve(newestFirst.size());
    for (auto r = newestFirst.rbegin(); r != newestFirst.rend(); ++r) {
        sArchivedRecording a;
        a.row = *r;
        a.device = device;
        a.file = r->path.substr(r->path.rfind('/') + 1);
        recordings.push_back(std::move(a));
    }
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
    if (recordings.empty()) {
        plots.newest.problem = plots.week.problem = "no recording archived";
        return d;
    }
    const sRecordingRow& newest = recordings.front();
    const std::string newestName = NewestName(device);
    const std::string weekName = WeekName(device);
    const std::string stampPath = StampPath(folder, device);
    d.stamp = StampOf(recordings);
    if (!IsArchivePath(newest.path)) {
        // Nothing outside the archive is read or shown, whatever a row says.
        plots.newest.problem = plots.week.problem =
            "no plot: the data file " + newest.path + " is not a file of the archive";
        Say(station + " " + device + ": the data file " + newest.path +
            " is not a file of the archive");
        for (const std::string& name :
             {stampPath, folder + "/" + newestName, folder + "/" + weekName})
            Remove(name, replaced);
        return d;
    }
    if (ReadWholeFile(stampPath) == d.stamp && Exists(folder + "/" + newestName) &&
        Exists(folder + "/" + weekName)) {
        plots.newest.file = newestName;
        plots.week.file = weekName;
        return d;
    }
    // Pictures of older data must not stand beside the new page as if new.
    Remove(stampPath, replaced);
    const std::string data = settings.archive + "/" + newest.path;
    if (::access(data.c_str(), F_OK) != 0) {
        // An archive whose files are elsewhere (or gone) says so once per
        // site, not once per device; the page says it for its device.
        plots.noData = true;
        plots.newest.problem = plots.week.problem =
            "no plot: the data file " + newest.path + " is not in the archive";
        Remove(folder + "/" + newestName, replaced);
        Remove(folder + "/" + weekName, replaced);
        return d;
    }
    d.draw = true;
    NewestFigure(settings.archive, newest, device, d.newest, d.newestError);
    WeekFigure(settings.archive, station, device, recordings,
               folder + "/" + device + ".extracts", d.week, replaced);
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
    if (!plots.newest.file.empty() && !plots.week.file.empty()) {
        std::string ignored;
        if (!WriteAtomically(StampPath(d.folder, d.device), d.stamp, ignored, &replaced))
            Say(ignored);
    }
    return plots;
}
