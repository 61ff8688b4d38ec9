// vondrel-export and vondrel-plot as a user runs them: on files that the real
// vondrel downloads from vondrel-sim, on a file with bad lines, and on long
// files, whose export must hold no more memory than a short one.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "harness.h"

namespace {

const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";

using e2e::ReadAll;
using e2e::SvgTexts;

size_t Lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Names in a folder, without "." and "..".
std::string Listing(const std::string& folder) {
    std::string names;
    DIR* d = opendir(folder.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names += name + " ";
    }
    closedir(d);
    return names;
}

class ExportPlotEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(dir_), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(previous_), 0);
        std::system(("rm -rf " + std::string(dir_)).c_str());
    }
    static e2e::sRun Export(const std::vector<std::string>& args) {
        return e2e::RunProgram(VONDREL_EXPORT_PATH, args, {{"TZ", "Europe/Berlin"}}, 60000);
    }
    static e2e::sRun Plot(const std::vector<std::string>& args) {
        return e2e::RunProgram(VONDREL_PLOT_PATH, args, {}, 60000);
    }

    char dir_[32] = "/tmp/vondrel-export-XXXXXX";
    char previous_[4096] = {};
};

// Reads JSON Lines back as a scientist's script would (Python's json and
// datetime): every object has exactly the columns of the CSV header, every
// column one type in all rows, and every filled `time` parses as UTC. Prints
// "ok" or what is wrong.
const char kTypedCheck[] = R"(
import csv, datetime, json, sys
header = next(csv.reader(open(sys.argv[1])))
types = {}
for number, line in enumerate(open(sys.argv[2]), 1):
    row = json.loads(line)
    if list(row) != header:
        sys.exit("line %d: keys %s" % (number, list(row)))
    for key, value in row.items():
        if value is not None:
            types.setdefault(key, set()).add(type(value).__name__)
    if row["time"] is not None:
        t = datetime.datetime.fromisoformat(row["time"].replace("Z", "+00:00"))
        if t.utcoffset() != datetime.timedelta(0):
            sys.exit("line %d: time %s not UTC" % (number, row["time"]))
        if t.replace(tzinfo=None) != datetime.datetime.fromisoformat(row["device_time"]):
            sys.exit("line %d: time %s" % (number, row["time"]))
mixed = {k: sorted(v) for k, v in types.items() if len(v) > 1}
if mixed:
    sys.exit("mixed types: %s" % mixed)
print("ok")
)";

std::string CheckTyped(const std::string& csvHeaderFile, const std::string& jsonl) {
    std::ofstream("check.py") << kTypedCheck;
    const e2e::sRun run =
        e2e::RunProgram("/bin/sh", {"-c", "python3 check.py " + csvHeaderFile + " " + jsonl}, {},
                        60000);
    return run.out + run.err;
}


// The lines of an SVG that have more than `points` points: the data, not the
// axes.
std::vector<e2e::sSvgLine> DataLines(const std::string& svg, size_t points) {
    std::vector<e2e::sSvgLine> data;
    for (e2e::sSvgLine& line : e2e::SvgLines(svg))
        if (line.points.size() > points)
            data.push_back(std::move(line));
    return data;
}

// The widest step, in pixels along x, between neighbouring points of a line.
double WidestStep(const e2e::sSvgLine& line) {
    double widest = 0;
    for (size_t i = 1; i < line.points.size(); ++i)
        widest = std::max(widest, std::fabs(line.points[i].first - line.points[i - 1].first));
    return widest;
}

