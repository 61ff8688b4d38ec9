#include "export/measurements_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/time_text.h"
#include "export/archive_export.h"
#include "export/light_curve_export.h"

namespace {

// PRAGMA application_id of a measurements database ("VDXM"), and the layout
// version in its user_version. Layout 1 had the device's clock in time_unix
// where the UTC time is unknown; its record tables are made again.
constexpr int kApplicationId = 0x5644584d;
constexpr int kLayoutVersion = 2;
constexpr int kOldLayoutVersion = 1;
// How often a wait for another connection's lock looks again.
constexpr int kLockPollMs = 10;

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS recordings (
    id            INTEGER PRIMARY KEY,
    station       TEXT    NOT NULL,
    device        TEXT    NOT NULL,
    device_type   INTEGER NOT NULL,
    device_number INTEGER NOT NULL,
    file          TEXT    NOT NULL,
    file_number   INTEGER NOT NULL,
    start         TEXT    NOT NULL,
    start_unix    INTEGER NOT NULL,
    complete      INTEGER NOT NULL,
    path          TEXT    NOT NULL,
    bytes         INTEGER NOT NULL,
    sha256        TEXT    NOT NULL,
    records       INTEGER NOT NULL DEFAULT 0,
    first_time_unix INTEGER,
    last_time_unix  INTEGER,
    UNIQUE (station, device_type, device_number, file_number, start_unix)
);
CREATE TABLE IF NOT EXISTS record_tables (
    name TEXT PRIMARY KEY,
    kind TEXT NOT NULL
);
)sql";

std::string Quoted(const std::string& name) {
    std::string q = "\"";
    for (const char c : name) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + "\"";
}

std::string IsoUtc(int64_t seconds) {
    return UtcText(seconds, "%Y-%m-%dT%H:%M:%SZ");
}

