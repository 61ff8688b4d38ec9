// The pieces of the status site that outside text passes through: escaping,
// links into the archive, and the writer's temporary files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/temporary_path.h"
#include "plot/drawing.h"
#include "report/drawing_process.h"
#include "report/files.h"
#include "report/html.h"
#include "report/model.h"
#include "report/report.h"

namespace {

TEST(ReportText, DeviceAndRunTextNeverBecomesMarkupOrInvalidUtf8) {
    const struct {
        std::string in;
        std::string out;
    } kCases[] = {
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"a \"b\" & c", "a &quot;b&quot; &amp; c"},
        {"Temperatur 23 \xc2\xb0" "C", "Temperatur 23 \xc2\xb0" "C"},
        {"bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
        {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {std::string("nul \0 bell \x07 del \x7f", 18),
         "nul \xef\xbf\xbd bell \xef\xbf\xbd del \xef\xbf\xbd"},
        {"line\nbreak\ttab", "line break tab"},
    };
    for (const auto& c : kCases) EXPECT_EQ(Escaped(c.in), c.out) << c.in;
    EXPECT_EQ(UrlPath("../../archive/st/D77 #4?.KRX"), "../../archive/st/D77%20%234%3F.KRX");
}

TEST(ReportText, LinksFromAPageToTheArchiveAreRelative) {
    EXPECT_EQ(RelativePath("/var/lib/vondrel/report/stations/north",
                           "/var/lib/vondrel/archive/north/Drellin-31/W31-0012.KRX"),
              "../../../archive/north/Drellin-31/W31-0012.KRX");
    EXPECT_EQ(RelativePath("/srv/site/stations/a", "/srv/site/stations/a/x.svg"), "x.svg");
    EXPECT_EQ(RelativePath("/a/./b/../c", "/a/d"), "../d");
    EXPECT_EQ(RelativePath("/srv/archive/site/stations/a", "/srv/archive"), "../../..");
    EXPECT_EQ(RelativePath("/srv/x", "/srv/x"), ".");
}

TEST(ReportText, TimesSayTheirZoneAndAgesAndSizesRead) {
    EXPECT_EQ(TimeHtml(1714563910),
              "<time datetime=\"2024-05-01T11:45:10Z\">2024-05-01 11:45:10 UTC</time>");
    EXPECT_EQ(TimeHtml(0), "never");
    EXPECT_EQ(AgeText(59), "under a minute");
    EXPECT_EQ(AgeText(3 * 3600 + 59), "3 h");
    EXPECT_EQ(AgeText(3 * 3600 + 12 * 60), "3 h 12 min");
    EXPECT_EQ(AgeText(2 * 86400 + 5 * 3600 + 7), "2 d 5 h");
    EXPECT_EQ(SizeText(999), "999 B");
    EXPECT_EQ(SizeText(12400), "12.4 kB");
    EXPECT_EQ(SizeText(999960), "1.0 MB");
}

TEST(ReportFiles, AWriterKilledMidwayLeavesItsTemporaryUntilTheNextWriterClearsIt) {
    char dir[] = "/tmp/vondrel-report-files-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string page = std::string(dir) + "/index.html";
    std::string error;
    ASSERT_TRUE(WriteAtomically(page, "old", error)) << error;
    chmod(page.c_str(), 0640);
    ASSERT_TRUE(WriteAtomically(page, "new", error)) << error;
    std::ifstream in(page);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "new");
    struct stat st {};
    ASSERT_EQ(stat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the page keeps its mode
    // A dead writer's leftover goes; a live writer's stays.
    const std::string dead = TemporaryPath(page, 999999999);
    const std::string live = TemporaryPath(std::string(dir) + "/x.html", getppid());
    std::ofstream(dead) << "<!DOCTYPE html>\n<ht";
    std::ofstream(live) << "<!DOCTYPE html>\n<ht";
    RemoveAbandonedTemporaries(dir);
    EXPECT_NE(stat(dead.c_str(), &st), 0);
    EXPECT_EQ(stat(live.c_str(), &st), 0);
    EXPECT_FALSE(WriteAtomically(std::string(dir) + "/missing/index.html", "x", error));
    EXPECT_NE(error.find("/missing/"), std::string::npos) << error;
    std::system(("rm -rf " + std::string(dir)).c_str());
}

// Every name in `dir` but "." and "..".
std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The metrics folder is node_exporter's textfile folder, shared with other
// exporters: their files stay, whatever their names, and while the metrics
// are written no half-written file there reads as "*.prom". What a killed
// writer of ours left is cleared by the next.
TEST(ReportFiles, OtherProgramsFilesStayAndOurHalfWrittenMetricsNeverReadAsProm) {
    char dir[] = "/tmp/vondrel-report-metrics-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::vector<std::string> others = {
        ".tmp-other-exporter.prom", ".tmp-999999-x", ".tmp-999999999-node.prom",
        "node.prom", ".vondrel-tmp-x.prom", ".vondrel-tmp--1-x.prom",
    };
    for (const std::string& name : others) std::ofstream(std::string(dir) + "/" + name) << "x";
    const std::string metrics = std::string(dir) + "/vondrel.prom";
    const std::string content(8 << 20, '#');
    // A writer killed while its temporary stands: tried until the kill lands
    // between the temporary's creation and its rename.
    std::string error;
    ASSERT_TRUE(WriteAtomically(metrics, "old", error)) << error;
    const auto temporaries = [&] {
        std::vector<std::string> found;
        for (const std::string& name : NamesIn(dir))
            if (name != "vondrel.prom" &&
                std::find(others.begin(), others.end(), name) == others.end())
                found.push_back(name);
        return found;
    };
    std::vector<std::string> seen;
    bool left = false;
    for (int attempt = 0; attempt < 50 && !left; ++attempt) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) WriteAtomically(metrics, content, error);
        }
        for (int wait = 0; wait < 4000; ++wait) {
            const std::vector<std::string> now = temporaries();
            seen.insert(seen.end(), now.begin(), now.end());
            if (!now.empty())
                break;
            usleep(500);
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        left = !temporaries().empty();
    }
    ASSERT_TRUE(left) << "no writer was caught with its temporary";
    for (const std::string& name : seen)
        EXPECT_FALSE(name.size() >= 5 && name.compare(name.size() - 5, 5, ".prom") == 0) << name;
    RemoveAbandonedTemporaries(dir);
    std::vector<std::string> expected = others;
    expected.push_back("vondrel.prom");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(NamesIn(dir), expected);
    std::system(("rm -rf " + std::string(dir)).c_str());
}

