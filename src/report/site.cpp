// The status site: DIR/index.html, a row per station and device, and
// DIR/stations/STATION/DEVICE.html, a page per device.
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "archive/archive.h"
#include "archive/manifest.h"
#include "report/files.h"
#include "report/html.h"
#include "report/model.h"
#include "report/plots.h"
#include "report/report.h"

namespace {

constexpr int kRunsShown = 50;

// One style for every page, inside it: the site needs no other file. Below
// 48em the tables become one block per row, each cell headed by its column.
const char kStyle[] = R"css(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;margin:0;padding:1em;color:#1a1a1a;background:#fff;line-height:1.4}
h1{font-size:1.5em;margin:0 0 .3em}h2{font-size:1.2em;margin:1.5em 0 .5em}
p{margin:.3em 0}a{color:#0645ad}
table{border-collapse:collapse;width:100%;font-size:.95em}
th,td{text-align:left;padding:.35em .5em;border-bottom:1px solid #ccc;vertical-align:top}
th{background:#f2f2f2}
td.n{text-align:right;white-space:nowrap;font-variant-numeric:tabular-nums}
.state{display:inline-block;white-space:nowrap;min-width:5.5em;padding:.1em .4em;border-radius:.3em;font-weight:bold;text-transform:uppercase;font-size:.85em}
.failing{background:#b00020;color:#fff}.late{background:#f2c200;color:#000}.ok{background:#1e7b34;color:#fff}
.ok-result{color:#1e7b34}.bad-result{color:#b00020;font-weight:bold}
.message{color:#444}.small{font-size:.85em;color:#555}
figure{margin:1em 0}figure img{max-width:100%;height:auto;border:1px solid #ccc}
@media (max-width:48em){
table,thead,tbody,tr,th,td{display:block}
thead tr{position:absolute;left:-9999px;top:-9999px}
tr{border:1px solid #ccc;margin:0 0 .8em;padding:.3em}
td{border:0;padding:.2em .3em}
td::before{content:attr(data-label) ": ";font-weight:bold}
td.n{text-align:left}
.recordings td:nth-child(1)::before{content:"File: "}
.recordings td:nth-child(2)::before{content:"Start (UTC): "}
.recordings td:nth-child(3)::before{content:"Size: "}
.recordings td:nth-child(4)::before{content:"Datasets: "}
.recordings td:nth-child(5)::before{content:"Collected (UTC): "}
.recordings td:nth-child(6)::before{content:"State: "}
}
)css";

std::string Head(const std::string& title) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" +
           Escaped(title) +
           "</title>\n<link rel=\"icon\" href=\"data:,\">\n<style>" + kStyle +
           "</style>\n</head>\n<body>\n";
}

const char kFoot[] = "</body>\n</html>\n";

std::string StateHtml(eStationState s) {
    static const char* const kMark[] = {"&#x2716; ", "&#x26A0; ", "&#x2714; "};
    return std::string("<span class=\"state ") + StateWord(s) + "\">" +
           kMark[static_cast<int>(s)] + StateWord(s) + "</span>";
}

std::string Cell(const char* label, const std::string& html, bool number = false) {
    return std::string("<td") + (number ? " class=\"n\"" : "") + " data-label=\"" + label +
           "\">" + html + "</td>";
}

std::string SuccessHtml(const sStationView& s, int64_t now) {
    if (s.facts.lastSuccess <= 0)
        return "never";
    return TimeHtml(s.facts.lastSuccess) + "<br><span class=\"small\">" +
           AgeText(now - s.facts.lastSuccess) + " ago</span>";
}

std::string ResultHtml(const sRunRow& run) {
    const bool good = run.result == "ok";
    std::string html = std::string("<span class=\"") + (good ? "ok-result" : "bad-result") +
                       "\">" + Escaped(run.result) + "</span>";
    if (!run.message.empty())
        html += "<br><span class=\"message\">" + Escaped(run.message) + "</span>";
    return html;
}

std::string LastRunHtml(const sStationView& s) {
    if (!s.lastRun)
        return "none";
    const sRunRow& run = *s.lastRun;
    return ResultHtml(run) + "<br><span class=\"small\">ended " +
           (run.ended > 0 ? TimeHtml(run.ended) : std::string("unknown")) + "</span>";
}

std::string DevicePage(const std::string& station, const std::string& device) {
    return "stations/" + station + "/" + device + ".html";
}

std::string IndexPage(const sReportModel& model, const sReportSettings& settings) {
    int counts[3] = {0, 0, 0};
    int64_t total = 0;
    for (const sStationView& s : model.stations) {
        ++counts[static_cast<int>(s.state)];
        for (const sDeviceView& d : s.devices) total += d.facts.bytes;
    }
    std::string page = Head("vondrel stations");
    page.reserve(4096 + model.stations.size() * 2048);
    page += "<header>\n<h1>Stations</h1>\n<p>" + std::to_string(counts[0]) + " failing, " +
            std::to_string(counts[1]) + " late, " + std::to_string(counts[2]) + " ok. Written " +
            TimeHtml(model.now) + " from the archive " + Escaped(settings.archive) +
            " (" + SizeText(total) + "). A station is late when no collection without failure "
            "came within " + AgeText(settings.lateAfter) +
            "; all times are UTC.</p>\n</header>\n<main>\n<table>\n<thead><tr><th>State</th>"
            "<th>Station</th><th>Device</th><th>Last successful collection</th><th>Last "
            "run</th><th>Files</th><th>Datasets</th><th>Newest recording</th><th>Size</th></tr>"
            "</thead>\n<tbody>\n";
    for (const sStationView& s : model.stations) {
        const std::string common = Cell("State", StateHtml(s.state)) +
                                   Cell("Station", Escaped(s.facts.station));
        const std::string station = Cell("Last successful collection", SuccessHtml(s, model.now)) +
                                    Cell("Last run", LastRunHtml(s));
        if (s.devices.empty()) {
            page += "<tr>" + common + Cell("Device", "none archived") + station +
                    Cell("Files", "0", true) + Cell("Datasets", "0", true) +
                    Cell("Newest recording", "none") + Cell("Size", "0 B", true) + "</tr>\n";
            continue;
        }
        for (const sDeviceView& d : s.devices) {
            page += "<tr>" + common +
                    Cell("Device", "<a href=\"" + UrlPath(DevicePage(s.facts.station, d.name)) +
                                       "\">" + Escaped(d.name) + "</a>") +
                    station + Cell("Files", std::to_string(d.facts.files), true) +
                    Cell("Datasets", std::to_string(d.facts.datasets), true) +
                    Cell("Newest recording", TimeHtml(d.facts.newestStart)) +
                    Cell("Size", SizeText(d.facts.bytes), true) + "</tr>\n";
        }
    }
    page += "</tbody>\n</table>\n</main>\n";
    page += kFoot;
    return page;
}

std::string RunsTable(const std::vector<sRunRow>& runs) {
    std::string html =
        "<table>\n<thead><tr><th>Started</th><th>Ended</th><th>Duration</th><th>Result</th>"
        "</tr></thead>\n<tbody>\n";
    for (const sRunRow& r : runs) {
        html += "<tr>" + Cell("Started", TimeHtml(r.started)) +
                Cell("Ended", r.ended > 0 ? TimeHtml(r.ended) : std::string("not recorded")) +
                Cell("Duration",
                     r.ended >= r.started && r.ended > 0 ? std::to_string(r.ended - r.started) + " s"
                                                         : std::string("unknown"),
                     true) +
                Cell("Result", ResultHtml(r)) + "</tr>\n";
    }
    return html + "</tbody>\n</table>\n";
}

// "2024-05-01 11:45:10" (UTC, as the column says), appended.
void AppendUtc(std::string& out, int64_t seconds) {
    if (seconds <= 0) {
        out += "never";
        return;
    }
    const time_t t = static_cast<time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[24];
    out.append(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc));
}

// The recordings of a device, a row each: the largest part of the site, so
// its rows are short (cells end where the next begins, the labels of the
// phone layout come from the style).
void AppendRecordings(std::string& page, const std::string& linkPrefix,
                      const std::vector<sRecordingRow>& recordings) {
    page += "<table class=\"recordings\">\n<thead><tr><th>File</th><th>Start (UTC)</th>"
            "<th>Size</th><th>Datasets</th><th>Collected (UTC)</th><th>State</th></tr>"
            "</thead>\n<tbody>\n";
    for (const sRecordingRow& r : recordings) {
        const size_t slash = r.path.rfind('/');
        const std::string name = slash == std::string::npos ? r.path : r.path.substr(slash + 1);
        page += "<tr><td>";
        // A path that leaves the archive is named, never linked.
        if (IsArchivePath(r.path)) {
            page += "<a href=\"";
            page += linkPrefix;
            page += Escaped(UrlPath(r.path));
            page += "\">";
            page += Escaped(name);
            page += "</a>";
        } else {
            page += Escaped(name);
        }
        page += "<td>";
        AppendUtc(page, r.key.startTime);
        page += "<td class=\"n\">";
        page += SizeText(r.bytes);
        page += "<td class=\"n\">";
        page += std::to_string(r.catalogueSize);
        page += "<td>";
        AppendUtc(page, r.lastCollected);
        page += r.complete ? "<td>complete\n" : "<td>partial (still recording)\n";
    }
    page += "</tbody>\n</table>\n";
}

// A picture beside the page with its caption, or the line that says why
// there is none.
std::string PlotHtml(const sDevicePlot& plot, const char* caption) {
    if (plot.file.empty())
        return std::string("<p class=\"message\">") + caption + ": " + Escaped(plot.problem) +
               ".</p>\n";
    return "<figure><img src=\"" + Escaped(UrlPath(plot.file)) + "\" alt=\"" +
           Escaped(plot.alt) + "\"><figcaption>" + caption +
           " (times in UTC or the logger's clock, as the axis says)</figcaption></figure>\n";
}

// A device page in two parts, around its pictures: the pictures are drawn
// (or kept) while the next pages are prepared.
struct sDevicePage {
    std::string before, after;
};

sDevicePage DevicePageParts(const sReportModel& model, const sReportSettings& settings,
                            const std::string& dir, const sStationView& s, const sDeviceView& d,
                            const std::vector<sRecordingRow>& recordings,
                            const std::vector<sRunRow>& runs) {
    const std::string folder = dir + "/stations/" + s.facts.station;
    sDevicePage page;
    page.before = Head(s.facts.station + " " + d.name);
    page.before += "<header>\n<p><a href=\"../../index.html\">All stations</a></p>\n<h1>" +
                   Escaped(d.name) + " at " + Escaped(s.facts.station) + "</h1>\n<p>" +
                   StateHtml(s.state) + " Last successful collection: " +
                   SuccessHtml(s, model.now) + ". " + std::to_string(d.facts.files) +
                   " files, " + std::to_string(d.facts.datasets) + " datasets, " +
                   SizeText(d.facts.bytes) + ". Written " + TimeHtml(model.now) +
                   "; all times are UTC.</p>\n</header>\n<main>\n<h2>Plots</h2>\n";
    page.after.reserve(8192 + recordings.size() * 200);
    page.after += "<h2>Recordings</h2>\n";
    AppendRecordings(page.after, Escaped(UrlPath(RelativePath(folder, settings.archive))) + "/",
                     recordings);
    page.after += "<h2>The station's last runs</h2>\n" + RunsTable(runs);
    page.after += "</main>\n";
    page.after += kFoot;
    return page;
}

std::string DeviceHtml(const sDevicePage& page, const sDevicePlots& plots) {
    const std::string pictures = PlotHtml(plots.newest, "The newest recording") +
                                 PlotHtml(plots.week, "The last 7 days of data across recordings");
    std::string html;
    html.reserve(page.before.size() + pictures.size() + page.after.size());
    return html.append(page.before).append(pictures).append(page.after);
}

// One device page on its way: what the reader of the manifest and the data
// files prepared for the writer of pictures and pages.
struct sPageWork {
    const sStationView* station;
    const sDeviceView* device;
    sDevicePage page;
    sDeviceDrawing drawing;
};

// The pages between the two: a few devices ahead at most.
class cPageQueue {
  public:
    // False when the writer has stopped.
    bool Push(sPageWork work) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return stopped_ || items_.size() < kAhead; });
        if (stopped_)
            return false;
        items_.push_back(std::move(work));
        ready_.notify_one();
        return true;
    }
    // The reader is done (with `error` when it failed).
    void Close(const std::string& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        error_ = error;
        ready_.notify_one();
    }
    // False once the reader is done and every page was taken.
    bool Pop(sPageWork& work) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (items_.empty())
            return false;
        work = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        return true;
    }
    // The writer stops early: the reader stops at its next page.
    void Stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        room_.notify_one();
    }
    std::string Error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

  private:
    static constexpr size_t kAhead = 4;
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<sPageWork> items_;
    bool closed_ = false, stopped_ = false;
    std::string error_;
};

// Reads the manifest's rows and prepares the pictures of every device, in
// the order of the pages.
void PreparePages(const sReportSettings& settings, const std::string& dir,
                  const sReportModel& model, cManifest& manifest, cReplacedFiles& replaced,
                  cPageQueue& queue) {
    std::string error;
    for (const sStationView& s : model.stations) {
        if (s.devices.empty())
            continue;
        const std::string folder = dir + "/stations/" + s.facts.station;
        if (!MakeFolders(folder, error))
            break;
        RemoveAbandonedTemporaries(folder);
        const std::vector<sRunRow> runs = manifest.Runs(s.facts.station, kRunsShown);
        for (const sDeviceView& d : s.devices) {
            const std::vector<sRecordingRow> recordings =
                manifest.Recordings(s.facts.station, d.facts.deviceType, d.facts.deviceNumber);
            sPageWork work{&s, &d, DevicePageParts(model, settings, dir, s, d, recordings, runs),
                           PrepareDevicePlots(settings, folder, s.facts.station, d.name,
                                              recordings, replaced)};
            if (!queue.Push(std::move(work))) {
                queue.Close("");
                return;
            }
        }
    }
    queue.Close(error);
}

}  // namespace