TEST_F(ExportPlotEndToEnd, DownloadedFilesExportTypedAndPlot) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    ASSERT_EQ(sim.RunTool({"-c", "com1", "-q", "-a", "1", "-d", "2"}).exitCode, 0);
    ASSERT_EQ(sim.RunTool({"-c", "com1", "-q", "-a", "5", "-d", "4"}).exitCode, 0);
    ASSERT_EQ(sim.RunTool({"-c", "com1", "-q", "-a", "12", "-d", "12"}).exitCode, 0);

    e2e::sRun run = Export({"D24-0008.KRX"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Lines(run.out), 1u + 5u);  // header and five records
    EXPECT_EQ(run.out.substr(run.out.find('\n') + 1, 100),
              "D24-0008.KRX,2024-05-01T11:45:10Z,2024-05-01T11:45:10,Fo,Sorbel-KRX,7,0a1f,"
              "Greenhouse A,1,,,,17,3,41");

    // The water instrument's temperature 0x8000 is printed -3276.8 in the
    // data file and is no value anywhere else.
    EXPECT_NE(ReadAll("W31-0012.KRX").find("-3276.8;"), std::string::npos);
    run = Export({"W31-0012.KRX"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.find("-3276.8"), std::string::npos) << run.out;

    // Every family in one JSON Lines file, read back with types; the source
    // column is there for one input as for several.
    ASSERT_EQ(Export({"-o", "header.csv", "M24-0012.KRX"}).exitCode, 0);
    run = Export({"--format", "jsonl", "-o", "all.jsonl", "D24-0008.KRX", "W31-0012.KRX",
                  "M24-0012.KRX"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(CheckTyped("header.csv", "all.jsonl"), "ok\n");
    const std::string all = ReadAll("all.jsonl");
    EXPECT_NE(all.find("\"device_time\":\"2024-05-01T12:05:10\",\"tag\":\"F\""), std::string::npos);
    EXPECT_NE(all.find("\"source\":\"M24-0012.KRX\",\"time\":null,\"device_time\":"
                       "\"2024-05-01T13:45:10\",\"tag\":\"D\",\"device_model\":\"Tarvo-LG\""),
              std::string::npos);
    const size_t sentinel = all.find("\"device_time\":\"2024-05-01T12:05:10\"");
    ASSERT_NE(sentinel, std::string::npos);
    EXPECT_NE(all.find("\"temperature_c\":null", sentinel), std::string::npos);
    for (const char* name : {"israel_light_curve.krx", "logger_session.krx", "water_session.krx"}) {
        const std::string path = std::string(VONDREL_TEST_DATA_DIR) + "/" + name;
        ASSERT_EQ(Export({"--format", "jsonl", "-o", "one.jsonl", path}).exitCode, 0);
        EXPECT_EQ(CheckTyped("header.csv", "one.jsonl"), "ok\n") << name;
    }

    run = Plot({"D24-0008.KRX"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string texts = SvgTexts(ReadAll("D24-0008.KRX.svg"));
    for (const char* label : {"Fluorescence (counts)", "Temperature (°C)", "PAR (µmol m⁻² s⁻¹)",
                              "Oxygen (device units)", "pH", "Light curve 1, 2024-05-01",
                              "light curves: all 1 shown", "Sorbel-KRX id 0a1f \"Greenhouse A\""})
        EXPECT_NE(texts.find(label), std::string::npos) << label << " not in\n" << texts;
    struct stat st {};
    ASSERT_EQ(stat("D24-0008.KRX.svg", &st), 0);
    EXPECT_NE(st.st_mode & S_IRGRP, 0u);  // not left private like a temporary file
    run = Plot({"-o", "logger.png", "M24-0012.KRX"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadAll("logger.png").substr(1, 3), "PNG");
    run = Plot({"-o", "water.svg", "W31-0012.KRX"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(SvgTexts(ReadAll("water.svg")).find("-3000"), std::string::npos);
}

TEST_F(ExportPlotEndToEnd, ExportNeverOverwritesItsInput) {
    const std::string data = ReadAll(std::string(VONDREL_TEST_DATA_DIR) + "/logger_session.krx");
    std::ofstream("u.KRX", std::ios::binary) << data;
    ASSERT_EQ(symlink("u.KRX", "link.KRX"), 0);
    ASSERT_EQ(link("u.KRX", "hard.KRX"), 0);
    for (const char* out : {"u.KRX", "./u.KRX", "link.KRX", "hard.KRX"}) {
        const e2e::sRun run = Export({"-o", out, "other.KRX", "u.KRX"});
        EXPECT_EQ(run.exitCode, 1) << out;
        EXPECT_NE(run.err.find("the output is the input u.KRX"), std::string::npos) << run.err;
        EXPECT_EQ(ReadAll("u.KRX"), data) << out;
    }
    // The output is written beside its name and renamed over it: a reader of
    // the old file keeps the old file, and no temporary file stays behind.
    std::ofstream("old.csv") << "old\n";
    const int reader = open("old.csv", O_RDONLY);
    mkdir("folder", 0755);
    e2e::sRun run = Export({"-o", "old.csv", "u.KRX", "folder"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "folder: is a directory, not a data file\n");
    char old[8] = {};
    EXPECT_EQ(read(reader, old, sizeof old), 4);
    EXPECT_STREQ(old, "old\n");
    close(reader);
    EXPECT_EQ(Lines(ReadAll("old.csv")), 1u + 11u);
    EXPECT_EQ(Listing(".").find(".csv."), std::string::npos) << Listing(".");
}

TEST_F(ExportPlotEndToEnd, BadInputIsReportedAndLeavesNoPicture) {
    const std::string good =
        "2024-05-01; 13:45:10; TLG ;     1; 01; A;  23.5;  11.8;   120;   400;   -1.5;   123;\r\n";
    std::ofstream("bad.krx", std::ios::binary)
        << good << "2024-05-01; 13:45:10; TLG ;     1; 01; A;  23.5;\r\n"
        << good;

    e2e::sRun run = Export({"bad.krx", "missing.krx"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "bad.krx:2: logger record: line ends before channel2\n"
              "missing.krx: No such file or directory\n");
    EXPECT_EQ(Lines(run.out), 3u);  // header and the two good records

    run = Plot({"-o", "bad.png", "bad.krx"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "bad.krx:2: logger record: line ends before channel2\n");
    EXPECT_EQ(Listing("."), "bad.krx ");

    run = Plot({"-o", "picture.gif", "bad.krx"});
    EXPECT_EQ(run.exitCode, 1);
    run = Export({"--format", "xml", "bad.krx"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vondrel-export: unknown format \"xml\" (expected csv, jsonl or sqlite)\n");
}

// A second-family data file: the header, then records from `start` every
// `step` seconds (`count` of them), with a pause of `pause` seconds after
// record `pauseAfter`, and a light curve of eight steps every `curveEvery`
// records (0: none).
std::string SecondFamilyFile(long start, int step, int count, int pauseAfter, long pause,
                             int curveEvery) {
    std::string text =
        "2024-05-02; 08:15:00; V; QV579; Quorvantix (rev 579) data file\r\n"
        "2024-05-02; 08:15:00; D;     7; 0a1f; Device: Tolva-KRX/II; \"Greenhouse 3\"\r\n";
    char line[400];
    const auto stamp = [&](long t, char* out) {
        const time_t s = static_cast<time_t>(t);
        tm p{};
        gmtime_r(&s, &p);
        std::strftime(out, 32, "%Y-%m-%d; %H:%M:%S", &p);
    };
    const auto record = [&](long t, int number, int par, int f, int fm, double temperature) {
        char when[32];
        stamp(t, when);
        const int yield = (fm - f) * 1000 / fm;
        const int etr = par * yield * 84 / 20000;
        const int tenths = static_cast<int>(std::lround(temperature * 10));
        std::snprintf(line, sizeof line,
                      "%s; F   ; %5d; 03; A; %5d; %5d; %5d; 0.%03d; %4d.%01d; %3d.%1d; 0.84; 0; "
                      "Spec: 4; Oxyg: %3d.%1d; pH: %2d.%01d; Conductivity: %5d; Aux:    - ; SG; "
                      "50;\r\n",
                      when, number % 100000, f, fm, par, yield, etr / 10, etr % 10, tenths / 10,
                      std::abs(tenths % 10), 8, 2, 7, 1, 530);
        return std::string(line);
    };
    const auto marker = [&](long t, const char* what) {
        char when[32];
        stamp(t, when);
        return std::string(when) + "; " + what + "\r\n";
    };
    text += marker(start, "SCHS;\"Chart Start\"");
    long t = start;
    for (int i = 0; i < count; ++i) {
        const double day = std::sin((static_cast<double>(t % 86400) / 86400.0 - 0.25) * 2 * M_PI);
        const int par = std::max(0, static_cast<int>(1200 * day));
        text += record(t, i + 1, par, 420 + par / 6, 1650 - par / 3, 18 + 7 * day);
        if (curveEvery > 0 && i % curveEvery == curveEvery / 2) {
            text += marker(t + 30, "SLCS;\"Light Curve start\"");
            for (int s = 0; s < 8; ++s)
                text += record(t + 30 + 10 * s, i + 1, s * 150, 8000 + s * 40, 9000, 20);
            text += marker(t + 100, "SLCE;\"Light Curve end\"");
        }
        t += step;
        if (i + 1 == pauseAfter)
            t += pause;
    }
    return text;
}

TEST_F(ExportPlotEndToEnd, PicturesOfEveryKindOfFile) {
    // Kept under the build tree to be looked at: each family's reference file,
    // a long file, a pause of two days, twelve light curves, a tall page.
    const std::string artifacts = std::string(VONDREL_ARTIFACTS_DIR) + "/plots";
    std::system(("mkdir -p " + artifacts).c_str());
    const long may1 = 1714521600;  // 2024-05-01 00:00:00 UTC
    std::ofstream("long.krx", std::ios::binary)
        << SecondFamilyFile(may1, 60, 40 * 1440, 0, 0, 0);
    std::ofstream("gap.krx", std::ios::binary)
        << SecondFamilyFile(may1, 600, 3 * 144, 2 * 144, 2 * 86400, 0);
    std::ofstream("curves.krx", std::ios::binary)
        << SecondFamilyFile(may1 + 6 * 3600, 300, 12 * 12, 0, 0, 12);
    const std::string data = VONDREL_TEST_DATA_DIR;
    const struct {
        std::string in, out;
        std::vector<std::string> extra;
    } pictures[] = {
        {data + "/israel_light_curve.krx", "second-family.svg", {}},
        {data + "/water_session.krx", "water.png", {}},
        {data + "/logger_session.krx", "logger.png", {}},
        {"long.krx", "long.png", {}},
        {"gap.krx", "gap.svg", {}},
        {"gap.krx", "gap.png", {}},
        {data + "/israel_light_curve.krx", "second-family.png", {}},
        {"curves.krx", "curves.svg", {}},
        {"curves.krx", "curves-tall.png", {"--size", "1400x2400"}},
        {"curves.krx", "curves-3-5.svg", {"--curves", "3-5"}},
    };
    for (const auto& p : pictures) {
        std::vector<std::string> args = p.extra;
        args.insert(args.end(), {"-o", artifacts + "/" + p.out, p.in});
        const e2e::sRun run = Plot(args);
        EXPECT_EQ(run.exitCode, 0) << p.out << ": " << run.err;
    }
    const std::string curves = SvgTexts(ReadAll(artifacts + "/curves.svg"));
    EXPECT_NE(curves.find("light curves: all 12 shown"), std::string::npos) << curves;
    for (int c = 1; c <= 12; ++c)
        EXPECT_NE(curves.find("Light curve " + std::to_string(c) + ", "), std::string::npos) << c;
    const std::string some = SvgTexts(ReadAll(artifacts + "/curves-3-5.svg"));
    EXPECT_NE(some.find("light curves 3-5 of 12 shown"), std::string::npos) << some;
    EXPECT_EQ(some.find("Light curve 1, "), std::string::npos);
    // The gap: a line breaks where the spacing jumps, so no data line steps
    // across the two days (a 10-minute step is under 2 pixels, the pause
    // about 500).
    const std::string gapSvg = ReadAll(artifacts + "/gap.svg");
    EXPECT_NE(SvgTexts(gapSvg).find("Time, 2024-05-01 to 2024-05-05 (UTC)"), std::string::npos);
    const std::vector<e2e::sSvgLine> gapLines = DataLines(gapSvg, 50);
    EXPECT_FALSE(gapLines.empty());
    for (const e2e::sSvgLine& line : gapLines) EXPECT_LT(WidestStep(line), 20.0);
    // The light curves are apart: their steps (F 8000 and more) stay out of
    // the fluorescence panel, whose axis would otherwise reach 8000.
    EXPECT_EQ(curves.find("8000"), std::string::npos) << curves;

    // Standard input, as export reads it.
    const int in = open("curves.krx", O_RDONLY);
    e2e::sStreams streams;
    streams.in = in;
    e2e::sRun run = e2e::RunProgram(VONDREL_PLOT_PATH, {"-o", "stdin.svg", "-"}, {}, 60000,
                                    streams);
    close(in);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(SvgTexts(ReadAll("stdin.svg")).find("standard input"), std::string::npos);

    run = Plot({"--curves", "2-x", "curves.krx"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("--curves 2-x"), std::string::npos) << run.err;
}

// Text from the device goes to the picture as valid UTF-8: a head name in
// Latin-1 (or any bytes) keeps the title, each bad byte shown as U+FFFD.
TEST_F(ExportPlotEndToEnd, AHeadNameThatIsNotUtf8KeepsTheTitle) {
    const struct {
        const char* name;   // the head name as the file holds it
        const char* shown;  // as the picture's title shows it
    } kCases[] = {
        {"Gr\xfcnhaus 3", "Gr\xef\xbf\xbdnhaus 3"},
        {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
        {"Gew\xc3\xa4hr #2", "Gew\xc3\xa4hr #2"},
    };
    for (const auto& c : kCases) {
        std::string text = SecondFamilyFile(1714521600, 600, 50, 0, 0, 0);
        text.replace(text.find("Greenhouse 3"), 12, c.name);
        std::ofstream("head.krx", std::ios::binary) << text;
        const e2e::sRun run = Plot({"-o", "head.svg", "head.krx"});
        EXPECT_EQ(run.exitCode, 0) << c.shown << ": " << run.err;
        const std::string texts = SvgTexts(ReadAll("head.svg"));
        EXPECT_NE(texts.find(std::string("Tolva-KRX/II id 0a1f \"") + c.shown + "\" - head.krx"),
                  std::string::npos)
            << c.shown << ": " << texts;
    }
}

// The text of an SVG picture stands in the file as UTF-8, so a search of the
// file finds a device's name, escaped only where XML needs it: a name with
// '&' and '<' leaves the picture well-formed and reads back as it was.
TEST_F(ExportPlotEndToEnd, TheTextOfAnSvgPictureIsPlainUtf8) {
    const struct {
        const char* name;     // the head name as the data file holds it
        const char* written;  // as the SVG file holds it
    } kCases[] = {
        {"Greenhouse 3", "Greenhouse 3"},
        {"Gew\xc3\xa4hr \xc2\xb5", "Gew\xc3\xa4hr \xc2\xb5"},
        {"Glas & <Haus> 3", "Glas &amp; &lt;Haus&gt; 3"},
    };
    const std::string par = "PAR (\xc2\xb5mol m\xe2\x81\xbb\xc2\xb2 s\xe2\x81\xbb\xc2\xb9)";
    for (const auto& c : kCases) {
        std::string text = SecondFamilyFile(1714521600, 600, 50, 0, 0, 20);
        text.replace(text.find("Greenhouse 3"), 12, c.name);
        std::ofstream("head.krx", std::ios::binary) << text;
        const e2e::sRun run = Plot({"-o", "head.svg", "head.krx"});
        ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
        const std::string svg = ReadAll("head.svg");
        const std::string title = "Tolva-KRX/II id 0a1f \"";
        EXPECT_NE(svg.find(title + c.written + "\" - head.krx<"), std::string::npos) << c.name;
        EXPECT_NE(svg.find(">" + par + "<"), std::string::npos) << c.name;
        EXPECT_EQ(svg.find("&#"), std::string::npos) << c.name;
        const std::string parsed = e2e::ParsedSvgTexts("head.svg");
        EXPECT_NE(parsed.find(title + c.name + "\" - head.krx\n"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find(par + "\n"), std::string::npos) << parsed;
    }
}

TEST_F(ExportPlotEndToEnd, TheLinesOfAnSvgPictureMeetTheLabelsOfItsTicks) {
    // The lines of an SVG are written by the drawing itself, the texts by
    // PLplot: each time label stands centred over a tick, on a wide page
    // and on a tall one (whose units per pixel come from its height), and
    // the data lines lie inside their panels' frames.
    const long may1 = 1714521600;  // 2024-05-01 00:00:00 UTC
    std::ofstream("day.krx", std::ios::binary) << SecondFamilyFile(may1, 300, 288, 0, 0, 0);
    const std::regex timeLabel(R"(^(\d\d-\d\d )?\d\d:\d\d$|^\d{4}-\d\d-\d\d$)");
    for (const char* size : {"1400x900", "600x2400"}) {
        const e2e::sRun run = Plot({"--size", size, "-o", "day.svg", "day.krx"});
        ASSERT_EQ(run.exitCode, 0) << size << ": " << run.err;
        const std::string svg = ReadAll("day.svg");
        std::vector<double> ticks;  // x of the short upright lines of the axes' ink
        double left = 1e9, right = -1e9;
        for (const e2e::sSvgLine& line : e2e::SvgLines(svg)) {
            if (line.stroke != "#282828")
                continue;
            for (const auto& [x, y] : line.points) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
            if (line.points.size() == 2 && line.points[0].first == line.points[1].first)
                ticks.push_back(line.points[0].first);
        }
        int labels = 0;
        for (const e2e::sSvgText& text : e2e::SvgPlacedTexts(svg)) {
            if (!std::regex_match(text.text, timeLabel))
                continue;
            ++labels;
            double nearest = 1e9;
            for (const double x : ticks) nearest = std::min(nearest, std::fabs(x - text.x));
            EXPECT_LE(nearest, 0.15) << size << ": label " << text.text << " at " << text.x;
        }
        EXPECT_GE(labels, 4) << size << "\n" << SvgTexts(svg);
        const std::vector<e2e::sSvgLine> data = DataLines(svg, 50);
        ASSERT_FALSE(data.empty()) << size;
        for (const e2e::sSvgLine& line : data)
            for (const auto& [x, y] : line.points) {
                EXPECT_GE(x, left) << size;
                EXPECT_LE(x, right) << size;
            }
    }
}

// A logger with two heads, one named by its device record: every row says
// which head measured it, and the picture draws one line per head, named in
// the legend, instead of one line that jumps between the heads.
TEST_F(ExportPlotEndToEnd, ALoggersHeadsStayApart) {
    const std::string file = std::string(VONDREL_TEST_DATA_DIR) + "/logger_two_heads.krx";
    const struct {
        const char *tag, *head, *name;
    } kRows[] = {
        {"D", "5", ""},           {"D", "7", ""},           {"TLG", "", ""},
        {"D", "5", "Leaf north"}, {"F", "5", "Leaf north"}, {"F", "7", ""},
        {"F", "5", "Leaf north"}, {"F", "7", ""},           {"F", "5", "Leaf north"},
        {"F", "7", ""},           {"F", "5", "Leaf north"}, {"F", "7", ""},
    };
    const e2e::sRun csv = Export({file});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    const std::vector<std::string> lines = e2e::Lines(csv.out);
    ASSERT_EQ(lines.size(), std::size(kRows) + 1);
    const std::vector<std::string> header = e2e::CsvFields(lines[0]);
    const auto column = [&](const char* name) {
        return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    ASSERT_LT(column("head"), header.size()) << lines[0];
    // The head and its name stand together, before the curve list.
    EXPECT_EQ(column("head_name"), column("head") + 1);
    EXPECT_EQ(column("curve"), column("head_name") + 1);
    const e2e::sRun jsonl = Export({"--format", "jsonl", file});
    ASSERT_EQ(jsonl.exitCode, 0) << jsonl.err;
    const std::vector<std::string> objects = e2e::Lines(jsonl.out);
    ASSERT_EQ(objects.size(), std::size(kRows));
    for (size_t i = 0; i < std::size(kRows); ++i) {
        const std::vector<std::string> row = e2e::CsvFields(lines[i + 1]);
        EXPECT_EQ(row[column("tag")], kRows[i].tag) << i;
        EXPECT_EQ(row[column("head")], kRows[i].head) << i;
        EXPECT_EQ(row[column("head_name")], kRows[i].name) << i;
        const std::string json =
            std::string("\"head\":") + (*kRows[i].head ? kRows[i].head : "null") +
            ",\"head_name\":" + (*kRows[i].name ? '"' + std::string(kRows[i].name) + '"' : "null");
        EXPECT_NE(objects[i].find(json), std::string::npos) << objects[i];
    }

    const e2e::sRun run = Plot({"-o", "heads.svg", file});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string svg = ReadAll("heads.svg");
    const std::string texts = SvgTexts(svg);
    for (const char* legend : {"F (Leaf north)", "Fm (Leaf north)", "F (head 7)", "Fm (head 7)"})
        EXPECT_NE(texts.find(legend), std::string::npos) << legend << "\n" << texts;
    // F, Fm, yield, ETR, PAR and temperature of each head: twelve lines of
    // four points each, none of eight.
    size_t lines4 = 0;
    for (const e2e::sSvgLine& line : e2e::SvgLines(svg)) {
        if (line.stroke == "#282828")
            continue;
        EXPECT_LE(line.points.size(), 4u);
        lines4 += line.points.size() == 4;
    }
    EXPECT_EQ(lines4, 12u);
}

// A file that begins inside a light curve and one cut inside one: each such
// curve is drawn as a curve with no fit, marked partial, never as readings,
// whose F of 8000 and more would stretch the fluorescence axis.
TEST_F(ExportPlotEndToEnd, CurvesThatAFileHoldsOnlyPartOfAreDrawnAsPartialCurves) {
    const std::string whole = SecondFamilyFile(1714521600 + 6 * 3600, 300, 36, 0, 0, 12);
    const auto lineAfter = [&](size_t at, int lines) {
        for (int i = 0; i < lines; ++i) at = whole.find('\n', at) + 1;
        return at;
    };
    const size_t header = lineAfter(0, 2);
    // From the fourth step of the first curve on, and up to the fifth step
    // of the last.
    const size_t begin = lineAfter(whole.find("SLCS"), 4);
    const size_t end = lineAfter(whole.rfind("SLCS"), 6);
    std::ofstream("begins.krx", std::ios::binary) << whole.substr(0, header) + whole.substr(begin);
    std::ofstream("ends.krx", std::ios::binary) << whole.substr(0, end);
    const struct {
        const char* file;
        const char* title;  // the partial curve's panel
        size_t curves;
    } kCases[] = {
        {"begins.krx", "Light curve, 2024-05-01 06:31:00 UTC", 3},
        {"ends.krx", "Light curve 3, 2024-05-01 08:30:30 UTC", 3},
    };
    for (const auto& c : kCases) {
        const e2e::sRun run = Plot({"-o", "partial.svg", c.file});
        ASSERT_EQ(run.exitCode, 0) << c.file << ": " << run.err;
        const std::string texts = SvgTexts(ReadAll("partial.svg"));
        EXPECT_EQ(texts.find("8000"), std::string::npos) << c.file << "\n" << texts;
        const size_t title = texts.find(c.title);
        ASSERT_NE(title, std::string::npos) << c.file << "\n" << texts;
        // That panel, up to the next one's title, says why it has no fit;
        // the whole curves have theirs.
        const std::string panel = texts.substr(title, texts.find("Light curve", title + 1) - title);
        EXPECT_NE(panel.find("\nno fit: partial curve\n"), std::string::npos) << c.file << "\n"
                                                                              << texts;
        EXPECT_EQ(texts.find("partial"), texts.rfind("partial")) << texts;
        size_t panels = 0;
        for (size_t at = texts.find("Light curve"); at != std::string::npos;
             at = texts.find("Light curve", at + 1))
            ++panels;
        EXPECT_EQ(panels, c.curves) << c.file << "\n" << texts;
    }
    // Records before the first marker are readings after all when no marker
    // ends a curve: in a file without markers, and before a curve's start.
    std::ofstream("plain.krx", std::ios::binary) << SecondFamilyFile(1714521600, 300, 20, 0, 0, 0);
    for (const char* file : {"plain.krx", "ends.krx"}) {
        const e2e::sRun run = Plot({"-o", "plain.svg", file});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(SvgTexts(ReadAll("plain.svg")).find("Fluorescence (counts)"), std::string::npos)
            << file;
    }
}

TEST_F(ExportPlotEndToEnd, ExportMemoryStaysFlatOverLongFiles) {
    const std::string line =
        "2024-05-01; 11:45:10; F   ;    17; 03; A;   412;  1530;   250; 0.731;   76.8;  23.5; "
        "0.84; 0; Spec: 4; Oxyg:   8.5; pH:  7.1; Conductivity:   530; Aux:    - ; SG; 50; 0123; "
        "0456\r\n";
    for (const auto& [name, lines] : {std::pair<const char*, int>{"short.krx", 1000},
                                      std::pair<const char*, int>{"long.krx", 200000}}) {
        std::ofstream out(name, std::ios::binary);
        for (int i = 0; i < lines; ++i) out << line;
    }
    const e2e::sRun shortRun = Export({"short.krx"});
    const e2e::sRun longRun = Export({"long.krx"});
    ASSERT_EQ(shortRun.exitCode, 0);
    ASSERT_EQ(longRun.exitCode, 0);
    EXPECT_EQ(Lines(longRun.out), 200001u);
    // 40 MB of input; a loose guard of 4 MiB over the short file's peak.
    EXPECT_LT(longRun.maxRssKb, shortRun.maxRssKb + 4096)
        << shortRun.maxRssKb << " KB for 1000 lines";
}

// The plot reduces each series to the picture's columns as it reads: a long
// file takes no more memory than a short one, a single spike in it still
// reaches the axis, and its lines break at a pause.
TEST_F(ExportPlotEndToEnd, PlotMemoryStaysFlatOverLongFiles) {
    const long may1 = 1714521600;  // 2024-05-01 00:00:00 UTC
    std::ofstream("short.krx", std::ios::binary) << SecondFamilyFile(may1, 60, 1000, 0, 0, 0);
    // A pause of 60 days after the 300 000th record.
    std::string text = SecondFamilyFile(may1, 60, 400000, 300000, 60 * 86400, 0);
    // One F of 9000; the others stay below 700.
    size_t at = 0;
    for (int i = 0; i < 100000; ++i) at = text.find('\n', at) + 1;
    at = text.find("A; ", at) + 3;
    text.replace(at, 5, " 9000");
    std::ofstream("long.krx", std::ios::binary) << text;
    const e2e::sRun shortRun = Plot({"-o", "short.svg", "short.krx"});
    const e2e::sRun longRun = Plot({"-o", "long.svg", "long.krx"});
    ASSERT_EQ(shortRun.exitCode, 0) << shortRun.err;
    ASSERT_EQ(longRun.exitCode, 0) << longRun.err;
    const std::string svg = ReadAll("long.svg");
    EXPECT_NE(SvgTexts(svg).find("8000"), std::string::npos);
    // The lines break at the pause (about 200 pixels) as the whole series'
    // would; elsewhere a step is a pixel or two.
    const std::vector<e2e::sSvgLine> lines = DataLines(svg, 50);
    EXPECT_FALSE(lines.empty());
    for (const e2e::sSvgLine& line : lines) EXPECT_LT(WidestStep(line), 20.0);
    // 400 000 records of seven quantities; a loose guard of 8 MiB over the
    // short file's peak.
    EXPECT_LT(longRun.maxRssKb, shortRun.maxRssKb + 8192)
        << shortRun.maxRssKb << " KB for 1000 records";
}

}  // namespace
