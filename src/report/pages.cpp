/*
 * Builds the status site's pages as HTML strings and leaves writing them to the caller. Small
 * helpers make cells, links and times, and the page functions join them between Head, which opens
 * the document, and kFoot, which closes it. Text from the manifest or the data files is escaped
 * where it enters the HTML, while helpers that take ready HTML insert it as it is. Ages are
 * counted from the model's time, so the figures on a page agree with its "Written" time. A device
 * page is made in two steps: DevicePageParts writes what surrounds the pictures, and DeviceHtml
 * puts the pictures and curves between the two parts once the drawing is done.
 */
#include "report/pages.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "archive/archive.h"
#include "common/time_text.h"
#include "report/files.h"
#include "report/html.h"

namespace {

// One style for every page, inside it: the site needs no other file. Below
// 48em the tables become one block per row, each cell headed by its column,
// and the pictures keep their size in a box that scrolls sideways.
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
.picture{overflow-x:auto}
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
figure img{max-width:none;width:1000px}
}
)css";

// Leaves the body open for the caller to fill and to close with kFoot. The empty data: icon keeps
// browsers from asking the server for a favicon.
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
    // Indexed by the enum's value, so the marks must stay in the order of eStationState: failing,
    // late, ok. The word from StateWord is also the CSS class and must match a rule in kStyle.
    static const char* const kMark[] = {"&#x2716; ", "&#x26A0; ", "&#x2714; "};
    return std::string("<span class=\"state ") + StateWord(s) + "\">" +
           kMark[static_cast<int>(s)] + StateWord(s) + "</span>";
}

// Both arguments go in unescaped, so the caller escapes any text in `html`. The style shows
// data-label before the cell on narrow screens, where the header row is moved out of sight.
std::string Cell(const char* label, const std::string& html, bool number = false) {
    return std::string("<td") + (number ? " class=\"n\"" : "") + " data-label=\"" + label +
           "\">" + html + "</td>";
}

// Encodes the path for the URL first and then escapes it for the attribute. Dots are unreserved
// characters, so a leading "../" still works as a relative step.
std::string Link(const std::string& href, const std::string& text) {
    return "<a href=\"" + Escaped(UrlPath(href)) + "\">" + Escaped(text) + "</a>";
}

std::string SuccessHtml(const sStationView& s, int64_t now) {
    // Without this check the age would be counted from 0 and come out as decades.
    if (s.facts.lastSuccess <= 0)
        return "never";
    return TimeHtml(s.facts.lastSuccess) + "<br><span class=\"small\">" +
           AgeText(now - s.facts.lastSuccess) + " ago</span>";
}

