// vondrel-export --archive over an archive that the real vondrel-collect
// filled from vondrel-sim: two stations, an instrument whose files overlap
// and one that is still recording, a logger; the table against the per-file
// exports, the selections, and the measurements database read back through
// SQLite.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

const std::string kCollect = VONDREL_COLLECT_PATH;
const std::string kExport = VONDREL_EXPORT_PATH;
const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";

using e2e::Lines;
using e2e::ReadAll;
using e2e::SvgTexts;

using e2e::WriteFile;

// A CSV line without its first `n` fields.
std::string Without(const std::string& line, size_t n) {
    size_t at = 0;
    bool quoted = false;
    for (size_t i = 0; i < line.size() && n > 0; ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == ',' && !quoted && --n == 0)
            at = i + 1;
    }
    return line.substr(at);
}

// Rows of a query, each row's columns joined by "|".
std::vector<std::string> Query(const std::string& db, const std::string& sql) {
    return e2e::QueryDatabase(db, sql);
}

bool Exec(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    const bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
                    sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(h);
    return ok;
}

// Every record of a measurements database: table, station, device, time,
// key and the recording's path, in one order.
std::vector<std::string> Records(const std::string& db) {
    std::vector<std::string> all;
    for (const std::string& table : Query(db, "SELECT name FROM record_tables ORDER BY name"))
        for (const std::string& row :
             Query(db, "SELECT '" + table + "', m.station, m.device, m.time_unix, m.record_key, "
                       "r.path FROM \"" + table + "\" m JOIN recordings r ON r.id = m.recording "
                       "ORDER BY 2, 3, 4, 5"))
            all.push_back(row);
    return all;
}

e2e::sRun Export(const std::vector<std::string>& args, int timeoutMs = 60000) {
    return e2e::RunProgram(kExport, args, {}, timeoutMs);
}

// The archive of the suite: station "north" (an instrument whose files 1 and
// 2 share three datasets and whose file 3 grows between the two runs) over a
// pseudo-terminal, station "south" (the bench: two instruments and a logger)
// over TCP. The collector keeps a measurements database with [export].
class ArchiveExport : public ::testing::Test {
  protected:
    // The archive is built once, by the first test that runs. A failure to
    // build it fails that test and every later one: as a suite set-up it would
    // show as tests skipped, not failed.
    void SetUp() override {
        static bool tried = false;
        static bool built = false;
        if (!tried) {
            tried = true;
            Build();
            built = !HasFatalFailure();
        }
        ASSERT_TRUE(built) << "the suite's archive could not be built";
    }
    static void Build() {
        char dir[] = "/tmp/vondrel-archive-export-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        archive_ = dir_ + "/archive";
        db_ = dir_ + "/measurements.sqlite";
        north_ = std::make_unique<e2e::cSimulator>();
        south_ = std::make_unique<e2e::cSimulator>();
        WriteFile(dir_ + "/north.ini",
                  "[bus]\nline_time = no\n[device s]\naddress = 1\ntype = 0x03\n"
                  "device_number = 77\nring_capacity = 50\n"
                  "file1 = number 1, first 0, last 5\n"
                  "file2 = number 2, first 3, last 8\n"
                  "file3 = number 3, first 20, last 21, grow 1000, until 25\n"
                  "datasets_fill = time 2024-05-01 10:00:00, fluoF 400, fluoFm 1500, par 100, "
                  "temp 200, etr_factor 84, oxygen 85, ph 71, conductivity 530\n");
        std::string error;
        ASSERT_TRUE(north_->Start(dir_ + "/north.ini", error)) << error;
        ASSERT_TRUE(south_->Start(kBench, error, true)) << error;
        config_ = dir_ + "/collect.ini";
        WriteFile(config_, "[archive]\npath = archive\n\n[station north]\nchannel = com1\n"
                           "addresses = 1\n\n[station south]\nchannel = net 127.0.0.1:" +
                               std::to_string(south_->TcpPort()) +
                               "\naddresses = 1, 5, 12\n\n[export]\nsqlite = measurements.sqlite\n");
        e2e::sRun run = Collect();
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        ASSERT_NE(run.out.find("north 1 D77-0003.KRX: new (partial)"), std::string::npos)
            << run.out;
        ASSERT_EQ(run.err, "");
        std::system(("cp " + db_ + " " + dir_ + "/first.sqlite").c_str());
        firstCsv_ = Export({"--archive", archive_}).out;
        // File 3 grows to its end.
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        run = Collect();
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        ASSERT_NE(run.out.find("north 1 D77-0003.KRX: updated"), std::string::npos) << run.out;
    }
    static void TearDownTestSuite() {
        north_.reset();
        south_.reset();
        std::system(("rm -rf " + dir_).c_str());
    }
    static e2e::sRun Collect() {
        return e2e::RunProgram(kCollect, {config_}, {{"TESSARK_COMDIR", north_->Folder()}},
                               120000);
    }
    // The archive's recordings: path, device folder name, station.
    static std::vector<std::string> Recordings() {
        return Query(archive_ + "/manifest.sqlite",
                     "SELECT path FROM recordings ORDER BY station, path");
    }

    static std::string dir_, archive_, db_, config_, firstCsv_;
    static std::unique_ptr<e2e::cSimulator> north_, south_;
};
std::string ArchiveExport::dir_, ArchiveExport::archive_, ArchiveExport::db_,
    ArchiveExport::config_, ArchiveExport::firstCsv_;
std::unique_ptr<e2e::cSimulator> ArchiveExport::north_, ArchiveExport::south_;

