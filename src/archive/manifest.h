// DIR/manifest.sqlite: what the archive holds, one row per recording, and one
// row per run and station. Every change is one SQLite transaction; a file
// enters the archive between the transaction that records it as pending and
// the one that records it.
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

class cManifest {
  public:
    cManifest() = default;
    ~cManifest();
    cManifest(const cManifest&) = delete;
    cManifest& operator=(const cManifest&) = delete;

    // Opens (and creates) the manifest of archive folder `dir`. With
    // `readOnly` it must exist and is not changed.
    bool Open(const std::string& dir, bool readOnly, std::string& error);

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

    // Run rows: one per run and station.
    int64_t BeginRun(const std::string& station, int64_t started);
    void EndRun(int64_t run, int64_t ended, const std::string& result, const std::string& message);
    // Rows of runs that never ended (the process was killed) become "killed".
    void CloseAbandonedRuns();

    std::vector<sDeviceStatus> Status(const std::vector<std::string>& stations);

  private:
    bool Exec(const char* sql, std::string* error = nullptr);
    bool PathTaken(const std::string& path, const sRecordingKey& except);
    bool PutRow(const char* table, const sRecordingRow& row);
    bool DropPending(const std::string& path);

    sqlite3* db_ = nullptr;
    std::string dir_;
};
