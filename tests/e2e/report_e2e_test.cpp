// The status site and the metrics of vondrel-collect: written after a run
// against vondrel-sim and on request, opened in headless Chromium, parsed as
// HTML5, the metrics read back by promtool, and the writer killed mid-way.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

const std::string kCollect = VONDREL_COLLECT_PATH;
const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";
const std::string kChecks = VONDREL_E2E_DIR;
const std::string kArtifacts = VONDREL_ARTIFACTS_DIR;

using e2e::ReadAll;

using e2e::WriteFile;

// Runs statements on the manifest.
void Sql(const std::string& archive, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((archive + "/manifest.sqlite").c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// Every file under `dir` (relative names), sorted.
std::vector<std::string> Files(const std::string& dir, const std::string& under = "") {
    std::vector<std::string> files;
    DIR* d = opendir((dir + "/" + under).c_str());
    if (!d)
        return files;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string relative = under.empty() ? name : under + "/" + name;
        struct stat st {};
        stat((dir + "/" + relative).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            for (const std::string& f : Files(dir, relative)) files.push_back(f);
        } else {
            files.push_back(relative);
        }
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> Pages(const std::string& site) {
    std::vector<std::string> pages;
    for (const std::string& f : Files(site)) {
        if (f.size() > 5 && f.substr(f.size() - 5) == ".html" &&
            f.find(".vondrel-tmp-") == std::string::npos)
            pages.push_back(site + "/" + f);
    }
    return pages;
}

e2e::sRun Shell(const std::string& command, int timeoutMs = 120000) {
    return e2e::RunProgram("/bin/sh", {"-c", command}, {}, timeoutMs);
}

class ReportEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        archive_ = std::string(dir_) + "/archive";
        site_ = std::string(dir_) + "/site";
    }
    void TearDown() override { std::system(("rm -rf " + std::string(dir_)).c_str()); }

    // A manifest with the collector's own schema: a run on a channel that
    // does not open creates it.
    void EmptyManifest() {
        const e2e::sRun run = e2e::RunProgram(
            kCollect, {"--archive", archive_, "--channel", "com97"},
            {{"TESSARK_COMDIR", std::string(dir_)}}, 30000);
        ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
        Sql(archive_, "DELETE FROM runs");
    }

    // The bench's three devices collected into the archive, without a site
    // (a file a busy machine missed is taken by the next run).
    void CollectBench() {
        e2e::cSimulator sim;
        std::string error;
        ASSERT_TRUE(sim.Start(kBench, error)) << error;
        const std::string config = std::string(dir_) + "/bench.ini";
        WriteFile(config, "[archive]\npath = archive\n[station bench]\nchannel = com1\n"
                          "addresses = 1, 5, 12\n");
        e2e::sRun run;
        for (int attempt = 0; attempt < 3 && (attempt == 0 || run.exitCode != 0); ++attempt)
            run = e2e::RunProgram(kCollect, {config}, {{"TESSARK_COMDIR", sim.Folder()}}, 120000);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    }

    // The site written on request into `site`.
    void Report(const std::string& site) {
        const e2e::sRun run =
            e2e::RunProgram(kCollect, {"--report", site, "--archive", archive_}, {}, 60000);
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }

    char dir_[40] = "/tmp/vondrel-report-XXXXXX";
    std::string archive_;
    std::string site_;
};

// The bench collected with [report] in its configuration, a station whose
// channel does not open beside it, and two more stations put into the
// manifest: one late, one whose last run failed with a message no page may
// take as markup.
TEST_F(ReportEndToEnd, SiteAndMetricsShowEveryStationInABrowserAndReadBackAsPrometheusText) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    const std::string config = std::string(dir_) + "/collect.ini";
    WriteFile(config, "[archive]\npath = archive\n[report]\npath = site\nmetrics = "
                      "metrics/vondrel.prom\nlate_after = 2h\n[station bench]\nchannel = "
                      "com1\naddresses = 1, 5, 12\n[station dead]\nchannel = com2\n");
    ASSERT_EQ(mkdir((std::string(dir_) + "/metrics").c_str(), 0755), 0);
    const e2e::sRun run =
        e2e::RunProgram(kCollect, {config}, {{"TESSARK_COMDIR", sim.Folder()}}, 120000);
    // The report adds nothing to what the run prints and changes no exit code.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\ncollected 4 new, 0 updated, 0 unchanged, "
                                                      "1 failed from 2 stations in [0-9.]+ s\n$")))
        << run.out;
    const std::string index = ReadAll(site_ + "/index.html");
    EXPECT_NE(index.find("bench"), std::string::npos);
    EXPECT_NE(index.find("Unable to open communication channel com2"), std::string::npos);
    // The index, a page per station and one per device of the bench.
    EXPECT_EQ(Pages(site_).size(), 6u);

    // promtool reads the metrics back, and they say what the run did.
    const std::string metrics = std::string(dir_) + "/metrics/vondrel.prom";
    const e2e::sRun check = Shell("promtool check metrics < '" + metrics + "' 2>&1");
    EXPECT_EQ(check.exitCode, 0) << check.out << ReadAll(metrics);
    const std::string m = ReadAll(metrics);
    for (const char* line : {
             "vondrel_collect_last_run_success{station=\"bench\"} 1\n",
             "vondrel_collect_last_run_success{station=\"dead\"} 0\n",
             "vondrel_collect_last_success_timestamp_seconds{station=\"dead\"} 0\n",
             "vondrel_collect_archived_files{station=\"bench\",device=\"Sorbel-KRX-2024\"} 2\n",
             "vondrel_collect_archived_datasets{station=\"bench\",device=\"Sorbel-KRX-2024\"} 12\n",
             "vondrel_collect_last_run_files_failed{station=\"bench\"} 0\n",
             "# TYPE vondrel_collect_last_run_end_timestamp_seconds gauge\n"})
        EXPECT_NE(m.find(line), std::string::npos) << line << m;
    EXPECT_TRUE(std::regex_search(
        m, std::regex("\nvondrel_collect_last_run_end_timestamp_seconds\\{station=\"bench\"\\} "
                      "1[0-9]{9}\n")))
        << m;

    // Two stations more, straight into the manifest.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Sql(archive_, "INSERT INTO runs (station, started, ended, result, message) VALUES "
                  "('quiet', " + std::to_string(now - 5 * 3600 - 60) + ", " +
                      std::to_string(now - 5 * 3600) + ", 'ok', ''), "
                  "('odd', " + std::to_string(now - 100) + ", " + std::to_string(now - 90) +
                      ", 'failed', '2 failed, first 3 <script>alert(1)</script>: \"&amp;\" " +
                      "\x01\xff\xfe end');"
                  "INSERT INTO recordings VALUES ('quiet', 3, 77, 1, 4, 1714560000, 40, 0, "
                  "'quiet/Sorbel-KRX-77/D77 #4.KRX', 12345, '00', " +
                      std::to_string(now - 5 * 3600) + ", " + std::to_string(now - 5 * 3600) +
                      ");");
    const std::string site = std::string(dir_) + "/all";
    const e2e::sRun report =
        e2e::RunProgram(kCollect, {"--report", site, "--archive", archive_}, {}, 60000);
    ASSERT_EQ(report.exitCode, 0) << report.err;
    EXPECT_EQ(report.out, "");
    // The quiet station's recording has no data file: said once, not per plot.
    EXPECT_EQ(report.err, "vondrel-collect: report: 1 device without plots: the newest "
                          "recording's data file is not in the archive\n");
    EXPECT_NE(ReadAll(site + "/stations/quiet/Sorbel-KRX-77.html")
                  .find("no plot: the data file quiet/Sorbel-KRX-77/D77 #4.KRX is not in the "
                        "archive"),
              std::string::npos);

    // Each bench device page shows its newest recording and its last 7 days,
    // SVG pictures beside it whose text is text (a quantity's name in <text>).
    for (const char* device : {"Sorbel-KRX-2024", "Drellin-31", "Tarvo-LG-2024"}) {
        const std::string page = ReadAll(site + "/stations/bench/" + device + ".html");
        for (const char* which : {"-newest.svg", "-week.svg"}) {
            const std::string picture = std::string(device) + which;
            EXPECT_NE(page.find("<img src=\"" + picture + "\" alt=\"The quantities of "),
                      std::string::npos)
                << picture << page;
            const std::string svg = ReadAll(site + "/stations/bench/" + picture);
            const std::string words = e2e::SvgTexts(svg);
            EXPECT_TRUE(std::regex_search(words, std::regex("Temperature|Yield|PAR|ETR")))
                << picture << " " << words;
        }
    }

    // Valid HTML5, nothing loaded from outside, no script.
    std::string pages;
    for (const std::string& p : Pages(site)) pages += " '" + p + "'";
    const e2e::sRun valid = Shell("/usr/bin/python3 " + kChecks + "/report_html_check.py '" +
                                  site + "'" + pages + " 2>&1");
    EXPECT_EQ(valid.exitCode, 0) << valid.out;
    EXPECT_EQ(valid.out, "");

    // What a browser shows: every station with its state, failing and late
    // first; no console error; no request outside the site's folder.
    const std::string shot = kArtifacts + "/report-index.png";
    const e2e::sRun browser =
        Shell("/usr/bin/python3 " + kChecks + "/report_browser.py '" + shot + "' '" + site +
                  "/index.html' '" + site + "/stations/quiet/Sorbel-KRX-77.html' '" + site +
                  "/stations/bench/Drellin-31.html'",
              180000);
    ASSERT_EQ(browser.exitCode, 0) << browser.out << browser.err;
    EXPECT_EQ(browser.out.find("\"errors\": []") != std::string::npos, true) << browser.out;
    std::smatch requests;
    ASSERT_TRUE(std::regex_search(browser.out, requests, std::regex("\"requests\": \\[([^\\]]*)\\]")));
    std::istringstream urls(requests[1].str());
    std::string url;
    int seen = 0;
    while (std::getline(urls, url, ',')) {
        ++seen;
        EXPECT_EQ(url.find("\"file://" + site + "/"), url.find('"')) << url;
    }
    EXPECT_EQ(seen, 5) << requests[1];  // the three pages and the bench page's two pictures
    std::smatch first;
    ASSERT_TRUE(std::regex_search(browser.out, first, std::regex("\"text\": \"((\\\\.|[^\"\\\\])*)\"")));
    const std::string text = first[1].str();
    const size_t dead = text.find("FAILING\\tdead");
    const size_t odd = text.find("FAILING\\todd");
    const size_t quiet = text.find("LATE\\tquiet");
    const size_t bench = text.find("OK\\tbench");
    EXPECT_NE(dead, std::string::npos) << text;
    EXPECT_NE(odd, std::string::npos) << text;
    EXPECT_NE(quiet, std::string::npos) << text;
    EXPECT_NE(bench, std::string::npos) << text;
    EXPECT_LT(std::max(dead, odd), quiet);
    EXPECT_LT(quiet, bench);
    EXPECT_NE(text.find("<script>alert(1)</script>"), std::string::npos) << text;
    EXPECT_NE(text.find("Tarvo-LG-2024"), std::string::npos) << text;
    EXPECT_NE(browser.out.find("D77 #4.KRX"), std::string::npos);
    EXPECT_NE(browser.out.find("partial (still recording)"), std::string::npos);
    struct stat st {};
    EXPECT_EQ(stat(shot.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 10000);
    // A device page with its two pictures, kept to be looked at.
    const std::string deviceShot = kArtifacts + "/report-device.png";
    const e2e::sRun device = Shell("/usr/bin/python3 " + kChecks + "/report_browser.py '" +
                                       deviceShot + "' '" + site +
                                       "/stations/bench/Sorbel-KRX-2024.html'",
                                   180000);
    EXPECT_EQ(device.exitCode, 0) << device.out << device.err;
    EXPECT_NE(device.out.find("\"errors\": []"), std::string::npos) << device.out;
    Shell("cp '" + site + "/stations/bench/Sorbel-KRX-2024-week.svg' '" + kArtifacts +
          "/report-device-week.svg'");

    // Nothing changed: the pictures stay as they are (the same files, not
    // drawn again); a device whose newest recording came in again is redrawn.
    auto inode = [&](const std::string& name) {
        struct stat p {};
        return stat((site + "/stations/bench/" + name).c_str(), &p) == 0 ? p.st_ino : 0;
    };
    const ino_t krx = inode("Sorbel-KRX-2024-newest.svg"), week = inode("Sorbel-KRX-2024-week.svg");
    const ino_t drellin = inode("Drellin-31-newest.svg");
    ASSERT_NE(krx, 0u);
    // The logger's files turned to junk: its plots fail, said on standard
    // error and on its page, and the report still succeeds.
    const e2e::sRun junk = Shell("for f in '" + archive_ +
                                 "'/bench/Tarvo-LG-2024/*; do echo junk > \"$f\"; done");
    ASSERT_EQ(junk.exitCode, 0);
    Sql(archive_, "UPDATE recordings SET last_collected = last_collected + 1 WHERE station = "
                  "'bench' AND (path LIKE 'bench/Drellin-31/%' OR path LIKE "
                  "'bench/Tarvo-LG-2024/%');");
    const e2e::sRun again =
        e2e::RunProgram(kCollect, {"--report", site, "--archive", archive_}, {}, 60000);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(inode("Sorbel-KRX-2024-newest.svg"), krx);
    EXPECT_EQ(inode("Sorbel-KRX-2024-week.svg"), week);
    EXPECT_NE(inode("Drellin-31-newest.svg"), drellin);
    EXPECT_NE(inode("Drellin-31-newest.svg"), 0u);
    EXPECT_NE(again.err.find("vondrel-collect: report: bench/Tarvo-LG-2024: the plot of the "
                             "newest recording failed"),
              std::string::npos)
        << again.err;
    const std::string logger = ReadAll(site + "/stations/bench/Tarvo-LG-2024.html");
    EXPECT_NE(logger.find("The newest recording: the plot of the newest recording could not be "
                          "drawn"),
              std::string::npos);
    EXPECT_EQ(logger.find("Tarvo-LG-2024-newest.svg"), std::string::npos);
    EXPECT_EQ(inode("Tarvo-LG-2024-newest.svg"), 0u);
}

