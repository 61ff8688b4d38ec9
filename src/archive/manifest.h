// DIR/manifest.sqlite: what the archive holds, one row per recording (and one
// to continue its file), and one row per run and station. Every change is one
// SQLite transaction; a file enters the archive between the transaction that
// records it as pending and the one that records it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

// What identifies a recording: station, device type, device number, file
// number and start time.
struct sRecordingKey {
    std::string station;
    int deviceType = 0;
    int deviceNumber = 0;
    int fileNumber = 0;
    int64_t startTime = 0;
};

// What a later run needs to go on with a recording's archived file instead
// of fetching it whole: the ring indices of the datasets it holds, the last
// one's text, where the file's parts begin (bytes from its start) and the
// writers' state after its last dataset. Kept in the continuations table
// beside the recording's row, for the file of the row's SHA-256; a recording
// without one (collected before the table was kept, or settled from a pending
// row) reads `known` false, and its file is fetched whole once.
struct sResumeColumns {
    bool known = false;
    int64_t ringFirst = 0;
    int64_t ringLast = 0;
    std::string lastDataset;    // 256 hexadecimal digits as the device sent them
    int64_t headerBytes = 0;    // the version line and an instrument's device lines
    int64_t recordsStart = 0;   // the first record, after a logger's device list
    int64_t tailStart = 0;      // where the text after the last dataset's lines begins
    bool deviceList = false;    // a logger's device list is in the file
    bool chartStarted = false;  // the chart-start marker is written
    int lastMode = 0;           // mode byte of the last "F" record
    int64_t lastTime = 0;       // record time of the last "F" record
};

struct sRecordingRow {
    sRecordingKey key;
    int address = 0;
    int64_t catalogueSize = 0;
    bool complete = false;
    std::string path;  // relative to the archive folder
    int64_t bytes = 0;
    std::string sha256;
    int64_t firstCollected = 0;
    int64_t lastCollected = 0;
    sResumeColumns resume;
};

// One line of --status: a device and what the archive holds of it.
struct sDeviceStatus {
    std::string station;
    int deviceType = 0;
    int deviceNumber = 0;
    int files = 0;
    int64_t newestStart = 0;
    int64_t lastCollected = 0;  // end of the station's last run without failure; 0: none
};

// What a run did, in the columns of its run row. A device that did not answer
// or whose catalogue could not be read counts as a device, not as a file.
struct sRunFacts {
    int filesNew = 0;
    int filesUpdated = 0;
    int filesUnchanged = 0;
    int filesRestored = 0;
    int filesFailed = 0;
    int filesLost = 0;  // archived files that no longer agree with their rows
    int devicesFailed = 0;
    std::string firstFailure;  // "ADDRESS FILE: reason" of the first failure; "" none
};

// One station of --status: its last run and its last run without failure.
struct sStationStatus {
    std::string station;
    int64_t lastStarted = 0;  // 0: no run yet
    int64_t lastEnded = 0;    // 0: still running, or killed
    std::string lastResult;   // ok, failed, interrupted, running, killed
    std::string lastMessage;  // what failed first
    int64_t lastSuccess = 0;  // end of the last run with result ok; 0: none
    int files = 0;            // archived, the lost ones not counted
    sRunFacts lastFacts;      // of the last run
};

// One run of one station, as the runs table holds it. `ended` is 0 while the
// run is going on.
struct sRunRow {
    int64_t id = 0;
    std::string station;
    int64_t started = 0;
    int64_t ended = 0;
    std::string result;  // running, ok, failed, interrupted, killed
    std::string message;
    sRunFacts facts;  // zero in the rows of older manifests that did not keep them
};

// A device of a station and what the archive holds of it.
struct sDeviceFacts {
    std::string station;
    int deviceType = 0;
    int deviceNumber = 0;
    int files = 0;              // archived, the lost ones not counted
    int64_t datasets = 0;       // the datasets of its recordings, as catalogued
    int64_t bytes = 0;          // the size of its archived files
    int64_t newestStart = 0;    // start of its newest recording
    int64_t lastChanged = 0;    // when one of its recordings last came in
};

// How the manifest's connection puts transactions on the disk, as SQLite
// reports it: the journal mode ("wal") and the synchronous level (2: FULL).
struct sManifestDurability {
    std::string journalMode;
    int synchronous = -1;
};

// The manifest schema the programs read and write: its PRAGMA user_version.
constexpr int kManifestSchemaVersion = 0;

// What opening a manifest to read it found.
enum class eManifestOpen { kOpen, kMissing, kLocked, kOtherSchema, kFailed };

class cManifest {
  public:
    cManifest() = default;
    ~cManifest();
    cManifest(const cManifest&) = delete;
    cManifest& operator=(const cManifest&) = delete;

    // Opens (and creates) the manifest of archive folder `dir`: the writer's
    // connection. With `readOnly` it is OpenToRead, waiting for a writer as
    // long as a run of a station may hold it, and a manifest that is not
    // there yet reads as an empty one (Absent()).
    bool Open(const std::string& dir, bool readOnly, std::string& error);
    // The one way the programs that only read the manifest open it: read
    // only, also where the reader may not write into the archive folder,
    // and checked for the schema they read. A manifest that stays locked by
    // a writer for `waitMs` is kLocked. The manifest file alone is read as
    // it stands (immutable) only when it cannot be opened otherwise and no
    // write-ahead log lies beside it: with one, the file may be stale.
    // `error` says why on anything but kOpen.
    eManifestOpen OpenToRead(const std::string& dir, int waitMs, std::string& error);
    // True when a read-only Open found no manifest: nothing collected yet.
    bool Absent() const { return absent_; }