// Every way the collector ends a run in the manifest, and what the metrics
// of the last run make of its columns: a run stopped at its time limit or by
// a signal counts its failed files too, a device is no file, a lost file is
// a failure, and an older row whose message only says it counts nothing.
TEST(ReportMetrics, TheLastRunsFailuresAreReadFromItsColumnsWhateverEndedIt) {
    sRunFacts oneFile;
    oneFile.filesNew = 2;
    oneFile.filesFailed = 1;
    oneFile.firstFailure = "5 W31-0012.KRX: time-out on MD006e";
    sRunFacts twoDevices;
    twoDevices.devicesFailed = 2;
    twoDevices.firstFailure = "7 -: the device does not answer";
    sRunFacts tallyLike;
    tallyLike.filesFailed = 4;
    tallyLike.firstFailure = "9 M03-0002.KRX: 99 failed, first x";
    sRunFacts fine;
    fine.filesNew = 3;
    fine.filesUnchanged = 7;
    const struct {
        const char* result;
        const char* message;
        sRunFacts facts;
        bool lost;  // one of its files found lost after it
        int files;
        int devices;
        int success;
    } kCases[] = {
        {"ok", "", fine, false, 0, 0, 1},
        {"failed", "1 failed, first 5 W31-0012.KRX: time-out on MD006e", oneFile, false, 1, 0, 0},
        {"failed", "stopped at the time limit, max_time = 2min", oneFile, false, 1, 0, 0},
        {"failed",
         "stopped at the time limit, max_time = 2min; the station did not stop and was ended",
         oneFile, false, 1, 0, 0},
        {"interrupted", "stopped by a signal", oneFile, false, 1, 0, 0},
        {"failed", "the station's process ended abnormally", oneFile, false, 1, 0, 0},
        {"failed", "2 failed, first 7 -: the device does not answer", twoDevices, false, 0, 2, 0},
        {"failed", "4 failed, first 9 M03-0002.KRX: 99 failed, first x", tallyLike, false, 4, 0, 0},
        {"failed", "no device answered", sRunFacts(), false, 0, 0, 0},
        {"ok", "", fine, true, 1, 0, 0},
        {"failed", "3 failed, first 5 x: an older row's message", sRunFacts(), false, 0, 0, 0},
    };
    char dir[] = "/tmp/vondrel-report-metrics-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string error;
    {
        cManifest m;
        ASSERT_TRUE(m.Open(dir, false, error)) << error;
        int n = 0;
        for (const auto& c : kCases) {
            const int64_t run = m.BeginRun("st" + std::to_string(n++), 1797382800);
            ASSERT_TRUE(m.EndRun(run, 1797382860, c.result, c.message, c.facts));
            if (c.lost)
                m.RecordLost(run, {"x/y.KRX"}, "1 y.KRX: the archived file is missing");
        }
    }
    sReportSettings settings;
    settings.archive = dir;
    settings.now = 1797382900;
    const std::string path = std::string(dir) + "/metrics.prom";
    ASSERT_TRUE(WriteMetrics(settings, path, error)) << error;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    int n = 0;
    for (const auto& c : kCases) {
        const std::string label = "{station=\"st" + std::to_string(n++) + "\"} ";
        const std::string expected[] = {
            "vondrel_collect_last_run_files_failed" + label + std::to_string(c.files) + "\n",
            "vondrel_collect_last_run_devices_failed" + label + std::to_string(c.devices) + "\n",
            "vondrel_collect_last_run_success" + label + std::to_string(c.success) + "\n"};
        for (const std::string& line : expected)
            EXPECT_NE(text.str().find(line), std::string::npos)
                << c.result << ": " << c.message << ": " << line;
    }
    std::system(("rm -rf " + std::string(dir)).c_str());
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.' || TemporaryWriter(e->d_name) != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(ReportFiles, APictureDrawingKilledMidwayLeavesATemporaryThatTheNextWriterClears) {
    char dir[] = "/tmp/vondrel-report-draw-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string picture = std::string(dir) + "/dev-week.svg";
    cFigure figure;
    figure.title = "a picture that takes a while";
    for (int p = 0; p < 6; ++p) {
        cTimePanel panel{"Temperature", "°C", {{"dev", {}}}};
        for (int i = 0; i < 20000; ++i)
            panel.series[0].points.push_back(cPoint{i * 15.0, std::sin(i * 0.37 + p)});
        figure.panels.push_back(panel);
    }
    // A drawing process killed while its temporary stands: tried until the
    // kill lands between the temporary's creation and its rename.
    bool left = false;
    for (int attempt = 0; attempt < 50 && !left; ++attempt) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string error;
            for (;;) DrawFigure(figure, picture, error);
        }
        for (int wait = 0; wait < 2000; ++wait) {
            bool temporary = false;
            for (const std::string& name : FilesIn(dir)) temporary |= name != "dev-week.svg";
            if (temporary)
                break;
            usleep(1000);
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        for (const std::string& name : FilesIn(dir)) left |= name != "dev-week.svg";
    }
    ASSERT_TRUE(left) << "no drawing was caught with its temporary";
    RemoveAbandonedTemporaries(dir);
    const std::vector<std::string> after = FilesIn(dir);
    for (const std::string& name : after) EXPECT_EQ(name, "dev-week.svg");
    std::system(("rm -rf " + std::string(dir)).c_str());
}

