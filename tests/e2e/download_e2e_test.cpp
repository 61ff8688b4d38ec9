// The file catalogue and downloads as a user runs them: the real vondrel
// against vondrel-sim serving the bundled bench, data files written into the
// current directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness.h"

namespace {

// Each test drives the tool on com1 twice in a row, first to list the files of one device address,
// then to download one of them, and compares standard output, standard error, exit code and the
// written file with fixed text. The fixture starts the simulator and moves into a fresh temporary
// folder, so a download lands there and is read back by its bare name. Only what depends on the
// clock, such as start times, duration and rate, is matched by pattern.
const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";

using e2e::ReadAll;

// The simulator on the bench, and the tool run in a folder of its own.
class DownloadEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim_.Start(kBench, error)) << error;
        // mkdtemp replaces the X's of dir_ in place, so the chdir below and the removal in
        // TearDown use the folder's real name. The old folder has to be saved before the chdir.
        ASSERT_NE(mkdtemp(dir_), nullptr);
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(dir_), 0);
    }
    // Goes back first, so that the process does not stay in a deleted folder and the next test's
    // getcwd still works.
    void TearDown() override {
        EXPECT_EQ(chdir(previous_), 0);
        std::system(("rm -rf " + std::string(dir_)).c_str());
    }
    e2e::sRun Tool(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-c", "com1", "-q"};
        all.insert(all.end(), args.begin(), args.end());
        return sim_.RunTool(all);
    }

    e2e::cSimulator sim_;
    char dir_[32] = "/tmp/vondrel-files-XXXXXX";
    char previous_[4096] = {};
};

// The lines a download writes before the records carry the time it started.
const std::regex kStartedLines(
    "\\d{4}-\\d\\d-\\d\\d; \\d\\d:\\d\\d:\\d\\d; V; QV579; Quorvantix \\(rev 579\\) data file\r\n"
    "\\d{4}-\\d\\d-\\d\\d; \\d\\d:\\d\\d:\\d\\d; D;     7; 0a1f; Device: Sorbel-KRX; "
    "\"Greenhouse A\"\r\n");

