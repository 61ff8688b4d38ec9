#include "archive/manifest.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "archive/archive.h"

namespace {

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS recordings (
    station         TEXT    NOT NULL,
    device_type     INTEGER NOT NULL,
    device_number   INTEGER NOT NULL,
    address         INTEGER NOT NULL,
    file_number     INTEGER NOT NULL,
    start_time      INTEGER NOT NULL,
    catalogue_size  INTEGER NOT NULL,
    complete        INTEGER NOT NULL,
    path            TEXT    NOT NULL UNIQUE,
    bytes           INTEGER NOT NULL,
    sha256          TEXT    NOT NULL,
    first_collected INTEGER NOT NULL,
    last_collected  INTEGER NOT NULL,
    PRIMARY KEY (station, device_type, device_number, file_number, start_time)
);
CREATE TABLE IF NOT EXISTS pending (
    station         TEXT    NOT NULL,
    device_type     INTEGER NOT NULL,
    device_number   INTEGER NOT NULL,
    file_number     INTEGER NOT NULL,
    start_time      INTEGER NOT NULL,
    address         INTEGER NOT NULL,
    catalogue_size  INTEGER NOT NULL,
    complete        INTEGER NOT NULL,
    path            TEXT    NOT NULL PRIMARY KEY,
    bytes           INTEGER NOT NULL,
    sha256          TEXT    NOT NULL,
    first_collected INTEGER NOT NULL,
    last_collected  INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS runs (
    id      INTEGER PRIMARY KEY,
    station TEXT    NOT NULL,
    started INTEGER NOT NULL,
    ended   INTEGER,
    result  TEXT    NOT NULL,
    message TEXT    NOT NULL DEFAULT '',
    files_new       INTEGER NOT NULL DEFAULT 0,
    files_updated   INTEGER NOT NULL DEFAULT 0,
    files_unchanged INTEGER NOT NULL DEFAULT 0,
    files_restored  INTEGER NOT NULL DEFAULT 0,
    files_failed    INTEGER NOT NULL DEFAULT 0,
    files_lost      INTEGER NOT NULL DEFAULT 0,
    devices_failed  INTEGER NOT NULL DEFAULT 0,
    first_failure   TEXT    NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS runs_by_station ON runs (station, started);
CREATE TABLE IF NOT EXISTS archived_datasets (
    station         TEXT    NOT NULL,
    device_type     INTEGER NOT NULL,
    device_number   INTEGER NOT NULL,
    file_number     INTEGER NOT NULL,
    start_time      INTEGER NOT NULL,
    datasets        INTEGER NOT NULL,
    PRIMARY KEY (station, device_type, device_number, file_number, start_time)
);
CREATE TABLE IF NOT EXISTS set_aside (
    station         TEXT    NOT NULL,
    device_type     INTEGER NOT NULL,
    device_number   INTEGER NOT NULL,
    file_number     INTEGER NOT NULL,
    start_time      INTEGER NOT NULL,
    path            TEXT    NOT NULL PRIMARY KEY,
    bytes           INTEGER NOT NULL,
    sha256          TEXT    NOT NULL,
    datasets        INTEGER NOT NULL,
    collected       INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS stopped_downloads (
    station         TEXT    NOT NULL,
    device_type     INTEGER NOT NULL,
    device_number   INTEGER NOT NULL,
    file_number     INTEGER NOT NULL,
    start_time      INTEGER NOT NULL,
    stopped         INTEGER NOT NULL,
    PRIMARY KEY (station, device_type, device_number, file_number, start_time)
);
CREATE TABLE IF NOT EXISTS lost (
    path TEXT    NOT NULL PRIMARY KEY,
    run  INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS continuations (
    station         TEXT    NOT NULL,
    device_type     INTEGER NOT NULL,
    device_number   INTEGER NOT NULL,
    file_number     INTEGER NOT NULL,
    start_time      INTEGER NOT NULL,
    sha256          TEXT    NOT NULL,
    ring_first      INTEGER NOT NULL,
    ring_last       INTEGER NOT NULL,
    last_dataset    TEXT    NOT NULL,
    header_bytes    INTEGER NOT NULL,
    records_start   INTEGER NOT NULL,
    tail_start      INTEGER NOT NULL,
    device_list     INTEGER NOT NULL,
    chart_started   INTEGER NOT NULL,
    last_mode       INTEGER NOT NULL,
    last_time       INTEGER NOT NULL,
    PRIMARY KEY (station, device_type, device_number, file_number, start_time)
);
)sql";

// The columns of a continuation after its key and digest, in the order of
// sResumeColumns.
const char* const kResumeColumns =
    "ring_first, ring_last, last_dataset, header_bytes, records_start, tail_start, "
    "device_list, chart_started, last_mode, last_time";

// The fact columns of a run row, in the order of sRunFacts. A manifest
// written before they existed gets them added; its rows count nothing.
const struct {
    const char* name;
    const char* type;
} kRunFactColumns[] = {
    {"files_new", "INTEGER NOT NULL DEFAULT 0"},
    {"files_updated", "INTEGER NOT NULL DEFAULT 0"},
    {"files_unchanged", "INTEGER NOT NULL DEFAULT 0"},
    {"files_restored", "INTEGER NOT NULL DEFAULT 0"},
    {"files_failed", "INTEGER NOT NULL DEFAULT 0"},
    {"files_lost", "INTEGER NOT NULL DEFAULT 0"},
    {"devices_failed", "INTEGER NOT NULL DEFAULT 0"},
    {"first_failure", "TEXT NOT NULL DEFAULT ''"},
};

// A prepared statement that finalises itself.
class cStatement {
  public:
    cStatement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    cStatement(sqlite3* db, const std::string& sql) : cStatement(db, sql.c_str()) {}
    ~cStatement() { sqlite3_finalize(stmt_); }
    cStatement(const cStatement&) = delete;
    cStatement& operator=(const cStatement&) = delete;

    bool Ok() const { return stmt_ != nullptr; }
    cStatement& Bind(int i, int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    cStatement& Bind(int i, const std::string& v) {
        sqlite3_bind_text(stmt_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    bool Null(int i) { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
    int64_t Int(int i) { return sqlite3_column_int64(stmt_, i); }
    std::string Text(int i) {
        const unsigned char* t = sqlite3_column_text(stmt_, i);
        return t ? reinterpret_cast<const char*>(t) : "";
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

cStatement& BindKey(cStatement& s, const sRecordingKey& k) {
    return s.Bind(1, k.station)
        .Bind(2, k.deviceType)
        .Bind(3, k.deviceNumber)
        .Bind(4, k.fileNumber)
        .Bind(5, k.startTime);
}

// The columns of a recording row (in recordings and pending), in the order
// RowAt reads them and PutRow binds them; those every run row has (the
// readers' check of the schema; the fact columns may be missing).
const char* const kRowColumnList =
    "station, device_type, device_number, file_number, start_time, address, catalogue_size, "
    "complete, path, bytes, sha256, first_collected, last_collected";
const char* const kRunColumnList = "id, station, started, ended, result, message";

// The one mapping of a row of kRowColumnList, selected in that order.
sRecordingRow RowAt(cStatement& s) {
    sRecordingRow row;
    row.key = {s.Text(0), static_cast<int>(s.Int(1)), static_cast<int>(s.Int(2)),
               static_cast<int>(s.Int(3)), s.Int(4)};
    row.address = static_cast<int>(s.Int(5));
    row.catalogueSize = s.Int(6);
    row.complete = s.Int(7) != 0;
    row.path = s.Text(8);
    row.bytes = s.Int(9);
    row.sha256 = s.Text(10);
    row.firstCollected = s.Int(11);
    row.lastCollected = s.Int(12);
    return row;
}

// The resume columns from column `first` of a row on; unknown when NULL (no
// continuation row for the file).
sResumeColumns ReadResume(cStatement& s, int first) {
    sResumeColumns r;
    r.known = !s.Null(first);
    if (!r.known)
        return r;
    r.ringFirst = s.Int(first);
    r.ringLast = s.Int(first + 1);
    r.lastDataset = s.Text(first + 2);
    r.headerBytes = s.Int(first + 3);
    r.recordsStart = s.Int(first + 4);
    r.tailStart = s.Int(first + 5);
    r.deviceList = s.Int(first + 6) != 0;
    r.chartStarted = s.Int(first + 7) != 0;
    r.lastMode = static_cast<int>(s.Int(first + 8));
    r.lastTime = s.Int(first + 9);
    return r;
}

// A query of recording rows: SELECT kRowColumnList FROM `rest`.
std::string SelectRows(const std::string& rest) {
    return std::string("SELECT ") + kRowColumnList + " FROM " + rest;
}

}  // namespace

cManifest::~cManifest() {
    if (db_)
        sqlite3_close(db_);
}

bool cManifest::Exec(const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    if (error)
        *error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

namespace {

// `path` as an SQLite URI: every byte outside the unreserved set and "/" is
// written as %XX.
std::string FileUri(const std::string& path) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += c;
        } else {
            uri += '%';
            uri += kDigits[u >> 4];
            uri += kDigits[u & 15];
        }
    }
    return uri;
}

}  // namespace

bool cManifest::OpenFile(const std::string& name, int flags, std::string& error) {
    if (db_) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
    if (sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        error = db_ ? sqlite3_errmsg(db_) : "cannot be opened";
        return false;
    }
    // Stations write from processes of their own: wait for each other.
    sqlite3_busy_timeout(db_, 30000);
    return true;
}

bool cManifest::Open(const std::string& dir, bool readOnly, std::string& error) {
    dir_ = dir;
    absent_ = false;
    runFacts_ = -1;
    continuations_ = false;
    const std::string path = dir + "/manifest.sqlite";
    std::string problem;
    if (!readOnly) {
        if (!OpenFile(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, problem)) {
            error = path + ": " + problem;
            return false;
        }
        // The write-ahead log and its index (-wal, -shm) stay when the last
        // connection closes, with the manifest's own permissions: a reader
        // then needs to read them only, where it could not create them.
        int persist = 1;
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        // FULL: each transaction is on the disk when COMMIT returns, so the
        // pending row of a file is there before its rename, and the rename
        // is flushed before the row that records it. Whatever moment power
        // is lost at, a file in the archive is described by its row, or by
        // its pending row (settled by the next run). NORMAL would flush the
        // log only at checkpoints: a replaced file could then sit under its
        // old row. One flush more per file, nothing beside bus time.
        if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", &problem) ||
            !Exec(kSchema, &problem) || !AddRunFacts(problem)) {
            error = path + ": " + problem;
            return false;
        }
        continuations_ = true;
        KeepReserve();
        return true;
    }
    switch (OpenToRead(dir, kReadWaitMs, error)) {
        case eManifestOpen::kOpen:
            return true;
        case eManifestOpen::kMissing:
            // No manifest yet: nothing collected, an empty manifest.
            absent_ = true;
            if (!OpenFile(":memory:", SQLITE_OPEN_READWRITE, problem) || !Exec(kSchema, &problem)) {
                error = path + ": " + problem;
                return false;
            }
            continuations_ = true;
            error.clear();
            return true;
        default:
            return false;
    }
}

eManifestOpen cManifest::OpenToRead(const std::string& dir, int waitMs, std::string& error) {
    dir_ = dir;
    absent_ = false;
    const std::string path = dir + "/manifest.sqlite";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const bool missing = errno == ENOENT;
        error = path + ": " +
                (missing ? std::string("no manifest: not an archive of vondrel-collect")
                         : std::strerror(errno));
        return missing ? eManifestOpen::kMissing : eManifestOpen::kFailed;
    }
    // Read-only over a URI, so that a reader that may not write into the
    // folder still opens a manifest in write-ahead-log mode when its -wal and
    // -shm files are there to read.
    std::string problem;
    eManifestOpen result = eManifestOpen::kFailed;
    if (OpenFile(FileUri(path) + "?mode=ro", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, problem)) {
        sqlite3_busy_timeout(db_, waitMs);
        result = Check(error);
    } else {
        error = path + ": " + problem;
    }
    if (result != eManifestOpen::kFailed)
        return result;
    if (FileExists(path + "-wal")) {
        if (!FileExists(path + "-shm"))
            error = path + ": its write-ahead log cannot be read without " + path +
                    "-shm, which this user may not create";
        return result;
    }
    // No log beside it (a manifest of an earlier version, or one copied
    // without it): the manifest file holds every committed transaction, and
    // it is read as it stands (immutable), also where the -shm file cannot
    // be made. With a log, the file alone may be stale: it is not read so.
    // A collector that starts meanwhile writes into a new log and changes
    // this file only when it checkpoints (each 1000 pages, and at its end),
    // which a read of a few milliseconds does not normally meet.
    if (!OpenFile(FileUri(path) + "?mode=ro&immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                  problem))
        return result;
    std::string second;
    if (const eManifestOpen immutable = Check(second); immutable != eManifestOpen::kFailed) {
        error = second;
        return immutable;
    }
    return result;
}

namespace {

bool IsBusy(int code) {
    return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
}

}  // namespace

std::string cManifest::ReadError(int code) {
    return dir_ + "/manifest.sqlite: " +
           (IsBusy(code) || IsBusy(sqlite3_extended_errcode(db_))
                ? std::string("locked by another program; try again when it is done")
                : std::string(sqlite3_errmsg(db_)));
}

eManifestOpen cManifest::Check(std::string& error) {
    const std::string path = dir_ + "/manifest.sqlite";
    int version = -1;
    {
        cStatement s(db_, "PRAGMA user_version");
        const int code = s.Step();
        if (code != SQLITE_ROW) {
            error = ReadError(code);
            return IsBusy(code) ? eManifestOpen::kLocked : eManifestOpen::kFailed;
        }
        version = static_cast<int>(s.Int(0));
    }
    if (version != kManifestSchemaVersion) {
        error = path + ": manifest of schema version " + std::to_string(version) +
                ", this program reads version " + std::to_string(kManifestSchemaVersion);
        return eManifestOpen::kOtherSchema;
    }
    // The columns the readers need, as queries that fail without them.
    for (const std::string& sql :
         {std::string("SELECT ") + kRowColumnList + " FROM recordings LIMIT 0",
          std::string("SELECT ") + kRunColumnList + " FROM runs LIMIT 0"}) {
        sqlite3_stmt* s = nullptr;
        const int code = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
        sqlite3_finalize(s);
        if (code == SQLITE_OK)
            continue;
        if (IsBusy(code)) {
            error = ReadError(code);
            return eManifestOpen::kLocked;
        }
        error = path + ": not a manifest this program reads (" + sqlite3_errmsg(db_) + ")";
        return eManifestOpen::kOtherSchema;
    }
    continuations_ = HasContinuations();
    return eManifestOpen::kOpen;
}

bool cManifest::HasContinuations() {
    cStatement s(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'continuations'");
    return s.Step() == SQLITE_ROW;
}

sManifestDurability cManifest::Durability() {
    sManifestDurability d;
    cStatement mode(db_, "PRAGMA journal_mode");
    if (mode.Step() == SQLITE_ROW)
        d.journalMode = mode.Text(0);
    cStatement sync(db_, "PRAGMA synchronous");
    if (sync.Step() == SQLITE_ROW)
        d.synchronous = static_cast<int>(sync.Int(0));
    return d;
}

std::optional<sRecordingRow> cManifest::Find(const sRecordingKey& key) {
    const std::string where =
        " WHERE station = ?1 AND device_type = ?2 AND device_number = ?3 AND file_number = ?4 "
        "AND start_time = ?5";
    // A continuation counts only for the file it was written with.
    const std::string sql =
        continuations_
            ? std::string("SELECT ") + kRowColumnList + ", " + kResumeColumns +
                  " FROM recordings LEFT JOIN continuations USING (station, device_type, "
                  "device_number, file_number, start_time, sha256)" + where
            : SelectRows("recordings" + where);
    cStatement s(db_, sql.c_str());
    BindKey(s, key);
    if (s.Step() != SQLITE_ROW)
        return std::nullopt;
    sRecordingRow row = RowAt(s);
    if (continuations_)
        row.resume = ReadResume(s, 13);
    return row;
}

bool cManifest::PathTaken(const std::string& path, const sRecordingKey& except) {
    // A copy set aside holds its name as a recording does.
    cStatement s(db_,
                 "SELECT 1 FROM recordings WHERE path = ?6 AND NOT (station = ?1 AND "
                 "device_type = ?2 AND device_number = ?3 AND file_number = ?4 AND "
                 "start_time = ?5) UNION ALL SELECT 1 FROM set_aside WHERE path = ?6");
    BindKey(s, except).Bind(6, path);
    return s.Step() == SQLITE_ROW;
}

bool cManifest::Commit(const std::string& staged, const std::string& folder,
                       const std::string& name, sRecordingRow& row, std::string& error) {
    if (!Exec("BEGIN IMMEDIATE", &error))
        return false;
    const std::optional<sRecordingRow> known = Find(row.key);
    std::string path;
    if (known) {
        path = known->path;
        row.firstCollected = known->firstCollected;
        if (!IsArchivePath(path)) {
            Exec("ROLLBACK");
            error = "manifest: the row's path " + path + " is not a file of the archive";
            return false;
        }
    } else {
        // A name held by another recording stays with it. A file on disk that
        // no row names is what a killed run put in place before it could
        // record it: it is replaced.
        path = folder + "/" + name;
        if (PathTaken(path, row.key)) {
            const std::string stamped = NameWithStart(name, row.key.startTime);
            path = folder + "/" + stamped;
            for (int n = 2; PathTaken(path, row.key); ++n)
                path =
                    folder + "/" + NameWithStart(name, row.key.startTime) + "-" + std::to_string(n);
        }
    }
    row.path = path;
    // The rename and the row cannot be one step: the row goes in as pending
    // first, so that whatever moment the process ends at, each file of the
    // archive is named by the manifest with its digest, as recorded or as
    // pending. The next run settles a pending row (FinishPendingCommits).
    if (!PutRow("pending", row) || !Exec("COMMIT", &error)) {
        if (error.empty())
            error = std::string("manifest: ") + sqlite3_errmsg(db_);
        Exec("ROLLBACK");
        return false;
    }
    // Until the row is committed the file it replaces is kept, so that a
    // failed flush or commit puts it back: file and row agree. A failed
    // placement has changed nothing.
    cPlacement placement;
    if (!placement.Place(staged, dir_ + "/" + path, error)) {
        DropPending(path);
        return false;
    }
    const auto fail = [&](const std::string& why) {
        error = why;
        Exec("ROLLBACK");
        placement.Undo();
        DropPending(path);
        return false;
    };
    if (!Exec("BEGIN IMMEDIATE", &error))
        return fail("manifest: " + error);
    if (!PutRow("recordings", row) || !PutContinuation(row) || !DropPending(path))
        return fail(std::string("manifest: ") + sqlite3_errmsg(db_));
    if (ArchiveFault("commit", path))
        return fail("manifest: the commit failed");
    if (!Exec("COMMIT", &error))
        return fail("manifest: " + error);
    placement.Confirm();
    return true;
}

bool cManifest::PutRow(const char* table, const sRecordingRow& row) {
    const std::string sql = std::string("INSERT OR REPLACE INTO ") + table + " (" + kRowColumnList +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
    cStatement put(db_, sql.c_str());
    BindKey(put, row.key)
        .Bind(6, row.address)
        .Bind(7, row.catalogueSize)
        .Bind(8, row.complete ? 1 : 0)
        .Bind(9, row.path)
        .Bind(10, row.bytes)
        .Bind(11, row.sha256)
        .Bind(12, row.firstCollected)
        .Bind(13, row.lastCollected);
    if (put.Step() != SQLITE_DONE)
        return false;
    if (std::string(table) != "recordings")
        return true;
    // The file recorded again is the archive's again, whatever was lost of it.
    cStatement found(db_, "DELETE FROM lost WHERE path = ?1");
    found.Bind(1, row.path);
    return found.Step() == SQLITE_DONE;
}

bool cManifest::PutContinuation(const sRecordingRow& row) {
    if (!row.resume.known) {
        cStatement drop(db_,
                        "DELETE FROM continuations WHERE station = ?1 AND device_type = ?2 AND "
                        "device_number = ?3 AND file_number = ?4 AND start_time = ?5");
        BindKey(drop, row.key);
        return drop.Step() == SQLITE_DONE;
    }
    const std::string sql = std::string("INSERT OR REPLACE INTO continuations (station, "
                                        "device_type, device_number, file_number, start_time, "
                                        "sha256, ") +
                            kResumeColumns +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                            "?14, ?15, ?16)";
    cStatement put(db_, sql.c_str());
    const sResumeColumns& r = row.resume;
    BindKey(put, row.key)
        .Bind(6, row.sha256)
        .Bind(7, r.ringFirst)
        .Bind(8, r.ringLast)
        .Bind(9, r.lastDataset)
        .Bind(10, r.headerBytes)
        .Bind(11, r.recordsStart)
        .Bind(12, r.tailStart)
        .Bind(13, r.deviceList ? 1 : 0)
        .Bind(14, r.chartStarted ? 1 : 0)
        .Bind(15, r.lastMode)
        .Bind(16, r.lastTime);
    return put.Step() == SQLITE_DONE;
}

bool cManifest::DropPending(const std::string& path) {
    cStatement drop(db_, "DELETE FROM pending WHERE path = ?1");
    drop.Bind(1, path);
    return drop.Step() == SQLITE_DONE;
}

void cManifest::FinishPendingCommits() {
    std::vector<sRecordingRow> rows;
    {
        cStatement s(db_, SelectRows("pending"));
        while (s.Step() == SQLITE_ROW) rows.push_back(RowAt(s));
    }
    for (const sRecordingRow& row : rows) {
        // The file in place is the pending one: the rename happened, and the
        // row is recorded now. Otherwise the archive still holds what its
        // rows say, and the pending row goes.
        // A pending path outside the archive is never followed: the row goes.
        int64_t bytes = 0;
        std::string sha256;
        const std::string file = dir_ + "/" + row.path;
        const bool renamed = IsArchivePath(row.path) && FileExists(file) &&
                             DigestFile(file, bytes, sha256) && bytes == row.bytes &&
                             sha256 == row.sha256;
        if (!Exec("BEGIN IMMEDIATE"))
            return;
        // The pending row holds no continuation: the file is fetched whole
        // at its next update.
        if ((renamed && (!PutRow("recordings", row) || !PutContinuation(row))) ||
            !DropPending(row.path) || !Exec("COMMIT"))
            Exec("ROLLBACK");
    }
}

// Room kept on the archive's disk for the manifest's own writes, so that a
// run is recorded also when the disk is full: given up for the last write of
// a run that finds the disk full (not at its start, where the downloads
// would take it), taken again by a writer that finds room.
constexpr size_t kReserveBytes = 256 * 1024;
const char* const kReserveName = "/.manifest-reserve";

void cManifest::KeepReserve() {
    const std::string path = dir_ + kReserveName;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_size >= static_cast<off_t>(kReserveBytes))
        return;
    const std::string temporary = path + "." + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string zeros(kReserveBytes, '\0');
    size_t done = 0;
    while (done < zeros.size()) {
        const ssize_t n = write(fd, zeros.data() + done, zeros.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool kept = close(fd) == 0 && done == zeros.size();
    if (!kept || rename(temporary.c_str(), path.c_str()) != 0)
        unlink(temporary.c_str());
}

bool cManifest::GiveUpReserve() {
    return unlink((dir_ + kReserveName).c_str()) == 0;
}

int64_t cManifest::BeginRun(const std::string& station, int64_t started, bool lastChance) {
    for (;;) {
        cStatement s(db_, "INSERT INTO runs (station, started, result) VALUES (?1, ?2, 'running')");
        s.Bind(1, station).Bind(2, started);
        const int done = s.Step();
        if (done == SQLITE_DONE)
            return sqlite3_last_insert_rowid(db_);
        if (done != SQLITE_FULL || !lastChance || !GiveUpReserve())
            return -1;
    }
}

bool cManifest::EndRun(int64_t run, int64_t ended, const std::string& result,
                       const std::string& message, const sRunFacts& facts) {
    cStatement s(db_,
                 "UPDATE runs SET ended = ?2, result = ?3, message = ?4, files_new = ?5, "
                 "files_updated = ?6, files_unchanged = ?7, files_restored = ?8, "
                 "files_failed = ?9, files_lost = ?10, devices_failed = ?11, "
                 "first_failure = ?12 WHERE id = ?1");
    s.Bind(1, run).Bind(2, ended).Bind(3, result).Bind(4, message);
    s.Bind(5, facts.filesNew)
        .Bind(6, facts.filesUpdated)
        .Bind(7, facts.filesUnchanged)
        .Bind(8, facts.filesRestored)
        .Bind(9, facts.filesFailed)
        .Bind(10, facts.filesLost)
        .Bind(11, facts.devicesFailed)
        .Bind(12, facts.firstFailure);
    const int done = s.Step();
    if (done == SQLITE_FULL && GiveUpReserve())
        return EndRun(run, ended, result, message, facts);
    return done == SQLITE_DONE;
}

void cManifest::RecordLost(int64_t run, const std::vector<std::string>& paths,
                           const std::string& first) {
    if (paths.empty() || !Exec("BEGIN IMMEDIATE"))
        return;
    bool ok = true;
    for (const std::string& path : paths) {
        cStatement put(db_, "INSERT OR REPLACE INTO lost (path, run) VALUES (?1, ?2)");
        put.Bind(1, path).Bind(2, run);
        ok = ok && put.Step() == SQLITE_DONE;
    }
    // A run that was ok fails, and says why; one that failed keeps its message.
    const int64_t count = static_cast<int64_t>(paths.size());
    cStatement s(db_,
                 "UPDATE runs SET files_lost = files_lost + ?2, "
                 "message = CASE WHEN result = 'ok' THEN ?3 ELSE message END, "
                 "first_failure = CASE WHEN first_failure = '' THEN ?4 ELSE first_failure END, "
                 "result = CASE WHEN result = 'ok' THEN 'failed' ELSE result END WHERE id = ?1");
    s.Bind(1, run).Bind(2, count).Bind(3, std::to_string(count) + " lost, first " + first);
    s.Bind(4, first);
    ok = ok && s.Step() == SQLITE_DONE;
    if (!ok || !Exec("COMMIT"))
        Exec("ROLLBACK");
}

std::string cManifest::LastError() const {
    return db_ ? sqlite3_errmsg(db_) : "the manifest is not open";
}

bool cManifest::AddRunFacts(std::string& error) {
    if (!Exec("BEGIN IMMEDIATE", &error))
        return false;
    std::set<std::string> present;
    {
        cStatement s(db_, "PRAGMA table_info(runs)");
        while (s.Step() == SQLITE_ROW) present.insert(s.Text(1));
    }
    for (const auto& column : kRunFactColumns) {
        if (present.count(column.name))
            continue;
        const std::string sql =
            std::string("ALTER TABLE runs ADD COLUMN ") + column.name + " " + column.type;
        if (!Exec(sql.c_str(), &error)) {
            Exec("ROLLBACK");
            return false;
        }
    }
    return Exec("COMMIT", &error);
}

bool cManifest::KeepsRunFacts() {
    if (runFacts_ < 0) {
        cStatement probe(db_, "SELECT runs.first_failure FROM runs, lost LIMIT 0");
        runFacts_ = probe.Ok() ? 1 : 0;
    }
    return runFacts_ == 1;
}

void cManifest::CloseAbandonedRuns() {
    Exec(
        "UPDATE runs SET result = 'killed', message = 'the run ended without recording its end' "
        "WHERE result = 'running'");
}

std::vector<sDeviceStatus> cManifest::Status(const std::vector<std::string>& stations) {
    std::map<std::string, int64_t> lastSuccess;
    for (const sStationStatus& st : Stations()) lastSuccess[st.station] = st.lastSuccess;
    std::vector<sDeviceStatus> lines;
    for (const sDeviceFacts& d : Devices()) {
        if (!stations.empty() &&
            std::find(stations.begin(), stations.end(), d.station) == stations.end())
            continue;
        sDeviceStatus line;
        line.station = d.station;
        line.deviceType = d.deviceType;
        line.deviceNumber = d.deviceNumber;
        line.files = d.files;
        line.newestStart = d.newestStart;
        line.lastCollected = lastSuccess[d.station];
        lines.push_back(line);
    }
    return lines;
}

namespace {

// The fact columns as a query selects them from `table`, or, in a manifest
// from before they were kept, the nothing its rows count.
std::string RunFactsSelected(bool kept, const std::string& table) {
    std::string list;
    for (const auto& column : kRunFactColumns) {
        if (!list.empty())
            list += ", ";
        if (kept)
            list += table + "." + column.name;
        else
            list += std::string(column.type).rfind("TEXT", 0) == 0 ? "''" : "0";
    }
    return list;
}

sRunFacts RunFactsFrom(cStatement& s, int first) {
    sRunFacts f;
    f.filesNew = static_cast<int>(s.Int(first));
    f.filesUpdated = static_cast<int>(s.Int(first + 1));
    f.filesUnchanged = static_cast<int>(s.Int(first + 2));
    f.filesRestored = static_cast<int>(s.Int(first + 3));
    f.filesFailed = static_cast<int>(s.Int(first + 4));
    f.filesLost = static_cast<int>(s.Int(first + 5));
    f.devicesFailed = static_cast<int>(s.Int(first + 6));
    f.firstFailure = s.Text(first + 7);
    return f;
}

// The recordings a query counts as archived: the lost ones not.
std::string Archived(bool kept) {
    return kept ? "(SELECT * FROM recordings WHERE path NOT IN (SELECT path FROM lost))"
                : "recordings";
}

sRunRow RunFrom(cStatement& s, int first) {
    sRunRow r;
    r.id = s.Int(first);
    r.station = s.Text(first + 1);
    r.started = s.Int(first + 2);
    r.ended = s.Int(first + 3);
    r.result = s.Text(first + 4);
    r.message = s.Text(first + 5);
    r.facts = RunFactsFrom(s, first + 6);
    return r;
}

}  // namespace

std::vector<sStationStatus> cManifest::Stations() {
    std::vector<sStationStatus> stations;
    const bool kept = KeepsRunFacts();
    const std::string sql =
        "WITH names(station) AS (SELECT station FROM runs UNION "
        "SELECT station FROM recordings) "
        "SELECT names.station, last.started, last.ended, last.result, last.message, "
        "(SELECT max(ended) FROM runs WHERE runs.station = names.station AND "
        "result = 'ok'), "
        "(SELECT count(*) FROM " + Archived(kept) + " AS archived WHERE archived.station = "
        "names.station), " + RunFactsSelected(kept, "last") + " "
        "FROM names LEFT JOIN runs AS last ON last.id = (SELECT id FROM runs WHERE "
        "runs.station = names.station ORDER BY started DESC, id DESC LIMIT 1) "
        "ORDER BY names.station";
    cStatement s(db_, sql.c_str());
    while (s.Step() == SQLITE_ROW) {
        sStationStatus st;
        st.station = s.Text(0);
        st.lastStarted = s.Int(1);
        st.lastEnded = s.Int(2);
        st.lastResult = s.Text(3);
        st.lastMessage = s.Text(4);
        st.lastSuccess = s.Int(5);
        st.files = static_cast<int>(s.Int(6));
        st.lastFacts = RunFactsFrom(s, 7);
        stations.push_back(st);
    }
    return stations;
}

std::vector<sDeviceFacts> cManifest::Devices() {
    std::vector<sDeviceFacts> devices;
    const std::string sql =
        "SELECT station, device_type, device_number, count(*), sum(catalogue_size), "
        "sum(bytes), max(start_time), max(last_collected) FROM " + Archived(KeepsRunFacts()) +
        " GROUP BY station, device_type, device_number "
        "ORDER BY station, device_type, device_number";
    cStatement s(db_, sql.c_str());
    while (s.Step() == SQLITE_ROW) {
        sDeviceFacts d;
        d.station = s.Text(0);
        d.deviceType = static_cast<int>(s.Int(1));
        d.deviceNumber = static_cast<int>(s.Int(2));
        d.files = static_cast<int>(s.Int(3));
        d.datasets = s.Int(4);
        d.bytes = s.Int(5);
        d.newestStart = s.Int(6);
        d.lastChanged = s.Int(7);
        devices.push_back(d);
    }
    return devices;
}

std::vector<sRecordingRow> cManifest::Recordings(const std::string& station, int deviceType,
                                                 int deviceNumber) {
    std::vector<sRecordingRow> rows;
    cStatement s(db_, SelectRows("recordings WHERE station = ?1 AND device_type = ?2 AND "
                                 "device_number = ?3 ORDER BY start_time DESC, file_number DESC"));
    s.Bind(1, station).Bind(2, deviceType).Bind(3, deviceNumber);
    while (s.Step() == SQLITE_ROW) rows.push_back(RowAt(s));
    return rows;
}

std::vector<sRunRow> cManifest::Runs(const std::string& station, int limit) {
    std::vector<sRunRow> runs;
    const std::string sql = "SELECT id, station, started, ended, result, message, " +
                            RunFactsSelected(KeepsRunFacts(), "runs") +
                            " FROM runs WHERE station = ?1 ORDER BY started DESC, id DESC LIMIT ?2";
    cStatement s(db_, sql.c_str());
    s.Bind(1, station).Bind(2, limit);
    while (s.Step() == SQLITE_ROW) runs.push_back(RunFrom(s, 0));
    return runs;
}

std::vector<sRecordingRow> cManifest::Rows(const std::string& station) {
    std::vector<sRecordingRow> rows;
    std::string error;
    ReadRows(station, rows, error);
    return rows;
}

int64_t cManifest::ArchivedDatasets(const sRecordingKey& key) {
    cStatement s(db_,
                 "SELECT datasets FROM archived_datasets WHERE station = ?1 AND "
                 "device_type = ?2 AND device_number = ?3 AND file_number = ?4 AND "
                 "start_time = ?5");
    BindKey(s, key);
    return s.Step() == SQLITE_ROW ? s.Int(0) : 0;
}

bool cManifest::NoteDatasets(const sRecordingKey& key, int64_t datasets) {
    cStatement s(db_, datasets > 0 ? "INSERT OR REPLACE INTO archived_datasets (station, "
                                     "device_type, device_number, file_number, start_time, "
                                     "datasets) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                                   : "DELETE FROM archived_datasets WHERE station = ?1 AND "
                                     "device_type = ?2 AND device_number = ?3 AND "
                                     "file_number = ?4 AND start_time = ?5");
    BindKey(s, key);
    if (datasets > 0)
        s.Bind(6, datasets);
    return s.Step() == SQLITE_DONE;
}

std::string cManifest::SetAsideBefore(const sRecordingKey& key, int64_t datasets) {
    cStatement s(db_,
                 "SELECT path FROM set_aside WHERE station = ?1 AND device_type = ?2 AND "
                 "device_number = ?3 AND file_number = ?4 AND start_time = ?5 AND "
                 "datasets = ?6");
    BindKey(s, key).Bind(6, datasets);
    return s.Step() == SQLITE_ROW ? s.Text(0) : "";
}

bool cManifest::SetAside(const std::string& staged, const std::string& folder,
                         const std::string& name, int64_t datasets, sRecordingRow& row,
                         std::string& error) {
    if (!Exec("BEGIN IMMEDIATE", &error))
        return false;
    row.path = SetAsideBefore(row.key, datasets);
    if (!row.path.empty()) {
        Exec("COMMIT");
        unlink(staged.c_str());
        return true;
    }
    // No row names the path (a key of no recording is excepted from none).
    const sRecordingKey anyRecording;
    const std::string stamped = folder + "/" + NameWithStart(name, row.key.startTime);
    row.path = stamped;
    for (int n = 2; PathTaken(row.path, anyRecording); ++n)
        row.path = stamped + "-" + std::to_string(n);
    cStatement put(db_,
                   "INSERT INTO set_aside (station, device_type, device_number, file_number, "
                   "start_time, path, bytes, sha256, datasets, collected) VALUES (?1, ?2, ?3, "
                   "?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    BindKey(put, row.key)
        .Bind(6, row.path)
        .Bind(7, row.bytes)
        .Bind(8, row.sha256)
        .Bind(9, datasets)
        .Bind(10, row.lastCollected);
    if (put.Step() != SQLITE_DONE || !Exec("COMMIT", &error)) {
        if (error.empty())
            error = std::string("manifest: ") + sqlite3_errmsg(db_);
        Exec("ROLLBACK");
        return false;
    }
    // The row goes in first, so that the file is never in the archive
    // without one; a row whose placement failed goes again.
    cPlacement placement;
    if (!placement.Place(staged, dir_ + "/" + row.path, error)) {
        cStatement drop(db_, "DELETE FROM set_aside WHERE path = ?1");
        drop.Bind(1, row.path);
        drop.Step();
        return false;
    }
    placement.Confirm();
    return true;
}

std::vector<std::string> cManifest::SetAsidePaths(const std::string& station) {
    std::vector<std::string> paths;
    cStatement s(db_, "SELECT path FROM set_aside WHERE ?1 = '' OR station = ?1 ORDER BY path");
    s.Bind(1, station);
    while (s.Step() == SQLITE_ROW) paths.push_back(s.Text(0));
    return paths;
}

void cManifest::NoteStopped(const sRecordingKey& key, int64_t when) {
    cStatement s(db_,
                 "INSERT OR REPLACE INTO stopped_downloads (station, device_type, "
                 "device_number, file_number, start_time, stopped) VALUES (?1, ?2, ?3, ?4, "
                 "?5, ?6)");
    BindKey(s, key).Bind(6, when);
    s.Step();
}

void cManifest::ForgetStopped(const sRecordingKey& key) {
    cStatement s(db_,
                 "DELETE FROM stopped_downloads WHERE station = ?1 AND device_type = ?2 AND "
                 "device_number = ?3 AND file_number = ?4 AND start_time = ?5");
    BindKey(s, key);
    s.Step();
}

bool cManifest::WasStopped(const sRecordingKey& key) {
    cStatement s(db_,
                 "SELECT 1 FROM stopped_downloads WHERE station = ?1 AND device_type = ?2 AND "
                 "device_number = ?3 AND file_number = ?4 AND start_time = ?5");
    BindKey(s, key);
    return s.Step() == SQLITE_ROW;
}

bool cManifest::ReadRows(const std::string& station, std::vector<sRecordingRow>& rows,
                         std::string& error) {
    rows.clear();
    cStatement s(db_,
                 SelectRows("recordings WHERE ?1 = '' OR station = ?1 ORDER BY station, path"));
    s.Bind(1, station);
    int code;
    while ((code = s.Step()) == SQLITE_ROW) rows.push_back(RowAt(s));
    if (code == SQLITE_DONE)
        return true;
    error = ReadError(code);
    return false;
}
