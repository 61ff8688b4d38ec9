#include "collect/collection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/debug.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/manifest.h"
#include "collect/limits.h"
#include "collect/progress.h"
#include "collect/reports.h"
#include "collect/station.h"
#include "export/measurements_db.h"

namespace {

using nlohmann::json;

void OnSignal(int) {
    gStopRequested = 1;
}

// A station's process gets its max_time and this long to finish the exchange
// in progress; then it is ended.
constexpr auto kStopGrace = std::chrono::minutes(2);

struct sChild {
    pid_t pid = -1;
    int fd = -1;
    std::string station;
    std::string buffer;
    std::string staging;  // DIR/.staging/STATION
    int maxTimeSeconds = 0;
    std::chrono::steady_clock::time_point endBy;
    int64_t run = -1;  // the station's run row, once it said
    sRunFacts facts;   // what its reports said so far
    // The file being downloaded, from its "fetching" report to its own.
    int fetchingAddress = 0;
    std::string fetching;  // empty: none
    bool ended = false;    // it reported how it ended
    bool killed = false;
};

// The station's own process: it collects and exits, never returning.
[[noreturn]] void RunStationProcess(const sStationJob& job, int fd) {
    // A collection killed outright takes its stations with it, as a power
    // loss would: no station goes on writing into the archive.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
        _exit(1);
    // Standard output belongs to the parent; the core prints nothing here.
    wxSetAssertHandler(nullptr);
    wxInitialize();
    int code = 1;
    {
        wxLogNull noLogging;
        code = CollectStation(job, fd);
    }
    _exit(code);
}

struct sTotals {
    int added = 0;
    int updated = 0;
    int restored = 0;
    int lost = 0;
    int unchanged = 0;
    int failed = 0;
    bool interrupted = false;
    bool unrecorded = false;  // a station's run could not be recorded
};

// One collection, step by step as Collect takes them: the archive taken, the
// stations run (as many at once as allowed, their reports read, counted and
// printed), the archive verified, the summary printed, the measurements
// database brought up to date and the report written.
class cCollection {
  public:
    cCollection(const sCollectConfig& config, const sCollectOptions& o);

    // False, said on standard error: the system's limits do not allow the
    // stations at once, or the archive cannot be taken.
    bool TakeArchive();
    void RunStations();
    void VerifyArchive();
    void PrintSummary();
    // False when the database update failed; true also when there is none
    // to do.
    bool ExportMeasurements();
    void WriteReports();
    int ExitCode(bool exported) const;

  private:
    bool Reserve();
    bool Lock();
    void StartStations();
    bool StartStation(const sStationJob& job, sChild& child);
    void ForwardStop();
    bool ReadReports();
    void ReadFrom(sChild& child);
    void ReceiveLines(sChild& child);
    void Receive(const json& r, sChild& child);
    void Reap(sChild& child);
    void EndKilledStation(const sChild& child, const std::string& why);
    void EndOverdueStations();
    void Handle(const json& r);
    bool FileLine(const json& r, std::string& line);
    bool StationLine(const json& r, std::string& line);
    void RecordLost(const std::map<std::string, std::vector<std::string>>& lost,
                    const std::map<std::string, std::string>& first);
    void PrintSummaryJson(double seconds);
    void PrintSummaryText(double seconds);