class cStatement {
  public:
    cStatement() = default;
    cStatement(sqlite3* db, const std::string& sql) { Prepare(db, sql); }
    ~cStatement() { sqlite3_finalize(s_); }
    cStatement(const cStatement&) = delete;
    cStatement& operator=(const cStatement&) = delete;
    bool Prepare(sqlite3* db, const std::string& sql) {
        sqlite3_finalize(s_);
        s_ = nullptr;
        return sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) == SQLITE_OK;
    }
    sqlite3_stmt* operator*() const { return s_; }
    cStatement& Int(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    cStatement& Text(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    void Finalize() {
        sqlite3_finalize(s_);
        s_ = nullptr;
    }
    int Step() { return s_ ? sqlite3_step(s_) : SQLITE_MISUSE; }
    void Reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    std::string Column(int i) {
        const unsigned char* t = sqlite3_column_text(s_, i);
        return t ? reinterpret_cast<const char*>(t) : "";
    }

  private:
    sqlite3_stmt* s_ = nullptr;
};

const char* SqlType(eColumnType type) {
    switch (type) {
        case eColumnType::Integer:
            return "INTEGER";
        case eColumnType::Number:
            return "REAL";
        case eColumnType::Text:
            return "TEXT";
        case eColumnType::IntegerList:
            return "TEXT";  // a JSON array
    }
    return "TEXT";
}

// Whether an export column is a field of some record kind (or its curve or
// name); the other columns (time, tag, the device, chart and light curve)
// belong to every kind.
bool IsRecordField(const std::string& name) {
    for (const cRecordLayout* layout : AllRecordLayouts()) {
        if (layout->endName && name == layout->endName)
            return true;
        for (size_t i = 0; i < layout->count; ++i)
            if (layout->fields[i].name && name == layout->fields[i].name)
                return true;
    }
    return false;
}

bool IsFieldOf(const cRecordLayout& layout, const std::string& name) {
    if (layout.endName && name == layout.endName)
        return true;
    for (size_t i = 0; i < layout.count; ++i)
        if (layout.fields[i].name && name == layout.fields[i].name)
            return true;
    return false;
}

// The columns every record table begins with.
const char* const kLeadColumns[][2] = {
    {"recording", "INTEGER NOT NULL REFERENCES recordings(id)"},
    {"station", "TEXT NOT NULL"},
    {"device", "TEXT NOT NULL"},
    {"file", "TEXT NOT NULL"},
    {"file_number", "INTEGER NOT NULL"},
    {"time_unix", "INTEGER"},  // null where the UTC time is unknown (a logger's)
    {"device_time_unix", "INTEGER NOT NULL"},  // the device's clock, zone unknown
    {"record_key", "INTEGER NOT NULL"},
};
constexpr int kLead = sizeof kLeadColumns / sizeof kLeadColumns[0];

std::string TableName(const char* kind) {
    std::string name;
    for (const char* p = kind; *p; ++p) name += *p == ' ' ? '_' : *p;
    return name + "s";
}

// A number cell as the export prints it, bound as an integer where the
// column is one and the text is a whole number, else as a real. The common
// forms are read with from_chars; anything it does not take whole goes to
// strtoll/strtod as before.
void BindNumber(sqlite3_stmt* s, int at, std::string_view text, bool integer) {
    const char* const first = text.data();
    const char* const last = first + text.size();
    if (integer) {
        long long n = 0;
        const auto [end, ec] = std::from_chars(first, last, n);
        if (ec == std::errc() && end == last) {
            sqlite3_bind_int64(s, at, n);
            return;
        }
        const std::string whole(text);
        char* stop = nullptr;
        errno = 0;
        n = std::strtoll(whole.c_str(), &stop, 10);
        if (errno == 0 && stop && *stop == 0) {
            sqlite3_bind_int64(s, at, n);
            return;
        }
    }
    double d = 0;
    const auto [end, ec] = std::from_chars(first, last, d);
    if (ec == std::errc() && end == last && !text.empty())
        sqlite3_bind_double(s, at, d);
    else
        sqlite3_bind_double(s, at, std::strtod(std::string(text).c_str(), nullptr));
}

// Binds one export cell at `at`. Bindings stay from the row before, so a
// null is bound too; `list` holds a list's JSON text while the row is stepped.
void BindCell(sqlite3_stmt* s, int at, const sCellView& cell, eColumnType type,
              std::string& list) {
    switch (cell.kind) {
        case eCell::Null:
            sqlite3_bind_null(s, at);
            break;
        case eCell::Number:
            BindNumber(s, at, cell.text, type == eColumnType::Integer);
            break;
        case eCell::Text:
            sqlite3_bind_text(s, at, cell.text.data(), static_cast<int>(cell.text.size()),
                              SQLITE_STATIC);
            break;
        case eCell::List:
            list = "[";
            for (const char c : cell.text) list += c == ' ' ? ',' : c;
            list += "]";
            sqlite3_bind_text(s, at, list.data(), static_cast<int>(list.size()), SQLITE_TRANSIENT);
            break;
    }
}

void BindStatic(sqlite3_stmt* s, int at, const std::string& text) {
    sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string KeyText(const sRecordingKey& k) {
    return k.station + '\x1f' + std::to_string(k.deviceType) + '\x1f' +
           std::to_string(k.deviceNumber) + '\x1f' + std::to_string(k.fileNumber) + '\x1f' +
           std::to_string(k.startTime);
}

// A measurements database open for one update: the transaction begins when
// it is opened and ends with Commit, or is rolled back when the object goes.
class cDatabase {
  public:
    ~cDatabase();

    // Opens (creates) the database and begins the update's transaction.
    bool Open(const std::string& path, int waitMs);
    // The record tables the database has.
    bool LoadTables();
    // The recordings it holds, as they were read last time.
    bool ReadRecordings(std::vector<sStoredRecording>& stored);
    // Removes the records of the recordings `redo`, and the recordings
    // `removed` themselves.
    bool DeleteRecords(const std::vector<int64_t>& redo);
    bool DeleteRecordings(const std::vector<int64_t>& removed);
    // The recording as the manifest has it now; `id` its row.
    bool PutRecording(const sArchivedRecording& r, int64_t& id);
    // The records a recording held, and the times of the first and last.
    bool PutExtent(int64_t id, const cDeviceRecords::sExtent& e);
    // The current record of `records` under the recording `id`, from the
    // export's `cells`; `written` when it was not there already.
    bool PutRecord(const cDeviceRecords& records, int64_t id, const cRecordCells& cells,
                   bool& written);
    // The light_curves table: created when the database lacks it. A
    // database that had records but no such table is outdated: its rows
    // lack what the export has since added, so the update reads it all.
    bool CurveTable();
    bool Outdated() const { return outdated_; }
    // Removes the curves taken from the recording `id`.
    bool DeleteCurves(int64_t id);
    // A curve taken from the recording `id`.
    bool PutCurve(int64_t id, const sLightCurve& curve, const sArchivedRecording& r);
    bool Commit();

    const cRecordExport& Export() const { return export_; }
    const std::string& Error() const { return error_; }
    // Whether the last failure was another connection's lock outlasting the wait.
    bool Locked() const;
    // Undoes what the update wrote so far.
    void Rollback();

  private:
    struct sTable {
        std::string name;
        std::vector<std::string> columns;  // after the lead columns, as the table has them
        std::vector<int> source;           // per column: the export column, -1 for none
        cStatement insert;
    };

    bool Exec(const std::string& sql);
    bool Failed();
    bool UseWriteAheadLog();
    bool ChooseJournal();
    bool CheckLayout();
    bool CreateLayout();
    bool DropRecordTables();
    static int WaitForLock(void* self, int);
    sTable* Table(const cRecordLayout& layout);
    sTable* CreateTable(const char* kind);
    bool AddColumns(sTable& t, const cRecordLayout& layout);
    bool PrepareInsert(sTable& t);

    cRecordExport export_{eExportFormat::Csv};
    std::map<std::string, sTable*> kinds_;
    std::map<const cRecordLayout*, sTable*> ready_;
    sqlite3* db_ = nullptr;
    std::string error_;
    bool empty_ = false;
    bool writeOnce_ = false;  // a new database, loaded with a rollback journal
    int waitMs_ = 0;
    int64_t waitedMs_ = 0;
    std::vector<std::unique_ptr<sTable>> tables_;
    cStatement upsert_, extent_, curveInsert_, curveDelete_;
    std::string list_;
    const cLightCurveTable curves_{eExportFormat::Csv, eCurveModel::kPlatt, true};
    bool outdated_ = false;
    int version_ = 0;
};

cDatabase::~cDatabase() {
    upsert_.Finalize();
    extent_.Finalize();
    curveInsert_.Finalize();
    curveDelete_.Finalize();
    tables_.clear();
    if (db_)
        sqlite3_close(db_);
}

bool cDatabase::Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    error_ = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

// Keeps SQLite's message for the statement that failed.
bool cDatabase::Failed() {
    error_ = sqlite3_errmsg(db_);
    return false;
}

bool cDatabase::Open(const std::string& path, int waitMs) {
    waitMs_ = waitMs;
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error_ = db_ ? sqlite3_errmsg(db_) : "cannot be opened";
        return false;
    }
    sqlite3_busy_handler(db_, WaitForLock, this);
    sqlite3_extended_result_codes(db_, 1);
    // The write-ahead log and its index (-wal, -shm) stay when the last
    // connection closes, with the database's own permissions: a reader
    // then needs to read them only, where it could not create them.
    int persist = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // The page size takes effect only when the file is made: larger pages
    // than the default mean fewer page writes for the long record rows.
    // The layout is checked before the journal is switched, so that a
    // database of another program is left as it is.
    return Exec("PRAGMA page_size = 16384; PRAGMA cache_size = -65536; PRAGMA temp_store = "
                "MEMORY") &&
           CheckLayout() && ChooseJournal() && Exec("BEGIN IMMEDIATE") && CheckLayout() &&
           (!empty_ || CreateLayout()) && (version_ != kOldLayoutVersion || DropRecordTables());
}

// With the write-ahead log readers never hold up the update, nor it them:
// a reader goes on seeing the database as it was when its transaction
// began. NORMAL never leaves the database inconsistent; a power loss may
// lose the last update, which the next one then makes again. The log,
// which holds a whole first export until it is copied into the database,
// is cut back to nothing once it is. A database of an earlier version
// (with a rollback journal) is switched here, which has to wait for its
// readers.
bool cDatabase::UseWriteAheadLog() {
    return Exec(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 0");
}

// A new database's first load is written once, into the file itself. With a
// rollback journal, pages past the file's end when the transaction began
// (here every page) need no copy in the journal, and a crash cuts the file
// back to that end; the write-ahead log would take every page and copy it
// again when it is checkpointed. FULL syncs the journal before the file, so
// that a power loss leaves the database as it was: empty. Readers of the
// empty database hold up the commit, for the wait at most. The database
// switches to the log once the load is committed.
bool cDatabase::ChooseJournal() {
    cStatement mode(db_, "PRAGMA journal_mode");
    if (!empty_ || mode.Step() != SQLITE_ROW || mode.Column(0) == "wal")
        return UseWriteAheadLog();
    writeOnce_ = true;
    return Exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL");
}

// Whether the file is empty (`empty_`) or a measurements database of this
// layout. Only reads.
bool cDatabase::CheckLayout() {
    cStatement s(db_, "PRAGMA application_id");
    const int app = s.Step() == SQLITE_ROW ? sqlite3_column_int(*s, 0) : 0;
    cStatement count(db_, "SELECT count(*) FROM sqlite_master");
    if (count.Step() != SQLITE_ROW)
        return Failed();
    empty_ = sqlite3_column_int(*count, 0) == 0;
    if (!empty_ && app != kApplicationId) {
        error_ = "not a measurements database of vondrel-export; left as it is";
        return false;
    }
    cStatement v(db_, "PRAGMA user_version");
    const int version = v.Step() == SQLITE_ROW ? sqlite3_column_int(*v, 0) : 0;
    version_ = empty_ ? kLayoutVersion : version;
    if (!empty_ && version != kLayoutVersion && version != kOldLayoutVersion) {
        error_ = "a measurements database of layout " + std::to_string(version) +
                 ", this program writes layout " + std::to_string(kLayoutVersion);
        return false;
    }
    return true;
}

// The tables and marks of a new database; an existing one keeps its own,
// so that an update with nothing new writes nothing.
bool cDatabase::CreateLayout() {
    return Exec(kSchema) && Exec("PRAGMA application_id = " + std::to_string(kApplicationId) +
                                 "; PRAGMA user_version = " + std::to_string(kLayoutVersion));
}

// The record tables of a database of the layout before, with their indexes
// and views: the update makes them again from the archive.
bool cDatabase::DropRecordTables() {
    std::vector<std::string> names;
    cStatement s(db_, "SELECT name FROM record_tables");
    while (s.Step() == SQLITE_ROW) names.push_back(s.Column(0));
    for (const std::string& name : names)
        if (!Exec("DROP VIEW IF EXISTS " + Quoted(name + "_with_recording") +
                  "; DROP TABLE IF EXISTS " + Quoted(name)))
            return false;
    outdated_ = true;
    return Exec("DELETE FROM record_tables; PRAGMA user_version = " +
                std::to_string(kLayoutVersion));
}

bool cDatabase::Locked() const {
    if (!db_)
        return false;
    const int code = sqlite3_extended_errcode(db_) & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

void cDatabase::Rollback() {
    if (db_ && !sqlite3_get_autocommit(db_))
        Exec("ROLLBACK");
}

// SQLite's busy handler: another connection holds a lock the update needs.
// Waits a few milliseconds at a time, `waitMs_` at most over the whole
// update, then gives up (the statement fails with SQLITE_BUSY).
int cDatabase::WaitForLock(void* self, int) {
    cDatabase& db = *static_cast<cDatabase*>(self);
    if (db.waitedMs_ >= db.waitMs_)
        return 0;
    const auto start = std::chrono::steady_clock::now();
    sqlite3_sleep(kLockPollMs);
    db.waitedMs_ += std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    return 1;
}

bool cDatabase::LoadTables() {
    cStatement s(db_, "SELECT name, kind FROM record_tables");
    while (s.Step() == SQLITE_ROW) {
        auto table = std::make_unique<sTable>();
        table->name = s.Column(0);
        cStatement info(db_, "PRAGMA table_info(" + Quoted(table->name) + ")");
        for (int i = 0; info.Step() == SQLITE_ROW; ++i)
            if (i >= kLead)
                table->columns.push_back(info.Column(1));
        kinds_[s.Column(1)] = table.get();
        tables_.push_back(std::move(table));
    }
    return true;
}

// The table of a record kind, with every column the export now has for
// it: created, or given the columns it lacks.
cDatabase::sTable* cDatabase::Table(const cRecordLayout& layout) {
    if (auto it = ready_.find(&layout); it != ready_.end())
        return it->second;
    sTable* t = nullptr;
    if (auto it = kinds_.find(layout.kind); it != kinds_.end())
        t = it->second;
    else
        t = CreateTable(layout.kind);
    if (!t || !AddColumns(*t, layout) || !PrepareInsert(*t))
        return nullptr;
    ready_[&layout] = t;
    return t;
}

// A new record table with its lead columns, its unique index and its view
// to the recordings.
cDatabase::sTable* cDatabase::CreateTable(const char* kind) {
    const std::string name = TableName(kind);
    std::string sql = "CREATE TABLE " + Quoted(name) + " (";
    for (int i = 0; i < kLead; ++i)
        sql += std::string(i ? ", " : "") + kLeadColumns[i][0] + " " + kLeadColumns[i][1];
    sql += ")";
    cStatement put(db_, "INSERT INTO record_tables (name, kind) VALUES (?1, ?2)");
    put.Text(1, name).Text(2, kind);
    if (!Exec(sql) ||
        !Exec("CREATE UNIQUE INDEX " + Quoted(name + "_station_device_time") + " ON " +
              Quoted(name) + " (station, device, device_time_unix, record_key)") ||
        !Exec("CREATE VIEW " + Quoted(name + "_with_recording") +
              " AS SELECT m.*, r.path AS recording_path, r.start AS recording_start, "
              "r.complete AS recording_complete, r.bytes AS recording_bytes, r.sha256 AS "
              "recording_sha256 FROM " +
              Quoted(name) + " AS m JOIN recordings AS r ON r.id = m.recording"))
        return nullptr;
    if (put.Step() != SQLITE_DONE) {
        Failed();
        return nullptr;
    }
    auto table = std::make_unique<sTable>();
    table->name = name;
    sTable* t = table.get();
    kinds_[kind] = t;
    tables_.push_back(std::move(table));
    return t;
}

// After a new database's load the write-ahead log is switched on. Should
// readers hold it up past the wait, the records are in all the same; the
// next update switches it.
bool cDatabase::Commit() {
    if (!Exec("COMMIT"))
        return false;
    if (writeOnce_)
        UseWriteAheadLog();
    return true;
}

// The export's columns for `layout` that the table lacks, added.
bool cDatabase::AddColumns(sTable& t, const cRecordLayout& layout) {
    for (const cExportColumn& c : export_.Columns()) {
        if (IsRecordField(c.name) && !IsFieldOf(layout, c.name) && !c.everyKind)
            continue;
        if (std::find(t.columns.begin(), t.columns.end(), c.name) != t.columns.end())
            continue;
        if (!Exec("ALTER TABLE " + Quoted(t.name) + " ADD COLUMN " + Quoted(c.name) + " " +
                  SqlType(c.type)))
            return false;
        t.columns.push_back(c.name);
    }
    return true;
}

bool cDatabase::PrepareInsert(sTable& t) {
    t.source.clear();
    std::string sql = "INSERT OR IGNORE INTO " + Quoted(t.name) + " VALUES (?";
    for (int i = 1; i < kLead; ++i) sql += ",?";
    for (const std::string& column : t.columns) {
        t.source.push_back(export_.ColumnIndex(column));
        sql += ",?";
    }
    sql += ")";
    return t.insert.Prepare(db_, sql) || Failed();
}

bool cDatabase::ReadRecordings(std::vector<sStoredRecording>& stored) {
    cStatement s(db_,
                 "SELECT id, station, device_type, device_number, file_number, start_unix, "
                 "sha256, device, records, first_time_unix, last_time_unix FROM recordings");
    while (s.Step() == SQLITE_ROW) {
        sStoredRecording r;
        r.id = sqlite3_column_int64(*s, 0);
        r.key.station = s.Column(1);
        r.key.deviceType = sqlite3_column_int(*s, 2);
        r.key.deviceNumber = sqlite3_column_int(*s, 3);
        r.key.fileNumber = sqlite3_column_int(*s, 4);
        r.key.startTime = sqlite3_column_int64(*s, 5);
        r.sha256 = s.Column(6);
        r.device = s.Column(7);
        r.records = sqlite3_column_int64(*s, 8);
        r.first = sqlite3_column_int64(*s, 9);
        r.last = sqlite3_column_int64(*s, 10);
        stored.push_back(std::move(r));
    }
    return true;
}

bool cDatabase::DeleteRecords(const std::vector<int64_t>& redo) {
    if (!Exec("CREATE TEMP TABLE IF NOT EXISTS redo (id INTEGER PRIMARY KEY); DELETE FROM "
              "temp.redo"))
        return false;
    cStatement put(db_, "INSERT OR IGNORE INTO temp.redo VALUES (?1)");
    for (const int64_t id : redo) {
        put.Int(1, id);
        if (put.Step() != SQLITE_DONE)
            return Failed();
        put.Reset();
    }
    if (redo.empty())
        return true;
    for (const auto& table : tables_)
        if (!Exec("DELETE FROM " + Quoted(table->name) +
                  " WHERE recording IN (SELECT id FROM temp.redo)"))
            return false;
    return true;
}

bool cDatabase::DeleteRecordings(const std::vector<int64_t>& removed) {
    cStatement drop(db_, "DELETE FROM recordings WHERE id = ?1");
    for (const int64_t id : removed) {
        drop.Int(1, id);
        if (drop.Step() != SQLITE_DONE)
            return Failed();
        drop.Reset();
    }
    return true;
}

bool cDatabase::PutRecording(const sArchivedRecording& r, int64_t& id) {
    if (!*upsert_)
        upsert_.Prepare(
            db_,
            "INSERT INTO recordings (station, device, device_type, device_number, file, "
            "file_number, start, start_unix, complete, path, bytes, sha256) VALUES (?1, ?2, ?3, "
            "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT (station, device_type, "
            "device_number, file_number, start_unix) DO UPDATE SET device = excluded.device, file "
            "= excluded.file, start = excluded.start, complete = excluded.complete, path = "
            "excluded.path, bytes = excluded.bytes, sha256 = excluded.sha256 RETURNING id");
    const sRecordingKey& k = r.row.key;
    upsert_.Text(1, k.station).Text(2, r.device).Int(3, k.deviceType).Int(4, k.deviceNumber);
    upsert_.Text(5, r.file).Int(6, k.fileNumber).Text(7, IsoUtc(k.startTime));
    upsert_.Int(8, k.startTime).Int(9, r.row.complete ? 1 : 0).Text(10, r.row.path);
    upsert_.Int(11, r.row.bytes).Text(12, r.row.sha256);
    if (upsert_.Step() != SQLITE_ROW)
        return Failed();
    id = sqlite3_column_int64(*upsert_, 0);
    upsert_.Step();
    upsert_.Reset();
    return true;
}

bool cDatabase::PutExtent(int64_t id, const cDeviceRecords::sExtent& e) {
    if (!*extent_)
        extent_.Prepare(db_,
                        "UPDATE recordings SET records = ?2, first_time_unix = ?3, "
                        "last_time_unix = ?4 WHERE id = ?1");
    extent_.Int(1, id).Int(2, e.records);
    if (e.records > 0)
        extent_.Int(3, e.first).Int(4, e.last);
    const bool ok = extent_.Step() == SQLITE_DONE || Failed();
    extent_.Reset();
    return ok;
}

bool cDatabase::PutRecord(const cDeviceRecords& records, int64_t id, const cRecordCells& cells,
                          bool& written) {
    const cDataFileReader& reader = records.Reader();
    const sArchivedRecording& r = records.Recording();
    sTable* t = Table(*reader.Line().layout);
    if (!t)
        return false;
    sqlite3_stmt* s = *t->insert;
    sqlite3_int64 key;
    const uint64_t k = records.Key();
    std::memcpy(&key, &k, sizeof key);
    sqlite3_bind_int64(s, 1, id);
    BindStatic(s, 2, r.row.key.station);
    BindStatic(s, 3, r.device);
    BindStatic(s, 4, r.file);
    sqlite3_bind_int64(s, 5, r.row.key.fileNumber);
    if (reader.Line().timeIsUtc)
        sqlite3_bind_int64(s, 6, records.Seconds());
    else
        sqlite3_bind_null(s, 6);
    sqlite3_bind_int64(s, 7, records.Seconds());
    sqlite3_bind_int64(s, 8, key);
    const std::vector<cExportColumn>& columns = export_.Columns();
    for (size_t i = 0; i < t->source.size(); ++i) {
        const int column = t->source[i];
        if (column >= 0)
            BindCell(s, kLead + 1 + static_cast<int>(i), cells[static_cast<size_t>(column)],
                     columns[static_cast<size_t>(column)].type, list_);
    }
    const int code = sqlite3_step(s);
    sqlite3_reset(s);
    if (code != SQLITE_DONE)
        return Failed();
    written = sqlite3_changes(db_) > 0;
    return true;
}

bool cDatabase::CurveTable() {
    cStatement has(db_, "SELECT 1 FROM sqlite_master WHERE name = 'light_curves'");
    if (has.Step() == SQLITE_ROW)
        return true;
    std::string sql = "CREATE TABLE light_curves (recording INTEGER NOT NULL REFERENCES "
                      "recordings(id)";
    for (const cExportColumn& c : curves_.Columns()) {
        sql += ", " + Quoted(c.name) + " " + SqlType(c.type);
        if (c.name == "curve_start")
            sql += " NOT NULL, curve_start_unix INTEGER";
    }
    sql += ", UNIQUE (station, device, curve_start))";
    cStatement records(db_, "SELECT 1 FROM recordings WHERE records > 0 LIMIT 1");
    outdated_ = outdated_ || records.Step() == SQLITE_ROW;
    return Exec(sql);
}

bool cDatabase::DeleteCurves(int64_t id) {
    if (!*curveDelete_)
        curveDelete_.Prepare(db_, "DELETE FROM light_curves WHERE recording = ?1");
    curveDelete_.Int(1, id);
    const bool ok = curveDelete_.Step() == SQLITE_DONE || Failed();
    curveDelete_.Reset();
    return ok;
}

bool cDatabase::PutCurve(int64_t id, const sLightCurve& curve, const sArchivedRecording& r) {
    const std::vector<cExportColumn>& columns = curves_.Columns();
    if (!*curveInsert_) {
        std::string sql = "INSERT OR IGNORE INTO light_curves VALUES (?";
        for (size_t i = 0; i <= columns.size(); ++i) sql += ",?";
        if (!curveInsert_.Prepare(db_, sql + ")"))
            return Failed();
    }
    std::vector<cCell> cells;
    curves_.Cells({r.row.key.station, r.device, r.file}, curve, cells);
    sqlite3_stmt* s = *curveInsert_;
    sqlite3_bind_int64(s, 1, id);
    int at = 2;
    for (size_t i = 0; i < columns.size(); ++i) {
        BindCell(s, at++, sCellView{cells[i].kind, cells[i].text}, columns[i].type, list_);
        if (columns[i].name != "curve_start")
            continue;
        int64_t seconds = 0;
        if (RecordSeconds(curve.start.c_str(), seconds))
            sqlite3_bind_int64(s, at, seconds);
        else
            sqlite3_bind_null(s, at);
        ++at;
    }
    const int code = sqlite3_step(s);
    sqlite3_reset(s);
    return code == SQLITE_DONE || Failed();
}

// Per device, the time spans of records that go: those of the recordings
// that changed or left the manifest.
using tGoneSpans =
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<int64_t, int64_t>>>;

void AddGoneSpan(const sStoredRecording& r, tGoneSpans& gone) {
    if (r.records > 0)
        gone[{r.key.station, r.device}].emplace_back(r.first, r.last);
}

// Unchanged recordings whose records overlap those that go are read again:
// they may hold records that were kept only once.
void ReadOverlapping(const std::vector<sArchivedRecording>& all,
                     const std::vector<const sStoredRecording*>& match, const tGoneSpans& gone,
                     sMeasurementsPlan& plan) {
    for (size_t i = 0; i < all.size(); ++i) {
        const sStoredRecording* r = match[i];
        if (plan.read[i] || r->records == 0)
            continue;
        const auto spans = gone.find({all[i].row.key.station, all[i].device});
        if (spans == gone.end())
            continue;
        for (const auto& [first, last] : spans->second)
            if (r->first <= last && first <= r->last) {
                plan.read[i] = true;
                plan.redo.push_back(r->id);
                break;
            }
    }
}

// The light curves of the recordings read, gathered as their records are.
using tCurves = std::map<const sArchivedRecording*, std::vector<sLightCurve>>;

// The recordings of one device: their rows of the recordings table, their
// records and what they held, and their curves.
bool LoadDevice(cDatabase& db, const std::string& dir,
                const std::vector<const sArchivedRecording*>& device,
                const std::function<void(const std::string&)>& report,
                sMeasurementsUpdate& result, tCurves& curves) {
    std::vector<int64_t> ids(device.size());
    for (size_t i = 0; i < device.size(); ++i)
        if (!db.PutRecording(*device[i], ids[i]))
            return false;
    const cRecordExport& table = db.Export();
    cRecordCells cells;
    cDeviceRecords records(dir, device, report);
    std::vector<cLightCurveCollector> collectors(device.size());
    for (const sArchivedRecording* r : device) curves[r].clear();  // read now, curves or none
    records.WatchLines([&](size_t i, const cDataFileReader& reader) {
        collectors[i].Take(reader, [&](const sLightCurve& c) { curves[device[i]].push_back(c); });
    });
    while (records.Next()) {
        if (!table.Cells(records.Reader(), records.Recording().row.path, cells))
            continue;
        bool written = false;
        if (!db.PutRecord(records, ids[records.RecordingIndex()], cells, written))
            return false;
        result.recordsWritten += written;
    }
    bool ok = true;
    for (size_t i = 0; i < device.size(); ++i) {
        collectors[i].Finish([&](const sLightCurve& c) { curves[device[i]].push_back(c); });
        ok = db.PutExtent(ids[i], records.Extents()[i]) && ok;
    }
    if (!ok)
        return false;
    result.recordingsRead += static_cast<int>(device.size());
    result.clean = records.Clean() && result.clean;
    return true;
}

bool DeleteGone(cDatabase& db, const sMeasurementsPlan& plan, sMeasurementsUpdate& result) {
    if (!db.DeleteRecords(plan.redo) || !db.DeleteRecordings(plan.removed))
        return false;
    result.recordingsRemoved = static_cast<int>(plan.removed.size());
    return true;
}

// The recordings the plan reads, device by device, as the manifest has them now.
bool LoadChosen(cDatabase& db, const std::string& dir, const std::vector<sArchivedRecording>& all,
                const sMeasurementsPlan& plan,
                const std::function<void(const std::string&)>& report,
                sMeasurementsUpdate& result, tCurves& curves) {
    std::vector<const sArchivedRecording*> chosen;
    for (size_t i = 0; i < all.size(); ++i)
        if (plan.read[i])
            chosen.push_back(&all[i]);
    bool ok = true;
    ForEachDevice(chosen, [&](std::vector<const sArchivedRecording*> device) {
        ok = ok && LoadDevice(db, dir, device, report, result, curves);
    });
    return ok;
}

// The recordings of a device whose curves are made again: every run of
// recordings that overlap one another in time and that meets one of `spans`.
// Only recordings that overlap can hold the same curve, so the curves of a
// run do not depend on those of any other.
std::vector<const sArchivedRecording*> CurveScope(
    const std::vector<const sArchivedRecording*>& device,
    const std::vector<const sStoredRecording*>& extent,
    const std::vector<std::pair<int64_t, int64_t>>& spans) {
    std::vector<size_t> order;
    for (size_t i = 0; i < device.size(); ++i)
        if (extent[i] && extent[i]->records > 0)
            order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return extent[a]->first < extent[b]->first; });
    std::vector<bool> chosen(device.size(), false);
    for (size_t begin = 0; begin < order.size();) {
        const int64_t first = extent[order[begin]]->first;
        int64_t last = extent[order[begin]]->last;
        size_t end = begin + 1;
        for (; end < order.size() && extent[order[end]]->first <= last; ++end)
            last = std::max(last, extent[order[end]]->last);
        const bool met = std::any_of(spans.begin(), spans.end(), [&](const auto& span) {
            return span.first <= last && first <= span.second;
        });
        for (size_t i = begin; i < end; ++i) chosen[order[i]] = met;
        begin = end;
    }
    std::vector<const sArchivedRecording*> scope;
    for (size_t i = 0; i < device.size(); ++i)
        if (chosen[i])
            scope.push_back(device[i]);
    return scope;
}

// The curves of the recordings of one device whose records changed in
// `spans`: those of the recordings in scope deleted and taken again, from
// `curves` where their records were read now, else from their files (whose
// problems were told when their records were read).
bool LoadDeviceCurves(cDatabase& db, const std::string& dir,
                      const std::vector<const sArchivedRecording*>& device,
                      const std::unordered_map<std::string, const sStoredRecording*>& now,
                      const std::vector<std::pair<int64_t, int64_t>>& spans, tCurves& curves) {
    std::vector<const sStoredRecording*> extent(device.size(), nullptr);
    std::map<const sArchivedRecording*, int64_t> ids;
    for (size_t i = 0; i < device.size(); ++i)
        if (auto it = now.find(KeyText(device[i]->row.key)); it != now.end()) {
            extent[i] = it->second;
            ids[device[i]] = it->second->id;
        }
    const std::vector<const sArchivedRecording*> scope = CurveScope(device, extent, spans);
    for (const sArchivedRecording* r : scope)
        if (!db.DeleteCurves(ids[r]))
            return false;
    std::map<std::string, sHeldCurve> held;
    for (const sArchivedRecording* r : scope) {
        auto it = curves.find(r);
        if (it == curves.end()) {
            it = curves.emplace(r, std::vector<sLightCurve>()).first;
            RecordingLightCurves(dir, *r, it->second, [](const std::string&) {});
        }
        HoldLightCurves(it->second, r, held);
        curves.erase(it);
    }
    DropCoveredLightCurveTails(held);
    for (const auto& [start, h] : held)
        if (!db.PutCurve(ids[h.recording], h.curve, *h.recording))
            return false;
    return true;
}

// The light curves of what the update changed: per device, the spans of time
// that the recordings read again held before and hold now.
bool LoadCurves(cDatabase& db, const std::string& dir, const std::vector<sArchivedRecording>& all,
                const std::vector<sStoredRecording>& before, const sMeasurementsPlan& plan,
                tCurves& curves) {
    std::vector<sStoredRecording> after;
    if (!db.ReadRecordings(after))
        return false;
    std::unordered_map<std::string, const sStoredRecording*> now;
    for (const sStoredRecording& r : after) now[KeyText(r.key)] = &r;
    const std::set<int64_t> redo(plan.redo.begin(), plan.redo.end());
    tGoneSpans spans;
    for (const sStoredRecording& r : before)
        if (redo.count(r.id)) {
            AddGoneSpan(r, spans);
            if (!db.DeleteCurves(r.id))
                return false;
        }
    std::vector<const sArchivedRecording*> recordings;
    for (size_t i = 0; i < all.size(); ++i) {
        recordings.push_back(&all[i]);
        if (auto it = now.find(KeyText(all[i].row.key)); plan.read[i] && it != now.end())
            AddGoneSpan(*it->second, spans);
    }
    bool ok = true;
    ForEachDevice(recordings, [&](std::vector<const sArchivedRecording*> device) {
        const auto it = spans.find({device[0]->row.key.station, device[0]->device});
        ok = ok &&
             (it == spans.end() || LoadDeviceCurves(db, dir, device, now, it->second, curves));
    });
    return ok;
}

// An outdated database is read again whole.
void ReadAll(const std::vector<sStoredRecording>& stored, sMeasurementsPlan& plan) {
    plan.read.assign(plan.read.size(), true);
    plan.redo.clear();
    for (const sStoredRecording& r : stored) plan.redo.push_back(r.id);
}

// The manifest's recordings; false with `error` when it cannot be read.
bool ReadManifest(const std::string& dir, std::vector<sArchivedRecording>& all,
                  std::string& error) {
    cManifestReader manifest;
    return manifest.Open(dir, kManifestWaitMs, error) == cManifestReader::eOpen::kOpen &&
           manifest.Recordings(all, error);
}

// Says why an update failed and undoes what it wrote.
bool Fail(cDatabase& db, const std::string& path, sMeasurementsUpdate& result,
          std::string& error) {
    result.locked = db.Locked();
    error = path + ": " +
            (result.locked ? "locked by another program for more than " +
                                 std::to_string(kMeasurementsWaitMs / 1000) + " s; not updated"
                           : db.Error());
    db.Rollback();
    return false;
}

}  // namespace