std::string ResultHtml(const sRunRow& run) {
    // Any word but "ok" is shown as bad, including an empty or unfamiliar one.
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

// The time of a device's newest reading; the start of its newest recording
// where no reading was read.
std::string ReadingHtml(const sReadingTime& reading, int64_t newestStart) {
    // With neither a reading nor a recording, TimeHtml writes "never", and the note about the
    // recording's start is left out because there is no start to explain.
    if (reading.seconds <= 0)
        return TimeHtml(newestStart) +
               (newestStart > 0 ? "<br><span class=\"small\">the newest recording's start</span>"
                                : "");
    if (reading.utc)
        return TimeHtml(reading.seconds);
    // A logger's clock has no known zone, so its digits are written as they stand, without a
    // <time> element that would claim UTC.
    return UtcText(reading.seconds, "%Y-%m-%d %H:%M:%S") + " logger clock";
}

// The lookup finds a reading only if the map was filled with keys of this same form, where the
// device is the folder name from sDeviceView.
std::string ReadingKey(const std::string& station, const std::string& device) {
    return station + "/" + device;
}

// The rows of one station in the index: a row per device, or one that says
// there is none.
std::string IndexRows(const sStationView& s, int64_t now, const tNewestReadings& readings) {
    // Built once and repeated in each of the station's rows: a station with three devices gives
    // three rows with the same state, link and last run, so that every row can be read alone.
    const std::string common =
        Cell("State", StateHtml(s.state)) +
        Cell("Station", Link(StationPagePath(s.facts.station), s.facts.station));
    const std::string station =
        Cell("Last successful collection", SuccessHtml(s, now)) + Cell("Last run", LastRunHtml(s));
    // The cells must keep the number and order of the header that IndexPage writes; this row and
    // the device rows below both follow it.
    if (s.devices.empty())
        return "<tr>" + common + Cell("Device", "none archived") + station +
               Cell("Files", "0", true) + Cell("Datasets in files", "0", true) +
               Cell("Newest reading", "none") + Cell("Size", "0 B", true) + "</tr>\n";
    std::string rows;
    for (const sDeviceView& d : s.devices) {
        // A device missing from the map gets a default reading with 0 seconds, which makes
        // ReadingHtml fall back to the start of the newest recording.
        const auto reading = readings.find(ReadingKey(s.facts.station, d.name));
        rows += "<tr>" + common +
                Cell("Device", Link(DevicePagePath(s.facts.station, d.name), d.name)) + station +
                Cell("Files", std::to_string(d.facts.files), true) +
                Cell("Datasets in files", std::to_string(d.facts.datasets), true) +
                Cell("Newest reading",
                     ReadingHtml(reading == readings.end() ? sReadingTime() : reading->second,
                                 d.facts.newestStart)) +
                Cell("Size", SizeText(d.facts.bytes), true) + "</tr>\n";
    }
    return rows;
}

std::string RunsTable(const std::vector<sRunRow>& runs, size_t most) {
    std::string html =
        "<table>\n<thead><tr><th>Started</th><th>Ended</th><th>Duration</th><th>Result</th>"
        "</tr></thead>\n<tbody>\n";
    // Takes rows from the front, so the runs must come newest first for the limit to drop the
    // oldest.
    for (size_t i = 0; i < runs.size() && i < most; ++i) {
        const sRunRow& r = runs[i];
        // The duration needs a recorded end that is not before the start: 100 to 160 gives "60 s",
        // while an end of 0 gives "unknown" beside "not recorded".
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
    // Fills the caller's own struct, where gmtime would share a static one between threads.
    gmtime_r(&t, &utc);
    char text[24];
    // The text takes 19 characters for a four-digit year, so 24 bytes leave room. strftime returns
    // the length without the final null, which is what append needs; if the text did not fit, it
    // would return 0 and nothing would be added.
    out.append(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc));
}

// The recordings of a device, a row each: the largest part of the site, so
// its rows are short (cells end where the next begins, the labels of the
// phone layout come from the style).
void AppendRecordings(std::string& page, const std::string& linkPrefix,
                      const std::vector<sRecordingRow>& recordings) {
    // The phone labels in kStyle go by column position (nth-child), not by data-label. A column
    // added, removed or moved here needs the same change there.
    page += "<table class=\"recordings\">\n<thead><tr><th>File</th><th>Start (UTC)</th>"
            "<th>Size</th><th>Datasets</th><th>Collected (UTC)</th><th>State</th></tr>"
            "</thead>\n<tbody>\n";
    for (const sRecordingRow& r : recordings) {
        // Shows the last part of the path: "a/b/c.dat" becomes "c.dat", and a path without a slash
        // is shown whole.
        const size_t slash = r.path.rfind('/');
        const std::string name = slash == std::string::npos ? r.path : r.path.substr(slash + 1);
        page += "<tr><td>";
        // A path that leaves the archive is named, never linked.
        if (IsArchivePath(r.path)) {
            page += "<a href=\"";
            // Added as it is: DevicePageParts passes it already encoded and escaped, with its
            // closing slash.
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
// there is none. On a narrow screen the picture keeps its size in a box that
// scrolls sideways.
std::string PlotHtml(const sDevicePlot& plot, const char* caption) {
    // An empty file name means there is no picture, and `problem` then gives the reason. The
    // caption is not escaped, as the callers pass literals with no markup in them.
    if (plot.file.empty())
        return std::string("<p class=\"message\">") + caption + ": " + Escaped(plot.problem) +
               ".</p>\n";
    // The browser resolves the file name against the page's own address, so a bare name means a
    // picture in the same folder as the page.
    return "<figure><div class=\"picture\"><img src=\"" + Escaped(UrlPath(plot.file)) +
           "\" alt=\"" + Escaped(plot.alt) + "\"></div><figcaption>" + caption +
           " (times in UTC or the logger's clock, as the axis says)</figcaption></figure>\n";
}

// A fit's figure with three significant digits, as its picture writes it
// ("0.400", "93.0", "233"); a dash for none.
std::string FitNumber(double v) {
    // Curves whose fit failed carry NaN for their figures, which ends here as a dash.
    if (!std::isfinite(v))
        return "-";
    char text[32];
    // The # flag keeps trailing zeros, so 0.4 becomes "0.400". It also keeps a bare decimal point,
    // so 233 becomes "233.", and the step below removes that point. From 1000 on the exponent form
    // appears: 1234 becomes "1.23e+03".
    std::snprintf(text, sizeof text, "%#.3g", v);
    std::string s = text;
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

// The newest light curves' parameters, newest first, and under them the
// picture of the device's curves over time when there is one (`trend`, a
// figure's HTML; empty: none). Nothing for a device without light curves.
std::string CurvesHtml(const std::vector<sCurveFacts>& curves, const std::string& trend) {
    // One of the two is enough for the section. With a trend but no curves, the table has its
    // header and no rows.
    if (curves.empty() && trend.empty())
        return "";
    std::string html = "<h2>Light curves</h2>\n<table class=\"curves\">\n<thead><tr><th>Curve "
                       "start</th><th>alpha</th><th>ETRmax</th><th>Ik</th><th>r&#xB2;</th>"
                       "<th>Fit</th></tr></thead>\n<tbody>\n";
    for (const sCurveFacts& c : curves)
        html += "<tr>" + Cell("Curve start", Escaped(c.start)) +
                Cell("alpha", FitNumber(c.alpha), true) +
                Cell("ETRmax", FitNumber(c.etrMax), true) + Cell("Ik", FitNumber(c.ik), true) +
                Cell("r&#xB2;", FitNumber(c.rSquared), true) + Cell("Fit", Escaped(c.reason)) +
                "</tr>\n";
    // This states the limit without applying it; the list was already cut to kCurvesShown when the
    // curves were gathered.
    html += "</tbody>\n</table>\n<p class=\"small\">The newest " +
            std::to_string(kCurvesShown) +
            " curves at most, fitted to the platt model; ETRmax and Ik in "
            "&#xB5;mol m&#x207B;&#xB2; s&#x207B;&#xB9;.</p>\n";
    return html + trend;
}

}  // namespace

// This path and the next are plain and start at the site's folder. They are not encoded here: Link
// does that when they become an href.
std::string StationPagePath(const std::string& station) {
    return "stations/" + station + ".html";
}

std::string DevicePagePath(const std::string& station, const std::string& device) {
    return "stations/" + station + "/" + device + ".html";
}

std::string IndexPage(const sReportModel& model, const sReportSettings& settings,
                      const tNewestReadings& readings) {
    // One counter per state, indexed by the enum's value; the sentence below reads them back in
    // the same order, failing, late, ok.
    int counts[3] = {0, 0, 0};
    int64_t total = 0;
    for (const sStationView& s : model.stations) {
        ++counts[static_cast<int>(s.state)];
        for (const sDeviceView& d : s.devices) total += d.facts.bytes;
    }
    std::string page = Head("vondrel stations");
    // A guess at the final size that saves repeated copying while the rows are appended: ten
    // stations reserve 24576 bytes. A longer page still grows as needed.
    page.reserve(4096 + model.stations.size() * 2048);
    page += "<header>\n<h1>Stations</h1>\n<p>" + std::to_string(counts[0]) + " failing, " +
            std::to_string(counts[1]) + " late, " + std::to_string(counts[2]) + " ok. Written " +
            TimeHtml(model.now) + " from the archive " + Escaped(settings.archive) +
            " (" + SizeText(total) + "). A station is late when no collection without failure "
            "came within " + AgeText(settings.lateAfter) +
            "; all times are UTC.</p>\n</header>\n<main>\n<table>\n<thead><tr><th>State</th>"
            "<th>Station</th><th>Device</th><th>Last successful collection</th><th>Last "
            "run</th><th>Files</th><th>Datasets in files</th><th>Newest reading</th>"
            "<th>Size</th></tr></thead>\n<tbody>\n";
    // The rows keep the order of the model, where LoadModel put the failing stations first.
    for (const sStationView& s : model.stations) page += IndexRows(s, model.now, readings);
    page += "</tbody>\n</table>\n</main>\n";
    page += kFoot;
    return page;
}

std::string StationPage(const sReportModel& model, const sStationView& s,
                        const std::vector<sRunRow>& runs) {
    std::string page = Head(s.facts.station);
    // This page lies in stations/, so the index is one level up.
    page += "<header>\n<p><a href=\"../index.html\">All stations</a></p>\n<h1>" +
            Escaped(s.facts.station) + "</h1>\n<p>" + StateHtml(s.state) +
            " Last successful collection: " + SuccessHtml(s, model.now) +
            ". Last run: " + LastRunHtml(s) + ". Written " + TimeHtml(model.now) +
            "; all times are UTC.</p>\n</header>\n<main>\n<h2>Devices</h2>\n";
    if (s.devices.empty())
        page += "<p>None archived.</p>\n";
    else
        page += "<ul>\n";
    // The link is relative to stations/, where this page lies. DevicePagePath starts at the site's
    // folder, and from here it would lead to stations/stations/.
    for (const sDeviceView& d : s.devices)
        page += "<li>" + Link(s.facts.station + "/" + d.name + ".html", d.name) + ": " +
                std::to_string(d.facts.files) + " files, " + SizeText(d.facts.bytes) + "</li>\n";
    if (!s.devices.empty())
        page += "</ul>\n";
    // Shows at most kRunsShown runs, even if the caller hands over more.
    page += "<h2>The last runs</h2>\n" +
            (runs.empty() ? std::string("<p>None recorded.</p>\n")
                          : RunsTable(runs, static_cast<size_t>(kRunsShown)));
    page += "</main>\n";
    return page + kFoot;
}

sDevicePage DevicePageParts(const sReportModel& model, const sReportSettings& settings,
                            const std::string& dir, const sStationView& s, const sDeviceView& d,
                            const std::vector<sRecordingRow>& recordings,
                            const std::vector<sRunRow>& runs, const sDevicePlots& plots) {
    // The folder the device page lies in, from which the way to the archive is worked out below.
    // It has to agree with DevicePagePath.
    const std::string folder = dir + "/stations/" + s.facts.station;
    // Seen from stations/STATION/, one step up is stations/, where the station's own page lies.
    const std::string stationPage = "../" + s.facts.station + ".html";
    sDevicePage page;
    page.before = Head(s.facts.station + " " + d.name);
    // Ends with the "Plots" heading, since DeviceHtml puts the pictures right after it. The newest
    // reading comes from `plots`, so those must be prepared before this is called.
    page.before +=
        "<header>\n<p><a href=\"../../index.html\">All stations</a> &#xB7; " +
        Link(stationPage, s.facts.station) + "</p>\n<h1>" + Escaped(d.name) + " at " +
        Escaped(s.facts.station) + "</h1>\n<p>" + StateHtml(s.state) +
        " Last successful collection: " + SuccessHtml(s, model.now) + ". Newest reading: " +
        ReadingHtml(sReadingTime{plots.newestReading, plots.readingUtc}, d.facts.newestStart) +
        ". " + std::to_string(d.facts.files) + " files, " + std::to_string(d.facts.datasets) +
        " datasets in files, " + SizeText(d.facts.bytes) + ". Written " + TimeHtml(model.now) +
        "; all times are UTC.</p>\n</header>\n<main>\n<h2>The station's last runs</h2>\n" +
        (runs.empty() ? std::string("<p>None recorded.</p>\n")
                      : RunsTable(runs, kRunsOnDevicePage)) +
        "<p class=\"small\">" + Link(stationPage, "The station's page") + " lists its last " +
        std::to_string(kRunsShown) + " runs.</p>\n<h2>Plots</h2>\n";
    // About 200 bytes a row: 1000 recordings reserve 208192 bytes at once.
    page.after.reserve(8192 + recordings.size() * 200);
    page.after += "<h2>Recordings</h2>\n";
    // The recordings are linked where they lie in the archive, by a path relative to the page. The
    // prefix is the same for all rows, so it is encoded once here and not per row.
    AppendRecordings(page.after, Escaped(UrlPath(RelativePath(folder, settings.archive))) + "/",
                     recordings);
    page.after += "</main>\n";
    page.after += kFoot;
    return page;
}

std::string DeviceHtml(const sDevicePage& page, const sDevicePlots& plots) {
    const std::string pictures = PlotHtml(plots.newest, "The newest recording") +
                                 PlotHtml(plots.week, "The last 7 days of data across recordings");
    // The picture of the device's curves over time goes under their table.
    const std::string trend =
        plots.trend.file.empty() && plots.trend.problem.empty()
            ? std::string()
            : PlotHtml(plots.trend, "The alpha and ETRmax of each light curve over the 7 days");
    const std::string curves = CurvesHtml(plots.curves, trend);
    std::string html;
    // The sizes are known by now, so one allocation holds the whole page.
    html.reserve(page.before.size() + pictures.size() + curves.size() + page.after.size());
    return html.append(page.before).append(pictures).append(curves).append(page.after);
}
