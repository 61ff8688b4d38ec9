// The column lists of the manual pages against the headers the programs
// print, and the cells of JSON Lines against those of CSV.
//
// A column list of a manual page is a section (.SH or .SS) whose title holds
// the word "columns". Its columns are the bold words of its .TP tags, in
// order: ".B name" is one column, ".BR a \", \" b" the columns a and b, and
// ".BR channel1 \" ... \" channel6" the numbered run channel1 to channel6.
// Every such list is checked below; a new one needs a row in kHeaders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kExport = VONDREL_EXPORT_PATH;
const std::string kData = VONDREL_TEST_DATA_DIR;
const std::string kDoc = std::string(VONDREL_EXAMPLES_DIR) + "/../doc";

// The arguments of a request line (".BR a \", \" b" gives a, ", ", b), the
// escapes "\-" and "\&" read.
std::vector<std::string> RequestArguments(const std::string& line) {
    std::vector<std::string> args;
    std::string arg;
    bool quoted = false, inArg = false;
    for (size_t i = line.find(' '); i != std::string::npos && i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            inArg = true;
        } else if (c == ' ' && !quoted) {
            if (inArg)
                args.push_back(arg);
            arg.clear();
            inArg = false;
        } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '-' || line[i + 1] == '&')) {
            if (line[++i] == '-')
                arg += '-';
            inArg = true;
        } else {
            arg += c;
            inArg = true;
        }
    }
    if (inArg)
        args.push_back(arg);
    return args;
}

// The columns a .TP tag names: its bold words, "a ... b" as the run a to b.
std::vector<std::string> TagColumns(const std::string& tag) {
    std::vector<std::string> bold;
    const std::vector<std::string> args = RequestArguments(tag);
    const bool alternating = tag.rfind(".BR ", 0) == 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (alternating && i % 2 == 1) {
            if (args[i].find("...") != std::string::npos && i + 1 < args.size() && !bold.empty()) {
                // channel1 ... channel6
                const std::string first = bold.back(), last = args[i + 1];
                const size_t digits = first.find_last_not_of("0123456789") + 1;
                const std::string stem = first.substr(0, digits);
                for (int n = std::stoi(first.substr(digits)) + 1;
                     n < std::stoi(last.substr(digits)); ++n)
                    bold.push_back(stem + std::to_string(n));
            }
            continue;
        }
        bold.push_back(args[i]);
    }
    return bold;
}

// The column lists of a manual page by their section title.
std::map<std::string, std::vector<std::string>> ColumnLists(const std::string& page) {
    std::map<std::string, std::vector<std::string>> lists;
    std::vector<std::string>* list = nullptr;
    const std::vector<std::string> lines = e2e::Lines(e2e::ReadAll(page));
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind(".SH ", 0) == 0 || line.rfind(".SS ", 0) == 0) {
            std::string title = line.substr(4);
            title.erase(std::remove(title.begin(), title.end(), '"'), title.end());
            std::string lower = title;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            list = lower.find("columns") != std::string::npos ? &lists[title] : nullptr;
        } else if (list && line == ".TP" && i + 1 < lines.size()) {
            const std::vector<std::string> columns = TagColumns(lines[i + 1]);
            list->insert(list->end(), columns.begin(), columns.end());
        }
    }
    return lists;
}

// `list` without the columns in `leftOut`.
std::vector<std::string> Without(std::vector<std::string> list,
                                 const std::vector<std::string>& leftOut) {
    for (const std::string& name : leftOut)
        list.erase(std::remove(list.begin(), list.end(), name), list.end());
    return list;
}

// An archive with no recording: the tables of an archive still have a header.
class DocumentedColumns : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/vondrel-columns-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        archive_ = dir_ + "/archive";
        const e2e::sRun made = e2e::RunProgram(
            VONDREL_COLLECT_PATH, {"--archive", archive_, "--channel", "com99"}, {}, 20000);
        ASSERT_EQ(access((archive_ + "/manifest.sqlite").c_str(), F_OK), 0) << made.err;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    // The header row of vondrel-export with `args`, one column a line.
    static std::string Header(const std::vector<std::string>& args) {
        const e2e::sRun run = e2e::RunProgram(kExport, args, {}, 30000);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::vector<std::string> lines = e2e::Lines(run.out);
        return lines.empty() ? "" : OneALine(e2e::CsvFields(lines[0]));
    }
    // A list of columns, one a line: a difference shows as lines.
    static std::string OneALine(const std::vector<std::string>& columns) {
        std::string text;
        for (const std::string& c : columns) text += c + "\n";
        return text;
    }

    std::string dir_, archive_;
};

