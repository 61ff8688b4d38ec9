#include "collect/station.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "app/port_selection.h"
#include "archive/archive.h"
#include "collect/continuation.h"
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

// The channel text split the way -c and its host are; the port number.
int OpenStationChannel(const std::string& channel, std::unique_ptr<cSimpleComProc>& proc) {
    std::string port;
    std::string host;
    SplitChannelText(channel, port, host);
    const int number = RegisterChannel(port, host);
    proc = std::make_unique<cSimpleComProc>(number, 19200, SystemClock());
    return number;
}

// Why a station's channel did not open, with the port's own cause.
std::string NotOpened(const std::string& channel, const cSimpleComProc& proc) {
    const std::string text = "Unable to open communication channel " + channel;
    return proc.Problem().empty() ? text : text + ": " + proc.Problem();
}

}  // namespace

void CountFile(sRunFacts& facts, int address, const std::string& file, const std::string& result,
               const std::string& reason) {
    if (result == "new")
        ++facts.filesNew;
    else if (result == "updated")
        ++facts.filesUpdated;
    else if (result == "unchanged")
        ++facts.filesUnchanged;
    else if (result == "restored")
        ++facts.filesRestored;
    else if (result == "lost")
        ++facts.filesLost;
    else if (file == "-")
        ++facts.devicesFailed;
    else
        ++facts.filesFailed;
    const bool failure =
        result != "new" && result != "updated" && result != "unchanged" && result != "restored";
    if (failure && facts.firstFailure.empty())
        facts.firstFailure = std::to_string(address) + " " + file + ": " + reason;
}