// PLplot's fatal error ends the drawing process, not this one: the picture
// fails with PLplot's message and leaves nothing behind, and the next picture
// is drawn by a new process.
TEST(ReportPictures, APlplotFatalErrorFailsOnePictureAndTheNextIsDrawn) {
    char dir[] = "/tmp/vondrel-report-fatal-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string drivers = std::string(dir) + "/no-drivers";
    ASSERT_EQ(mkdir(drivers.c_str(), 0755), 0);
    cFigure figure;
    figure.title = "a picture";
    figure.panels.push_back(
        cTimePanel{"Temperature", "°C", {{"dev", {{0, 1}, {60, 2}, {120, 1.5}}}}});
    const std::string picture = std::string(dir) + "/dev-week.svg";
    cDrawingProcess drawing;
    std::string error;
    const char* const previous = getenv("PLPLOT_DRV_DIR");
    const std::string kept = previous ? previous : "";
    setenv("PLPLOT_DRV_DIR", drivers.c_str(), 1);
    EXPECT_FALSE(drawing.Draw(figure, picture, error));
    previous ? setenv("PLPLOT_DRV_DIR", kept.c_str(), 1) : unsetenv("PLPLOT_DRV_DIR");
    EXPECT_EQ(error.rfind("PLplot: ", 0), 0u) << error;
    EXPECT_EQ(NamesIn(dir), std::vector<std::string>{"no-drivers"});
    error.clear();
    EXPECT_TRUE(drawing.Draw(figure, picture, error)) << error;
    EXPECT_EQ(NamesIn(dir), (std::vector<std::string>{"dev-week.svg", "no-drivers"}));
    std::system(("rm -rf " + std::string(dir)).c_str());
}

