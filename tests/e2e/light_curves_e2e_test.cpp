// Rapid light curves from a simulated instrument of the second family: the
// curves of downloaded files and of a collected archive, fitted by
// vondrel-export --light-curves; a file that begins inside a curve, and the
// same curve in two overlapping recordings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "harness.h"

namespace {

const std::vector<double> kPar = {0, 10, 45, 95, 165, 265, 405, 600, 860, 1200};

double Platt(double par) {  // Ps 160, alpha 0.40, beta 0.08
    return 160 * (1 - std::exp(-0.40 * par / 160)) * std::exp(-0.08 * par / 160);
}
double Tanh(double par) {  // ETRmax 120, alpha 0.33
    return 120 * std::tanh(0.33 * par / 120);
}

// One dataset of the scenario: Fm 2000 and the F that gives `etr` at `par`
// with the ETR factor 0.84 (ETR = yield x PAR x 0.84 x 0.5).
std::string Dataset(int slot, int seconds, double par, double etr, int mode) {
    const double yield = par > 0 ? etr / (par * 0.42) : 0.8;
    const int f = static_cast<int>(std::lround(2000 * (1 - yield)));
    std::ostringstream s;
    s << "dataset" << slot << " = time " << 1714557600 + seconds << ", fluoF " << f
      << ", fluoFm 2000, par " << par << ", temp 200, etr_factor 84, mode " << mode << "\n";
    return s.str();
}

// Slot 0 a plain reading; 1 to 10 a photoinhibited curve; 11 a reading;
// 12 to 21 a saturating curve; 22 a reading. File 1 holds them all, file 2
// begins at slot 5, inside the first curve.
std::string Scenario() {
    std::string ini =
        "[bus]\nline_time = no\n[device s]\naddress = 1\ntype = 0x03\ndevice_number = 31\n"
        "ring_capacity = 40\nfile1 = number 1, first 0, last 22\n"
        "file2 = number 2, first 5, last 22\n";
    int slot = 0, t = 0;
    ini += Dataset(slot++, t, 250, 70, 0);
    for (double (*curve)(double) : {Platt, Tanh}) {
        for (size_t i = 0; i < kPar.size(); ++i)
            ini += Dataset(slot++, t += 10, kPar[i], curve(kPar[i]), i == 0 ? 0x83 : 0x03);
        ini += Dataset(slot++, t += 60, 250, 70, 0);
    }
    return ini;
}

using e2e::Lines;

class LightCurves : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(dir_), 0);
        e2e::WriteFile("curves.ini", Scenario());
        std::string error;
        ASSERT_TRUE(sim_.Start("curves.ini", error)) << error;
    }
    void TearDown() override {
        EXPECT_EQ(chdir(previous_), 0);
        std::system(("rm -rf " + std::string(dir_)).c_str());
    }
    static e2e::sRun Export(const std::vector<std::string>& args) {
        return e2e::RunProgram(VONDREL_EXPORT_PATH, args, {}, 60000);
    }
    // The value of `column` in a CSV row under `header`.
    static std::string Cell(const std::string& header, const std::string& row,
                            const std::string& column) {
        const std::vector<std::string> names = e2e::CsvFields(header), cells = e2e::CsvFields(row);
        for (size_t i = 0; i < names.size() && i < cells.size(); ++i)
            if (names[i] == column)
                return cells[i];
        return "<no column " + column + ">";
    }
    static void ExpectNear(const std::string& printed, double expected, double fraction,
                           const char* what) {
        EXPECT_NEAR(std::atof(printed.c_str()), expected, expected * fraction)
            << what << " printed " << printed;
    }

    char dir_[32] = "/tmp/vondrel-curves-XXXXXX";
    char previous_[4096] = {};
    e2e::cSimulator sim_;
};