int CollectStation(const sStationJob& job, int fd) {
    const std::string& name = job.station.name;
    cManifest manifest;
    std::string error;
    if (!manifest.Open(job.archive, job.dryRun, error)) {
        Send(fd, {{"t", "station"}, {"station", name}, {"result", "failed"}, {"reason", error}});
        return 1;
    }
    int64_t run = job.dryRun ? -1 : manifest.BeginRun(name, Now());
    // A manifest that cannot take the row now (a full disk) is tried again
    // at the end, then with the room the manifest keeps for it.
    std::string unrecorded = run < 0 && !job.dryRun ? manifest.LastError() : "";
    if (run >= 0)
        Send(fd, {{"t", "run"}, {"station", name}, {"run", run}});
    const int64_t started = Now();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(job.station.maxTimeSeconds);
    bool timedOut = false;
    // A signal, or the station's time is over: finish the exchange, then stop.
    auto stop = [&]() {
        if (gStopRequested)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            timedOut = true;
        return timedOut;
    };
    sRunFacts facts;
    auto record = [&](const std::string& result, const std::string& message) {
        if (run < 0 && !unrecorded.empty()) {
            run = manifest.BeginRun(name, started, true);
            if (run < 0)
                unrecorded = manifest.LastError();
        }
        if (run >= 0 && !manifest.EndRun(run, Now(), result, message, facts))
            unrecorded = manifest.LastError();
        else if (run >= 0)
            unrecorded.clear();
        if (!unrecorded.empty())
            Send(fd, {{"t", "unrecorded"}, {"station", name}, {"reason", unrecorded}});
    };
    // `counted`: the failure is that of the files and devices reported.
    auto finish = [&](const std::string& result, const std::string& message,
                      bool counted = false) {
        record(result, message);
        json r = {{"t", "station"}, {"station", name}, {"result", result}, {"reason", message}};
        if (counted)
            r["counted"] = true;
        Send(fd, r);
        if (result == "interrupted")
            return kStationInterrupted;
        return result == "ok" && unrecorded.empty() ? 0 : 1;
    };
    auto fileReport = [&](int address, const std::string& file, const std::string& result,
                          const std::string& reason, bool partial = false) {
        json r = {{"t", "file"},
                  {"station", name},
                  {"address", address},
                  {"file", file},
                  {"result", result}};
        if (!reason.empty())
            r["reason"] = reason;
        if (job.dryRun)
            r["dry_run"] = true;
        if (partial)
            r["partial"] = true;
        Send(fd, r);
        CountFile(facts, address, file, result, reason);
    };
    // How the station ended, from the first that holds: stopped, its files
    // or devices failed, a scanned bus where nothing answered, ok.
    auto outcome = [&](bool emptyBus) {
        if (gStopRequested)
            return finish("interrupted", "stopped by a signal");
        if (timedOut)
            return finish("failed", "stopped at the time limit, max_time = " +
                                        DurationText(job.station.maxTimeSeconds));
        const int failures = facts.filesFailed + facts.devicesFailed;
        if (failures > 0)
            return finish("failed",
                          std::to_string(failures) + " failed, first " + facts.firstFailure, true);
        if (emptyBus && !job.station.emptyBusAllowed)
            return finish("failed", "no device answered");
        return finish("ok", "");
    };

    std::string staging;
    if (!job.dryRun && !PrepareStaging(job.archive, name, staging, error))
        return finish("failed", error);

    std::unique_ptr<cSimpleComProc> proc;
    const int portNumber = OpenStationChannel(job.station.channel, proc);
    if (!proc->IsOpen())
        return finish("failed", NotOpened(job.station.channel, *proc));
    if (job.station.baud != 0)
        proc->SetBaudrate(job.station.baud);

    // Once the channel is lost it is opened again, once a run; when that
    // fails, everything left fails at once with `lost`. Asked after an
    // exchange failed: kReopened says to try that step once more.
    enum class eChannel { kThere, kReopened, kGone };
    bool reopened = false;
    std::string lost;
    auto afterFailure = [&]() {
        if (!lost.empty())
            return eChannel::kGone;
        if (!proc->ChannelLost())
            return eChannel::kThere;
        lost = "the channel was lost: " + proc->LostReason();
        if (reopened)
            return eChannel::kGone;
        reopened = true;
        proc.reset();  // an exclusive port is let go before it opens again
        proc = std::make_unique<cSimpleComProc>(portNumber, 19200, SystemClock());
        if (!proc->IsOpen()) {
            lost += "; it did not open again: " + proc->Problem();
            return eChannel::kGone;
        }
        if (job.station.baud != 0)
            proc->SetBaudrate(job.station.baud);
        lost.clear();
        return eChannel::kReopened;
    };

    const bool scanned = job.station.addresses.empty();
    std::vector<int> addresses = scanned ? proc->FindKrxs() : job.station.addresses;
    if (scanned) {
        const eChannel channel = afterFailure();
        if (channel == eChannel::kGone)
            return finish("failed", lost);
        if (channel == eChannel::kReopened)
            addresses = proc->FindKrxs();
    }

    // The devices reached, by type and number, and the addresses that answered.
    std::set<std::pair<int, int>> reached;
    std::set<int> answered;
    const std::string limitText =
        "stopped at the time limit, max_time = " + DurationText(job.station.maxTimeSeconds);
    const int64_t mostDatasets = MostDatasets(job.station.maxTimeSeconds);
    // Files a time limit stopped in an earlier run go after every other file
    // of the station: their devices are asked once more at the end (`late`).
    std::set<int> stoppedBefore;
    auto collectDevice = [&](int address, bool mustAnswer, bool late = false) {
        if (!lost.empty()) {
            fileReport(address, "-", "failed", lost);
            return;
        }
        int type = 0;
        bool identified = IdentifyDevice(*proc, address, type);
        if (!identified) {
            const eChannel channel = afterFailure();
            if (channel == eChannel::kGone) {
                fileReport(address, "-", "failed", lost);
                return;
            }
            if (channel == eChannel::kReopened)
                identified = IdentifyDevice(*proc, address, type);
        }
        if (!identified) {
            if (mustAnswer)
                fileReport(address, "-", "failed", "the device does not answer");
            return;
        }
        answered.insert(address);
        if (!KeepsFiles(type))
            return;
        sCollectDevice device;
        std::string reason;
        bool read = ReadCatalogue(*proc, address, type, device, reason);
        if (!read && afterFailure() == eChannel::kReopened)
            read = ReadCatalogue(*proc, address, type, device, reason);
        if (!read) {
            fileReport(address, "-", "failed", lost.empty() ? reason : lost);
            return;
        }
        reached.insert({device.type, device.deviceNumber});
        const std::string folder = DeviceFolder(name, device.type, device.deviceNumber);
        std::vector<sCollectEntry> stopped;
        MoveStoppedLast(device.entries, stopped, [&](const sCollectEntry& e) {
            return manifest.WasStopped(KeyOf(name, device, e));
        });
        if (late)
            device.entries = stopped;
        else if (!stopped.empty())
            stoppedBefore.insert(address);
        for (size_t i = 0; i < device.entries.size(); ++i) {
            const sCollectEntry& entry = device.entries[i];
            if (stop())
                break;
            const sRecordingKey key = KeyOf(name, device, entry);
            const std::optional<sRecordingRow> known = manifest.Find(key);
            const eAction action = Decide(entry, known);
            std::string result = action == eAction::kNew ? "new" : "updated";
            // A file known complete is fetched again only when the archive
            // no longer holds it as its row says.
            if (action == eAction::kUnchanged) {
                if (FileDisagreement(job.archive, known->path, known->bytes, known->sha256,
                                     job.verify)
                        .empty()) {
                    Send(fd, {{"t", "file"},
                              {"station", name},
                              {"address", address},
                              {"file", entry.name},
                              {"result", "unchanged"}});
                    CountFile(facts, address, entry.name, "unchanged", "");
                    continue;
                }
                result = "restored";
            }
            if (job.dryRun) {
                fileReport(address, entry.name, result, "", !entry.complete);
                continue;
            }
            if (!lost.empty()) {
                fileReport(address, entry.name, "failed", lost);
                continue;
            }
            std::string staged;
            int64_t datasets = 0;
            auto progress = [&](uint64_t done, uint64_t total) {
                if (job.progress)
                    Send(fd, {{"t", "progress"},
                              {"station", name},
                              {"file", entry.name},
                              {"done", done},
                              {"total", total}});
            };
            sFetched fetched;
            const bool ok = FetchEntry(*proc, address, entry,
                                       action == eAction::kUpdate ? &*known : nullptr, job.archive,
                                       mostDatasets, staging, staged, datasets, progress, stop,
                                       fetched, reason);
            if (!ok) {
                ClearFolder(staging);
                if (reason == "interrupted" && timedOut && !gStopRequested) {
                    manifest.NoteStopped(key, Now());
                    fileReport(address, entry.name, "failed", limitText);
                }
                if (reason == "interrupted")
                    continue;
                const eChannel channel = afterFailure();
                if (channel == eChannel::kReopened) {
                    --i;  // the file the channel went during, once more
                    continue;
                }
                fileReport(address, entry.name, "failed",
                           channel == eChannel::kGone ? lost : reason);
                continue;
            }
            sRecordingRow row;
            row.key = key;
            row.address = address;
            row.catalogueSize = entry.size;
            row.complete = entry.complete;
            row.firstCollected = row.lastCollected = Now();
            row.resume = fetched.resume;
            if (!SealFile(staged, row.bytes, row.sha256)) {
                ClearFolder(staging);
                fileReport(address, entry.name, "failed", "the staged file cannot be read back");
                continue;
            }
            const std::string fileName = staged.substr(staged.rfind('/') + 1);
            manifest.ForgetStopped(key);
            // A shorter copy is kept beside the archived one, which stays.
            const int64_t counted = manifest.ArchivedDatasets(key);
            if (action == eAction::kUpdate &&
                !MayReplace(datasets, ArchivedDatasets(entry, *known, counted))) {
                error.clear();
                if (!manifest.SetAside(staged, folder, fileName, datasets, row, error))
                    ClearFolder(staging);
                fileReport(
                    address, entry.name, "failed",
                    error.empty() ? "the device's copy is shorter than the archived one" : error);
                continue;
            }
            // While the file is replaced, its count is not known.
            manifest.NoteDatasets(key, 0);
            if (!manifest.Commit(staged, folder, fileName, row, error)) {
                manifest.NoteDatasets(key, counted);
                ClearFolder(staging);
                fileReport(address, entry.name, "failed", error);
                continue;
            }
            manifest.NoteDatasets(key, datasets);
            json r = {{"t", "file"},        {"station", name},     {"address", address},
                      {"file", entry.name}, {"result", result},    {"path", row.path},
                      {"bytes", row.bytes}, {"sha256", row.sha256}};
            if (!entry.complete)
                r["partial"] = true;
            if (fetched.continued)
                r["continued"] = true;
            if (!fetched.wholeBecause.empty())
                r["whole_because"] = fetched.wholeBecause;
            Send(fd, r);
            CountFile(facts, address, entry.name, result, "");
        }
    };

    for (const int address : addresses) {
        if (stop())
            break;
        collectDevice(address, !scanned);
    }
    // A device the archive holds from this station that the scan did not
    // find is asked at its address all the same, and must answer.
    if (scanned) {
        std::set<int> again;
        for (const sRecordingRow& row : manifest.Rows(name)) {
            if (!reached.count({row.key.deviceType, row.key.deviceNumber}) &&
                !answered.count(row.address))
                again.insert(row.address);
        }
        for (const int address : again) {
            if (stop())
                break;
            collectDevice(address, true);
        }
    }
    for (const int address : stoppedBefore) {
        if (stop())
            break;
        collectDevice(address, true, true);
    }
    if (!staging.empty()) {
        ClearFolder(staging);
        rmdir(staging.c_str());
    }
    return outcome(scanned && answered.empty());
}