// Per recording, the rows of the archive export are the rows of the per-file
// export of that file, in their order; the three datasets both files 1 and 2
// hold stand once, under file 1; the table runs by station, device and time.
TEST_F(ArchiveExport, RowsAreThoseOfThePerFileExportsEachRecordOnceSorted) {
    const e2e::sRun run = Export({"--archive", archive_});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> rows = Lines(run.out);
    ASSERT_FALSE(rows.empty());
    const std::vector<std::string> paths = Recordings();
    ASSERT_EQ(paths.size(), 7u);  // north: 3 files; south: 2 + 1 + 1

    const e2e::sRun one = Export({archive_ + "/" + paths[0]});
    const std::string perFileHeader = Lines(one.out)[0];
    EXPECT_EQ(rows[0], "station,device,file,file_number," + perFileHeader);
    const std::vector<std::string> header = e2e::CsvFields(rows[0]);
    const size_t time = std::find(header.begin(), header.end(), "time") - header.begin();
    const size_t deviceTime =
        std::find(header.begin(), header.end(), "device_time") - header.begin();
    ASSERT_LT(deviceTime, header.size());

    std::map<std::string, std::vector<std::string>> byFile;  // station/file -> data columns
    std::vector<std::string> order;
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string> f = e2e::CsvFields(rows[i]);
        EXPECT_EQ(f[4], f[0] + "/" + f[1] + "/" + f[2]);  // the source: the archive's path
        byFile[f[4]].push_back(Without(rows[i], 5));
        // A logger's records have no UTC time: they go by the device's.
        order.push_back(f[0] + "|" + f[1] + "|" + (f[time].empty() ? f[deviceTime] : f[time]));
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

    size_t perFileRows = 0;
    for (const std::string& path : paths) {
        const e2e::sRun file = Export({archive_ + "/" + path});
        ASSERT_EQ(file.exitCode, 0) << path << file.err;
        std::vector<std::string> expected;
        for (const std::string& line : Lines(file.out)) expected.push_back(Without(line, 1));
        expected.erase(expected.begin());
        perFileRows += expected.size();
        // File 2's first three records are file 1's last three.
        if (path == "north/Sorbel-KRX-77/D77-0002.KRX")
            expected.erase(expected.begin(), expected.begin() + 3);
        EXPECT_EQ(byFile[path], expected) << path;
    }
    EXPECT_EQ(rows.size() - 1, perFileRows - 3);
    // North: 6 + 6 + 6 datasets (file 3 grew from 2 to 6).
    EXPECT_EQ(byFile["north/Sorbel-KRX-77/D77-0003.KRX"].size(), 6u);

    // JSON Lines: the same records, the same leading values.
    const e2e::sRun jsonl = Export({"--archive", archive_, "--format", "jsonl"});
    ASSERT_EQ(jsonl.exitCode, 0) << jsonl.err;
    const std::vector<std::string> objects = Lines(jsonl.out);
    ASSERT_EQ(objects.size(), rows.size() - 1);
    EXPECT_EQ(objects[0].rfind("{\"station\":\"north\",\"device\":\"Sorbel-KRX-77\",\"file\":"
                               "\"D77-0001.KRX\",\"file_number\":1,\"source\":"
                               "\"north/Sorbel-KRX-77/D77-0001.KRX\",\"time\":",
                               0),
              0u)
        << objects[0];
}

