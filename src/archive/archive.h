// The archive folder: its lock, the staging folder where downloads land, the
// names recordings get in it, and the step that puts a finished download in
// place.
#pragma once

#include <cstdint>
#include <string>

// Holds the archive for one run: DIR is created when missing, DIR/.lock is
// locked (flock) for as long as the object lives, and staging files left by a
// run that was killed are removed.
class cArchiveLock {
  public:
    cArchiveLock() = default;
    ~cArchiveLock();
    cArchiveLock(const cArchiveLock&) = delete;
    cArchiveLock& operator=(const cArchiveLock&) = delete;

    enum class eResult { kHeld, kBusy, kFailed };
    // `error` says why on kBusy and kFailed.
    eResult Acquire(const std::string& dir, std::string& error);

  private:
    int fd_ = -1;
};

// DIR/.staging/STATION: where a station's downloads are written. Created
// empty (anything in it is a leftover of an interrupted run).
bool PrepareStaging(const std::string& dir, const std::string& station, std::string& folder,
                    std::string& error);
// Removes every file of a staging folder.
void ClearFolder(const std::string& folder);

// The folder of a device in the archive, relative to DIR:
// STATION/<type name>-<device number>.
std::string DeviceFolder(const std::string& station, int deviceType, int deviceNumber);
// "D24-0008.KRX" with its start: "D24-0008_20240501T114510.KRX".
std::string NameWithStart(const std::string& name, int64_t startTime);

// Size and SHA-256 (64 lower-case hex digits) of a file, after flushing it to
// the disk. False when it cannot be read.
bool SealFile(const std::string& path, int64_t& bytes, std::string& sha256);

// Renames `from` onto `to` (creating its folders) and flushes the folder, so
// that the new name survives a power loss.
bool MoveIntoPlace(const std::string& from, const std::string& to, std::string& error);

bool FileExists(const std::string& path);

// Whether the archived file `path` is what its row records: "" when it is,
// else what differs ("the archived file is missing", "... has N bytes, its
// row M"). The SHA-256 is compared only `withDigest`; the size always.
std::string FileDisagreement(const std::string& path, int64_t bytes, const std::string& sha256,
                             bool withDigest);