    // The connection's durability settings.
    sManifestDurability Durability();

    std::optional<sRecordingRow> Find(const sRecordingKey& key);

    // Puts the staged file `staged` into the archive and records it: the
    // archive name is chosen (the row's own path when the recording is
    // known; else DIR/`folder`/`name`, or the name with its start time when
    // another recording holds that name) and recorded as pending, the file
    // is renamed there, and the row is written as the pending one goes.
    // `row.path` gets the name. False, with `error`, when any of it fails.
    // At every moment each file of the archive is named by a row with its
    // size and digest, or by the pending row of its name.
    bool Commit(const std::string& staged, const std::string& folder, const std::string& name,
                sRecordingRow& row, std::string& error);
    // Settles what a killed run left pending: a pending file found in place
    // gets its row, any other pending row goes. Only the lock holder calls it.
    void FinishPendingCommits();

    // Run rows: one per run and station. A run that cannot be begun (the
    // manifest cannot be written) gives -1, with the reason in LastError().
    // With `lastChance`, and always at EndRun, a full disk gives up the room
    // kept for the manifest (DIR/.manifest-reserve) and the row is tried again.
    int64_t BeginRun(const std::string& station, int64_t started, bool lastChance = false);
    // False, with LastError(), when the row could not be written.
    bool EndRun(int64_t run, int64_t ended, const std::string& result, const std::string& message,
                const sRunFacts& facts = sRunFacts());
    // Files of `run` found lost after it ended (their archived file differs
    // from its row): they count as failures of that run, which fails when it
    // was ok, and are not counted as archived until a run restores them.
    // `first` is the first one's "ADDRESS FILE: reason".
    void RecordLost(int64_t run, const std::vector<std::string>& paths, const std::string& first);
    // Why the last write failed, as SQLite says.
    std::string LastError() const;
    // Rows of runs that never ended (the process was killed) become "killed".
    void CloseAbandonedRuns();

    std::vector<sDeviceStatus> Status(const std::vector<std::string>& stations);
    // Every station that has a run or a recording, by name.
    std::vector<sStationStatus> Stations();

    // Read-only queries for the programs that show the archive.
    // Every device of every station, by station, type and number.
    std::vector<sDeviceFacts> Devices();
    // The recordings of one device, newest start first.
    std::vector<sRecordingRow> Recordings(const std::string& station, int deviceType,
                                          int deviceNumber);
    // The newest `limit` runs of a station, newest first.
    std::vector<sRunRow> Runs(const std::string& station, int limit);

    // Every recording row of `station`, or of the whole archive when it is
    // empty, by station and path.
    std::vector<sRecordingRow> Rows(const std::string& station);
    // Rows, false (with `error`) when the manifest cannot be read to its end.
    bool ReadRows(const std::string& station, std::vector<sRecordingRow>& rows, std::string& error);

    // Facts of recordings beside their rows, each in a table of its own.
    // The datasets of the archived file of `key` as its download counted
    // them; 0 when not known (a file archived before they were counted).
    int64_t ArchivedDatasets(const sRecordingKey& key);
    // Records them; `datasets` 0 forgets them (while the file is replaced).
    bool NoteDatasets(const sRecordingKey& key, int64_t datasets);

    // Keeps a copy of a recording that does not replace its archived file
    // (it holds fewer datasets) beside it: under the name with its start
    // (as a name collision is kept), with its `datasets`, in the set_aside
    // table. A copy of as many datasets kept before is not kept twice (the
    // data file's first lines carry the time of its download). The
    // row goes in before the file is renamed into place. `row` gives key,
    // bytes, digest and time; `row.path` gets the name. False, with `error`,
    // when it fails.
    bool SetAside(const std::string& staged, const std::string& folder, const std::string& name,
                  int64_t datasets, sRecordingRow& row, std::string& error);
    // The names of the copies set aside of `station` (every station: empty).
    std::vector<std::string> SetAsidePaths(const std::string& station);

    // Files whose download a station's time limit stopped, until they are
    // collected: the next run fetches them after the station's other files.
    void NoteStopped(const sRecordingKey& key, int64_t when);
    void ForgetStopped(const sRecordingKey& key);
    bool WasStopped(const sRecordingKey& key);

  private:
    // How long a read-only Open waits for a writer.
    static constexpr int kReadWaitMs = 30000;

    bool Exec(const char* sql, std::string* error = nullptr);
    eManifestOpen Check(std::string& error);
    // What a failed read says: locked, or SQLite's message.
    std::string ReadError(int code);
    bool OpenFile(const std::string& name, int flags, std::string& error);
    bool PathTaken(const std::string& path, const sRecordingKey& except);
    bool PutRow(const char* table, const sRecordingRow& row);
    bool DropPending(const std::string& path);
    bool PutContinuation(const sRecordingRow& row);
    bool HasContinuations();
    // The name of a copy of `key` of `datasets` set aside before; "".
    std::string SetAsideBefore(const sRecordingKey& key, int64_t datasets);
    bool AddRunFacts(std::string& error);
    bool KeepsRunFacts();
    void KeepReserve();
    bool GiveUpReserve();

    sqlite3* db_ = nullptr;
    std::string dir_;
    bool absent_ = false;
    bool continuations_ = false;  // the manifest has the continuations table
    int runFacts_ = -1;  // whether the runs table has its fact columns; -1 not asked yet
};
