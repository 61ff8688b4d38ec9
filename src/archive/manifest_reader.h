// The manifest of an archive as the programs that only read it see it: opened
// read-only (also where the reader may not write into the archive folder),
// checked for the schema it knows, and the recordings it holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/manifest.h"

struct sqlite3;

// The manifest schema this library reads: its PRAGMA user_version.
constexpr int kManifestSchemaVersion = 0;

// A recording as the manifest holds it, with the names the archive gives it.
struct sArchivedRecording {
    sRecordingRow row;
    std::string device;  // "Sorbel-KRX-2024": the device's folder name
    std::string file;    // the file's name in the archive, without its folder
};

class cManifestReader {
  public:
    cManifestReader() = default;
    ~cManifestReader();
    cManifestReader(const cManifestReader&) = delete;
    cManifestReader& operator=(const cManifestReader&) = delete;

    enum class eOpen { kOpen, kMissing, kLocked, kOtherSchema, kFailed };
    // Opens DIR/manifest.sqlite without changing it. A manifest that stays
    // locked by a writer for `waitMs` is kLocked. `error` says why on failure.
    eOpen Open(const std::string& dir, int waitMs, std::string& error);

    // Every recording, ordered by station, device folder name, start time and
    // file number. False (with `error`) when the manifest cannot be read.
    bool Recordings(std::vector<sArchivedRecording>& out, std::string& error);

  private:
    eOpen Check(std::string& error);

    sqlite3* db_ = nullptr;
    std::string path_;
};