// The height of an SVG picture in its own units.
int SvgHeight(const std::string& svg) {
    std::smatch m;
    return std::regex_search(svg, m, std::regex("viewBox=\"0 0 [0-9]+ ([0-9]+)\""))
               ? std::stoi(m[1].str())
               : -1;
}

// What an operator looks at first. The index counts the datasets in the
// files and says when the newest reading was taken (the bench's newest KRX
// file starts at 11:45:10, its last dataset is of 11:51:50). Every station
// has a page with its runs, one whose channel never opened too. A device
// page shows the state and the last runs before its pictures, whose first
// panels are the quantities watched first, small enough to see at a glance,
// and on a phone at their full width in a box that scrolls.
TEST_F(ReportEndToEnd, TheSiteShowsFirstWhatAnOperatorLooksAtFirst) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    const std::string config = std::string(dir_) + "/collect.ini";
    WriteFile(config, "[archive]\npath = archive\n[station bench]\nchannel = com1\n"
                      "addresses = 1, 5, 12\n[station dead]\nchannel = com2\n");
    const e2e::sRun run =
        e2e::RunProgram(kCollect, {config}, {{"TESSARK_COMDIR", sim.Folder()}}, 120000);
    ASSERT_EQ(run.exitCode, 1) << run.out << run.err;
    // Drawn, then kept: the newest reading is the same.
    for (const char* pictures : {"drawn", "kept"}) {
        Report(site_);
        const std::string index = ReadAll(site_ + "/index.html");
        EXPECT_NE(index.find("<th>Datasets in files</th><th>Newest reading</th>"),
                  std::string::npos)
            << index;
        const size_t krx = index.find(">Sorbel-KRX-2024</a>");
        ASSERT_NE(krx, std::string::npos) << index;
        const std::string row = index.substr(krx, index.find("</tr>", krx) - krx);
        EXPECT_NE(row.find(">12</td><td data-label=\"Newest reading\"><time "
                           "datetime=\"2024-05-01T11:51:50Z\">"),
                  std::string::npos)
            << pictures << " " << row;
    }
    const std::string index = ReadAll(site_ + "/index.html");

    // The station never reached: its page, with its run.
    EXPECT_NE(index.find("<a href=\"stations/dead.html\">dead</a>"), std::string::npos) << index;
    const std::string dead = ReadAll(site_ + "/stations/dead.html");
    EXPECT_NE(dead.find("<p>None archived.</p>"), std::string::npos) << dead;
    EXPECT_NE(dead.find("Unable to open communication channel com2"), std::string::npos) << dead;
    const std::string bench = ReadAll(site_ + "/stations/bench.html");
    EXPECT_NE(bench.find("<a href=\"bench/Tarvo-LG-2024.html\">Tarvo-LG-2024</a>"),
              std::string::npos)
        << bench;

    const std::string page = ReadAll(site_ + "/stations/bench/Sorbel-KRX-2024.html");
    const size_t runs = page.find("<h2>The station's last runs</h2>");
    EXPECT_NE(runs, std::string::npos) << page;
    EXPECT_LT(runs, page.find("<figure"));
    EXPECT_NE(page.find("Newest reading: <time datetime=\"2024-05-01T11:51:50Z\">"),
              std::string::npos);
    EXPECT_NE(page.find("<a href=\"../bench.html\">bench</a>"), std::string::npos);
    for (const char* which : {"-newest.svg", "-week.svg"}) {
        const std::string svg = ReadAll(site_ + "/stations/bench/Sorbel-KRX-2024" + which);
        const std::string texts = e2e::SvgTexts(svg);
        const size_t yield = texts.find("Yield"), etr = texts.find("ETR"),
                     temperature = texts.find("Temperature"), oxygen = texts.find("Oxygen");
        EXPECT_LT(yield, etr) << which << " " << texts;
        EXPECT_LT(etr, temperature) << which << " " << texts;
        EXPECT_LT(temperature, oxygen) << which << " " << texts;
        EXPECT_LT(temperature, texts.find("Fluorescence")) << which << " " << texts;
        EXPECT_LE(SvgHeight(svg), 1800) << which;  // 10 time panels and a light curve
        EXPECT_GT(SvgHeight(svg), 0) << which;
    }

    // A phone shows the pictures at their width (1000), a desktop within its own.
    const e2e::sRun browser =
        Shell("/usr/bin/python3 " + kChecks + "/report_browser.py '" + kArtifacts +
                  "/report-glance.png' '" + site_ + "/stations/bench/Sorbel-KRX-2024.html'",
              180000);
    ASSERT_EQ(browser.exitCode, 0) << browser.out << browser.err;
    EXPECT_NE(browser.out.find("\"errors\": []"), std::string::npos) << browser.out;
    for (const char* width : {"390", "1280"}) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(browser.out, m,
                                      std::regex(std::string("\"image_widths_") + width +
                                                 "\": \\[([0-9., ]*)\\]")))
            << browser.out;
        std::istringstream widths(m[1].str());
        std::string w;
        int pictures = 0;
        while (std::getline(widths, w, ',')) {
            ++pictures;
            EXPECT_GE(std::stod(w), 999) << width << " " << m[1];
            EXPECT_LE(std::stod(w), 1280) << width << " " << m[1];
        }
        EXPECT_EQ(pictures, 2) << m[1];
    }
}

