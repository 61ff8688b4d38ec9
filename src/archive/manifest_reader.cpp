#include "archive/manifest_reader.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>

#include "archive/archive.h"

namespace {

// A file name as an SQLite URI path: every byte outside the unreserved set
// is percent-encoded, so no name can add a query parameter of its own.
std::string UriPath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || b == '/' || b == '-' || b == '_' || b == '.' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

bool IsBusy(int code) {
    return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
}

}  // namespace

cManifestReader::~cManifestReader() {
    if (db_)
        sqlite3_close(db_);
}

cManifestReader::eOpen cManifestReader::Open(const std::string& dir, int waitMs,
                                             std::string& error) {
    path_ = dir + "/manifest.sqlite";
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        error = path_ + ": " +
                (errno == ENOENT ? std::string("no manifest: not an archive of vondrel-collect")
                                 : std::strerror(errno));
        return errno == ENOENT ? eOpen::kMissing : eOpen::kFailed;
    }
    // Read-only over a URI, so that a reader that may not write into the
    // folder still opens a manifest in write-ahead-log mode; where even the
    // shared-memory file cannot be had, the manifest is read as it stands on
    // disk (nothing writes to a folder that nobody may write to).
    const char* const kModes[] = {"?mode=ro", "?mode=ro&immutable=1"};
    eOpen result = eOpen::kFailed;
    for (const char* mode : kModes) {
        if (db_)
            sqlite3_close(db_);
        db_ = nullptr;
        const std::string uri = "file:" + UriPath(path_) + mode;
        if (sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                            nullptr) != SQLITE_OK) {
            error = path_ + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot be opened");
            continue;
        }
        sqlite3_busy_timeout(db_, waitMs);
        result = Check(error);
        if (result != eOpen::kFailed)
            break;
    }
    return result;
}

cManifestReader::eOpen cManifestReader::Check(std::string& error) {
    sqlite3_stmt* s = nullptr;
    int code = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr);
    if (code == SQLITE_OK)
        code = sqlite3_step(s);
    const int version = code == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    if (code != SQLITE_ROW) {
        const bool busy = IsBusy(code) || IsBusy(sqlite3_extended_errcode(db_));
        error = path_ + ": " +
                (busy ? std::string("locked by another program; try again when it is done")
                      : std::string(sqlite3_errmsg(db_)));
        return busy ? eOpen::kLocked : eOpen::kFailed;
    }
    if (version != kManifestSchemaVersion) {
        error = path_ + ": manifest of schema version " + std::to_string(version) +
                ", this program reads version " + std::to_string(kManifestSchemaVersion);
        return eOpen::kOtherSchema;
    }
    // The columns this reader needs, as a query that fails without them.
    code = sqlite3_prepare_v2(db_,
                              "SELECT station, device_type, device_number, address, "
                              "file_number, start_time, catalogue_size, complete, path, bytes, "
                              "sha256, first_collected, last_collected FROM recordings LIMIT 0",
                              -1, &s, nullptr);
    sqlite3_finalize(s);
    if (code != SQLITE_OK) {
        const bool busy = IsBusy(code);
        error = path_ + ": " +
                (busy ? std::string("locked by another program; try again when it is done")
                      : "not a manifest this program reads (" +
                            std::string(sqlite3_errmsg(db_)) + ")");
        return busy ? eOpen::kLocked : eOpen::kOtherSchema;
    }
    return eOpen::kOpen;
}

bool cManifestReader::Recordings(std::vector<sArchivedRecording>& out, std::string& error) {
    out.clear();
    sqlite3_stmt* s = nullptr;
    int code = sqlite3_prepare_v2(db_,
                                  "SELECT station, device_type, device_number, address, "
                                  "file_number, start_time, catalogue_size, complete, path, "
                                  "bytes, sha256, first_collected, last_collected FROM recordings",
                                  -1, &s, nullptr);
    const auto text = [&](int i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    while (code == SQLITE_OK && (code = sqlite3_step(s)) == SQLITE_ROW) {
        sArchivedRecording r;
        r.row.key.station = text(0);
        r.row.key.deviceType = sqlite3_column_int(s, 1);
        r.row.key.deviceNumber = sqlite3_column_int(s, 2);
        r.row.address = sqlite3_column_int(s, 3);
        r.row.key.fileNumber = sqlite3_column_int(s, 4);
        r.row.key.startTime = sqlite3_column_int64(s, 5);
        r.row.catalogueSize = sqlite3_column_int64(s, 6);
        r.row.complete = sqlite3_column_int(s, 7) != 0;
        r.row.path = text(8);
        r.row.bytes = sqlite3_column_int64(s, 9);
        r.row.sha256 = text(10);
        r.row.firstCollected = sqlite3_column_int64(s, 11);
        r.row.lastCollected = sqlite3_column_int64(s, 12);
        const std::string folder =
            DeviceFolder(r.row.key.station, r.row.key.deviceType, r.row.key.deviceNumber);
        r.device = folder.substr(folder.find('/') + 1);
        r.file = r.row.path.substr(r.row.path.rfind('/') + 1);
        out.push_back(std::move(r));
        code = SQLITE_OK;
    }
    if (code != SQLITE_DONE) {
        error = path_ + ": " +
                (IsBusy(code) ? std::string("locked by another program; try again when it is done")
                              : std::string(sqlite3_errmsg(db_)));
        sqlite3_finalize(s);
        return false;
    }
    sqlite3_finalize(s);
    std::sort(out.begin(), out.end(), [](const sArchivedRecording& a, const sArchivedRecording& b) {
        if (a.row.key.station != b.row.key.station)
            return a.row.key.station < b.row.key.station;
        if (a.device != b.device)
            return a.device < b.device;
        if (a.row.key.startTime != b.row.key.startTime)
            return a.row.key.startTime < b.row.key.startTime;
        return a.row.key.fileNumber < b.row.key.fileNumber;
    });
    return true;
}
