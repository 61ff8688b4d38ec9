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

namespace {

// PRAGMA application_id of a measurements database ("VDXM"), and the layout
// version in its user_version.
constexpr int kApplicationId = 0x5644584d;
constexpr int kLayoutVersion = 1;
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
    {"time_unix", "INTEGER NOT NULL"},
    {"record_key", "INTEGER NOT NULL"},
};
constexpr int kLead = sizeof kLeadColumns / sizeof kLeadColumns[0];

std::string TableName(const char* kind) {
    std::string name;
    for (const char* p = kind; *p; ++p) name += *p == ' ' ? '_' : *p;
    return name + "s";
}

class cDatabase {
  public:
    ~cDatabase() {
        tables_.clear();
        if (db_)
            sqlite3_close(db_);
    }

    bool Exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
            return true;
        error_ = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return false;
    }

    bool Open(const std::string& path, int waitMs) {
        path_ = path;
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
        return Exec(
                   "PRAGMA page_size = 16384; PRAGMA cache_size = -65536; PRAGMA temp_store = "
                   "MEMORY") &&
               CheckLayout() && UseWriteAheadLog() && Exec("BEGIN IMMEDIATE") && CheckLayout() &&
               (!empty_ || CreateLayout());
    }

    // With the write-ahead log readers never hold up the update, nor it them:
    // a reader goes on seeing the database as it was when its transaction
    // began. NORMAL never leaves the database inconsistent; a power loss may
    // lose the last update, which the next one then makes again. The log,
    // which holds a whole first export until it is copied into the database,
    // is cut back to nothing once it is. A database of an earlier version
    // (with a rollback journal) is switched here, which has to wait for its
    // readers.
    bool UseWriteAheadLog() {
        return Exec(
            "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = "
            "0");
    }

    // Whether the file is empty (`empty_`) or a measurements database of this
    // layout. Only reads.
    bool CheckLayout() {
        cStatement s(db_, "PRAGMA application_id");
        const int app = s.Step() == SQLITE_ROW ? sqlite3_column_int(*s, 0) : 0;
        cStatement count(db_, "SELECT count(*) FROM sqlite_master");
        if (count.Step() != SQLITE_ROW) {
            error_ = sqlite3_errmsg(db_);
            return false;
        }
        empty_ = sqlite3_column_int(*count, 0) == 0;
        if (!empty_ && app != kApplicationId) {
            error_ = "not a measurements database of vondrel-export; left as it is";
            return false;
        }
        cStatement v(db_, "PRAGMA user_version");
        const int version = v.Step() == SQLITE_ROW ? sqlite3_column_int(*v, 0) : 0;
        if (!empty_ && version != kLayoutVersion) {
            error_ = "a measurements database of layout " + std::to_string(version) +
                     ", this program writes layout " + std::to_string(kLayoutVersion);
            return false;
        }
        return true;
    }

    // The tables and marks of a new database; an existing one keeps its own,
    // so that an update with nothing new writes nothing.
    bool CreateLayout() {
        return Exec(kSchema) && Exec("PRAGMA application_id = " + std::to_string(kApplicationId) +
                                     "; PRAGMA user_version = " + std::to_string(kLayoutVersion));
    }

    // Whether the last failure was another connection's lock outlasting the wait.
    bool Locked() const {
        const int code = sqlite3_extended_errcode(db_) & 0xff;
        return code == SQLITE_BUSY || code == SQLITE_LOCKED;
    }

    // SQLite's busy handler: another connection holds a lock the update needs.
    // Waits a few milliseconds at a time, `waitMs_` at most over the whole
    // update, then gives up (the statement fails with SQLITE_BUSY).
    static int WaitForLock(void* self, int) {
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

    struct sTable {
        std::string name;
        std::vector<std::string> columns;  // after the lead columns, as the table has them
        std::vector<int> source;           // per column: the export column, -1 for none
        cStatement insert;
    };

    bool LoadTables() {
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
    sTable* Table(const cRecordLayout& layout) {
        if (auto it = ready_.find(&layout); it != ready_.end())
            return it->second;
        const std::string name = TableName(layout.kind);
        sTable* t = nullptr;
        if (auto it = kinds_.find(layout.kind); it != kinds_.end()) {
            t = it->second;
        } else {
            std::string sql = "CREATE TABLE " + Quoted(name) + " (";
            for (int i = 0; i < kLead; ++i)
                sql += std::string(i ? ", " : "") + kLeadColumns[i][0] + " " + kLeadColumns[i][1];
            sql += ")";
            cStatement put(db_, "INSERT INTO record_tables (name, kind) VALUES (?1, ?2)");
            put.Text(1, name).Text(2, layout.kind);
            if (!Exec(sql) ||
                !Exec("CREATE UNIQUE INDEX " + Quoted(name + "_station_device_time") + " ON " +
                      Quoted(name) + " (station, device, time_unix, record_key)") ||
                !Exec("CREATE VIEW " + Quoted(name + "_with_recording") +
                      " AS SELECT m.*, r.path AS recording_path, r.start AS recording_start, "
                      "r.complete AS recording_complete, r.bytes AS recording_bytes, r.sha256 AS "
                      "recording_sha256 FROM " +
                      Quoted(name) + " AS m JOIN recordings AS r ON r.id = m.recording"))
                return nullptr;
            if (put.Step() != SQLITE_DONE) {
                error_ = sqlite3_errmsg(db_);
                return nullptr;
            }
            auto table = std::make_unique<sTable>();
            table->name = name;
            t = table.get();
            kinds_[layout.kind] = t;
            tables_.push_back(std::move(table));
        }
        const std::vector<cExportColumn>& columns = export_.Columns();
        for (const cExportColumn& c : columns) {
            if (IsRecordField(c.name) && !IsFieldOf(layout, c.name))
                continue;
            if (std::find(t->columns.begin(), t->columns.end(), c.name) != t->columns.end())
                continue;
            if (!Exec("ALTER TABLE " + Quoted(t->name) + " ADD COLUMN " + Quoted(c.name) + " " +
                      SqlType(c.type)))
                return nullptr;
            t->columns.push_back(c.name);
        }
        t->source.clear();
        std::string sql = "INSERT OR IGNORE INTO " + Quoted(t->name) + " VALUES (?";
        for (int i = 1; i < kLead; ++i) sql += ",?";
        for (const std::string& column : t->columns) {
            t->source.push_back(export_.ColumnIndex(column));
            sql += ",?";
        }
        sql += ")";
        if (!t->insert.Prepare(db_, sql)) {
            error_ = sqlite3_errmsg(db_);
            return nullptr;
        }
        ready_[&layout] = t;
        return t;
    }

    cRecordExport export_{eExportFormat::Csv};
    std::map<std::string, sTable*> kinds_;
    std::map<const cRecordLayout*, sTable*> ready_;
    sqlite3* db_ = nullptr;
    std::string path_;
    std::string error_;
    bool empty_ = false;
    int waitMs_ = 0;
    int64_t waitedMs_ = 0;
    std::vector<std::unique_ptr<sTable>> tables_;
};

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

std::string KeyText(const sRecordingKey& k) {
    return k.station + '\x1f' + std::to_string(k.deviceType) + '\x1f' +
           std::to_string(k.deviceNumber) + '\x1f' + std::to_string(k.fileNumber) + '\x1f' +
           std::to_string(k.startTime);
}

struct sKnown {
    int64_t id = 0;
    std::string sha256;
    std::string station, device;
    int64_t records = 0, first = 0, last = 0;
    bool inManifest = false;
};

}  // namespace

