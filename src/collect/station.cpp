#include "collect/station.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/port_selection.h"
#include "archive/archive.h"
#include "collect/core_access.h"
#include "archive/manifest.h"
#include "collect/plan.h"
#include "protocol/scomproc.h"

volatile std::sig_atomic_t gStopRequested = 0;

namespace {

using nlohmann::json;

// Reports go out whole, one write each, so that they never mix.
void Send(int fd, const json& report) {
    const std::string line = report.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    size_t at = 0;
    while (at < line.size()) {
        const ssize_t n = write(fd, line.data() + at, line.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        at += static_cast<size_t>(n);
    }
}

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// The channel text split the way -c and its host are.
void OpenStationChannel(const std::string& channel, std::unique_ptr<cSimpleComProc>& proc) {
    std::string port;
    std::string host;
    SplitChannelText(channel, port, host);
    proc = std::make_unique<cSimpleComProc>(RegisterChannel(port, host), 19200, SystemClock());
}

struct sTally {
    int failed = 0;
    std::string firstFailure;
};

}  // namespace

int CollectStation(const sStationJob& job, int fd) {
    const std::string& name = job.station.name;
    cManifest manifest;
    std::string error;
    if (!manifest.Open(job.archive, job.dryRun, error)) {
        Send(fd, {{"t", "station"}, {"station", name}, {"result", "failed"}, {"reason", error}});
        return 1;
    }
    const int64_t run = job.dryRun ? -1 : manifest.BeginRun(name, Now());
    sTally tally;
    auto finish = [&](const std::string& result, const std::string& message) {
        if (run >= 0)
            manifest.EndRun(run, Now(), result, message);
        Send(fd, {{"t", "station"}, {"station", name}, {"result", result}, {"reason", message}});
        if (result == "interrupted")
            return kStationInterrupted;
        return result == "ok" ? 0 : 1;
    };
    auto fileReport = [&](int address, const std::string& file, const std::string& result,
                          const std::string& reason) {
        json r = {{"t", "file"},
                  {"station", name},
                  {"address", address},
                  {"file", file},
                  {"result", result}};
        if (!reason.empty())
            r["reason"] = reason;
        if (job.dryRun)
            r["dry_run"] = true;
        Send(fd, r);
        if (result == "failed") {
            ++tally.failed;
            if (tally.firstFailure.empty())
                tally.firstFailure = std::to_string(address) + " " + file + ": " + reason;
        }
    };
    auto outcome = [&]() {
        if (gStopRequested)
            return finish("interrupted", "stopped by a signal");
        if (tally.failed > 0)
            return finish("failed",
                          std::to_string(tally.failed) + " failed, first " + tally.firstFailure);
        return finish("ok", "");
    };

    std::string staging;
    if (!job.dryRun && !PrepareStaging(job.archive, name, staging, error))
        return finish("failed", error);

    std::unique_ptr<cSimpleComProc> proc;
    OpenStationChannel(job.station.channel, proc);
    if (!proc->IsOpen())
        return finish("failed", "Unable to open communication channel " + job.station.channel);
    if (job.station.baud != 0)
        proc->SetBaudrate(job.station.baud);

    const std::vector<int> addresses =
        job.station.addresses.empty() ? proc->FindKrxs() : job.station.addresses;
    for (const int address : addresses) {
        if (gStopRequested)
            break;
        int type = 0;
        if (!IdentifyDevice(*proc, address, type)) {
            // A configured address must answer; a scanned one that falls
            // silent is left out, as the bus listing does.
            if (!job.station.addresses.empty())
                fileReport(address, "-", "failed", "the device does not answer");
            continue;
        }
        if (!KeepsFiles(type))
            continue;
        sCollectDevice device;
        std::string reason;
        if (!ReadCatalogue(*proc, address, type, device, reason)) {
            fileReport(address, "-", "failed", reason);
            continue;
        }
        const std::string folder = DeviceFolder(name, device.type, device.deviceNumber);
        for (const sCollectEntry& entry : device.entries) {
            if (gStopRequested)
                break;
            const sRecordingKey key = KeyOf(name, device, entry);
            const std::optional<sRecordingRow> known = manifest.Find(key);
            const eAction action = Decide(entry, known);
            const std::string result = action == eAction::kNew ? "new" : "updated";
            if (action == eAction::kUnchanged) {
                Send(fd, {{"t", "file"},
                          {"station", name},
                          {"address", address},
                          {"file", entry.name},
                          {"result", "unchanged"}});
                continue;
            }
            if (job.dryRun) {
                fileReport(address, entry.name, result, "");
                continue;
            }
            std::string staged;
            auto progress = [&](uint64_t done, uint64_t total) {
                if (job.progress)
                    Send(fd, {{"t", "progress"},
                              {"station", name},
                              {"file", entry.name},
                              {"done", done},
                              {"total", total}});
            };
            const bool ok = DownloadEntry(
                *proc, address, entry, staging, staged, progress,
                [] { return gStopRequested != 0; }, reason);
            if (!ok) {
                ClearFolder(staging);
                if (reason != "interrupted")
                    fileReport(address, entry.name, "failed", reason);
                continue;
            }
            sRecordingRow row;
            row.key = key;
            row.address = address;
            row.catalogueSize = entry.size;
            row.complete = entry.complete;
            row.firstCollected = row.lastCollected = Now();
            if (!SealFile(staged, row.bytes, row.sha256)) {
                ClearFolder(staging);
                fileReport(address, entry.name, "failed", "the staged file cannot be read back");
                continue;
            }
            const std::string fileName = staged.substr(staged.rfind('/') + 1);
            if (!manifest.Commit(staged, folder, fileName, row, error)) {
                ClearFolder(staging);
                fileReport(address, entry.name, "failed", error);
                continue;
            }
            json r = {{"t", "file"},        {"station", name},     {"address", address},
                      {"file", entry.name}, {"result", result},    {"path", row.path},
                      {"bytes", row.bytes}, {"sha256", row.sha256}};
            if (!entry.complete)
                r["partial"] = true;
            Send(fd, r);
        }
    }
    if (!staging.empty()) {
        ClearFolder(staging);
        rmdir(staging.c_str());
    }
    return outcome();
}