// Each selection gives exactly the rows of the whole table that match it, and
// opens only what can hold them.
TEST_F(ArchiveExport, SelectionsGiveExactlyTheMatchingRows) {
    const std::vector<std::string> all = Lines(Export({"--archive", archive_}).out);
    ASSERT_GT(all.size(), 10u);
    const std::vector<std::string> header = e2e::CsvFields(all[0]);
    const size_t time = std::find(header.begin(), header.end(), "time") - header.begin();
    const size_t deviceTime =
        std::find(header.begin(), header.end(), "device_time") - header.begin();
    const struct {
        std::vector<std::string> args;
        std::string station, device, since, until;  // empty: any
    } kCases[] = {
        {{"--station", "north"}, "north", "", "", ""},
        {{"--station", "south", "--device", "Tarvo-LG-2024"}, "south", "Tarvo-LG-2024", "", ""},
        {{"--device", "Sorbel-KRX-77"}, "", "Sorbel-KRX-77", "", ""},
        {{"--since", "2024-05-01T11:46"}, "", "", "2024-05-01T11:46:00", ""},
        {{"--until", "2024-05-01T10:03:00Z"}, "", "", "", "2024-05-01T10:03:00"},
        {{"--since", "2024-05-01", "--until", "2024-05-01"}, "", "", "2024-05-01", "2024-05-01~"},
        {{"--since", "2024-05-02"}, "", "", "2024-05-02", ""},
        {{"--station", "north", "--since", "2024-05-01 10:04:00", "--until",
          "2024-05-01T10:21:00"},
         "north", "", "2024-05-01T10:04:00", "2024-05-01T10:21:00"},
        // A device named in another case; times with their offset from UTC.
        {{"--device", "sorbel-krx-77"}, "", "Sorbel-KRX-77", "", ""},
        {{"--device", "SORBEL-KRX-77", "--device", "tarvo-lg-2024"}, "", "", "", ""},
        {{"--since", "2024-05-01T13:46:00+02:00"}, "", "", "2024-05-01T11:46:00", ""},
        {{"--since", "2024-05-01T04:34-0530"}, "", "", "2024-05-01T10:04:00", ""},
        {{"--until", "2024-05-01T12:03+02"}, "", "", "", "2024-05-01T10:03:59"},
    };
    for (const auto& c : kCases) {
        std::vector<std::string> args = {"--archive", archive_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const e2e::sRun run = Export(args);
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        ASSERT_EQ(run.exitCode, 0) << what << run.err;
        std::vector<std::string> expected = {all[0]};
        for (size_t i = 1; i < all.size(); ++i) {
            const std::vector<std::string> f = e2e::CsvFields(all[i]);
            const std::string t = (f[time].empty() ? f[deviceTime] : f[time]).substr(0, 19);
            const bool device = c.device.empty()
                                    ? c.args[0] != "--device" ||
                                          f[1] == "Sorbel-KRX-77" || f[1] == "Tarvo-LG-2024"
                                    : f[1] == c.device;
            if ((c.station.empty() || f[0] == c.station) && device &&
                (c.since.empty() || t >= c.since) && (c.until.empty() || t <= c.until))
                expected.push_back(all[i]);
        }
        EXPECT_EQ(Lines(run.out), expected) << what;
    }
    // A period after the last collection opens no file at all.
    const e2e::sRun none = Export({"--archive", archive_, "--since", "2099-01-01"});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(Lines(none.out).size(), 1u);
}

// The database the collector keeps holds the table's records, typed, with
// the view to the recordings, and reads back through the sqlite3 shell.
TEST_F(ArchiveExport, DatabaseHoldsTheTableTypedAndReadsBackThroughSqlite) {
    const std::vector<std::string> csv = Lines(Export({"--archive", archive_}).out);
    const std::vector<std::string> records = Records(db_);
    EXPECT_EQ(records.size(), csv.size() - 1);
    EXPECT_EQ(Query(db_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(Query(db_, "SELECT name FROM record_tables ORDER BY name"),
              (std::vector<std::string>{"fluorescence_records", "logger_device_records",
                                        "logger_fluorescence_records", "logger_records",
                                        "water_fluorescence_records"}));
    // One type per column; times as text and as seconds.
    EXPECT_EQ(Query(db_, "SELECT DISTINCT typeof(station), typeof(time), typeof(time_unix), "
                         "typeof(device_model), typeof(fluo_f), typeof(yield), typeof(curve) "
                         "FROM fluorescence_records WHERE curve IS NOT NULL AND yield IS NOT NULL"),
              std::vector<std::string>{"text|text|integer|text|integer|real|text"});
    EXPECT_EQ(Query(db_, "SELECT time, time_unix, yield, curve FROM fluorescence_records WHERE "
                         "device = 'Sorbel-KRX-2024' ORDER BY time_unix LIMIT 1"),
              std::vector<std::string>{"2024-04-30T11:30:00Z|1714476600|0.731|[123,456]"});
    // An empty cell is a null in the database (an empty curve list an empty
    // array), also right after a row where the same column held a value.
    {
        const std::vector<std::string> header = e2e::CsvFields(csv[0]);
        for (const char* column :
             {"curve", "yield", "light_curve", "light_curve_step", "head", "head_name"}) {
            const auto at = std::find(header.begin(), header.end(), column);
            ASSERT_NE(at, header.end()) << column;
            const size_t index = static_cast<size_t>(at - header.begin());
            size_t filled = 0;
            for (size_t i = 1; i < csv.size(); ++i)
                if (!e2e::CsvFields(csv[i])[index].empty())
                    ++filled;
            size_t stored = 0;
            for (const std::string& table : Query(db_, "SELECT name FROM record_tables"))
                if (!Query(db_, "SELECT 1 FROM pragma_table_info('" + table + "') WHERE name = '" +
                                    column + "'")
                         .empty())
                    stored += std::stoul(Query(db_, "SELECT count(*) FROM \"" + table +
                                                        "\" WHERE \"" + column + "\" IS NOT NULL AND \"" + column +
                                                        "\" <> '[]'")[0]);
            EXPECT_EQ(stored, filled) << column;
        }
    }
    // The logger's fluorescence records name their head, as its device record does.
    EXPECT_EQ(Query(db_, "SELECT DISTINCT head, head_name FROM logger_fluorescence_records"),
              std::vector<std::string>{"5|Head A"});
    EXPECT_EQ(Query(db_,
                    "SELECT DISTINCT head, head_name FROM fluorescence_records WHERE "
                    "device = 'Sorbel-KRX-77'"),
              std::vector<std::string>{"0|"});
    EXPECT_EQ(Query(db_, "SELECT count(*) FROM fluorescence_records_with_recording WHERE "
                         "recording_path LIKE 'north/Sorbel-KRX-77/%' AND recording_complete = 1"),
              std::vector<std::string>{"15"});  // 6 + 6 + 6, three of them shared
    EXPECT_EQ(Query(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                         "sql LIKE '%(station, device, device_time_unix, record_key)%'"),
              std::vector<std::string>{"5"});
    // The sqlite3 shell reads it as it is.
    FILE* shell = popen(("sqlite3 -readonly " + db_ +
                         " 'SELECT count(*) FROM recordings; SELECT sum(records) FROM recordings;'"
                         " 2>&1")
                            .c_str(),
                        "r");
    ASSERT_NE(shell, nullptr);
    char out[256] = {0};
    const size_t n = fread(out, 1, sizeof out - 1, shell);
    EXPECT_EQ(pclose(shell), 0) << out;
    EXPECT_EQ(std::string(out, n), "7\n" + std::to_string(csv.size() - 1 + 3) + "\n");
}

// The update after the grown file's second download rewrote that recording's
// rows only; a run with nothing changed changes nothing; the result is what a
// database made from scratch holds.
TEST_F(ArchiveExport, IncrementalUpdateRewritesOnlyWhatChanged) {
    const std::string first = dir_ + "/first.sqlite";
    const std::string rows =
        "SELECT r.path, m.rowid, m.time FROM fluorescence_records m JOIN recordings r ON "
        "r.id = m.recording ORDER BY m.rowid";
    const std::vector<std::string> before = Query(first, rows);
    const std::vector<std::string> after = Query(db_, rows);
    const auto grown = [](const std::string& row) {
        return row.rfind("north/Sorbel-KRX-77/D77-0003.KRX|", 0) == 0;
    };
    std::vector<std::string> keptBefore, keptAfter;
    size_t grownAfter = 0;
    for (const std::string& r : before)
        if (!grown(r))
            keptBefore.push_back(r);
    for (const std::string& r : after) {
        if (!grown(r))
            keptAfter.push_back(r);
        grownAfter += grown(r);
    }
    EXPECT_EQ(keptAfter, keptBefore);  // the same rows under the same row ids
    EXPECT_EQ(grownAfter, 6u);
    EXPECT_EQ(before.size() + 4, after.size());
    EXPECT_EQ(Lines(firstCsv_).size() + 4, Lines(Export({"--archive", archive_}).out).size());

    // Nothing changed: nothing is written.
    const std::vector<std::string> all = Records(db_);
    const std::string sum = ReadAll(db_);
    e2e::sRun run = Export({"--archive", archive_, "--format", "sqlite", "-o", db_});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Records(db_), all);

    // From scratch: the same records.
    const std::string fresh = dir_ + "/fresh.sqlite";
    run = Export({"--archive", archive_, "--format", "sqlite", "-o", fresh});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Records(fresh), all);

    // A recording that leaves the manifest leaves the database; the records
    // it shared with file 2 come back under file 2.
    const std::string copy = dir_ + "/copy";
    std::system(("rm -rf " + copy + " && cp -a " + archive_ + " " + copy).c_str());
    ASSERT_TRUE(Exec(copy + "/manifest.sqlite",
                     "DELETE FROM recordings WHERE path = 'north/Sorbel-KRX-77/D77-0001.KRX'"));
    run = Export({"--archive", copy, "--format", "sqlite", "-o", fresh});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Query(fresh, "SELECT count(*) FROM fluorescence_records WHERE file = 'D77-0002.KRX'"),
              std::vector<std::string>{"6"});
    EXPECT_EQ(Query(fresh, "SELECT count(*) FROM recordings"), std::vector<std::string>{"6"});
    const std::string freshCopy = dir_ + "/fresh-copy.sqlite";
    run = Export({"--archive", copy, "--format", "sqlite", "-o", freshCopy});
    EXPECT_EQ(Query(fresh, "SELECT count(*) FROM fluorescence_records"),
              Query(freshCopy, "SELECT count(*) FROM fluorescence_records"));
}

