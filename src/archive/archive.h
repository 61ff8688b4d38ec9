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
    // For a run that only looks (a dry run): locks DIR/.lock when it is
    // there, so that the look does not share the buses with a collection,
    // and creates, changes and removes nothing. kHeld also when there is no
    // archive yet.
    eResult AcquireToLook(const std::string& dir, std::string& error);

  private:
    // Locks the open .lock file without waiting; closes it when that fails.
    eResult Take(const std::string& dir, std::string& error);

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

// Flushes a file the program has just written to the disk. False when it
// cannot be opened for writing or the flush fails.
bool SyncFile(const std::string& path);
// Size and SHA-256 (64 lower-case hex digits) of a file, read only: every
// check of a file already in the archive, which the reader may not be
// allowed to write. False when it cannot be read.
bool DigestFile(const std::string& path, int64_t& bytes, std::string& sha256);
// A file just written, sealed: flushed to the disk (SyncFile), then its size
// and SHA-256 (DigestFile). False when either fails.
bool SealFile(const std::string& path, int64_t& bytes, std::string& sha256);

// Renames `from` onto `to` (creating its folders) and flushes the folder, so
// that the new name survives a power loss. A folder it creates is flushed
// into its parent as well.
bool MoveIntoPlace(const std::string& from, const std::string& to, std::string& error);

// Test seam, null in the programs: when set, it is asked before each step
// that can fail for reasons a test cannot otherwise bring about (a full disk,
// an I/O error) and that step fails when it returns true. `step` is "sync"
// (flushing the folder `path` to the disk) or "commit" (the manifest's
// COMMIT; `path` is the archive name of the file).
using tArchiveFaultHook = bool (*)(const char* step, const std::string& path);
extern tArchiveFaultHook gArchiveFaultHook;
// True when the hook wants `step` on `path` to fail.
bool ArchiveFault(const char* step, const std::string& path);

bool FileExists(const std::string& path);

// Puts a staged file in place so that the step can be taken back until it is
// confirmed: the file that held the name before is kept (a second link beside
// the staged file) and put back by Undo, or by the destructor when Confirm
// was not called; without one, Undo moves the new file back to staging.
class cPlacement {
  public:
    cPlacement() = default;
    ~cPlacement() { Undo(); }
    cPlacement(const cPlacement&) = delete;
    cPlacement& operator=(const cPlacement&) = delete;

    // MoveIntoPlace with the previous file kept. False, with `error`, and
    // nothing changed, when it fails.
    bool Place(const std::string& from, const std::string& to, std::string& error);
    // The new file stays; the previous one goes.
    void Confirm();
    // The name holds what it held before Place.
    void Undo();

  private:
    std::string from_;
    std::string to_;
    std::string kept_;  // the previous file; empty when the name was free
    bool placed_ = false;
};

// Whether `path`, as a manifest row holds it, names a file of the archive:
// relative, inside a station's folder (STATION/...), no part of it empty,
// "." or "..", and none of the archive's own (.staging, .lock, the
// manifest). Every path read from the manifest is checked with it before it
// is followed: merged manifests and hand edits can hold anything.
bool IsArchivePath(const std::string& path);

// Whether the file of the row whose path is `path` (relative to `archive`)
// is what its row records: "" when it is, else what differs ("the archived
// file is missing", "... has N bytes, its row M", "the row's path is not a
// file of the archive"). The SHA-256 is compared only `withDigest`; the size
// always.
std::string FileDisagreement(const std::string& archive, const std::string& path, int64_t bytes,
                             const std::string& sha256, bool withDigest);