    const sCollectConfig& config_;
    const sCollectOptions& o_;
    const std::chrono::steady_clock::time_point started_;
    int parallel_ = 0;  // stations at once
    cArchiveLock lock_;
    cProgressDisplay display_;
    sTotals totals_;
    std::map<std::string, int64_t> runs_;  // each station's run row
    std::vector<sChild> running_;
    size_t next_ = 0;         // the next station of the config to start
    bool forwarded_ = false;  // the stop was passed on to the stations
};

cCollection::cCollection(const sCollectConfig& config, const sCollectOptions& o)
    : config_(config),
      o_(o),
      started_(std::chrono::steady_clock::now()),
      display_(isatty(STDERR_FILENO) == 1) {}

// --- the steps, in the order Collect takes them ---

bool cCollection::TakeArchive() {
    if (!Reserve() || !Lock())
        return false;
    if (o_.dryRun)
        return true;
    cManifest manifest;
    std::string error;
    if (!manifest.Open(config_.archive, false, error)) {
        std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
        return false;
    }
    manifest.CloseAbandonedRuns();
    manifest.FinishPendingCommits();
    return true;  // no SQLite connection crosses a fork
}

void cCollection::RunStations() {
    while (next_ < config_.stations.size() || !running_.empty()) {
        StartStations();
        if (gStopRequested)
            ForwardStop();
        if (running_.empty() || !ReadReports())
            break;
        EndOverdueStations();
        display_.Draw();
    }
}

// --verify: every archived file against its row, SHA-256 included, after an
// uninterrupted run that downloads; what still differs after the stations ran
// is what no device gave back.
void cCollection::VerifyArchive() {
    if (!o_.verify || o_.dryRun || totals_.interrupted)
        return;
    cManifest manifest;
    std::string error;
    if (!manifest.Open(config_.archive, true, error)) {
        std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
        ++totals_.lost;
        return;
    }
    std::map<std::string, std::vector<std::string>> lost;  // paths by station
    std::map<std::string, std::string> first;
    for (const sRecordingRow& row : manifest.Rows("")) {
        const std::string why =
            FileDisagreement(config_.archive, row.path, row.bytes, row.sha256, true);
        if (why.empty())
            continue;
        const std::string file = row.path.substr(row.path.rfind('/') + 1);
        Handle({{"t", "file"},
                {"station", row.key.station},
                {"address", row.address},
                {"file", file},
                {"path", row.path},
                {"result", "lost"},
                {"reason", why}});
        lost[row.key.station].push_back(row.path);
        first.emplace(row.key.station, std::to_string(row.address) + " " + file + ": " + why);
    }
    RecordLost(lost, first);
}

void cCollection::PrintSummary() {
    display_.Clear();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    if (o_.json)
        PrintSummaryJson(seconds);
    else
        PrintSummaryText(seconds);
    std::cout.flush();
}

// [export] sqlite: the measurements database brought up to date with the
// archive. It only reads the archive; a failure is reported and fails the run.
// A database that another program keeps locked past the wait is reported and
// left for the next run: the collection itself went well.
bool cCollection::ExportMeasurements() {
    if (config_.exportSqlite.empty() || o_.dryRun || totals_.interrupted)
        return true;
    sMeasurementsUpdate update;
    std::string error;
    const auto report = [this](const std::string& problem) {
        std::fprintf(stderr, "vondrel-collect: export to %s: %s\n", config_.exportSqlite.c_str(),
                     problem.c_str());
    };
    if (!UpdateMeasurementsDatabase(config_.archive, config_.exportSqlite, report, update, error)) {
        std::fprintf(stderr, "vondrel-collect: export %s: %s\n",
                     update.locked ? "skipped" : "failed", error.c_str());
        return update.locked;
    }
    return update.clean;
}

void cCollection::WriteReports() {
    if (!o_.dryRun)
        WriteRunReports(config_);
}

int cCollection::ExitCode(bool exported) const {
    const bool failed = totals_.failed > 0 || totals_.lost > 0 || totals_.interrupted ||
                        totals_.unrecorded || !exported || !std::cout;
    return failed ? 1 : 0;
}

// --- taking the archive ---

// Every station at once has its process and pipe before anything starts.
bool cCollection::Reserve() {
    parallel_ = std::min<int>(o_.jobs > 0 ? o_.jobs : kMaxStationsAtOnce,
                              static_cast<int>(config_.stations.size()));
    std::string error;
    if (ReserveLimits(parallel_, error))
        return true;
    std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
    return false;
}

// A dry run creates nothing: it only looks at the manifest, if any.
bool cCollection::Lock() {
    std::string error;
    switch (o_.dryRun ? lock_.AcquireToLook(config_.archive, error)
                      : lock_.Acquire(config_.archive, error)) {
        case cArchiveLock::eResult::kHeld:
            return true;
        case cArchiveLock::eResult::kBusy:
        case cArchiveLock::eResult::kFailed:
            break;
    }
    std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
    return false;
}

// --- the stations' processes ---

void cCollection::StartStations() {
    while (!gStopRequested && next_ < config_.stations.size() &&
           static_cast<int>(running_.size()) < parallel_) {
        sStationJob job;
        job.station = config_.stations[next_++];
        job.archive = config_.archive;
        job.dryRun = o_.dryRun;
        job.verify = o_.verify;
        job.progress = display_.Enabled();
        sChild child;
        if (!StartStation(job, child)) {
            Handle({{"t", "station"},
                    {"station", job.station.name},
                    {"result", "failed"},
                    {"reason", "no process for the station"}});
            continue;
        }
        display_.Add(job.station.name);
        running_.push_back(child);
    }
}

bool cCollection::StartStation(const sStationJob& job, sChild& child) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::cout.flush();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        RunStationProcess(job, fds[1]);
    }
    close(fds[1]);
    child.pid = pid;
    child.fd = fds[0];
    child.station = job.station.name;
    child.staging = job.archive + "/.staging/" + job.station.name;
    child.maxTimeSeconds = job.station.maxTimeSeconds;
    child.endBy = std::chrono::steady_clock::now() +
                  std::chrono::seconds(job.station.maxTimeSeconds) + kStopGrace;
    return true;
}

void cCollection::ForwardStop() {
    totals_.interrupted = true;
    if (forwarded_)
        return;
    for (const sChild& c : running_) kill(c.pid, SIGTERM);
    forwarded_ = true;
}