sMeasurementsPlan PlanMeasurementsUpdate(const std::vector<sArchivedRecording>& all,
                                         const std::vector<sStoredRecording>& stored) {
    sMeasurementsPlan plan;
    plan.read.assign(all.size(), false);
    std::unordered_map<std::string, const sStoredRecording*> known;
    for (const sStoredRecording& r : stored) known[KeyText(r.key)] = &r;
    std::vector<const sStoredRecording*> match(all.size(), nullptr);
    std::set<const sStoredRecording*> inManifest;
    tGoneSpans gone;
    for (size_t i = 0; i < all.size(); ++i) {
        auto it = known.find(KeyText(all[i].row.key));
        if (it == known.end()) {
            plan.read[i] = true;
            continue;
        }
        match[i] = it->second;
        inManifest.insert(it->second);
        if (it->second->sha256 != all[i].row.sha256) {
            plan.read[i] = true;
            plan.redo.push_back(it->second->id);
            AddGoneSpan(*it->second, gone);
        }
    }
    for (const auto& [key, r] : known)
        if (!inManifest.count(r)) {
            plan.removed.push_back(r->id);
            plan.redo.push_back(r->id);
            AddGoneSpan(*r, gone);
        }
    ReadOverlapping(all, match, gone, plan);
    return plan;
}