void DisableSqliteMemoryStatistics() {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

bool UpdateMeasurementsDatabase(const std::string& dir, const std::string& path,
                                const std::function<void(const std::string&)>& report,
                                sMeasurementsUpdate& result, std::string& error,
                                bool* manifestProblem) {
    if (manifestProblem)
        *manifestProblem = false;
    std::vector<sArchivedRecording> all;
    {
        cManifestReader manifest;
        if (manifest.Open(dir, kManifestWaitMs, error) != cManifestReader::eOpen::kOpen ||
            !manifest.Recordings(all, error)) {
            if (manifestProblem)
                *manifestProblem = true;
            return false;
        }
    }
    if (const std::string input = SameFileAs(path, ArchiveFiles(dir, all)); !input.empty()) {
        error = path + ": the output is the archive's " + input + "; nothing was written";
        return false;
    }
    cDatabase db;
    const auto fail = [&](const std::string& why) {
        result.locked = db.db_ && db.Locked();
        error = path + ": " +
                (result.locked ? "locked by another program for more than " +
                                     std::to_string(kMeasurementsWaitMs / 1000) + " s; not updated"
                 : why.empty() ? db.error_
                               : why);
        if (db.db_ && !sqlite3_get_autocommit(db.db_))
            db.Exec("ROLLBACK");
        return false;
    };
    if (!db.Open(path, kMeasurementsWaitMs) || !db.LoadTables())
        return fail("");

    // What the database holds, and what changed since.
    std::unordered_map<std::string, sKnown> known;
    {
        cStatement s(db.db_,
                     "SELECT id, station, device_type, device_number, file_number, start_unix, "
                     "sha256, device, records, first_time_unix, last_time_unix FROM recordings");
        while (s.Step() == SQLITE_ROW) {
            sRecordingKey k;
            k.station = s.Column(1);
            k.deviceType = sqlite3_column_int(*s, 2);
            k.deviceNumber = sqlite3_column_int(*s, 3);
            k.fileNumber = sqlite3_column_int(*s, 4);
            k.startTime = sqlite3_column_int64(*s, 5);
            sKnown& r = known[KeyText(k)];
            r.id = sqlite3_column_int64(*s, 0);
            r.sha256 = s.Column(6);
            r.station = k.station;
            r.device = s.Column(7);
            r.records = sqlite3_column_int64(*s, 8);
            r.first = sqlite3_column_int64(*s, 9);
            r.last = sqlite3_column_int64(*s, 10);
        }
    }
    std::vector<bool> read(all.size(), false);
    // Per device, the time spans of the records that go: those of changed and
    // vanished recordings.
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<int64_t, int64_t>>> gone;
    std::vector<int64_t> redo;
    for (size_t i = 0; i < all.size(); ++i) {
        auto it = known.find(KeyText(all[i].row.key));
        if (it == known.end()) {
            read[i] = true;
            continue;
        }
        it->second.inManifest = true;
        if (it->second.sha256 != all[i].row.sha256) {
            read[i] = true;
            redo.push_back(it->second.id);
            if (it->second.records > 0)
                gone[{it->second.station, it->second.device}].emplace_back(it->second.first,
                                                                           it->second.last);
        }
    }
    std::vector<int64_t> removed;
    for (const auto& [key, r] : known)
        if (!r.inManifest) {
            removed.push_back(r.id);
            redo.push_back(r.id);
            if (r.records > 0)
                gone[{r.station, r.device}].emplace_back(r.first, r.last);
        }
    // Unchanged recordings whose records overlap those that go are read again.
    for (size_t i = 0; i < all.size(); ++i) {
        if (read[i])
            continue;
        const sKnown& r = known[KeyText(all[i].row.key)];
        const auto spans = gone.find({all[i].row.key.station, all[i].device});
        if (spans == gone.end() || r.records == 0)
            continue;
        for (const auto& [first, last] : spans->second)
            if (r.first <= last && first <= r.last) {
                read[i] = true;
                redo.push_back(r.id);
                break;
            }
    }

    if (!db.Exec("CREATE TEMP TABLE IF NOT EXISTS redo (id INTEGER PRIMARY KEY); DELETE FROM "
                 "temp.redo"))
        return fail("");
    {
        cStatement put(db.db_, "INSERT OR IGNORE INTO temp.redo VALUES (?1)");
        for (const int64_t id : redo) {
            put.Int(1, id);
            if (put.Step() != SQLITE_DONE)
                return fail(sqlite3_errmsg(db.db_));
            put.Reset();
        }
    }
    if (!redo.empty()) {
        for (const auto& table : db.tables_)
            if (!db.Exec("DELETE FROM " + Quoted(table->name) +
                         " WHERE recording IN (SELECT id FROM temp.redo)"))
                return fail("");
    }
    {
        cStatement drop(db.db_, "DELETE FROM recordings WHERE id = ?1");
        for (const int64_t id : removed) {
            drop.Int(1, id);
            if (drop.Step() != SQLITE_DONE)
                return fail(sqlite3_errmsg(db.db_));
            drop.Reset();
        }
    }
    result.recordingsRemoved = static_cast<int>(removed.size());

    // The recordings read again, as the manifest has them now.
    std::vector<const sArchivedRecording*> chosen;
    for (size_t i = 0; i < all.size(); ++i)
        if (read[i])
            chosen.push_back(&all[i]);
    cStatement upsert(
        db.db_,
        "INSERT INTO recordings (station, device, device_type, device_number, file, file_number, "
        "start, start_unix, complete, path, bytes, sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?10, ?11, ?12) ON CONFLICT (station, device_type, device_number, file_number, "
        "start_unix) DO UPDATE SET device = excluded.device, file = excluded.file, start = "
        "excluded.start, complete = excluded.complete, path = excluded.path, bytes = "
        "excluded.bytes, sha256 = excluded.sha256 RETURNING id");
    cStatement extent(db.db_,
                      "UPDATE recordings SET records = ?2, first_time_unix = ?3, last_time_unix "
                      "= ?4 WHERE id = ?1");
    const cRecordExport& table = db.export_;
    cRecordCells cells;
    std::string list;
    bool failed = false;
    ForEachDevice(chosen, [&](std::vector<const sArchivedRecording*> device) {
        if (failed)
            return;
        std::vector<int64_t> ids;
        for (const sArchivedRecording* r : device) {
            const sRecordingKey& k = r->row.key;
            upsert.Text(1, k.station).Text(2, r->device).Int(3, k.deviceType).Int(4, k.deviceNumber);
            upsert.Text(5, r->file).Int(6, k.fileNumber).Text(7, IsoUtc(k.startTime));
            upsert.Int(8, k.startTime).Int(9, r->row.complete ? 1 : 0).Text(10, r->row.path);
            upsert.Int(11, r->row.bytes).Text(12, r->row.sha256);
            if (upsert.Step() != SQLITE_ROW) {
                failed = true;
                db.error_ = sqlite3_errmsg(db.db_);
                return;
            }
            ids.push_back(sqlite3_column_int64(*upsert, 0));
            upsert.Step();
            upsert.Reset();
        }
        cDeviceRecords records(dir, device, report);
        while (!failed && records.Next()) {
            const cDataFileReader& reader = records.Reader();
            const sArchivedRecording& r = records.Recording();
            if (!table.Cells(reader, r.row.path, cells))
                continue;
            cDatabase::sTable* t = db.Table(*reader.Line().layout);
            if (!t) {
                failed = true;
                return;
            }
            sqlite3_stmt* s = *t->insert;
            sqlite3_int64 key;
            const uint64_t k = records.Key();
            std::memcpy(&key, &k, sizeof key);
            sqlite3_bind_int64(s, 1, ids[records.RecordingIndex()]);
            sqlite3_bind_text(s, 2, r.row.key.station.data(),
                              static_cast<int>(r.row.key.station.size()), SQLITE_STATIC);
            sqlite3_bind_text(s, 3, r.device.data(), static_cast<int>(r.device.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(s, 4, r.file.data(), static_cast<int>(r.file.size()), SQLITE_STATIC);
            sqlite3_bind_int64(s, 5, r.row.key.fileNumber);
            sqlite3_bind_int64(s, 6, records.Seconds());
            sqlite3_bind_int64(s, 7, key);
            const std::vector<cExportColumn>& columns = table.Columns();
            for (size_t i = 0; i < t->source.size(); ++i) {
                const int column = t->source[i];
                if (column >= 0)
                    BindCell(s, kLead + 1 + static_cast<int>(i), cells[static_cast<size_t>(column)],
                             columns[static_cast<size_t>(column)].type, list);
            }
            const int code = sqlite3_step(s);
            sqlite3_reset(s);
            if (code != SQLITE_DONE) {
                failed = true;
                db.error_ = sqlite3_errmsg(db.db_);
                return;
            }
            if (sqlite3_changes(db.db_) > 0)
                ++result.recordsWritten;
        }
        for (size_t i = 0; i < device.size(); ++i) {
            const cDeviceRecords::sExtent& e = records.Extents()[i];
            extent.Int(1, ids[i]).Int(2, e.records);
            if (e.records > 0)
                extent.Int(3, e.first).Int(4, e.last);
            if (extent.Step() != SQLITE_DONE) {
                failed = true;
                db.error_ = sqlite3_errmsg(db.db_);
            }
            extent.Reset();
        }
        result.recordingsRead += static_cast<int>(device.size());
        result.clean = records.Clean() && result.clean;
    });
    if (failed)
        return fail("");
    if (!db.Exec("COMMIT"))
        return fail("");
    return true;
}