// False when waiting for the stations fails.
bool cCollection::ReadReports() {
    std::vector<pollfd> fds;
    for (const sChild& c : running_) fds.push_back({c.fd, POLLIN, 0});
    const int n = poll(fds.data(), fds.size(), 200);
    if (n < 0 && errno != EINTR)
        return false;
    for (size_t i = 0; i < running_.size(); ++i) {
        if (n > 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            ReadFrom(running_[i]);
    }
    running_.erase(
        std::remove_if(running_.begin(), running_.end(), [](const sChild& c) { return c.pid < 0; }),
        running_.end());
    return true;
}

void cCollection::ReadFrom(sChild& child) {
    char buffer[4096];
    const ssize_t got = read(child.fd, buffer, sizeof buffer);
    if (got > 0) {
        child.buffer.append(buffer, static_cast<size_t>(got));
        ReceiveLines(child);
        return;
    }
    if (got < 0 && errno == EINTR)
        return;
    Reap(child);  // the station's process has ended
}

void cCollection::ReceiveLines(sChild& child) {
    size_t end;
    while ((end = child.buffer.find('\n')) != std::string::npos) {
        const std::string line = child.buffer.substr(0, end);
        child.buffer.erase(0, end + 1);
        const json r = json::parse(line, nullptr, false);
        if (r.is_discarded())
            continue;
        Receive(r, child);
        if (child.run >= 0)
            runs_[child.station] = child.run;
    }
}

// One report of a station's process: its run row noted, its files counted
// for that row, and what the manifest could not record said on standard
// error.
void cCollection::Receive(const json& r, sChild& child) {
    const std::string t = r.value("t", "");
    if (t == "run") {
        child.run = r.value("run", int64_t{-1});
        return;
    }
    if (t == "unrecorded") {
        display_.Clear();
        std::fprintf(stderr,
                     "vondrel-collect: %s: the run cannot be recorded in the manifest: %s\n",
                     child.station.c_str(), r.value("reason", "").c_str());
        totals_.unrecorded = true;
        return;
    }
    if (t == "fetching") {
        child.fetchingAddress = r.value("address", 0);
        child.fetching = r.value("file", "");
        return;
    }
    if (t == "file") {
        child.fetching.clear();
        CountFile(child.facts, r.value("address", 0), r.value("file", ""), r.value("result", ""),
                  r.value("reason", ""));
    }
    if (t == "station")
        child.ended = true;
    Handle(r);
}

// A process ended outright past its time limit, or one that ended before it
// said how its station ended (a crash, or one a handler turned into an exit
// code), fails its station here.
void cCollection::Reap(sChild& child) {
    close(child.fd);
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    const bool abnormal = !WIFEXITED(status) || !child.ended ||
                          (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1 &&
                           WEXITSTATUS(status) != kStationInterrupted);
    std::string why;
    if (child.killed)
        why = "stopped at the time limit, max_time = " + DurationText(child.maxTimeSeconds) +
              "; the station did not stop and was ended";
    else if (abnormal)
        why = "the station's process ended abnormally";
    else
        return;
    EndKilledStation(child, why);
    Handle({{"t", "station"}, {"station", child.station}, {"result", "failed"}, {"reason", why}});
}

// A station whose process ended before it could end its run: its staging
// folder is cleared and its run row says why, with what its reports counted
// and the file it was downloading, failed.
void cCollection::EndKilledStation(const sChild& child, const std::string& why) {
    ClearFolder(child.staging);
    rmdir(child.staging.c_str());
    if (child.run < 0 || child.ended)
        return;
    sRunFacts facts = child.facts;
    if (!child.fetching.empty())
        CountFile(facts, child.fetchingAddress, child.fetching, "failed", why);
    cManifest manifest;
    std::string error;
    if (manifest.Open(config_.archive, false, error))
        manifest.EndRun(child.run, static_cast<int64_t>(std::time(nullptr)), "failed", why, facts);
}

// A station past its time limit and the grace for its last exchange (a bus
// wedged in a system call) is ended, so that neither the other stations nor
// the next run wait for it.
void cCollection::EndOverdueStations() {
    const auto now = std::chrono::steady_clock::now();
    for (sChild& c : running_) {
        if (!c.killed && now >= c.endBy) {
            kill(c.pid, SIGKILL);
            c.killed = true;
        }
    }
}

// --- what is printed ---

// One report from a station: counted, and printed when a file was acted on.
void cCollection::Handle(const json& r) {
    const std::string t = r.value("t", "");
    if (t == "progress") {
        display_.Update(r.value("station", ""), r.value("file", ""), r.value("done", 0ULL),
                        r.value("total", 0ULL));
        return;
    }
    std::string line;
    bool printed = false;
    if (t == "file")
        printed = FileLine(r, line);
    else if (t == "station")
        printed = StationLine(r, line);
    if (!printed)
        return;
    display_.Clear();
    if (o_.json) {
        json out = r;
        out.erase("t");
        std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    } else {
        std::cout << line << "\n";
    }
    std::cout.flush();
}

// A file's report counted, and its line; false when there is nothing to
// print (unchanged).
bool cCollection::FileLine(const json& r, std::string& line) {
    const std::string result = r.value("result", "");
    if (result == "unchanged") {
        ++totals_.unchanged;
        return false;
    }
    if (result == "new")
        ++totals_.added;
    else if (result == "updated")
        ++totals_.updated;
    else if (result == "restored")
        ++totals_.restored;
    else if (result == "lost")
        ++totals_.lost;
    else
        ++totals_.failed;
    line = r.value("station", "") + " " + std::to_string(r.value("address", 0)) + " " +
           r.value("file", "") + ": " + result;
    if (r.contains("reason"))
        line += " (" + r.value("reason", "") + ")";
    else if (r.value("dry_run", false))
        line += r.value("partial", false) ? " (dry run, partial)" : " (dry run)";
    else if (r.value("partial", false))
        line += " (partial)";
    if (o_.verbose && r.value("continued", false))
        line += ", continued";
    else if (o_.verbose && r.contains("whole_because"))
        line += ", downloaded whole: " + r.value("whole_because", "");
    return true;
}

// A station that did not open counts as a failure of its own; the failures
// of its files are counted with them. False: nothing to print.
bool cCollection::StationLine(const json& r, std::string& line) {
    display_.Done(r.value("station", ""));
    const std::string result = r.value("result", "");
    if (result == "interrupted")
        totals_.interrupted = true;
    if (result != "failed" || r.value("counted", false))
        return false;
    ++totals_.failed;
    line = r.value("station", "") + ": failed (" + r.value("reason", "") + ")";
    return true;
}

// A lost file is a failure of its station's run of this collection, or else
// of its station's last run. The files were read without writing; what was
// lost goes into the run rows through a connection that writes.
void cCollection::RecordLost(const std::map<std::string, std::vector<std::string>>& lost,
                             const std::map<std::string, std::string>& first) {
    if (lost.empty())
        return;
    cManifest writer;
    std::string error;
    if (!writer.Open(config_.archive, false, error)) {
        std::fprintf(stderr, "vondrel-collect: the lost files cannot be recorded: %s\n",
                     error.c_str());
        return;
    }
    for (const auto& [station, paths] : lost) {
        const auto it = runs_.find(station);
        int64_t run = it != runs_.end() ? it->second : -1;
        if (run < 0) {
            const std::vector<sRunRow> last = writer.Runs(station, 1);
            run = last.empty() ? -1 : last[0].id;
        }
        writer.RecordLost(run, paths, first.at(station));
    }
}

void cCollection::PrintSummaryJson(double seconds) {
    json summary{{"summary",
                  {{"new", totals_.added},
                   {"updated", totals_.updated},
                   {"restored", totals_.restored},
                   {"unchanged", totals_.unchanged},
                   {"failed", totals_.failed},
                   {"stations", config_.stations.size()},
                   {"seconds", static_cast<double>(static_cast<long>(seconds * 10)) / 10},
                   {"interrupted", totals_.interrupted},
                   {"dry_run", o_.dryRun}}}};
    if (o_.verify)
        summary["summary"]["lost"] = totals_.lost;
    std::cout << summary.dump() << "\n";
}

// Restored and lost files are counted only when there are any, and when the
// run looked for them.
void cCollection::PrintSummaryText(double seconds) {
    const std::string restored =
        totals_.restored > 0 ? std::to_string(totals_.restored) + " restored, " : "";
    const std::string lost = o_.verify ? ", " + std::to_string(totals_.lost) + " lost" : "";
    char text[256];
    std::snprintf(text, sizeof text,
                  "collected %d new, %d updated, %s%d unchanged, %d failed%s from %s in %.1f s",
                  totals_.added, totals_.updated, restored.c_str(), totals_.unchanged,
                  totals_.failed, lost.c_str(),
                  Counted(static_cast<long long>(config_.stations.size()), "station").c_str(),
                  seconds);
    std::cout << text << (totals_.interrupted ? " (interrupted)" : "")
              << (o_.dryRun ? " (dry run: nothing downloaded)" : "") << "\n";
}

}  // namespace

void InstallStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int Collect(const sCollectConfig& config, const sCollectOptions& o) {
    cCollection collection(config, o);
    if (!collection.TakeArchive())
        return kExitConfig;
    collection.RunStations();
    collection.VerifyArchive();
    collection.PrintSummary();
    const bool exported = collection.ExportMeasurements();
    collection.WriteReports();
    return collection.ExitCode(exported);
}
