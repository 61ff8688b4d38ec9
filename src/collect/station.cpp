/*
 * Runs the collection of one station from opening the manifest to the closing report, sending each
 * event as a line of JSON to a file descriptor. CollectStation fixes the order of the steps, and
 * the cStationRun object carries their shared state: the open channel, the run row, the counts and
 * the deadline. Every file goes through CollectFile, which decides, fetches into staging and
 * commits. A lost channel is reopened once in a run, and AfterFailure is where that is decided.
 * Signals and the time limit are polled through Stopping, between steps and during a download.
 */
#include "collect/station.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/port_selection.h"
#include "archive/archive.h"
#include "collect/continuation.h"
#include "collect/core_access.h"
#include "collect/plan.h"
#include "protocol/scomproc.h"

// sig_atomic_t is the type a signal handler may set; Stopping and EndRunRow read it.
volatile std::sig_atomic_t gStopRequested = 0;

namespace {

using nlohmann::json;

// Reports go out whole, one write each, so that they never mix.
void Send(int fd, const json& report) {
    // Without an indent the dump stays on one line, so the newline ends the report. Bytes that are
    // not valid UTF-8, as a name may hold, are replaced; the default handler would throw on them.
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

}  // namespace

void CountFile(sRunFacts& facts, int address, const std::string& file, const std::string& result,
               const std::string& reason) {
    // The file "-" stands for the device as a whole. A result not named here counts as a failure,
    // of the device or of the file.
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
    // The first failure alone is kept, for the run's message, in a form like "12 -: the device
    // does not answer".
    if (failure && facts.firstFailure.empty())
        facts.firstFailure = std::to_string(address) + " " + file + ": " + reason;
}

// The run row is begun before staging and channel are tried, so that their failure can be recorded
// in it through EndFailed. Without a manifest there is no row to end, and OpenManifest has already
// sent the station's result.
int CollectStation(const sStationJob& job, int fd) {
    cStationRun run(job, fd);
    if (!run.OpenManifest())
        return 1;
    run.BeginRunRow();
    if (!run.PrepareStaging() || !run.OpenChannel() || !run.Scan())
        return run.EndFailed();
    run.CollectDevices();
    run.CollectDevicesTheScanMissed();
    run.CollectStoppedFiles();
    run.ClearStaging();
    return run.EndRunRow();
}

// The file being collected, as it goes from the plan to the archive.
struct cStationRun::sFileAttempt {
    int address = 0;
    // Both pointers refer to the device that CollectDevice holds, which outlives the attempt.
    const sCollectDevice* device = nullptr;
    const sCollectEntry* entry = nullptr;
    sRecordingKey key;
    std::optional<sRecordingRow> known;  // the archive's row, if any
    eAction action = eAction::kNew;
    std::string result;  // what it becomes once archived: new, updated or restored
    std::string staged;  // the file written in the staging folder
    int64_t datasets = 0;
    sFetched fetched;
};

cStationRun::cStationRun(const sStationJob& job, int fd)
    : job_(job),
      name_(job.station.name),
      fd_(fd),
      limitText_("stopped at the time limit, max_time = " +
                 DurationText(job.station.maxTimeSeconds)),
      mostDatasets_(MostDatasets(job.station.maxTimeSeconds)) {}

cStationRun::~cStationRun() = default;

// --- the steps, in the order CollectStation takes them ---

bool cStationRun::OpenManifest() {
    std::string error;
    if (manifest_.Open(job_.archive, job_.dryRun, error))
        return true;
    Send(fd_, {{"t", "station"}, {"station", name_}, {"result", "failed"}, {"reason", error}});
    return false;
}

void cStationRun::BeginRunRow() {
    // A row of -1 means none. In a dry run that is intended and `unrecorded_` stays empty;
    // otherwise the error is kept there, and RecordEnd tries again.
    runRow_ = job_.dryRun ? -1 : manifest_.BeginRun(name_, Now());
    if (runRow_ < 0 && !job_.dryRun)
        unrecorded_ = manifest_.LastError();
    if (runRow_ >= 0)
        Send(fd_, {{"t", "run"}, {"station", name_}, {"run", runRow_}});
    // The wall clock time is for the manifest. The deadline is on the steady clock, so setting the
    // system time does not move it, and it starts here, so the scan counts against it.
    startedAt_ = Now();
    deadline_ =
        std::chrono::steady_clock::now() + std::chrono::seconds(job_.station.maxTimeSeconds);
}

bool cStationRun::PrepareStaging() {
    // The leading :: picks the free function; without it the name would mean this method. A dry
    // run leaves `staging_` empty, which ClearStaging tests for.
    return job_.dryRun || ::PrepareStaging(job_.archive, name_, staging_, failure_);
}

bool cStationRun::OpenChannel() {
    std::string port;
    std::string host;
    SplitChannelText(job_.station.channel, port, host);
    portNumber_ = RegisterChannel(port, host);
    if (OpenPort())
        return true;
    failure_ = "Unable to open communication channel " + job_.station.channel;
    // OpenPort leaves `proc_` set even when it fails, so it can still be asked why.
    if (!proc_->Problem().empty())
        failure_ += ": " + proc_->Problem();
    return false;
}

bool cStationRun::Scan() {
    scanned_ = job_.station.addresses.empty();
    if (!scanned_) {
        addresses_ = job_.station.addresses;
        return true;
    }
    // The scan itself returns no failure, so the channel is asked about afterwards. If it was lost
    // and came back, the first list may be cut short and a new scan replaces it.
    addresses_ = proc_->FindKrxs();
    const eChannel channel = AfterFailure();
    if (channel == eChannel::kGone) {
        failure_ = channelLost_;
        return false;
    }
    if (channel == eChannel::kReopened)
        addresses_ = proc_->FindKrxs();
    return true;
}

void cStationRun::CollectDevices() {
    for (const int address : addresses_) {
        if (Stopping())
            break;
        // Configured addresses must answer; one found by the scan may fall silent without being
        // reported.
        CollectDevice(address, !scanned_);
    }
}

void cStationRun::CollectDevicesTheScanMissed() {
    if (!scanned_)
        return;
    // A set, since a device has a row for each of its files and is to be asked once.
    std::set<int> again;
    // A device is missed when neither its type and number were reached nor anything answered at
    // its archived address. One that moved from address 5 to 9 was reached by its number, so 5 is
    // not asked again.
    for (const sRecordingRow& row : manifest_.Rows(name_)) {
        if (!reached_.count({row.key.deviceType, row.key.deviceNumber}) &&
            !answered_.count(row.address))
            again.insert(row.address);
    }
    for (const int address : again) {
        if (Stopping())
            break;
        CollectDevice(address, true);
    }
}

void cStationRun::CollectStoppedFiles() {
    // Going through the set while collecting is sound, because PlanFiles adds to it just when
    // `onlyStopped` is false.
    for (const int address : stoppedBefore_) {
        if (Stopping())
            break;
        CollectDevice(address, true, true);
    }
}

void cStationRun::ClearStaging() {
    if (staging_.empty())
        return;
    ClearFolder(staging_);
    rmdir(staging_.c_str());
}

// The order ranks the causes: a signal, then the time limit, then counted failures, then an empty
// bus. A file the limit stopped is also counted as failed, but the message names the limit.
int cStationRun::EndRunRow() {
    if (gStopRequested)
        return Finish("interrupted", "stopped by a signal");
    if (timedOut_)
        return Finish("failed", limitText_);
    const int failures = facts_.filesFailed + facts_.devicesFailed;
    if (failures > 0)
        return Finish("failed", std::to_string(failures) + " failed, first " + facts_.firstFailure,
                      true);
    // With configured addresses this test is not needed, as each silent one was already reported
    // as a failed device.
    if (scanned_ && answered_.empty() && !job_.station.emptyBusAllowed)
        return Finish("failed", "no device answered");
    return Finish("ok", "");
}

int cStationRun::EndFailed() {
    return Finish("failed", failure_);
}

// --- the run row and the reports ---

// A signal, or the station's time is over: finish the exchange, then stop.
bool cStationRun::Stopping() {
    // The signal is tested first and leaves `timedOut_` as it was, which lets FetchFailed tell the
    // two apart. Once set, `timedOut_` stays set.
    if (gStopRequested)
        return true;
    if (std::chrono::steady_clock::now() >= deadline_)
        timedOut_ = true;
    return timedOut_;
}

void cStationRun::Report(int address, const std::string& file, const std::string& result,
                         const std::string& reason, bool partial) {
    json r = {{"t", "file"},
              {"station", name_},
              {"address", address},
              {"file", file},
              {"result", result}};
    if (!reason.empty())
        r["reason"] = reason;
    if (job_.dryRun)
        r["dry_run"] = true;
    if (partial)
        r["partial"] = true;
    Send(fd_, r);
    CountFile(facts_, address, file, result, reason);
}

// A row the manifest could not take when the run began is begun now.
void cStationRun::RecordEnd(const std::string& result, const std::string& message) {
    // The reason in `unrecorded_` tells a row that failed from a dry run, where -1 is right and
    // nothing is begun. The late row gets the original start time.
    if (runRow_ < 0 && !unrecorded_.empty()) {
        runRow_ = manifest_.BeginRun(name_, startedAt_, true);
        if (runRow_ < 0)
            unrecorded_ = manifest_.LastError();
    }
    // Success clears an error left from the beginning, as the row now holds the run. If the late
    // row failed as well, neither branch applies and the reason stays.
    if (runRow_ >= 0 && !manifest_.EndRun(runRow_, Now(), result, message, facts_))
        unrecorded_ = manifest_.LastError();
    else if (runRow_ >= 0)
        unrecorded_.clear();
    if (!unrecorded_.empty())
        Send(fd_, {{"t", "unrecorded"}, {"station", name_}, {"reason", unrecorded_}});
}

// `counted`: the failure is that of the files and devices reported.
int cStationRun::Finish(const std::string& result, const std::string& message, bool counted) {
    // Comes first because it settles `unrecorded_`, on which the exit code depends: a run that
    // went well but could not be recorded still returns 1.
    RecordEnd(result, message);
    json r = {{"t", "station"}, {"station", name_}, {"result", result}, {"reason", message}};
    if (counted)
        r["counted"] = true;
    Send(fd_, r);
    if (result == "interrupted")
        return kStationInterrupted;
    return result == "ok" && unrecorded_.empty() ? 0 : 1;
}

// --- the channel ---

bool cStationRun::OpenPort() {
    proc_.reset();  // an exclusive port is let go before it opens again
    proc_ = std::make_unique<cSimpleComProc>(portNumber_, 19200, SystemClock());
    if (!proc_->IsOpen())
        return false;
    // A baud of 0 means not configured and leaves the 19200 the port was opened with.
    if (job_.station.baud != 0)
        proc_->SetBaudrate(job_.station.baud);
    return true;
}

// Asked after an exchange failed.
cStationRun::eChannel cStationRun::AfterFailure() {
    if (!channelLost_.empty())
        return eChannel::kGone;
    if (!proc_->ChannelLost())
        return eChannel::kThere;
    channelLost_ = "the channel was lost: " + proc_->LostReason();
    if (reopened_)
        return eChannel::kGone;
    // Set before the attempt, so the one reopening is used up even if it fails; a second loss
    // later in the run is final.
    reopened_ = true;
    if (!OpenPort()) {
        channelLost_ += "; it did not open again: " + proc_->Problem();
        return eChannel::kGone;
    }
    channelLost_.clear();
    return eChannel::kReopened;
}

// --- one device ---

// `onlyStopped`: of its files, only those an earlier time limit stopped.
void cStationRun::CollectDevice(int address, bool mustAnswer, bool onlyStopped) {
    // After a final loss each remaining device is still reported as failed, so that none drops out
    // of the counts silently.
    if (!channelLost_.empty()) {
        Report(address, "-", "failed", channelLost_);
        return;
    }
    int type = 0;
    if (!Identify(address, mustAnswer, type))
        return;
    // Noted before asking whether the device keeps files: one without files still proves that the
    // bus is not empty.
    answered_.insert(address);
    if (!KeepsFiles(type))
        return;
    sCollectDevice device;
    if (!Catalogue(address, type, device))
        return;
    // Noted once the catalogue is read, since the device number is taken from there.
    reached_.insert({device.type, device.deviceNumber});
    PlanFiles(address, onlyStopped, device);
    for (size_t i = 0; i < device.entries.size(); ++i) {
        if (Stopping())
            break;
        // At index 0 the decrement wraps, and the loop's ++i brings it back to 0, which is defined
        // for size_t. kAgain needs a reopened channel, which a run has at most once, so the loop
        // cannot hang on one file.
        if (CollectFile(address, device, device.entries[i]) == eFileStep::kAgain)
            --i;  // the file the channel went during, once more
    }
}

// False when the device did not answer; reported when it had to.
bool cStationRun::Identify(int address, bool mustAnswer, int& type) {
    // One attempt, and a second one if the channel had to be reopened. A channel gone for good is
    // reported even where the device was free not to answer.
    if (IdentifyDevice(*proc_, address, type))
        return true;
    const eChannel channel = AfterFailure();
    if (channel == eChannel::kGone) {
        Report(address, "-", "failed", channelLost_);
        return false;
    }
    if (channel == eChannel::kReopened && IdentifyDevice(*proc_, address, type))
        return true;
    if (mustAnswer)
        Report(address, "-", "failed", "the device does not answer");
    return false;
}

bool cStationRun::Catalogue(int address, int type, sCollectDevice& device) {
    std::string reason;
    // The catalogue is read once more after a reopening. Otherwise the device's own reason is
    // reported, unless the channel was lost, which then explains the failure better.
    bool read = ReadCatalogue(*proc_, address, type, device, reason);
    if (!read && AfterFailure() == eChannel::kReopened)
        read = ReadCatalogue(*proc_, address, type, device, reason);
    if (!read)
        Report(address, "-", "failed", channelLost_.empty() ? reason : channelLost_);
    return read;
}

// The files an earlier time limit stopped go last, or alone at the end.
void cStationRun::PlanFiles(int address, bool onlyStopped, sCollectDevice& device) {
    std::vector<sCollectEntry> stopped;
    MoveStoppedLast(device.entries, stopped, [&](const sCollectEntry& e) {
        return manifest_.WasStopped(KeyOf(name_, device, e));
    });
    // In the first pass the stopped files are left out and the address is noted, so every device
    // gets its turn before they use up the time. CollectStoppedFiles then comes back with
    // `onlyStopped`, and a fresh catalogue is sorted the same way.
    if (onlyStopped)
        device.entries = stopped;
    else if (!stopped.empty())
        stoppedBefore_.insert(address);
}

// --- one file ---

cStationRun::eFileStep cStationRun::CollectFile(int address, const sCollectDevice& device,
                                                const sCollectEntry& entry) {
    sFileAttempt file;
    file.address = address;
    file.device = &device;
    file.entry = &entry;
    file.key = KeyOf(name_, device, entry);
    file.known = manifest_.Find(file.key);
    file.action = Decide(entry, file.known);
    file.result = file.action == eAction::kNew ? "new" : "updated";
    // A file known complete is fetched again only when the archive no longer
    // holds it as its row says.
    if (file.action == eAction::kUnchanged) {
        // Present here, as Decide answers kUnchanged for a known row alone.
        const sRecordingRow& known = *file.known;
        if (FileDisagreement(job_.archive, known.path, known.bytes, known.sha256, job_.verify)
                .empty()) {
            Report(address, entry.name, "unchanged", "");
            return eFileStep::kDone;
        }
        // The action stays kUnchanged. Fetch therefore offers no archived copy to continue from,
        // and StoreFile skips the comparison of lengths, which would have a damaged copy as its
        // measure.
        file.result = "restored";
    }
    // A dry run ends after the archive check, so it too can say "restored", and before anything is
    // fetched.
    if (job_.dryRun) {
        Report(address, entry.name, file.result, "", !entry.complete);
        return eFileStep::kDone;
    }
    // Tested this late so that unchanged files, which need no exchange, are still reported as such
    // without a channel.
    if (!channelLost_.empty()) {
        Report(address, entry.name, "failed", channelLost_);
        return eFileStep::kDone;
    }
    // Should the process end during the download, the parent counts the
    // file failed in the run row.
    Send(fd_, {{"t", "fetching"}, {"station", name_}, {"address", address}, {"file", entry.name}});
    std::string reason;
    if (!Fetch(file, reason))
        return FetchFailed(file, reason);
    StoreFile(file);
    return eFileStep::kDone;
}

bool cStationRun::Fetch(sFileAttempt& file, std::string& reason) {
    const sCollectEntry& entry = *file.entry;
    auto progress = [&](uint64_t done, uint64_t total) {
        if (job_.progress)
            Send(fd_, {{"t", "progress"},
                       {"station", name_},
                       {"file", entry.name},
                       {"done", done},
                       {"total", total}});
    };
    // Just an update has an archived copy worth continuing; a new file has none, and a restored
    // one failed its check.
    const sRecordingRow* archived = file.action == eAction::kUpdate ? &*file.known : nullptr;
    return FetchEntry(
        *proc_, file.address, entry, archived, job_.archive, mostDatasets_, staging_, file.staged,
        file.datasets, progress, [this]() { return Stopping(); }, file.fetched, reason);
}

// A download the time limit stopped fails, naming the limit, and is noted
// to go last next time; one a signal stopped is counted, not reported.
cStationRun::eFileStep cStationRun::FetchFailed(const sFileAttempt& file,
                                                const std::string& reason) {
    const std::string& name = file.entry->name;
    // Partial data goes first, so that a second attempt finds the folder empty.
    ClearFolder(staging_);
    if (reason == "interrupted") {
        // If a signal came as well, it wins: the file is not noted as stopped and keeps its place
        // in the next run.
        if (timedOut_ && !gStopRequested) {
            manifest_.NoteStopped(file.key, Now());
            Report(file.address, name, "failed", limitText_);
        } else {
            CountFile(facts_, file.address, name, "failed", "stopped by a signal");
        }
        return eFileStep::kDone;
    }
    const eChannel channel = AfterFailure();
    // Neither reported nor counted, as the same file is about to be tried again.
    if (channel == eChannel::kReopened)
        return eFileStep::kAgain;
    Report(file.address, name, "failed", channel == eChannel::kGone ? channelLost_ : reason);
    return eFileStep::kDone;
}

// The staged file sealed and committed to the archive; a copy shorter than
// the archived one is kept beside it, which stays.
void cStationRun::StoreFile(const sFileAttempt& file) {
    const sCollectEntry& entry = *file.entry;
    sRecordingRow row;
    row.key = file.key;
    row.address = file.address;
    row.catalogueSize = entry.size;
    row.complete = entry.complete;
    row.firstCollected = row.lastCollected = Now();
    row.resume = file.fetched.resume;
    // Fills in the size and checksum of the row, by which a later run checks the archived file in
    // CollectFile.
    if (!SealFile(file.staged, row.bytes, row.sha256)) {
        ClearFolder(staging_);
        Report(file.address, entry.name, "failed", "the staged file cannot be read back");
        return;
    }
    const std::string folder = DeviceFolder(name_, file.device->type, file.device->deviceNumber);
    const std::string fileName = file.staged.substr(file.staged.rfind('/') + 1);
    // The download ran to its end, so the file loses its place among the stopped ones, even if the
    // copy is set aside below.
    manifest_.ForgetStopped(file.key);
    // Read before the count is set to 0 below, both for the comparison and to put it back if the
    // commit fails.
    const int64_t counted = manifest_.ArchivedDatasets(file.key);
    std::string error;
    // With 500 datasets archived, a copy of 480 is set aside and one of 500 replaces it. When no
    // count is known on either side of ArchivedDatasets, the measure is 0 and the new copy is
    // taken.
    if (file.action == eAction::kUpdate &&
        !MayReplace(file.datasets, ArchivedDatasets(entry, *file.known, counted))) {
        if (!manifest_.SetAside(file.staged, folder, fileName, file.datasets, row, error))
            ClearFolder(staging_);
        Report(file.address, entry.name, "failed",
               error.empty() ? "the device's copy is shorter than the archived one" : error);
        return;
    }
    // While the file is replaced, its count is not known.
    manifest_.NoteDatasets(file.key, 0);
    // Should the process end in here, the count stays 0, and the next comparison falls back on the
    // catalogue size where that counts datasets.
    if (!manifest_.Commit(file.staged, folder, fileName, row, error)) {
        manifest_.NoteDatasets(file.key, counted);
        ClearFolder(staging_);
        Report(file.address, entry.name, "failed", error);
        return;
    }
    manifest_.NoteDatasets(file.key, file.datasets);
    ReportStored(file, row);
}

// Sends its own report, because a stored file also has a path, size and checksum to tell, and so
// has to call CountFile itself.
void cStationRun::ReportStored(const sFileAttempt& file, const sRecordingRow& row) {
    const sCollectEntry& entry = *file.entry;
    json r = {{"t", "file"},        {"station", name_},      {"address", file.address},
              {"file", entry.name}, {"result", file.result}, {"path", row.path},
              {"bytes", row.bytes}, {"sha256", row.sha256}};
    if (!entry.complete)
        r["partial"] = true;
    if (file.fetched.continued)
        r["continued"] = true;
    if (!file.fetched.wholeBecause.empty())
        r["whole_because"] = file.fetched.wholeBecause;
    Send(fd_, r);
    CountFile(facts_, file.address, entry.name, file.result, "");
}