TEST_F(DownloadEndToEnd, ListThenDownloadAnInstrumentFile) {
    e2e::sRun run = Tool({"-a", "1", "-l"});
    EXPECT_EQ(run.out,
              "\n id    start date/time          size    filename \n"
              "  2    2024-05-01 11:45:10         5    D24-0008.KRX\n"
              "  1    2024-04-30 11:30:00         7    D24-0007.KRX\n"
              "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);

    run = Tool({"-a", "1", "-d", "2"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    // Dataset numbers wrap at max: from 97 to 1 with max 100 the tool reads 97, 98, 99, 0, 1,
    // which is 1 - 97 + 100 + 1 = 5 datasets, the size in the listing.
    EXPECT_TRUE(std::regex_match(
        run.out, std::regex("\nfilename : D24-0008.KRX\nvon      : 97\nbis      : 1\n"
                            "max      : 100\n\ndownloading \"D24-0008.KRX\"....\n"
                            "reading 97\nreading 98\nreading 99\nreading 0\nreading 1\n"
                            "done, 0:0\\d, 5 datasets, \\d\\.\\d\\d datasets/s\n")))
        << run.out;
    const std::string file = ReadAll("D24-0008.KRX");
    std::smatch header;
    ASSERT_TRUE(std::regex_search(file, header, kStartedLines)) << file;
    // regex_search would also accept the two lines further down; position 0 pins them to the
    // start, so that their length is where the records begin.
    EXPECT_EQ(header.position(0), 0);
    // The markers SCHS, SLCS and SLCE are not among the five datasets. Values such as -0.4 and
    // -0.5 check that the sign survives when the whole part is zero.
    EXPECT_EQ(
        file.substr(static_cast<size_t>(header.length(0))),
        "2024-05-01; 11:45:10; SCHS;\"Chart Start\"\r\n"
        "2024-05-01; 11:45:10; Fo  ;    17; 03; A;   412;  1530;   250; 0.731;   76.8;  23.5; "
        "0.84; 0; Spec: 4; Oxyg:   8.5; pH:  7.1; Conductivity:   530; Aux:    - ; SG;  0; 0123; "
        "0456\r\n"
        "2024-05-01; 11:46:10; SLCS;\"Light Curve start\"\r\n"
        "2024-05-01; 11:46:10; F   ;    18; 03; A;   300;  1500;     0; 0.800;    0.0;  23.5; "
        "0.84; 0; Spec: 4; Oxyg:   8.5; pH:  7.1; Conductivity:   530; Aux:    - ; SG; 50; 0300; "
        "1500\r\n"
        "2024-05-01; 11:46:20; F   ;    19; 03; A;   420;  1320;   120; 0.682;   34.4;  23.5; "
        "0.84; 0; Spec: 4; Oxyg:   8.5; pH:  7.1; Conductivity:   530; Aux:    - ; SG; 50; 0420; "
        "1320\r\n"
        "2024-05-01; 11:46:30; F   ;    20; 03; A;   560;  1100;   480; 0.491;   99.0;  -0.4; "
        "0.84; 0; Spec: 4; Oxyg:   8.5; pH:  7.1; Conductivity:   530; Aux:    - ; SG; 50; 0560; "
        "1100\r\n"
        "2024-05-01; 11:46:30; SLCE;\"Light Curve end\"\r\n"
        "2024-05-01; 11:51:50; F   ;    23; 03; A;   412;  1530;   250; 0.731;   76.8;  23.5; "
        "0.84; 0; Spec: 4; Oxyg:  -0.5; pH: -1.2; Conductivity:    - ; Aux:     7; SG; 50;\r\n");

    // A file the device does not have.
    run = Tool({"-a", "1", "-d", "9"});
    // The error is expected on standard output, so a script has to look at the exit code.
    EXPECT_EQ(run.out, "\nerror: file not available\n\n");
    EXPECT_EQ(run.exitCode, 1);
}

TEST_F(DownloadEndToEnd, ListThenDownloadALoggerFile) {
    e2e::sRun run = Tool({"-a", "12", "-l"});
    EXPECT_EQ(run.out,
              "\n id    start date/time          size      filename\n"
              " 12    2024-05-01 11:45:10         4    M24-0012.KRX\n");
    EXPECT_EQ(run.exitCode, 0);

    run = Tool({"-a", "12", "-d", "12"});
    // One percentage comes before each dataset, 100 * n / 4 for n from 0 to 3; the carriage
    // returns redraw a single line, and the spaces after "done" blank out what was there.
    EXPECT_EQ(run.out,
              "\ndownloading 4 datasets to \"M24-0012.KRX\"\n"
              "    0%\r   25%\r   50%\r   75%\rdone                \n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    const std::string file = ReadAll("M24-0012.KRX");
    // Only the first line depends on the clock here. Without any line end, npos + 2 wraps to 1 and
    // the pattern below fails on the one-character prefix.
    const size_t versionEnd = file.find("\r\n") + 2;
    EXPECT_TRUE(std::regex_match(file.substr(0, versionEnd),
                                 std::regex("\\d{4}-\\d\\d-\\d\\d; \\d\\d:\\d\\d:\\d\\d; V; TLG07; "
                                            "Tarvo-LG \\(rev 07\\) data file\r\n")))
        << file;
    // The records stand two hours after the 11:45:10 of the listing, and both times are pinned.
    // Four datasets give six lines, so lines cannot be counted as datasets.
    EXPECT_EQ(file.substr(versionEnd),
              "2024-05-01; 13:45:10; D   ; 05; 1234; device added; \"\"\r\n"
              "2024-05-01; 13:45:10; D   ; 17; ab0c; device added; \"\"\r\n"
              "2024-05-01; 13:45:10; TLG ;     1; 01; A;  23.5;  11.8;   120;   400;   -1.5;   "
              "123;\r\n"
              "2024-05-01; 13:45:40; D   ; 05; 1234; device added; \"Head A\"\r\n"
              "2024-05-01; 13:46:10; F   ;     2; 05; A;   412;  1530;   250; 0.731;   76.8;  "
              "23.5; 0.84; SG; 50; 0123; 0456; 0789\r\n"
              "2024-05-01; 13:47:10; FO  ;     2; 05; A;   412;  1530;    -3; 0.731;     - ;  "
              "23.5; 0.84; Spec:1; AirHum:   65.3; SG; 50;\r\n");
}

}  // namespace