// The curves of the downloaded files: the two whole curves of file 1 fitted
// near the curves they were made from; file 2 begins inside the first curve,
// which is partial there and gets no fit.
TEST_F(LightCurves, DownloadedFilesGiveOneFittedRowPerCurve) {
    ASSERT_EQ(sim_.RunTool({"-c", "com1", "-q", "-a", "1", "-d", "1"}).exitCode, 0);
    ASSERT_EQ(sim_.RunTool({"-c", "com1", "-q", "-a", "1", "-d", "2"}).exitCode, 0);
    e2e::sRun run = Export({"--light-curves", "D31-0001.KRX", "D31-0002.KRX"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> rows = Lines(run.out);
    ASSERT_EQ(rows.size(), 5u) << run.out;
    const std::string& h = rows[0];
    EXPECT_EQ(h,
              "source,light_curve,curve_start,steps,steps_left_out,model,alpha,etr_max,ik,"
              "beta,i_opt,r_squared,rmse,fit");
    // File 1, curve 1: photoinhibited (platt's ETRmax is the curve's top).
    EXPECT_EQ(Cell(h, rows[1], "light_curve"), "1");
    EXPECT_EQ(Cell(h, rows[1], "curve_start"), "2024-05-01T10:00:10Z");
    EXPECT_EQ(Cell(h, rows[1], "steps"), "10");
    EXPECT_EQ(Cell(h, rows[1], "fit"), "ok");
    ExpectNear(Cell(h, rows[1], "alpha"), 0.40, 0.03, "alpha");
    ExpectNear(Cell(h, rows[1], "beta"), 0.08, 0.1, "beta");
    const double top = [] {
        double best = 0;
        for (double p = 0; p < 1200; p += 1) best = std::max(best, Platt(p));
        return best;
    }();
    ExpectNear(Cell(h, rows[1], "etr_max"), top, 0.02, "ETRmax");
    // Curve 2: saturating.
    EXPECT_EQ(Cell(h, rows[2], "light_curve"), "2");
    EXPECT_EQ(Cell(h, rows[2], "fit"), "ok");
    // File 2: the tail of curve 1 (steps 5 to 10), partial, with no number.
    EXPECT_EQ(Cell(h, rows[3], "source"), "D31-0002.KRX");
    EXPECT_EQ(Cell(h, rows[3], "light_curve"), "");
    EXPECT_EQ(Cell(h, rows[3], "curve_start"), "2024-05-01T10:00:50Z");
    EXPECT_EQ(Cell(h, rows[3], "steps"), "6");
    EXPECT_EQ(Cell(h, rows[3], "alpha"), "");
    EXPECT_EQ(Cell(h, rows[3], "fit"), "partial curve");
    EXPECT_EQ(Cell(h, rows[4], "light_curve"), "1");
    EXPECT_EQ(Cell(h, rows[4], "fit"), "ok");

    // Another model: tanh on the saturating curve gives its own parameters.
    run = Export({"--light-curves", "--model", "tanh", "D31-0001.KRX"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> tanh = Lines(run.out);
    ASSERT_EQ(tanh.size(), 3u);
    EXPECT_EQ(Cell(tanh[0], tanh[2], "model"), "tanh");
    EXPECT_EQ(Cell(tanh[0], tanh[2], "steps"), "10");
    ExpectNear(Cell(tanh[0], tanh[2], "alpha"), 0.33, 0.03, "alpha");
    ExpectNear(Cell(tanh[0], tanh[2], "etr_max"), 120, 0.02, "ETRmax");
    ExpectNear(Cell(tanh[0], tanh[2], "ik"), 120 / 0.33, 0.04, "Ik");
    EXPECT_EQ(Cell(tanh[0], tanh[2], "beta"), "");

    // The record export names each step's curve by its start.
    run = Export({"--format", "jsonl", "D31-0001.KRX"});
    EXPECT_NE(run.out.find("\"light_curve\":2,\"light_curve_step\":3,\"light_curve_start\":"
                           "\"2024-05-01T10:02:50Z\""),
              std::string::npos)
        << run.out;
}

// Through the collector: the archive lists each curve once (files 1 and 2
// overlap on both curves); the whole copy of curve 1 is the one fitted, and
// file 2's tail of it is not a curve of its own.
TEST_F(LightCurves, AnArchiveListsEachCurveOnceWholeAndFitted) {
    e2e::WriteFile("collect.ini",
                   "[archive]\npath = archive\n\n[station lab]\nchannel = com1\naddresses = 1\n");
    const e2e::sRun collect = e2e::RunProgram(VONDREL_COLLECT_PATH, {"collect.ini"},
                                              {{"TESSARK_COMDIR", sim_.Folder()}}, 120000);
    ASSERT_EQ(collect.exitCode, 0) << collect.out << collect.err;
    e2e::sRun run = Export({"--light-curves", "--archive", "archive"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> rows = Lines(run.out);
    ASSERT_EQ(rows.size(), 3u) << run.out;
    const std::string& h = rows[0];
    EXPECT_EQ(h.rfind("station,device,file,light_curve,curve_start,", 0), 0u) << h;
    EXPECT_EQ(Cell(h, rows[1], "station"), "lab");
    EXPECT_EQ(Cell(h, rows[1], "file"), "D31-0001.KRX");
    EXPECT_EQ(Cell(h, rows[1], "curve_start"), "2024-05-01T10:00:10Z");
    EXPECT_EQ(Cell(h, rows[1], "fit"), "ok");
    EXPECT_EQ(Cell(h, rows[2], "curve_start"), "2024-05-01T10:02:50Z");
    EXPECT_EQ(Cell(h, rows[2], "fit"), "ok");
    // The period selects curves by their start.
    run = Export({"--light-curves", "--archive", "archive", "--since", "2024-05-01T10:01:00"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Lines(run.out).size(), 2u) << run.out;
}

// The status site's device page shows the newest curves' parameters, newest
// first, each curve once (file 2's tail of curve 1 is no curve of its own).
TEST_F(LightCurves, TheDevicePageShowsTheNewestCurvesParameters) {
    e2e::WriteFile("collect.ini", "[archive]\npath = archive\n[report]\npath = site\n\n"
                                  "[station lab]\nchannel = com1\naddresses = 1\n");
    const e2e::sRun collect = e2e::RunProgram(VONDREL_COLLECT_PATH, {"collect.ini"},
                                              {{"TESSARK_COMDIR", sim_.Folder()}}, 120000);
    ASSERT_EQ(collect.exitCode, 0) << collect.out << collect.err;
    EXPECT_EQ(collect.err, "");
    const std::string page = e2e::ReadAll("site/stations/lab/Sorbel-KRX-31.html");
    const size_t table = page.find("<h2>Light curves</h2>");
    ASSERT_NE(table, std::string::npos) << page;
    const auto rowsOf = [](const std::string& html) {
        std::vector<std::string> rows;
        const std::string start = "<tr><td data-label=\"Curve start\">";
        for (size_t at = html.find(start); at != std::string::npos; at = html.find(start, at + 1))
            rows.push_back(html.substr(at, html.find("</tr>", at) - at));
        return rows;
    };
    const std::vector<std::string> rows = rowsOf(page);
    ASSERT_EQ(rows.size(), 2u) << page;
    // The site written again keeps the pictures, and the table with them.
    const e2e::sRun again = e2e::RunProgram(
        VONDREL_COLLECT_PATH, {"--report", "site", "--archive", "archive"}, {}, 60000);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(rowsOf(e2e::ReadAll("site/stations/lab/Sorbel-KRX-31.html")), rows);
    EXPECT_NE(rows[0].find(">2024-05-01T10:02:50Z<"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find(">ok<"), std::string::npos) << rows[0];
    EXPECT_NE(rows[1].find(">2024-05-01T10:00:10Z<"), std::string::npos) << rows[1];
    for (const char* cell : {"\"alpha\">0.400<", "\"ETRmax\">93.0<", "\"Ik\">233<", ">ok<"})
        EXPECT_NE(rows[1].find(cell), std::string::npos) << cell << " " << rows[1];
    // The table stands above the recordings, after the pictures.
    EXPECT_LT(page.find("<figure"), table);
    EXPECT_LT(table, page.find("<h2>Recordings</h2>"));
}

// vondrel-plot draws each curve's fit over its steps and names its
// parameters, or why there are none.
TEST_F(LightCurves, ThePlotNamesEachCurvesFit) {
    ASSERT_EQ(sim_.RunTool({"-c", "com1", "-q", "-a", "1", "-d", "1"}).exitCode, 0);
    e2e::sRun run =
        e2e::RunProgram(VONDREL_PLOT_PATH, {"-o", "one.svg", "D31-0001.KRX"}, {}, 60000);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string texts = e2e::SvgTexts(e2e::ReadAll("one.svg"));
    EXPECT_NE(texts.find("alpha 0.400, ETRmax 93.0, Ik 233 (platt)"), std::string::npos)
        << texts;
    EXPECT_NE(texts.find("(platt)"), std::string::npos) << texts;
    run = e2e::RunProgram(VONDREL_PLOT_PATH, {"-o", "tanh.svg", "--model", "tanh", "D31-0001.KRX"},
                          {}, 60000);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(e2e::SvgTexts(e2e::ReadAll("tanh.svg")).find("(tanh)"), std::string::npos);
    // Curves of three steps or fewer: no parameters, and the reason.
    run = e2e::RunProgram(
        VONDREL_PLOT_PATH,
        {"-o", "short.svg", std::string(VONDREL_TEST_DATA_DIR) + "/israel_light_curve.krx"}, {},
        60000);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    texts = e2e::SvgTexts(e2e::ReadAll("short.svg"));
    EXPECT_NE(texts.find("no fit: fewer than 4 steps"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("alpha"), std::string::npos);
    run = e2e::RunProgram(VONDREL_PLOT_PATH, {"--model", "hill", "D31-0001.KRX"}, {}, 60000);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "vondrel-plot: --model hill: expected platt, eilers-peeters or tanh\n");
}

// The points drawn (each a "•") of the panel whose axis title is `title`:
// those within half a panel of the title, which stands at its middle.
int PointsBeside(const std::string& svg, const std::string& title) {
    const std::vector<e2e::sSvgText> texts = e2e::SvgPlacedTexts(svg);
    double middle = -1e9;
    for (const e2e::sSvgText& t : texts)
        if (t.text == title)
            middle = t.y;
    int points = 0;
    for (const e2e::sSvgText& t : texts)
        points += t.text == "\u2022" && std::fabs(t.y - middle) < 110;
    return points;
}

// vondrel-plot --archive draws a device's light curves over time: a point of
// alpha and one of ETRmax at the start of each fitted curve, each curve once
// though files 1 and 2 both hold the second and part of the first.
TEST_F(LightCurves, TheArchivePictureShowsEachFittedCurveOnceOverTime) {
    e2e::WriteFile("collect.ini",
                   "[archive]\npath = archive\n\n[station lab]\nchannel = com1\naddresses = 1\n");
    const e2e::sRun collect = e2e::RunProgram(VONDREL_COLLECT_PATH, {"collect.ini"},
                                              {{"TESSARK_COMDIR", sim_.Folder()}}, 120000);
    ASSERT_EQ(collect.exitCode, 0) << collect.out << collect.err;
    const struct {
        std::vector<std::string> extra;
        const char* model;
        int points;
    } cases[] = {
        {{}, "platt", 2},
        {{"--model", "tanh"}, "tanh", 2},
        {{"--since", "2024-05-01T10:01:00"}, "platt", 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--archive", "archive", "--station", "lab", "-o",
                                          "lab.svg"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const e2e::sRun run = e2e::RunProgram(VONDREL_PLOT_PATH, args, {}, 60000);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string svg = e2e::ReadAll("lab.svg");
        const std::string model = c.model;
        EXPECT_EQ(PointsBeside(svg, "Curve alpha (" + model + ")"), c.points)
            << model << "\n" << e2e::SvgTexts(svg);
        EXPECT_EQ(PointsBeside(svg, "Curve ETRmax (" + model + ") (µmol m⁻² s⁻¹)"), c.points)
            << model;
    }
}

// The measurements database a collection keeps holds each curve once, as the
// archive's curve table lists it; an update with nothing new leaves it as it
// is, a database that lacks the table gains it, and after a recording grows
// the table is what a database made from scratch holds.
TEST_F(LightCurves, TheMeasurementsDatabaseHoldsEachCurveOnce) {
    e2e::WriteFile("collect.ini", "[archive]\npath = archive\n\n[station lab]\nchannel = com1\n"
                                  "addresses = 1\n\n[export]\nsqlite = m.sqlite\n");
    const e2e::sRun collect = e2e::RunProgram(VONDREL_COLLECT_PATH, {"collect.ini"},
                                              {{"TESSARK_COMDIR", sim_.Folder()}}, 120000);
    ASSERT_EQ(collect.exitCode, 0) << collect.out << collect.err;
    const std::string table =
        "SELECT station, device, file, light_curve, curve_start, curve_start_unix, steps, "
        "steps_left_out, model, alpha, etr_max, ik, beta, i_opt, r_squared, rmse, fit, "
        "recording FROM light_curves ORDER BY curve_start";
    const std::vector<std::string> rows = e2e::QueryDatabase("m.sqlite", table);
    // Files 1 and 2 overlap on both curves: one row per curve, as the export.
    const std::vector<std::string> csv =
        Lines(Export({"--light-curves", "--archive", "archive"}).out);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(csv.size(), 3u);
    const std::vector<std::string> shown = e2e::QueryDatabase(
        "m.sqlite", "SELECT station, device, file, light_curve, curve_start, steps, "
                    "steps_left_out, model, fit FROM light_curves ORDER BY curve_start");
    for (size_t i = 0; i < 2; ++i) {
        std::string expected;
        for (const char* c : {"station", "device", "file", "light_curve", "curve_start", "steps",
                              "steps_left_out", "model", "fit"})
            expected += (expected.empty() ? "" : "|") + Cell(csv[0], csv[i + 1], c);
        EXPECT_EQ(shown[i], expected);
        ExpectNear(e2e::QueryDatabase("m.sqlite", "SELECT alpha FROM light_curves ORDER BY "
                                                  "curve_start")[i],
                   std::atof(Cell(csv[0], csv[i + 1], "alpha").c_str()), 1e-5, "alpha");
    }
    EXPECT_EQ(e2e::QueryDatabase("m.sqlite",
                                 "SELECT count(*) FROM light_curves WHERE curve_start_unix = "
                                 "strftime('%s', curve_start)"),
              std::vector<std::string>{"2"});

    // Nothing new: nothing written.
    const std::string bytes = e2e::ReadAll("m.sqlite");
    e2e::sRun run = Export({"--archive", "archive", "--format", "sqlite", "-o", "m.sqlite"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(e2e::ReadAll("m.sqlite"), bytes);

    // A database written before the table existed gains it, with every curve.
    const std::string started = "SELECT count(*) FROM fluorescence_records WHERE "
                                "light_curve_start IS NOT NULL";
    const std::vector<std::string> steps = e2e::QueryDatabase("m.sqlite", started);
    ASSERT_EQ(std::system("sqlite3 m.sqlite 'DROP TABLE light_curves; UPDATE "
                          "fluorescence_records SET light_curve_start = NULL'"),
              0);
    run = Export({"--archive", "archive", "--format", "sqlite", "-o", "m.sqlite"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(e2e::QueryDatabase("m.sqlite", table), rows);
    EXPECT_EQ(e2e::QueryDatabase("m.sqlite", started), steps);
    EXPECT_NE(steps, std::vector<std::string>{"0"});

    // File 1 cut inside curve 1, then whole again (it grew): file 2's tail
    // of curve 1 is a row of its own while file 1 holds the curve in part,
    // and goes once file 1 holds it whole.
    const std::string file1 =
        "archive/" + e2e::QueryDatabase("archive/manifest.sqlite",
                                        "SELECT path FROM recordings WHERE path LIKE '%0001.KRX'")[0];
    const std::string whole = e2e::ReadAll(file1);
    const size_t cut = whole.find("10:00:40");
    ASSERT_NE(cut, std::string::npos) << file1;
    e2e::WriteFile(file1, whole.substr(0, whole.rfind('\n', cut) + 1));
    const std::string sha = e2e::QueryDatabase(
        "archive/manifest.sqlite", "SELECT sha256 FROM recordings WHERE path LIKE '%0001.KRX'")[0];
    const auto setSha = [](const std::string& value) {
        return std::system(("sqlite3 archive/manifest.sqlite \"UPDATE recordings SET sha256 = '" +
                            value + "' WHERE path LIKE '%0001.KRX'\"")
                               .c_str());
    };
    ASSERT_EQ(setSha("cut"), 0);
    run = Export({"--archive", "archive", "--format", "sqlite", "-o", "m.sqlite"});
    ASSERT_NE(run.exitCode, 2) << run.err;
    EXPECT_EQ(e2e::QueryDatabase("m.sqlite", "SELECT file, light_curve, fit FROM light_curves "
                                             "ORDER BY curve_start"),
              (std::vector<std::string>{"D31-0001.KRX|1|partial curve",
                                        "D31-0002.KRX||partial curve", "D31-0002.KRX|1|ok"}));
    e2e::WriteFile(file1, whole);
    ASSERT_EQ(setSha(sha), 0);
    run = Export({"--archive", "archive", "--format", "sqlite", "-o", "m.sqlite"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    run = Export({"--archive", "archive", "--format", "sqlite", "-o", "fresh.sqlite"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(e2e::QueryDatabase("fresh.sqlite", table), rows);
    EXPECT_EQ(e2e::QueryDatabase("m.sqlite", table), rows);
}

TEST_F(LightCurves, CommandLineErrors) {
    struct sCase {
        std::vector<std::string> args;
        const char* err;
    };
    const sCase cases[] = {
        {{"--light-curves", "--model", "hill", "x.KRX"},
         "vondrel-export: unknown model \"hill\" (expected platt, eilers-peeters or tanh)\n"},
        {{"--model", "tanh", "x.KRX"}, "usage: vondrel-export"},
        {{"--light-curves", "--archive", "a", "--format", "sqlite", "-o", "m.sqlite"},
         "vondrel-export: --light-curves writes csv or jsonl"},
    };
    for (const sCase& c : cases) {
        const e2e::sRun run = Export(c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
