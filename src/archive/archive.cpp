/*
 * Keeps the archive folder consistent on disk while one run at a time writes to it. A collecting
 * run takes the lock, which also empties old staging, then prepares a station's staging folder,
 * seals each finished download with its size and digest, and places it under its archive name. A
 * placement can be undone until it is confirmed, which lets the manifest match its row to the
 * file. Most helpers report failure through errno, and their callers turn that into text before
 * another system call can change it.
 */
#include "archive/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "protocol/device_identity.h"

tArchiveFaultHook gArchiveFaultHook = nullptr;

bool ArchiveFault(const char* step, const std::string& path) {
    return gArchiveFaultHook != nullptr && gArchiveFaultHook(step, path);
}

namespace {

std::string SystemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Gives a folder that can be opened in each case: "a/b/c" gives "a/b", "/x" gives "/", and a bare
// "x" gives ".".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == 0)
        return "/";
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool SyncFolder(const std::string& folder) {
    if (ArchiveFault("sync", folder)) {
        errno = EIO;
        return false;
    }
    // A rename or a new entry survives a power loss only once the folder holding it is flushed, so
    // the folder itself is opened and synced.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0;
    // close may overwrite errno, and the callers build their message from it after this returns.
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// Creates `path` and the folders above it. With `durable`, each folder it
// creates is flushed into its parent, so that a power loss cannot lose a new
// folder together with the file put into it.
bool MakeFolders(const std::string& path, bool durable = false) {
    std::string done;
    size_t at = 0;
    while (at != std::string::npos) {
        // Searching from at + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b", after which
        // slash is npos and the loop ends.
        const size_t slash = path.find('/', at + 1);
        done = path.substr(0, slash);
        at = slash;
        if (done.empty())
            continue;
        if (mkdir(done.c_str(), 0755) == 0) {
            if (durable && !SyncFolder(FolderOf(done)))
                return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    // mkdir also reports EEXIST when a plain file has the name, so only this check proves that the
    // whole path is a folder.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// A device type name as a folder name: blanks and slashes become "-".
std::string FolderWord(const std::string& text) {
    std::string word;
    for (const char c : text) word += (c == ' ' || c == '/' || c == '\\') ? '-' : c;
    return word;
}

}  // namespace

cArchiveLock::~cArchiveLock() {
    // Closing the descriptor releases the flock. The .lock file itself stays, ready for the next
    // run.
    if (fd_ >= 0)
        close(fd_);
}

cArchiveLock::eResult cArchiveLock::Take(const std::string& dir, std::string& error) {
    // LOCK_NB makes a second run fail at once with EWOULDBLOCK instead of waiting for the first to
    // end.
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
        return eResult::kHeld;
    const bool busy = errno == EWOULDBLOCK;
    error = busy ? "archive " + dir + " is busy: another collection is running"
                 : SystemError("archive " + dir + ": lock");
    close(fd_);
    // Reset so that the destructor does not close the same number again, which could by then
    // belong to another file.
    fd_ = -1;
    return busy ? eResult::kBusy : eResult::kFailed;
}

cArchiveLock::eResult cArchiveLock::Acquire(const std::string& dir, std::string& error) {
    if (!MakeFolders(dir, true)) {
        error = SystemError("archive " + dir);
        return eResult::kFailed;
    }
    const std::string lock = dir + "/.lock";
    // O_CLOEXEC keeps a program started by this process from inheriting the descriptor and holding
    // the lock after the run ends.
    fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = SystemError("archive " + dir + ": " + lock);
        return eResult::kFailed;
    }
    if (const eResult taken = Take(dir, error); taken != eResult::kHeld)
        return taken;
    // The lock holder is the only writer: whatever a killed run left in the
    // staging folders is incomplete and goes.
    const std::string staging = dir + "/.staging";
    if (DIR* d = opendir(staging.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                ClearFolder(staging + "/" + name);
                // Staging normally holds one folder per station, emptied just above. rmdir fails
                // on a plain file lying there, which unlink then removes.
                if (rmdir((staging + "/" + name).c_str()) != 0)
                    unlink((staging + "/" + name).c_str());
            }
        }
        closedir(d);
    }
    return eResult::kHeld;
}

cArchiveLock::eResult cArchiveLock::AcquireToLook(const std::string& dir, std::string& error) {
    const std::string lock = dir + "/.lock";
    // Reading is enough for flock, and a reader may not be allowed to write.
    fd_ = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        // With no .lock file there is nothing to lock: kHeld is returned while fd_ stays -1, so a
        // collection starting later is not kept out.
        if (errno == ENOENT)
            return eResult::kHeld;  // no collection has run here yet
        error = SystemError("archive " + dir + ": " + lock);
        return eResult::kFailed;
    }
    if (const eResult taken = Take(dir, error); taken != eResult::kHeld)
        return taken;
    return eResult::kHeld;
}

// Goes one level deep: unlink does not remove subfolders, and a folder that cannot be opened is
// silently left as it is.
void ClearFolder(const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            unlink((folder + "/" + name).c_str());
    }
    closedir(d);
}

bool PrepareStaging(const std::string& dir, const std::string& station, std::string& folder,
                    std::string& error) {
    folder = dir + "/.staging/" + station;
    // Not made durable, because whatever staging holds after a crash is thrown away by the next
    // run anyway.
    if (!MakeFolders(folder)) {
        error = SystemError("staging folder " + folder);
        return false;
    }
    ClearFolder(folder);
    return true;
}

std::string DeviceFolder(const std::string& station, int deviceType, int deviceNumber) {
    std::string type = FolderWord(DeviceName(deviceType));
    // A type without a name still gets a folder of its own, from its low byte: type 5, number 12
    // at station S would give "S/type-0x05-12".
    if (type.empty()) {
        char code[16];
        std::snprintf(code, sizeof code, "type-0x%02x", deviceType & 0xff);
        type = code;
    }
    return station + "/" + type + "-" + std::to_string(deviceNumber);
}