// A recording older than the newest that comes later (its download failed
// the first time) is drawn into the device's last 7 days at once, not when
// the next newer one comes: the week is then the one a new site draws.
TEST_F(ReportEndToEnd, AnOlderRecordingThatComesLaterIsDrawnIntoTheWeek) {
    ASSERT_NO_FATAL_FAILURE(CollectBench());
    Sql(archive_, "CREATE TABLE held AS SELECT * FROM recordings WHERE path = "
                  "'bench/Sorbel-KRX-2024/D24-0007.KRX';"
                  "DELETE FROM recordings WHERE path IN (SELECT path FROM held);");
    Report(site_);
    const std::string week = site_ + "/stations/bench/Sorbel-KRX-2024-week.svg";
    const std::string without = ReadAll(week);
    ASSERT_NE(e2e::SvgTexts(without).find("Temperature"), std::string::npos)
        << e2e::SvgTexts(without);
    Sql(archive_, "INSERT INTO recordings SELECT * FROM held; DROP TABLE held;");
    Report(site_);
    const std::string fresh = std::string(dir_) + "/fresh";
    Report(fresh);
    const std::string with = ReadAll(week);
    // (Compared whole: pictures too long to print.)
    EXPECT_TRUE(with != without) << "the week was not drawn again";
    EXPECT_TRUE(with == ReadAll(fresh + "/stations/bench/Sorbel-KRX-2024-week.svg"))
        << "the week is not the one a new site draws";
}