void DisableSqliteMemoryStatistics() {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

bool UpdateMeasurementsDatabase(const std::string& dir, const std::string& path,
                                const std::function<void(const std::string&)>& report,
                                sMeasurementsUpdate& result, std::string& error,
                                bool* manifestProblem) {
    std::vector<sArchivedRecording> all;
    const bool manifestRead = ReadManifest(dir, all, error);
    if (manifestProblem)
        *manifestProblem = !manifestRead;
    if (!manifestRead)
        return false;
    if (const std::string input = SameFileAs(path, ArchiveFiles(dir, all)); !input.empty()) {
        error = path + ": the output is the archive's " + input + "; nothing was written";
        return false;
    }
    cDatabase db;
    std::vector<sStoredRecording> stored;
    if (!db.Open(path, kMeasurementsWaitMs) || !db.LoadTables() || !db.CurveTable() ||
        !db.ReadRecordings(stored))
        return Fail(db, path, result, error);
    sMeasurementsPlan plan = PlanMeasurementsUpdate(all, stored);
    if (db.Outdated())
        ReadAll(stored, plan);
    tCurves curves;
    if (!DeleteGone(db, plan, result) || !LoadChosen(db, dir, all, plan, report, result, curves) ||
        !LoadCurves(db, dir, all, stored, plan, curves) || !db.Commit())
        return Fail(db, path, result, error);
    return true;
}