TEST_F(DocumentedColumns, EveryListOfTheManualIsTheHeaderPrinted) {
    const std::map<std::string, std::vector<std::string>> lists =
        ColumnLists(kDoc + "/vondrel-export.1");
    const auto list = [&lists](const std::string& title) {
        const auto at = lists.find(title);
        EXPECT_NE(at, lists.end()) << "no column list " << title;
        return at == lists.end() ? std::vector<std::string>{} : at->second;
    };
    std::vector<std::string> archiveTable = list("Archive columns");
    const std::vector<std::string> records = list("COLUMNS");
    archiveTable.insert(archiveTable.end(), records.begin(), records.end());
    const struct {
        const char* what;
        std::vector<std::string> title;  // the lists it documents
        std::vector<std::string> documented;
        std::vector<std::string> args;
    } kHeaders[] = {
        {"water instrument file", {"COLUMNS"}, records, {kData + "/water_session.krx"}},
        {"second-family file", {"COLUMNS"}, records, {kData + "/israel_light_curve.krx"}},
        {"logger file", {"COLUMNS"}, records, {kData + "/logger_session.krx"}},
        {"archive", {"Archive columns", "COLUMNS"}, archiveTable, {"--archive", archive_}},
        {"light curves of files",
         {"Light-curve columns"},
         Without(list("Light-curve columns"), {"station", "device", "file"}),
         {"--light-curves", kData + "/israel_light_curve.krx"}},
        {"light curves of an archive",
         {"Light-curve columns"},
         Without(list("Light-curve columns"), {"source"}),
         {"--light-curves", "--archive", archive_}},
    };
    std::vector<std::string> checked;
    for (const auto& h : kHeaders) {
        EXPECT_EQ(Header(h.args), OneALine(h.documented)) << h.what;
        checked.insert(checked.end(), h.title.begin(), h.title.end());
    }
    for (const auto& [title, columns] : lists)
        EXPECT_NE(std::find(checked.begin(), checked.end(), title), checked.end())
            << "the column list " << title << " of vondrel-export(1) is checked by no row";
    EXPECT_GT(records.size(), 30u);
}

// Where a CSV cell is empty the JSON Lines value is null, never "" or [],
// and the other way round, in every row of every kind of file.
TEST(ExportCells, AnEmptyCsvCellIsNullInJsonLines) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kData + "/water_session.krx"},
          std::vector<std::string>{kData + "/israel_light_curve.krx"},
          std::vector<std::string>{kData + "/logger_session.krx"},
          std::vector<std::string>{"--light-curves", kData + "/israel_light_curve.krx"}}) {
        std::vector<std::string> jsonArgs = {"--format", "jsonl"};
        jsonArgs.insert(jsonArgs.end(), args.begin(), args.end());
        const std::vector<std::string> csv = e2e::Lines(e2e::RunProgram(kExport, args, {}, 30000).out);
        const std::vector<std::string> json =
            e2e::Lines(e2e::RunProgram(kExport, jsonArgs, {}, 30000).out);
        ASSERT_EQ(csv.size(), json.size() + 1) << args.back();
        ASSERT_GT(json.size(), 0u) << args.back();
        for (size_t row = 0; row < json.size(); ++row) {
            const std::vector<std::string> cells = e2e::CsvFields(csv[row + 1]);
            size_t empty = 0, nulls = 0;
            for (const std::string& c : cells) empty += c.empty();
            for (size_t at = json[row].find(":null"); at != std::string::npos;
                 at = json[row].find(":null", at + 1))
                ++nulls;
            EXPECT_EQ(nulls, empty) << json[row];
            EXPECT_FALSE(e2e::Has(json[row], ":\"\"")) << json[row];
            EXPECT_FALSE(e2e::Has(json[row], ":[]")) << json[row];
        }
    }
}

}  // namespace