// A head name that is not UTF-8 (a Latin-1 u-umlaut here) keeps the picture's
// title, with U+FFFD for the byte, as the page shows it.
TEST_F(ReportEndToEnd, AHeadNameThatIsNotUtf8KeepsThePictureTitle) {
    ASSERT_NO_FATAL_FAILURE(CollectBench());
    const std::string file = archive_ + "/bench/Sorbel-KRX-2024/D24-0008.KRX";
    std::string data = ReadAll(file);
    const size_t head = data.find("\"Greenhouse A\"");
    ASSERT_NE(head, std::string::npos) << data;
    data.replace(head, 14, "\"Gr\xfcnhaus A\"");
    WriteFile(file, data);
    Report(site_);
    const std::string texts =
        e2e::SvgTexts(ReadAll(site_ + "/stations/bench/Sorbel-KRX-2024-newest.svg"));
    EXPECT_NE(texts.find("\"Gr\xef\xbf\xbdnhaus A\" - Sorbel-KRX-2024: D24-0008.KRX"),
              std::string::npos)
        << texts;
}

// The site's pictures carry their text as UTF-8 that a search of the file
// finds: the device's or the station's name as written, and a head name with
// '&' and '<' escaped only as XML needs it, the picture well-formed.
TEST_F(ReportEndToEnd, ThePicturesTextIsPlainUtf8) {
    ASSERT_NO_FATAL_FAILURE(CollectBench());
    const std::string file = archive_ + "/bench/Sorbel-KRX-2024/D24-0008.KRX";
    std::string data = ReadAll(file);
    const size_t head = data.find("\"Greenhouse A\"");
    ASSERT_NE(head, std::string::npos) << data;
    data.replace(head, 14, "\"Glas & <Haus>\"");
    WriteFile(file, data);
    Report(site_);
    const std::string title = "\" - Sorbel-KRX-2024: D24-0008.KRX";
    const struct {
        const char* which;
        const char* name;  // the name its title gives
    } kPictures[] = {{"-newest.svg", "Sorbel-KRX-2024"}, {"-week.svg", "Station bench"}};
    for (const auto& p : kPictures) {
        const std::string picture = site_ + "/stations/bench/Sorbel-KRX-2024" + p.which;
        const std::string svg = ReadAll(picture);
        EXPECT_NE(svg.find(p.name), std::string::npos) << p.which;
        EXPECT_EQ(svg.find("&#"), std::string::npos) << p.which;
        const std::string parsed = e2e::ParsedSvgTexts(picture);
        EXPECT_NE(parsed.find(p.name), std::string::npos) << p.which << ": " << parsed;
        EXPECT_EQ(parsed.find("not well-formed"), std::string::npos) << p.which << ": " << parsed;
    }
    const std::string newest = site_ + "/stations/bench/Sorbel-KRX-2024-newest.svg";
    EXPECT_NE(ReadAll(newest).find("\"Glas &amp; &lt;Haus&gt;" + title), std::string::npos);
    EXPECT_NE(e2e::ParsedSvgTexts(newest).find("\"Glas & <Haus>" + title), std::string::npos)
        << e2e::ParsedSvgTexts(newest);
}

