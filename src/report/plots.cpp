#include "report/plots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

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
// size and when it last came in.
std::string StampOf(const sRecordingRow& newest) {
    return newest.path + "\n" + newest.sha256 + "\n" + std::to_string(newest.bytes) + "\n" +
           std::to_string(newest.lastCollected) + "\n";
}

std::string ReadSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in)
        text << in.rdbuf();
    return text.str();
}

// Draws `figure` into `path`, readable by a web server of another user.
bool Draw(const cFigure& figure, const std::string& path, std::string& error) {
    if (figure.panels.empty() && figure.curves.empty()) {
        error = "nothing to draw";
        return false;
    }
    if (!DrawFigure(figure, path, error))
        return false;
    ::chmod(path.c_str(), 0644);
    return true;
}

bool DrawNewest(const std::string& archive, const sRecordingRow& newest,
                const std::string& device, const std::string& path, std::string& error) {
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
    cFigure figure;
    // Bad lines are said on standard error; what did read is drawn.
    ReadRecordingFigure(fd, file, device + ": " + name, options, figure);
    ::close(fd);
    return Draw(figure, path, error);
}

// The 7-day picture, from the device's own recordings. The extracts of its
// recordings are kept beside the picture (DEVICE.extracts), so that the next
// picture reads only the data files that came since.
bool DrawWeek(const std::string& archive, const std::string& station, const std::string& device,
              const std::vector<sRecordingRow>& newestFirst, const std::string& path,
              const std::string& extractsPath, std::string& error) {
    std::vector<sArchivedRecording> recordings;
    recordings.reserve(newestFirst.size());
    for (auto r = newestFirst.rbegin(); r != newestFirst.rend(); ++r) {
        sArchivedRecording a;
        a.row = *r;
        a.device = device;
        a.file = r->path.substr(r->path.rfind('/') + 1);
        recordings.push_back(std::move(a));
    }
    // By start time and file number, as the manifest reader gives them.
    std::stable_sort(recordings.begin(), recordings.end(),
                     [](const sArchivedRecording& a, const sArchivedRecording& b) {
                         return a.row.key.startTime != b.row.key.startTime
                                    ? a.row.key.startTime < b.row.key.startTime
                                    : a.row.key.fileNumber < b.row.key.fileNumber;
                     });
    cExtractCache extracts;
    extracts.Parse(ReadSmallFile(extractsPath));  // none, or not of this version: read anew
    sArchiveSelection selection;
    selection.stations = {station};
    selection.devices = {device};
    cFigure figure;
    // Lines that do not read are said on standard error; the rest is drawn.
    BuildArchiveFigure(archive, recordings, selection, figure, &extracts);
    std::string ignored;
    if (!WriteAtomically(extractsPath, extracts.Serialize(), ignored))
        Say(ignored);
    figure.width = 1000;
    return Draw(figure, path, error);
}

}  // namespace

sDevicePlots DevicePlots(const sReportSettings& settings, const std::string& folder,
                         const std::string& station, const std::string& device,
                         const std::vector<sRecordingRow>& recordings) {
    sDevicePlots plots;
    plots.newest.alt = "The quantities of " + device + " over its newest recording";
    plots.week.alt = "The quantities of " + device + " over its last 7 days of data";
    if (recordings.empty()) {
        plots.newest.problem = plots.week.problem = "no recording archived";
        return plots;
    }
    const sRecordingRow& newest = recordings.front();
    const std::string newestName = device + "-newest.svg";
    const std::string weekName = device + "-week.svg";
    const std::string stampPath = folder + "/" + device + ".plots";
    const std::string stamp = StampOf(newest);
    if (ReadSmallFile(stampPath) == stamp && Exists(folder + "/" + newestName) &&
        Exists(folder + "/" + weekName)) {
        plots.newest.file = newestName;
        plots.week.file = weekName;
        return plots;
    }
    // Pictures of older data must not stand beside the new page as if new.
    ::unlink(stampPath.c_str());
    const std::string data = settings.archive + "/" + newest.path;
    if (::access(data.c_str(), F_OK) != 0) {
        // An archive whose files are elsewhere (or gone) says so once per
        // site, not once per device; the page says it for its device.
        plots.noData = true;
        plots.newest.problem = plots.week.problem =
            "no plot: the data file " + newest.path + " is not in the archive";
        ::unlink((folder + "/" + newestName).c_str());
        ::unlink((folder + "/" + weekName).c_str());
        return plots;
    }
    plots.drawn = true;
    std::string error;
    if (DrawNewest(settings.archive, newest, device, folder + "/" + newestName, error)) {
        plots.newest.file = newestName;
    } else {
        Say(station + "/" + device + ": the plot of the newest recording failed: " + error);
        plots.newest.problem = "the plot of the newest recording could not be drawn: " + error;
        ::unlink((folder + "/" + newestName).c_str());
    }
    error.clear();
    if (DrawWeek(settings.archive, station, device, recordings, folder + "/" + weekName,
                 folder + "/" + device + ".extracts", error)) {
        plots.week.file = weekName;
    } else {
        Say(station + "/" + device + ": the plot of the last 7 days failed: " + error);
        plots.week.problem = "the plot of the last 7 days could not be drawn: " + error;
        ::unlink((folder + "/" + weekName).c_str());
    }
    if (!plots.newest.file.empty() && !plots.week.file.empty()) {
        std::string ignored;
        if (!WriteAtomically(stampPath, stamp, ignored))
            Say(ignored);
    }
    return plots;
}