// A logger's records carry its own clock, whose zone is unknown: no UTC time,
// the clock in device_time_unix, which keys its records; a recording that
// holds the same records again adds none. An instrument's clock is UTC.
TEST_F(ArchiveExport, ALoggersClockIsItsOwnColumnAndKeysItsRecordsOnce) {
    const char* const kLoggerTables[] = {"logger_records", "logger_device_records",
                                         "logger_fluorescence_records"};
    const std::string copy = dir_ + "/logger-copy";
    std::system(("rm -rf " + copy + " && cp -a " + archive_ + " " + copy).c_str());
    const std::string db = dir_ + "/logger.sqlite";
    e2e::sRun run = Export({"--archive", copy, "--format", "sqlite", "-o", db});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::map<std::string, std::vector<std::string>> rows;
    for (const std::string table : kLoggerTables) {
        const std::string from = " FROM " + table;
        EXPECT_NE(Query(db, "SELECT count(*)" + from), std::vector<std::string>{"0"}) << table;
        EXPECT_EQ(Query(db, "SELECT count(*)" + from + " WHERE time_unix IS NOT NULL OR time IS "
                            "NOT NULL OR device_time_unix IS NOT CAST(strftime('%s', "
                            "device_time) AS INTEGER)"),
                  std::vector<std::string>{"0"})
            << table;
        rows[table] = Query(db, "SELECT device_time_unix, record_key" + from + " ORDER BY 1, 2");
    }
    EXPECT_EQ(Query(db, "SELECT count(*) FROM fluorescence_records WHERE time_unix IS NOT "
                        "device_time_unix OR time_unix IS NOT CAST(strftime('%s', time) AS "
                        "INTEGER)"),
              std::vector<std::string>{"0"});
    // The logger's recording a second time, under another file number.
    const std::vector<std::string> paths =
        Query(db, "SELECT DISTINCT r.path FROM logger_records m JOIN recordings r ON r.id = "
                  "m.recording");
    ASSERT_EQ(paths.size(), 1u);
    std::system(("cp " + copy + "/" + paths[0] + " " + copy + "/" + paths[0] + ".again").c_str());
    ASSERT_TRUE(Exec(copy + "/manifest.sqlite",
                     "INSERT INTO recordings SELECT station, device_type, device_number, address, "
                     "file_number + 100, start_time, catalogue_size, complete, path || '.again', "
                     "bytes, sha256, first_collected, last_collected FROM recordings WHERE path "
                     "= '" + paths[0] + "'"));
    run = Export({"--archive", copy, "--format", "sqlite", "-o", db});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Query(db, "SELECT count(*) FROM recordings WHERE path LIKE '%.again'"),
              std::vector<std::string>{"1"});
    for (const std::string table : kLoggerTables)
        EXPECT_EQ(Query(db, "SELECT device_time_unix, record_key FROM " + table + " ORDER BY 1, 2"),
                  rows[table])
            << table;

    // A database of the layout before, whose logger rows had the device's
    // clock as time_unix, has its record tables made again by its next update.
    const std::vector<std::string> records = Records(db);
    ASSERT_TRUE(Exec(db, "UPDATE logger_records SET time_unix = device_time_unix; "
                         "PRAGMA user_version = 1"));
    run = Export({"--archive", copy, "--format", "sqlite", "-o", db});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Query(db, "PRAGMA user_version"), std::vector<std::string>{"2"});
    EXPECT_EQ(Query(db, "SELECT count(*) FROM logger_records WHERE time_unix IS NOT NULL"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(Records(db), records);
}

// A program in the middle of reading a database (a notebook holding a read
// transaction): it keeps seeing the database as it was when it began. With
// `hold` false it only looks, between transactions.
class cReader {
  public:
    explicit cReader(const std::string& db, bool hold = true) {
        sqlite3_open(db.c_str(), &h_);
        reading_ = sqlite3_exec(h_, hold ? "BEGIN; SELECT count(*) FROM recordings" : "", nullptr,
                                nullptr, nullptr) == SQLITE_OK;
    }
    ~cReader() { sqlite3_close(h_); }
    bool Reading() const { return reading_; }
    std::string Count(const std::string& table) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(h_, ("SELECT count(*) FROM " + table).c_str(), -1, &s, nullptr);
        const std::string n =
            sqlite3_step(s) == SQLITE_ROW ? std::to_string(sqlite3_column_int64(s, 0)) : "none";
        sqlite3_finalize(s);
        return n;
    }
    // How many transactions other connections have committed, as it sees it.
    int64_t DataVersion() {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(h_, "PRAGMA data_version", -1, &s, nullptr);
        const int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
        sqlite3_finalize(s);
        return v;
    }
    void End() { sqlite3_exec(h_, "COMMIT", nullptr, nullptr, nullptr); }

  private:
    sqlite3* h_ = nullptr;
    bool reading_ = false;
};