std::string NameWithStart(const std::string& name, int64_t startTime) {
    const time_t t = static_cast<time_t>(startTime);
    std::tm utc{};
    // UTC keeps the stamp the same whatever the machine's time zone: 1714563910 gives
    // "_20240501T114510". It goes before the last dot, or at the end of a name without one.
    gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "_%Y%m%dT%H%M%S", &utc);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return name + stamp;
    return name.substr(0, dot) + stamp + name.substr(dot);
}

bool SyncFile(const std::string& path) {
    // The writer's own file: opened for writing, as fsync asks on some
    // systems.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool DigestFile(const std::string& path, int64_t& bytes, std::string& sha256) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    bytes = 0;
    char buffer[65536];
    // Bytes are counted as they are hashed, so size and digest describe the same content. An
    // interrupted read is retried, 0 ends the file, and any other error makes the result false.
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        bytes += n;
        ok = EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n)) == 1;
    }
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return false;
    sha256.clear();
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, then low: byte 0xa7 becomes "a7", so the 32 bytes of SHA-256 give 64
        // digits.
        sha256 += kDigits[digest[i] >> 4];
        sha256 += kDigits[digest[i] & 15];
    }
    return true;
}

bool SealFile(const std::string& path, int64_t& bytes, std::string& sha256) {
    // The flush comes first, so a digest is only handed out for content already on the disk.
    return SyncFile(path) && DigestFile(path, bytes, sha256);
}

bool MoveIntoPlace(const std::string& from, const std::string& to, std::string& error) {
    const std::string folder = FolderOf(to);
    if (!MakeFolders(folder, true)) {
        error = SystemError(folder);
        return false;
    }
    // rename swaps the name in one step, so a reader sees the old file or the new one. It needs
    // both paths on one file system. A false return after this point leaves the file already
    // moved, which cPlacement::Place has to take back.
    if (rename(from.c_str(), to.c_str()) != 0) {
        error = SystemError(to);
        return false;
    }
    if (!SyncFolder(folder)) {
        error = SystemError(folder);
        return false;
    }
    // The staging folder lost an entry, and that change is flushed too.
    if (!SyncFolder(FolderOf(from))) {
        error = SystemError(FolderOf(from));
        return false;
    }
    return true;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // Any stat failure counts as absent, including a denied folder, and a folder counts as
    // existing.
    return stat(path.c_str(), &st) == 0;
}

bool cPlacement::Place(const std::string& from, const std::string& to, std::string& error) {
    // A placement still unconfirmed from an earlier call is rolled back before its paths are
    // overwritten.
    Undo();
    from_ = from;
    to_ = to;
    kept_.clear();
    // The previous file stays reachable beside the staged one (the same file
    // system, so a link) until the step is confirmed.
    const std::string kept = from + ".previous";
    // link fails when its target name exists, so a leftover from an earlier attempt must go first.
    unlink(kept.c_str());
    if (link(to.c_str(), kept.c_str()) == 0) {
        kept_ = kept;
    } else if (errno != ENOENT) {
        error = SystemError(to);
        return false;
    }
    if (!MoveIntoPlace(from, to, error)) {
        // A failed rename changed nothing; a failed flush after it did.
        placed_ = !FileExists(from);
        Undo();
        return false;
    }
    placed_ = true;
    return true;
}

void cPlacement::Confirm() {
    // Removes only the extra link; the old content goes with it, as its archive name already
    // belongs to the new file.
    if (!kept_.empty())
        unlink(kept_.c_str());
    kept_.clear();
    placed_ = false;
}

void cPlacement::Undo() {
    // With a kept file, renaming it back overwrites the new one, which is then gone from staging
    // as well. With none, the new file returns to staging and the name is free again.
    if (placed_) {
        if (!kept_.empty())
            rename(kept_.c_str(), to_.c_str());
        else
            rename(to_.c_str(), from_.c_str());
        SyncFolder(FolderOf(to_));
    } else if (!kept_.empty()) {
        // Nothing was renamed, so the archive name still holds the old file and only the second
        // link goes.
        unlink(kept_.c_str());
    }
    kept_.clear();
    placed_ = false;
}

bool IsArchivePath(const std::string& path) {
    // A station's name never starts with "."; the archive's own files do,
    // or stand at its top (the manifest).
    if (path.empty() || path[0] == '.' || path.find('/') == std::string::npos)
        return false;
    size_t begin = 0;
    // The <= lets a trailing slash count as an empty last part: for "S/" begin reaches 2, equal to
    // the size, and the path is refused. A leading slash gives an empty first part in the same
    // way.
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(begin, end - begin);
        if (part.empty() || part == "." || part == "..")
            return false;
        begin = end + 1;
    }
    return true;
}

std::string FileDisagreement(const std::string& archive, const std::string& relative, int64_t bytes,
                             const std::string& sha256, bool withDigest) {
    if (!IsArchivePath(relative))
        return "the row's path is not a file of the archive";
    const std::string path = archive + "/" + relative;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "the archived file is missing";
    // The size from stat is compared first, so a truncated file is found without reading it.
    if (st.st_size != bytes) {
        return "the archived file has " + std::to_string(st.st_size) + " bytes, its row " +
               std::to_string(bytes);
    }
    if (!withDigest)
        return "";
    int64_t read = 0;
    std::string digest;
    if (!DigestFile(path, read, digest))
        return "the archived file cannot be read";
    // The count is checked again because the file is opened anew after stat and may have changed
    // in between.
    if (read != bytes || digest != sha256)
        return "the archived file's SHA-256 differs from its row";
    return "";
}