// PLplot that cannot draw at all (no drivers where it looks for them) ends
// the process it draws in: the pictures fail and the pages say so, while the
// run, its exit code and the metrics are those of the collection.
TEST_F(ReportEndToEnd, APlplotThatCannotDrawFailsThePicturesNotTheRun) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    const std::string config = std::string(dir_) + "/collect.ini";
    WriteFile(config, "[archive]\npath = archive\n[report]\npath = site\nmetrics = "
                      "metrics/vondrel.prom\n[station bench]\nchannel = com1\naddresses = "
                      "12\n");
    const std::string drivers = std::string(dir_) + "/no-drivers";
    ASSERT_EQ(mkdir(drivers.c_str(), 0755), 0);
    const e2e::sRun run = e2e::RunProgram(
        kCollect, {config}, {{"TESSARK_COMDIR", sim.Folder()}, {"PLPLOT_DRV_DIR", drivers}},
        120000);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("collected 1 new, 0 updated, 0 unchanged, 0 failed from 1 station"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("vondrel-collect: report: bench/Tarvo-LG-2024: the plot of the "
                           "newest recording failed: PLplot: "),
              std::string::npos)
        << run.err;
    const std::string metrics = ReadAll(std::string(dir_) + "/metrics/vondrel.prom");
    EXPECT_NE(metrics.find("vondrel_collect_last_run_success{station=\"bench\"} 1\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(ReadAll(site_ + "/index.html").find("Tarvo-LG-2024"), std::string::npos);
    const std::string page = ReadAll(site_ + "/stations/bench/Tarvo-LG-2024.html");
    for (const char* line : {"The newest recording: the plot of the newest recording could not "
                             "be drawn: PLplot: ",
                             "The last 7 days of data across recordings: the plot of the last 7 "
                             "days could not be drawn: PLplot: "})
        EXPECT_NE(page.find(line), std::string::npos) << line << page;
    for (const std::string& f : Files(site_)) EXPECT_EQ(f.find(".svg"), std::string::npos) << f;
}

// A report that cannot be written is said on standard error; the run's
// output and exit code are those of the collection.
TEST_F(ReportEndToEnd, AReportThatCannotBeWrittenLeavesTheRunAsItIs) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    const std::string config = std::string(dir_) + "/collect.ini";
    WriteFile(config, "[archive]\npath = archive\n[report]\npath = /dev/null/site\nmetrics = "
                      "/dev/null/vondrel.prom\n[station bench]\nchannel = com1\naddresses = 12\n");
    const e2e::sRun run =
        e2e::RunProgram(kCollect, {config}, {{"TESSARK_COMDIR", sim.Folder()}}, 120000);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("collected 1 new, 0 updated, 0 unchanged, 0 failed from 1 station"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("vondrel-collect: the report was not written: /dev/null"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("vondrel-collect: the metrics were not written: /dev/null"),
              std::string::npos)
        << run.err;

    // On request, the same failure is the exit code; a manifest that is no
    // database is a configuration error; an archive not collected yet shows
    // no station.
    e2e::sRun report = e2e::RunProgram(
        kCollect, {"--report", "/dev/null/site", "--archive", archive_}, {}, 30000);
    EXPECT_EQ(report.exitCode, 1) << report.err;
    const std::string broken = std::string(dir_) + "/broken";
    ASSERT_EQ(mkdir(broken.c_str(), 0755), 0);
    WriteFile(broken + "/manifest.sqlite", std::string(4096, 'x'));
    report = e2e::RunProgram(kCollect, {"--report", site_, "--archive", broken}, {}, 30000);
    EXPECT_EQ(report.exitCode, 2) << report.err;
    EXPECT_NE(report.err.find("manifest.sqlite"), std::string::npos) << report.err;
    report = e2e::RunProgram(
        kCollect, {"--report", site_, "--archive", std::string(dir_) + "/none"}, {}, 30000);
    EXPECT_EQ(report.exitCode, 0) << report.err;
    EXPECT_NE(ReadAll(site_ + "/index.html").find("0 failing, 0 late, 0 ok."), std::string::npos);
    report = e2e::RunProgram(kCollect, {"--report", site_, "--archive", archive_, "--channel",
                                        "com1"}, {}, 30000);
    EXPECT_EQ(report.exitCode, 2) << report.err;
}

// kill -9 at random moments while the site is written: every page there is
// a whole page, the old one or the new one; the next writer clears what the
// killed one left.
TEST_F(ReportEndToEnd, KilledWriterLeavesTheOldOrTheNewPageNeverABrokenOne) {
    EmptyManifest();
    std::string sql = "BEGIN;";
    for (int s = 0; s < 12; ++s) {
        const std::string station = "station" + std::to_string(s);
        sql += "INSERT INTO runs (station, started, ended, result) VALUES ('" + station +
               "', 1765000000, 1765000060, 'ok');";
        for (int d = 0; d < 4; ++d) {
            for (int r = 0; r < 400; ++r) {
                sql += "INSERT INTO recordings VALUES ('" + station + "', 3, " +
                       std::to_string(d) + ", 1, " + std::to_string(r) + ", " +
                       std::to_string(1700000000 + r * 3600) + ", 20, 1, '" + station + "/D" +
                       std::to_string(d) + "/F" + std::to_string(r) +
                       ".KRX', 4000, '00', 1765000000, 1765000000);";
            }
        }
    }
    Sql(archive_, sql + "COMMIT;");
    const std::vector<std::string> args = {"--report", site_, "--archive", archive_};
    e2e::sRun full = e2e::RunProgram(kCollect, args, {}, 60000);
    ASSERT_EQ(full.exitCode, 0) << full.err;
    const size_t pages = Pages(site_).size();
    ASSERT_EQ(pages, 1u + 12 + 12 * 4);
    const long spanMs = std::max(20L, full.wallMs);

    std::mt19937 random(20261216);
    int killedMidway = 0;
    for (int round = 0; round < 30; ++round) {
        const pid_t pid = e2e::StartInBackground(kCollect, args, "/dev/null");
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (spanMs * 1000)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        killedMidway += WIFSIGNALED(status);
        const std::vector<std::string> now = Pages(site_);
        ASSERT_EQ(now.size(), pages);
        for (const std::string& page : now) {
            const std::string html = ReadAll(page);
            ASSERT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u) << page;
            ASSERT_GE(html.size(), 16u);
            ASSERT_EQ(html.substr(html.size() - 16), "</body>\n</html>\n") << page;
        }
    }
    EXPECT_GT(killedMidway, 10);
    full = e2e::RunProgram(kCollect, args, {}, 60000);
    ASSERT_EQ(full.exitCode, 0) << full.err;
    for (const std::string& f : Files(site_))
        EXPECT_EQ(f.find(".vondrel-tmp-"), std::string::npos) << f;
}

}  // namespace