// A reader of the database holds up neither the collection nor an export:
// the collection runs through, and an export with something to write writes
// it past the reader, who goes on seeing the database as it was. A run with
// nothing new commits nothing at all.
TEST_F(ArchiveExport, AReaderHoldsUpNeitherTheCollectionNorAnExport) {
    EXPECT_EQ(Query(db_, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    {
        cReader reader(db_);
        cReader watch(db_, false);
        ASSERT_TRUE(reader.Reading());
        const int64_t version = watch.DataVersion();
        const e2e::sRun run = Collect();
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(watch.DataVersion(), version);  // nothing new, nothing written
    }

    const std::string db = dir_ + "/read.sqlite";
    ASSERT_EQ(Export({"--archive", archive_, "--format", "sqlite", "-o", db}).exitCode, 0);
    const std::vector<std::string> all = Records(db);
    // A recording and its records gone: the next update puts them back.
    std::string drop = "BEGIN;";
    for (const std::string& table : Query(db, "SELECT name FROM record_tables"))
        drop += "DELETE FROM \"" + table + "\" WHERE recording = 1;";
    ASSERT_TRUE(Exec(db, drop + "DELETE FROM recordings WHERE id = 1; COMMIT;"));
    cReader reader(db);
    ASSERT_TRUE(reader.Reading());
    const e2e::sRun run = Export({"--archive", archive_, "--format", "sqlite", "-o", db}, 30000);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_LT(run.wallMs, 5000);  // the stated wait, a loose guard: it did not wait at all
    EXPECT_EQ(Records(db), all);
    EXPECT_EQ(reader.Count("recordings"), "6");  // as it was when it began
    reader.End();
    EXPECT_EQ(reader.Count("recordings"), "7");
}

// A database of an earlier version (a rollback journal, no write-ahead log)
// gets its log with the next update, which has to wait for its readers: a
// reader that stays past the wait leaves it as it was, said on standard
// error, and the collection itself succeeds. Once the reader is done, the
// next run updates it.
TEST_F(ArchiveExport, AReaderOfAnEarlierDatabaseSkipsItsUpdateNotTheCollection) {
    const std::string db = dir_ + "/earlier.sqlite";
    ASSERT_EQ(Export({"--archive", archive_, "--format", "sqlite", "-o", db}).exitCode, 0);
    ASSERT_TRUE(Exec(db, "PRAGMA journal_mode = DELETE; DELETE FROM recordings WHERE id = 1"));
    ASSERT_EQ(Query(db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
    std::string config = ReadAll(config_);
    const size_t at = config.find("sqlite = measurements.sqlite");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, std::string("sqlite = measurements.sqlite").size(),
                   "sqlite = earlier.sqlite");
    WriteFile(dir_ + "/earlier.ini", config);
    const auto collect = [] {
        return e2e::RunProgram(kCollect, {dir_ + "/earlier.ini"},
                               {{"TESSARK_COMDIR", north_->Folder()}}, 120000);
    };
    const e2e::sRun plain = Collect();  // the time of a run that waits for nothing
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    {
        cReader reader(db);
        ASSERT_TRUE(reader.Reading());
        const e2e::sRun run = collect();
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "vondrel-collect: export skipped: " + db +
                               ": locked by another program for more than 5 s; not updated\n");
        EXPECT_NE(run.out.find("collected "), std::string::npos) << run.out;
        // A loose guard: it waited the stated 5 s, not much more.
        EXPECT_LT(run.wallMs, plain.wallMs + 15000);
    }
    EXPECT_EQ(Query(db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
    EXPECT_EQ(Query(db, "SELECT count(*) FROM recordings"), std::vector<std::string>{"6"});
    const e2e::sRun run = collect();
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Query(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(Query(db, "SELECT count(*) FROM recordings"), std::vector<std::string>{"7"});
}

TEST_F(ArchiveExport, ManifestProblemsExitWith2AndBadLinesWith1AfterTheRest) {
    // No manifest; another schema; locked by a writer for longer than the wait.
    const std::string copy = dir_ + "/faults";
    std::system(("rm -rf " + copy + " && cp -a " + archive_ + " " + copy).c_str());
    e2e::sRun run = Export({"--archive", dir_ + "/nowhere"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("nowhere/manifest.sqlite: no manifest"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    const std::string out = dir_ + "/kept.csv";
    WriteFile(out, "kept\n");
    run = Export({"--archive", dir_ + "/nowhere", "-o", out});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(ReadAll(out), "kept\n");
    run = Export({"--archive", dir_ + "/nowhere", "--format", "sqlite", "-o", out});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(ReadAll(out), "kept\n");

    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((copy + "/manifest.sqlite").c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                                   "UPDATE runs SET message = message",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    run = Export({"--archive", copy}, 30000);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("locked"), std::string::npos) << run.err;
    EXPECT_LT(run.wallMs, 20000);
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);

    ASSERT_TRUE(Exec(copy + "/manifest.sqlite", "PRAGMA user_version = 7"));
    run = Export({"--archive", copy});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("schema version 7"), std::string::npos) << run.err;
    ASSERT_TRUE(Exec(copy + "/manifest.sqlite", "PRAGMA user_version = 0"));

    // A damaged line: named, left out, the rest written.
    const std::string file = copy + "/north/Sorbel-KRX-77/D77-0002.KRX";
    std::string text = ReadAll(file);
    const size_t third = text.find("\n", text.find("F   ;") + 1);
    text.insert(third + 1, "2024-05-01; 10:0x:00; F   ; broken\r\n");
    WriteFile(file, text);
    const size_t line = std::count(text.begin(), text.begin() + third + 1, '\n') + 1;
    run = Export({"--archive", copy});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(file + ":" + std::to_string(line) + ": "), std::string::npos)
        << run.err;
    EXPECT_EQ(Lines(run.out), Lines(Export({"--archive", archive_}).out));
    // A file the manifest names that is gone.
    std::remove((copy + "/south/Drellin-31/W31-0012.KRX").c_str());
    run = Export({"--archive", copy, "--format", "jsonl"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("W31-0012.KRX: No such file or directory"), std::string::npos)
        << run.err;
    // A database of something else is left alone.
    const std::string other = dir_ + "/other.sqlite";
    ASSERT_TRUE(Exec(other, "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES ('x')"));
    run = Export({"--archive", archive_, "--format", "sqlite", "-o", other});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("not a measurements database"), std::string::npos) << run.err;
    EXPECT_EQ(Query(other, "SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"1"});
}

// A date the calendar does not have is refused by both programs, naming it,
// before the archive is looked at; a text of another form is what it was.
TEST(ArchiveSelectionTimes, ImpossibleDatesAreRefusedNamingThem) {
    const struct {
        const char* program;
        const char* option;
        const char* value;
        const char* err;
    } kCases[] = {
        {VONDREL_EXPORT_PATH, "--until", "2023-02-29",
         "vondrel-export: --until 2023-02-29: no such date (February 2023 has 28 days)\n"},
        {VONDREL_EXPORT_PATH, "--since", "2024-05-01T24:00",
         "vondrel-export: --since 2024-05-01T24:00: no such time (hours run from 00 to 23)\n"},
        {VONDREL_PLOT_PATH, "--since", "2024-04-31",
         "vondrel-plot: --since 2024-04-31: no such date (April 2024 has 30 days)\n"},
        {VONDREL_PLOT_PATH, "--until", "2024-13-01",
         "vondrel-plot: --until 2024-13-01: no such date (months run from 01 to 12)\n"},
        {VONDREL_PLOT_PATH, "--until", "2024-5-1",
         "vondrel-plot: --until 2024-5-1: not a date or time (expected 2024-05-01, "
         "2024-05-01T11:45 or 2024-05-01T11:45:10, in UTC or ending in an offset such as Z, "
         "+02:00 or -0530)\n"},
        {VONDREL_EXPORT_PATH, "--since", "2024-05-01T10:00+24:00",
         "vondrel-export: --since 2024-05-01T10:00+24:00: no such offset from UTC (hours run "
         "from 00 to 23, minutes from 00 to 59)\n"},
    };
    for (const auto& c : kCases) {
        const e2e::sRun run =
            e2e::RunProgram(c.program, {"--archive", "/nonexistent", "--station", "north", "-o",
                                        "/nonexistent/x.svg", c.option, c.value},
                            {}, 10000);
        EXPECT_EQ(run.exitCode, 1) << c.value;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

// A selection that can find nothing is refused by every program that reads
// an archive, naming what is wrong and what the archive holds, before
// anything is written.
TEST_F(ArchiveExport, SelectionsThatCanFindNothingAreRefusedNamingWhatIsThere) {
    const std::string forms =
        "(expected 2024-05-01, 2024-05-01T11:45 or 2024-05-01T11:45:10, in UTC or ending in an "
        "offset such as Z, +02:00 or -0530)";
    const struct {
        std::vector<std::string> args;
        std::string err;  // after "PROGRAM: "
        bool plot;        // also for vondrel-plot (which draws one station)
    } kCases[] = {
        {{"--station", "nosuch"},
         "--station nosuch: no such station in the archive (stations: north, south)", true},
        {{"--station", "north", "--station", "North"},
         "--station North: no such station in the archive (stations: north, south)", false},
        {{"--device", "2024"},
         "--device 2024: no such device in the archive (devices: Drellin-31, Sorbel-KRX-2024, "
         "Sorbel-KRX-77, Tarvo-LG-2024)",
         false},
        {{"--station", "north", "--device", "Tarvo-LG-2024"},
         "--device Tarvo-LG-2024: no such device at station north (devices: Sorbel-KRX-77)", true},
        {{"--station", "south", "--device", "sorbel-krx-2024", "--device", "Sorbel-KRX"},
         "--device Sorbel-KRX: no such device at station south (devices: Drellin-31, "
         "Sorbel-KRX-2024, Tarvo-LG-2024)",
         true},
        {{"--station", "south", "--since", "yesterday"}, "--since yesterday: not a date or time " + forms,
         true},
        {{"--station", "south", "--until", "2024-05-03T14:00:00+2"},
         "--until 2024-05-03T14:00:00+2: not a date or time " + forms, true},
        {{"--station", "south", "--since", "2024-05-04", "--until", "2024-05-03"},
         "--since 2024-05-04T00:00:00Z is after --until 2024-05-03T23:59:59Z: the period chosen "
         "is empty",
         true},
        {{"--station", "south", "--since", "2024-05-03T12:00:01Z", "--until",
          "2024-05-03T14:00:00+02:00"},
         "--since 2024-05-03T12:00:01Z is after --until 2024-05-03T12:00:00Z: the period chosen "
         "is empty",
         true},
    };
    const std::string out = dir_ + "/refused.out";
    const struct {
        std::string program, name;
        std::vector<std::string> args;
    } kPrograms[] = {
        {kExport, "vondrel-export", {"-o", out}},
        {kExport, "vondrel-export", {"--light-curves", "--format", "jsonl"}},
        {VONDREL_PLOT_PATH, "vondrel-plot", {"-o", dir_ + "/refused.svg"}},
    };
    for (const auto& p : kPrograms)
        for (const auto& c : kCases) {
            if (p.name == "vondrel-plot" && !c.plot)
                continue;
            std::vector<std::string> args = {"--archive", archive_};
            args.insert(args.end(), p.args.begin(), p.args.end());
            args.insert(args.end(), c.args.begin(), c.args.end());
            ::unlink(out.c_str());
            ::unlink((dir_ + "/refused.svg").c_str());
            const e2e::sRun run = e2e::RunProgram(p.program, args, {}, 60000);
            EXPECT_EQ(run.exitCode, 1) << p.name << " " << c.err;
            EXPECT_EQ(run.err, p.name + ": " + c.err + "\n");
            EXPECT_EQ(run.out, "") << p.name << " " << c.err;
            EXPECT_EQ(access(out.c_str(), F_OK), -1) << c.err;
            EXPECT_EQ(access((dir_ + "/refused.svg").c_str(), F_OK), -1) << c.err;
        }
    // A period of one second, and one station of two named twice, find records.
    for (const std::vector<std::string>& chosen :
         {std::vector<std::string>{"--since", "2024-05-01T10:03:00Z", "--until",
                                   "2024-05-01T12:03:00+02:00"},
          std::vector<std::string>{"--station", "south", "--station", "south"}}) {
        std::vector<std::string> args = {"--archive", archive_};
        args.insert(args.end(), chosen.begin(), chosen.end());
        const e2e::sRun run = Export(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_GT(Lines(run.out).size(), 1u) << chosen[0];
    }
}

// A manifest whose last change is still in its write-ahead log, in a folder
// the reader may not write (no -shm beside it, and none can be made): the
// manifest file alone is stale (a station renamed in the log still has its
// old name there), so the export refuses it, as --status does, and never
// lists the rows as they were. Root writes anything: as root the readers
// run as nobody.
TEST_F(ArchiveExport, AManifestWhoseLogCannotBeReadIsRefusedNotReadStale) {
    const bool root = geteuid() == 0;
    if (root && access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs setpriv to read as another user";
    const std::string copy = dir_ + "/logged";
    const std::string held = dir_ + "/held";
    ASSERT_EQ(std::system(("rm -rf " + copy + " " + held + " && cp -a " + archive_ + " " + copy +
                           " && mkdir " + held)
                              .c_str()),
              0);
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((copy + "/manifest.sqlite").c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "PRAGMA wal_autocheckpoint = 0; UPDATE recordings SET station "
                           "= 'renamed' WHERE station = 'south'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The manifest and its log as they are while the writer holds them.
    ASSERT_EQ(std::system(("cp " + copy + "/manifest.sqlite " + copy + "/manifest.sqlite-wal " +
                           held + " && cp -r " + copy + "/north " + copy + "/south " + held)
                              .c_str()),
              0);
    sqlite3_close(writer);
    ASSERT_EQ(std::system(("chmod 0755 " + dir_ + " && chmod -R a-w " + held).c_str()), 0);
    const auto asReader = [&](const std::string& program, std::vector<std::string> args) {
        if (root) {
            args.insert(args.begin(),
                        {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program});
            return e2e::RunProgram("/usr/bin/setpriv", args, {}, 60000);
        }
        return e2e::RunProgram(program, args, {}, 60000);
    };
    const e2e::sRun status = asReader(kCollect, {"--status", "--archive", held});
    const e2e::sRun run = asReader(kExport, {"--archive", held});
    std::system(("chmod -R u+w " + held).c_str());
    EXPECT_EQ(status.exitCode, 2) << status.out << status.err;
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.out, "");
    for (const std::string& err : {status.err, run.err}) {
        EXPECT_NE(err.find(held + "/manifest.sqlite: its write-ahead log cannot be read"),
                  std::string::npos)
            << err;
    }
}

// A data file of `records` second-family lines starting at `start`, 10 s apart.
std::string DataFile(int64_t start, int records) {
    std::string text =
        "2024-05-02; 08:15:00; V; QV579; Quorvantix (rev 579) data file\r\n"
        "2024-05-02; 08:15:00; D;     7; 0a1f; Device: Tolva-KRX/II; \"Greenhouse 3\"\r\n";
    char line[512];
    for (int i = 0; i < records; ++i) {
        const time_t t = static_cast<time_t>(start + 10 * i);
        std::tm g{};
        gmtime_r(&t, &g);
        std::snprintf(line, sizeof line,
                      "%04d-%02d-%02d; %02d:%02d:%02d; F   ; %5d; 03; A; %5d; %5d; %5d; 0.%03d; "
                      "   1.0;  15.0; 0.84; 0; Spec: 4; Oxyg:   8.5; pH:  7.1; Conductivity:   530;"
                      " Aux:    - ; SG; 50; 0123; 0456\r\n",
                      g.tm_year + 1900, g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min, g.tm_sec,
                      i % 30000, 300 + i % 400, 1500, 100, 700);
        text += line;
    }
    return text;
}

// Killed at random moments, a first export and an update leave a database
// that is whole and holds the records of before or of after.
TEST(ArchiveExportKilled, ADatabaseKilledAtAnyMomentIsBeforeOrAfter) {
    char dir[] = "/tmp/vondrel-archive-kill-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string archive = std::string(dir) + "/archive";
    // The collector makes the manifest (its channel does not open).
    e2e::RunProgram(kCollect, {"--archive", archive, "--channel", "com99"}, {}, 20000);
    const std::string manifest = archive + "/manifest.sqlite";
    ASSERT_EQ(Query(manifest, "SELECT count(*) FROM recordings"), std::vector<std::string>{"0"});
    const int kFiles = 120, kRecords = 1000;
    std::string sql = "BEGIN;";
    std::system(("mkdir -p " + archive + "/s/Sorbel-KRX-7").c_str());
    for (int i = 0; i < kFiles; ++i) {
        const int64_t start = 1714550400 + static_cast<int64_t>(i) * 20000;
        const std::string path = "s/Sorbel-KRX-7/D07-" + std::to_string(1000 + i) + ".KRX";
        WriteFile(archive + "/" + path, DataFile(start, kRecords));
        sql += "INSERT INTO recordings VALUES ('s', 3, 7, 1, " + std::to_string(i + 1) + ", " +
               std::to_string(start) + ", 1000, 1, '" + path + "', 1, 'sha" +
               std::to_string(i) + "', 0, 0);";
    }
    ASSERT_TRUE(Exec(manifest, sql + "COMMIT;"));
    const std::string db = std::string(dir) + "/m.sqlite";
    // No database yet, or one without records, is the state before the first run.
    const auto count = [&] {
        const auto rows = Query(db, "SELECT count(*) FROM fluorescence_records");
        return rows.size() == 1 && !rows[0].empty() && std::isdigit(rows[0][0]) ? rows[0] : "0";
    };
    std::mt19937 random(std::random_device{}());
    // First run, then an update of five recordings that grew by 100 records.
    for (int phase = 0; phase < 2; ++phase) {
        const std::string before = count();
        if (phase == 1) {
            for (int i = 0; i < 5; ++i) {
                const int n = i * 20;
                const int64_t start = 1714550400 + static_cast<int64_t>(n) * 20000;
                WriteFile(archive + "/s/Sorbel-KRX-7/D07-" + std::to_string(1000 + n) + ".KRX",
                          DataFile(start, kRecords + 100));
                ASSERT_TRUE(Exec(manifest, "UPDATE recordings SET sha256 = 'grown' WHERE "
                                           "file_number = " + std::to_string(n + 1)));
            }
        }
        const std::string after = std::to_string(kFiles * kRecords + (phase ? 500 : 0));
        std::set<std::string> seen;
        for (int attempt = 0; attempt < 8; ++attempt) {
            const pid_t pid =
                e2e::StartInBackground(kExport, {"--archive", archive, "--format", "sqlite", "-o", db},
                                       std::string(dir) + "/out");
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2500)(random)));
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            if (access(db.c_str(), F_OK) == 0) {
                // The first reader that may write rolls back what the killed
                // export left in its journal; a read-only one is refused until then.
                EXPECT_TRUE(Exec(db, "SELECT count(*) FROM sqlite_master"));
                EXPECT_EQ(Query(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
            }
            const std::string now = count();
            EXPECT_TRUE(now == before || now == after) << now << " not " << before << " or " << after;
            seen.insert(now);
            if (now == after)
                break;
        }
        // Finished, whatever the kills left.
        const e2e::sRun run = Export({"--archive", archive, "--format", "sqlite", "-o", db});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(count(), after);
    }
    std::system(("rm -rf " + std::string(dir)).c_str());
}

// A record given twice, its recording's clock set back: a new database, whose
// first load is written without the log, holds it once as an updated one does,
// and keeps the log for its readers from then on.
TEST(ArchiveExportNewDatabase, ARecordGivenTwiceIsHeldOnceAsInAnUpdatedOne) {
    char dir[] = "/tmp/vondrel-archive-new-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string archive = std::string(dir) + "/archive";
    e2e::RunProgram(kCollect, {"--archive", archive, "--channel", "com99"}, {}, 20000);
    const std::string manifest = archive + "/manifest.sqlite";
    std::system(("mkdir -p " + archive + "/s/Sorbel-KRX-7").c_str());
    const auto add = [&](int file, int64_t start, const std::string& text) {
        const std::string path = "s/Sorbel-KRX-7/D07-000" + std::to_string(file) + ".KRX";
        WriteFile(archive + "/" + path, text);
        return Exec(manifest, "INSERT INTO recordings VALUES ('s', 3, 7, 1, " +
                                  std::to_string(file) + ", " + std::to_string(start) +
                                  ", 10, 1, '" + path + "', 1, 'sha" + std::to_string(file) +
                                  "', 0, 0)");
    };
    const int64_t start = 1714550400;
    ASSERT_TRUE(add(1, start, DataFile(start, 20)));
    const std::string updated = std::string(dir) + "/updated.sqlite";
    ASSERT_EQ(Export({"--archive", archive, "--format", "sqlite", "-o", updated}).exitCode, 0);
    // Records 3 to 5 again after the 20th, as a clock set back gives them.
    const std::vector<std::string> lines = Lines(DataFile(start + 1000, 20));
    std::string again = DataFile(start + 1000, 20);
    for (size_t i = 4; i < 7; ++i) again += lines[i] + "\n";
    ASSERT_TRUE(add(2, start + 1000, again));
    const std::string fresh = std::string(dir) + "/fresh.sqlite";
    for (const std::string& db : {updated, fresh}) {
        const e2e::sRun run = Export({"--archive", archive, "--format", "sqlite", "-o", db});
        EXPECT_EQ(run.exitCode, 0) << db << run.err;
        EXPECT_EQ(Query(db, "SELECT count(*), count(DISTINCT time_unix) FROM fluorescence_records"),
                  std::vector<std::string>{"40|40"})
            << db;
        EXPECT_EQ(Query(db, "SELECT records FROM recordings ORDER BY file_number"),
                  (std::vector<std::string>{"20", "23"}))
            << db;
        EXPECT_EQ(Query(db, "SELECT type, name FROM sqlite_master WHERE tbl_name = "
                            "'fluorescence_records' AND type <> 'table'"),
                  (std::vector<std::string>{"index|fluorescence_records_station_device_time"}))
            << db;
        EXPECT_EQ(Query(db, "SELECT count(*) FROM fluorescence_records_with_recording"),
                  std::vector<std::string>{"40"})
            << db;
        EXPECT_EQ(Query(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"}) << db;
    }
    EXPECT_EQ(Records(fresh), Records(updated));
    std::system(("rm -rf " + std::string(dir)).c_str());
}

}  // namespace

namespace {


// The station's three devices over the last days that hold data: every
// measured quantity a panel, every device a named series.
TEST_F(ArchiveExport, ArchivePlotDrawsTheStationsDevicesAcrossRecordings) {
    const std::string svg = dir_ + "/south.svg";
    e2e::sRun run = e2e::RunProgram(VONDREL_PLOT_PATH,
                                    {"--archive", archive_, "--station", "south", "-o", svg}, {},
                                    60000);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string text = SvgTexts(ReadAll(svg));
    for (const char* shown : {"Station south", "Sorbel-KRX-2024", "Drellin-31", "Tarvo-LG-2024",
                              "Fluorescence F", "Temperature", "Depth", "Air humidity"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown;
    // North over one hour: one device, no other station's.
    run = e2e::RunProgram(VONDREL_PLOT_PATH,
                          {"--archive", archive_, "--station", "north", "--since",
                           "2024-05-01T10:00", "--until", "2024-05-01T11:00", "-o", svg},
                          {}, 60000);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(SvgTexts(ReadAll(svg)).find("1 device"), std::string::npos);
    EXPECT_EQ(SvgTexts(ReadAll(svg)).find("Tarvo-LG-2024"), std::string::npos);
    run = e2e::RunProgram(VONDREL_PLOT_PATH,
                          {"--archive", dir_ + "/nowhere", "--station", "north", "-o", svg}, {},
                          60000);
    EXPECT_EQ(run.exitCode, 2);
}

// The picture of the bench station: its legend names each device once, every
// text stands inside the page (a letter taken as 0.55 of its size wide), and
// the axis titles are of one size.
TEST_F(ArchiveExport, ArchivePlotTextsFitThePage) {
    const std::string svg = dir_ + "/south-fit.svg";
    const e2e::sRun run = e2e::RunProgram(
        VONDREL_PLOT_PATH, {"--archive", archive_, "--station", "south", "-o", svg}, {}, 60000);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string picture = ReadAll(svg);
    const std::string width = picture.substr(picture.find("viewBox=\"0 0 ") + 13);
    const double pageWidth = std::atof(width.c_str());
    ASSERT_GT(pageWidth, 0);
    std::set<double> axisTitleSizes;
    std::map<std::string, int> shown;
    for (const e2e::sSizedText& t : e2e::SizedTexts(picture)) {
        ++shown[t.placed.text];
        if (t.upright) {
            axisTitleSizes.insert(t.size);
            continue;
        }
        const double wide = static_cast<double>(e2e::Glyphs(t.placed.text)) * 0.55 * t.size;
        const double left = t.anchor == "middle" ? t.placed.x - wide / 2
                            : t.anchor == "end"  ? t.placed.x - wide
                                                 : t.placed.x;
        EXPECT_GE(left, 0) << t.placed.text;
        EXPECT_LE(left + wide, pageWidth) << t.placed.text << " at " << t.placed.x;
    }
    for (const char* device : {"Sorbel-KRX-2024", "Drellin-31", "Tarvo-LG-2024"})
        EXPECT_EQ(shown[device], 1) << device;
    EXPECT_EQ(axisTitleSizes.size(), 1u);
}

// A page too small for the station's panels is refused, naming the least
// size, before anything is drawn.
TEST_F(ArchiveExport, ArchivePlotRefusesAPageTooSmallForItsPanels) {
    const std::string svg = dir_ + "/small.svg";
    const struct {
        const char* size;
        int exitCode;
    } cases[] = {{"800x600", 1}, {"1400x900", 1}, {"999x4000", 1}, {"1000x4000", 0}};
    for (const auto& c : cases) {
        std::remove(svg.c_str());
        const e2e::sRun run = e2e::RunProgram(
            VONDREL_PLOT_PATH,
            {"--archive", archive_, "--station", "south", "--size", c.size, "-o", svg}, {}, 60000);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.size << ": " << run.err;
        EXPECT_EQ(::access(svg.c_str(), F_OK) == 0, c.exitCode == 0) << c.size;
        if (c.exitCode != 0) {
            EXPECT_NE(run.err.find("needs at least 1000x"), std::string::npos) << run.err;
        }
    }
}

}  // namespace
