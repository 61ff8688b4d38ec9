// A measurements database: the records of an archive in SQLite, kept current
// from the archive's manifest.
//
// One table per record kind ("fluorescence_records", "logger_records", ...)
// holds the columns of the archive export, typed (INTEGER, REAL, TEXT; a
// curve as JSON text), the UTC time also as seconds since 1970 (`time_unix`,
// null where the UTC time is unknown: a logger's), the device's clock, zone
// unknown, as if it were UTC (`device_time_unix`), the recording it came from
// (`recording`) and the key that makes a record the same in two recordings
// (`record_key`). `recordings` is a copy of the manifest's recordings as they
// were read; a view per kind ("<table>_with_recording") joins each record to
// it. Each table has a unique index on (station, device, device_time_unix,
// record_key). `light_curves` holds
// the rapid light curves of the archive, fitted with the Platt model, one row
// per curve of a device (unique on station, device and curve_start), chosen
// among the recordings that hold it as the archive's curve export chooses.
//
// An update reads again only what changed: recordings that are new or whose
// SHA-256 differs from the one read last time, and the recordings of the same
// device whose records overlap in time with a changed or vanished one (they
// may hold records that were kept only once); the curves of every run of a
// device's recordings that overlap in time and meet what changed are fitted
// again. A database that lacks the curve table (of an earlier version) is
// read again whole. It runs as one transaction:
// a reader sees the database before or after, and a run killed at any moment
// leaves it as it was. The database keeps a write-ahead log (beside it as
// "-wal" and "-shm"), so readers never hold up an update; an update with
// nothing new writes nothing. A new database's first load is written with a
// rollback journal instead, each page once; the log follows its commit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/manifest_reader.h"

struct sMeasurementsUpdate {
    int recordingsRead = 0;     // recordings read again this time
    int recordingsRemoved = 0;  // recordings gone from the manifest
    int64_t recordsWritten = 0;
    bool clean = true;  // every line of every file read was read without a problem
    // Another program held a lock the update needed for longer than
    // kMeasurementsWaitMs (a reader of a database of an earlier version,
    // which had no write-ahead log yet, or a second update): the database was
    // left as it was.
    bool locked = false;
};

// The most an update waits, over all, for other programs' locks.
constexpr int kMeasurementsWaitMs = 5000;

// Updates (creates) the database `path` from the archive in `dir`. Problems
// with files go to `report`; false, with `error`, when the update could not
// be made (the database is then as it was); `manifestProblem` tells whether
// the manifest was the cause.
bool UpdateMeasurementsDatabase(const std::string& dir, const std::string& path,
                                const std::function<void(const std::string&)>& report,
                                sMeasurementsUpdate& result, std::string& error,
                                bool* manifestProblem = nullptr);

// What a database holds of a recording: its row of the recordings table as
// the last update read it.
struct sStoredRecording {
    int64_t id = 0;
    sRecordingKey key;
    std::string device;  // the device's folder name
    std::string sha256;
    int64_t records = 0;        // records the file held, duplicates included
    int64_t first = 0, last = 0;  // the first and last record time, when it held any
};

// What an update does: which of the manifest's recordings it reads (new ones,
// changed ones, and unchanged ones of the same device whose records overlap
// in time with a changed or vanished one), whose records it deletes first,
// and which recordings left the manifest.
struct sMeasurementsPlan {
    std::vector<bool> read;        // per recording of the manifest
    std::vector<int64_t> redo;     // stored recordings whose records go
    std::vector<int64_t> removed;  // stored recordings gone from the manifest
};
sMeasurementsPlan PlanMeasurementsUpdate(const std::vector<sArchivedRecording>& all,
                                         const std::vector<sStoredRecording>& stored);

// Turns off SQLite's count of the memory it holds, which takes a lock on
// every allocation and is read by nothing here. Only has an effect when
// called before SQLite is first used in the process.
void DisableSqliteMemoryStatistics();
