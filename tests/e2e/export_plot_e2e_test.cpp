// vondrel-export and vondrel-plot as a user runs them: on files that the real
// vondrel downloads from vondrel-sim, on a file with bad lines, and on long
// files, whose export must hold no more memory than a short one.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"

namespace {

const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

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

TEST_F(ExportPlotEndToEnd, DownloadedFilesExportAndPlot) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kBench, error)) << error;
    ASSERT_EQ(sim.RunTool({"-c", "com1", "-q", "-a", "1", "-d", "2"}).exitCode, 0);
    ASSERT_EQ(sim.RunTool({"-c", "com1", "-q", "-a", "12", "-d", "12"}).exitCode, 0);

    e2e::sRun run = Export({"D24-0008.KRX"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Lines(run.out), 1u + 5u);  // header and five records
    EXPECT_EQ(run.out.substr(run.out.find('\n') + 1, 80),
              "2024-05-01T11:45:10Z,Fo,Sorbel-KRX,7,Greenhouse A,1,,,17,3,412,1530,250,0.731,76");

    // Several inputs: a source column; JSON Lines into a file.
    run = Export({"--format", "jsonl", "-o", "all.jsonl", "D24-0008.KRX", "M24-0012.KRX"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    const std::string all = ReadAll("all.jsonl");
    EXPECT_EQ(all.rfind("{\"source\":\"D24-0008.KRX\",\"time\":\"2024-05-01T11:45:10Z\"", 0), 0u);
    EXPECT_NE(all.find("{\"source\":\"M24-0012.KRX\",\"time\":\"2024-05-01T13:45:10\",\"tag\":"
                       "\"D\",\"device_type\":\"Tarvo-LG\""),
              std::string::npos);

    run = Plot({"D24-0008.KRX"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string svg = ReadAll("D24-0008.KRX.svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat("D24-0008.KRX.svg", &st), 0);
    EXPECT_NE(st.st_mode & S_IRGRP, 0u);  // not left private like a temporary file
    run = Plot({"-o", "logger.png", "M24-0012.KRX"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadAll("logger.png").substr(1, 3), "PNG");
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

}  // namespace