bool WriteSite(const sReportSettings& settings, const std::string& dir, std::string& error) {
    cManifest manifest;
    sReportModel model;
    if (!LoadModel(settings, manifest, model, error))
        return false;
    if (!MakeFolders(dir + "/stations", error))
        return false;
    RemoveAbandonedTemporaries(dir);
    cDrawingProcess drawing;
    drawing.Start();  // before the threads
    cReplacedFiles replaced;
    // The data files are read beside the drawing: one thread prepares the
    // next devices while this one has the pictures drawn and writes pages.
    cPageQueue queue;
    std::thread reader([&] { PreparePages(settings, dir, model, manifest, replaced, queue); });
    int withoutData = 0;  // devices whose newest data file is not in the archive
    bool written = true;
    sPageWork work;
    while (queue.Pop(work)) {
        // The pictures before the page that shows them.
        const sDevicePlots plots = DrawDevicePlots(work.drawing, replaced, drawing);
        if (plots.noData)
            ++withoutData;
        if (!WriteAtomically(dir + "/" + DevicePage(work.station->facts.station, work.device->name),
                             DeviceHtml(work.page, plots),
                             error, &replaced)) {
            written = false;
            queue.Stop();
            break;
        }
    }
    reader.join();
    if (!written)
        return false;
    if (const std::string failed = queue.Error(); !failed.empty()) {
        error = failed;
        return false;
    }
    if (withoutData > 0)
        std::fprintf(stderr,
                     "vondrel-collect: report: %d device%s without plots: the newest "
                     "recording's data file is not in the archive\n",
                     withoutData, withoutData == 1 ? "" : "s");
    // The index last: every page it links is there.
    return WriteAtomically(dir + "/index.html", IndexPage(model, settings), error, &replaced);
}