// The child draws what the site hands it: a figure with every part filled
// (time panels, a light curve with its fit) comes out of the drawing process
// byte for byte as DrawFigure draws it here.
TEST(ReportPictures, TheDrawingProcessDrawsTheWholeFigure) {
    char dir[] = "/tmp/vondrel-report-child-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    cFigure figure;
    figure.title = "a picture";
    figure.subtitle = "light curves: all 1 shown";
    figure.panels.push_back(
        cTimePanel{"Temperature", "°C", {{"dev", {{0, 1}, {60, 2}, {120, 1.5}}}}});
    cCurvePanel curve;
    curve.title = "Light curve 1";
    curve.steps = {{0, 0, 0.8}, {100, 30, 0.7}, {400, 80, 0.45}, {800, 95, 0.28}};
    curve.fitPar = {0, 200, 400, 600, 800};
    curve.fitEtr = {0, 55, 80, 91, 95};
    curve.fitText = "alpha 0.300, ETRmax 96.0, Ik 320 (platt)";
    figure.curves.push_back(curve);
    const std::string here = std::string(dir) + "/here.svg";
    const std::string child = std::string(dir) + "/child.svg";
    std::string error;
    ASSERT_TRUE(DrawFigure(figure, here, error)) << error;
    cDrawingProcess drawing;
    ASSERT_TRUE(drawing.Draw(figure, child, error)) << error;
    const std::string drawn = ReadWholeFile(child);
    EXPECT_EQ(drawn, ReadWholeFile(here));
    // ... and the fit is part of it.
    const std::string bare = std::string(dir) + "/bare.svg";
    figure.curves[0].fitPar.clear();
    figure.curves[0].fitEtr.clear();
    figure.curves[0].fitText.clear();
    ASSERT_TRUE(DrawFigure(figure, bare, error)) << error;
    EXPECT_NE(drawn, ReadWholeFile(bare));
    std::system(("rm -rf " + std::string(dir)).c_str());
}

// The markers of points in an SVG picture: a bullet each, as text.
int Markers(const std::string& svg) {
    int n = 0;
    const std::string bullet = "&#x2022;";
    for (size_t at = svg.find(bullet); at != std::string::npos; at = svg.find(bullet, at + 1))
        ++n;
    return n;
}

// In a picture of 7 days, a run of 7 readings over 6 minutes is as visible
// as a single reading: both get a marker, the run not a line of a pixel.
TEST(ReportPictures, AShortRunIsMarkedAsVisiblyAsASinglePoint) {
    char dir[] = "/tmp/vondrel-report-runs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const double middle = 3.5 * 86400;
    const std::vector<std::vector<cPoint>> cases = {
        {{middle, 5}},
        {{middle, 4}, {middle + 60, 5}, {middle + 120, 6}, {middle + 180, 5}, {middle + 240, 4},
         {middle + 300, 5}, {middle + 360, 6}},
    };
    for (const std::vector<cPoint>& points : cases) {
        cFigure figure;
        figure.title = "a week";
        figure.from = 0;
        figure.to = 7 * 86400;
        figure.width = 1000;
        figure.panels.push_back(cTimePanel{"Temperature", "°C", {{"dev", points}}});
        const std::string path = std::string(dir) + "/week.svg";
        std::string error;
        ASSERT_TRUE(DrawFigure(figure, path, error)) << error;
        EXPECT_EQ(Markers(ReadWholeFile(path)), 1) << points.size() << " points";
    }
    std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace
