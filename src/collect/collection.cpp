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
    int64_t run = -1;    // the station's run row, once it said
    sRunFacts facts;     // what its reports said so far
    bool ended = false;  // it reported how it ended
    bool killed = false;
};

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

// One report from a station: counted, and printed when a file was acted on.
void Handle(const json& r, const sCollectOptions& o, sTotals& totals, cProgressDisplay& display) {
    const std::string t = r.value("t", "");
    if (t == "progress") {
        display.Update(r.value("station", ""), r.value("file", ""), r.value("done", 0ULL),
                       r.value("total", 0ULL));
        return;
    }
    std::string line;
    json out = r;
    out.erase("t");
    if (t == "file") {
        const std::string result = r.value("result", "");
        if (result == "unchanged") {
            ++totals.unchanged;
            return;
        }
        if (result == "new")
            ++totals.added;
        else if (result == "updated")
            ++totals.updated;
        else if (result == "restored")
            ++totals.restored;
        else if (result == "lost")
            ++totals.lost;
        else
            ++totals.failed;
        line = r.value("station", "") + " " + std::to_string(r.value("address", 0)) + " " +
               r.value("file", "") + ": " + result;
        if (r.contains("reason"))
            line += " (" + r.value("reason", "") + ")";
        else if (r.value("dry_run", false))
            line += r.value("partial", false) ? " (dry run, partial)" : " (dry run)";
        else if (r.value("partial", false))
            line += " (partial)";
        if (o.verbose && r.value("continued", false))
            line += ", continued";
        else if (o.verbose && r.contains("whole_because"))
            line += ", downloaded whole: " + r.value("whole_because", "");
    } else if (t == "station") {
        display.Done(r.value("station", ""));
        const std::string result = r.value("result", "");
        if (result == "interrupted")
            totals.interrupted = true;
        // A station that did not open counts as a failure of its own; the
        // failures of its files are counted with them.
        if (result != "failed" || r.value("counted", false))
            return;
        ++totals.failed;
        line = r.value("station", "") + ": failed (" + r.value("reason", "") + ")";
    } else {
        return;
    }
    display.Clear();
    if (o.json)
        std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    else
        std::cout << line << "\n";
    std::cout.flush();
}

pid_t StartStation(const sStationJob& job, sChild& child) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    std::cout.flush();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        // A collection killed outright takes its stations with it, as a
        // power loss would: no station goes on writing into the archive.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            _exit(1);
        // Standard output belongs to the parent; the core prints nothing here.
        wxSetAssertHandler(nullptr);
        wxInitialize();
        int code = 1;
        {
            wxLogNull noLogging;
            code = CollectStation(job, fds[1]);
        }
        _exit(code);
    }
    close(fds[1]);
    child.pid = pid;
    child.fd = fds[0];
    child.station = job.station.name;
    child.staging = job.archive + "/.staging/" + job.station.name;
    child.maxTimeSeconds = job.station.maxTimeSeconds;
    child.endBy = std::chrono::steady_clock::now() +
                  std::chrono::seconds(job.station.maxTimeSeconds) + kStopGrace;
    return pid;
}

// [export] sqlite: the measurements database brought up to date with the
// archive. It only reads the archive; a failure is reported and fails the run.
// A database that another program keeps locked past the wait is reported and
// left for the next run: the collection itself went well.
bool ExportMeasurements(const sCollectConfig& config) {
    sMeasurementsUpdate update;
    std::string error;
    const auto report = [&config](const std::string& problem) {
        std::fprintf(stderr, "vondrel-collect: export to %s: %s\n", config.exportSqlite.c_str(),
                     problem.c_str());
    };
    if (!UpdateMeasurementsDatabase(config.archive, config.exportSqlite, report, update, error)) {
        std::fprintf(stderr, "vondrel-collect: export %s: %s\n",
                     update.locked ? "skipped" : "failed", error.c_str());
        return update.locked;
    }
    return update.clean;
}

// A station whose process ended before it could end its run (it was ended,
// or it crashed): its staging folder is cleared and its run row says why,
// with what its reports counted.
void EndKilledStation(const sCollectConfig& config, const sChild& child, const std::string& why) {
    ClearFolder(child.staging);
    rmdir(child.staging.c_str());
    cManifest manifest;
    std::string error;
    if (child.run >= 0 && !child.ended && manifest.Open(config.archive, false, error))
        manifest.EndRun(child.run, static_cast<int64_t>(std::time(nullptr)), "failed", why,
                        child.facts);
}

// One report of a station's process: its run row noted, its files counted
// for that row, and what the manifest could not record said on standard
// error.
void Receive(const json& r, sChild& child, const sCollectOptions& o, sTotals& totals,
             cProgressDisplay& display) {
    const std::string t = r.value("t", "");
    if (t == "run") {
        child.run = r.value("run", int64_t{-1});
        return;
    }
    if (t == "unrecorded") {
        display.Clear();
        std::fprintf(stderr,
                     "vondrel-collect: %s: the run cannot be recorded in the manifest: %s\n",
                     child.station.c_str(), r.value("reason", "").c_str());
        totals.unrecorded = true;
        return;
    }
    if (t == "file")
        CountFile(child.facts, r.value("address", 0), r.value("file", ""), r.value("result", ""),
                  r.value("reason", ""));
    if (t == "station")
        child.ended = true;
    Handle(r, o, totals, display);
}

// Every archived file against its row, SHA-256 included: what still differs
// after the stations ran is what no device gave back. A lost file is a
// failure of its station's run of this collection (`runs`), or else of its
// station's last run.
void VerifyArchive(const sCollectConfig& config, const sCollectOptions& o,
                   const std::map<std::string, int64_t>& runs, sTotals& totals,
                   cProgressDisplay& display) {
    cManifest manifest;
    std::string error;
    if (!manifest.Open(config.archive, true, error)) {
        std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
        ++totals.lost;
        return;
    }
    std::map<std::string, std::vector<std::string>> lost;  // paths by station
    std::map<std::string, std::string> first;
    for (const sRecordingRow& row : manifest.Rows("")) {
        const std::string why =
            FileDisagreement(config.archive, row.path, row.bytes, row.sha256, true);
        if (why.empty())
            continue;
        const std::string file = row.path.substr(row.path.rfind('/') + 1);
        Handle({{"t", "file"},
                {"station", row.key.station},
                {"address", row.address},
                {"file", file},
                {"path", row.path},
                {"result", "lost"},
                {"reason", why}},
               o, totals, display);
        lost[row.key.station].push_back(row.path);
        first.emplace(row.key.station, std::to_string(row.address) + " " + file + ": " + why);
    }
    if (lost.empty())
        return;
    // The files are read without writing; what was lost goes into the run
    // rows through a connection that writes.
    cManifest writer;
    if (!writer.Open(config.archive, false, error)) {
        std::fprintf(stderr, "vondrel-collect: the lost files cannot be recorded: %s\n",
                     error.c_str());
        return;
    }
    for (const auto& [station, paths] : lost) {
        const auto it = runs.find(station);
        int64_t run = it != runs.end() ? it->second : -1;
        if (run < 0) {
            const std::vector<sRunRow> last = writer.Runs(station, 1);
            run = last.empty() ? -1 : last[0].id;
        }
        writer.RecordLost(run, paths, first[station]);
    }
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
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    // Every station at once has its process and pipe before anything starts.
    const int parallel = std::min<int>(o.jobs > 0 ? o.jobs : kMaxStationsAtOnce,
                                       static_cast<int>(config.stations.size()));
    if (!ReserveLimits(parallel, error)) {
        std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
        return kExitConfig;
    }
    cArchiveLock lock;
    // A dry run creates nothing: it only looks at the manifest, if any.
    switch (o.dryRun ? lock.AcquireToLook(config.archive, error)
                     : lock.Acquire(config.archive, error)) {
        case cArchiveLock::eResult::kHeld:
            break;
        case cArchiveLock::eResult::kBusy:
        case cArchiveLock::eResult::kFailed:
            std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
            return kExitConfig;
    }
    if (!o.dryRun) {
        cManifest manifest;
        if (!manifest.Open(config.archive, false, error)) {
            std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
            return kExitConfig;
        }
        manifest.CloseAbandonedRuns();
        manifest.FinishPendingCommits();
    }  // no SQLite connection crosses a fork

    cProgressDisplay display(isatty(STDERR_FILENO) == 1);
    sTotals totals;
    std::map<std::string, int64_t> runs;  // each station's run row
    std::vector<sChild> running;
    size_t next = 0;
    bool forwarded = false;
    while (next < config.stations.size() || !running.empty()) {
        while (!gStopRequested && next < config.stations.size() &&
               static_cast<int>(running.size()) < parallel) {
            sStationJob job;
            job.station = config.stations[next++];
            job.archive = config.archive;
            job.dryRun = o.dryRun;
            job.verify = o.verify;
            job.progress = display.Enabled();
            sChild child;
            if (StartStation(job, child) < 0) {
                Handle({{"t", "station"},
                        {"station", job.station.name},
                        {"result", "failed"},
                        {"reason", "no process for the station"}},
                       o, totals, display);
                continue;
            }
            display.Add(job.station.name);
            running.push_back(child);
        }
        if (gStopRequested) {
            totals.interrupted = true;
            if (!forwarded) {
                for (const sChild& c : running) kill(c.pid, SIGTERM);
                forwarded = true;
            }
        }
        if (running.empty())
            break;
        std::vector<pollfd> fds;
        for (const sChild& c : running) fds.push_back({c.fd, POLLIN, 0});
        const int n = poll(fds.data(), fds.size(), 200);
        if (n < 0 && errno != EINTR)
            break;
        for (size_t i = 0; i < running.size(); ++i) {
            if (n <= 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t got = read(running[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                running[i].buffer.append(buffer, static_cast<size_t>(got));
                size_t end;
                while ((end = running[i].buffer.find('\n')) != std::string::npos) {
                    const std::string line = running[i].buffer.substr(0, end);
                    running[i].buffer.erase(0, end + 1);
                    const json r = json::parse(line, nullptr, false);
                    if (r.is_discarded())
                        continue;
                    Receive(r, running[i], o, totals, display);
                    if (running[i].run >= 0)
                        runs[running[i].station] = running[i].run;
                }
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            // The station's process has ended.
            close(running[i].fd);
            int status = 0;
            while (waitpid(running[i].pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (running[i].killed) {
                const std::string why = "stopped at the time limit, max_time = " +
                                        DurationText(running[i].maxTimeSeconds) +
                                        "; the station did not stop and was ended";
                EndKilledStation(config, running[i], why);
                Handle({{"t", "station"},
                        {"station", running[i].station},
                        {"result", "failed"},
                        {"reason", why}},
                       o, totals, display);
            } else if (!WIFEXITED(status) || !running[i].ended ||
                       (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1 &&
                        WEXITSTATUS(status) != kStationInterrupted)) {
                // Also a process that exited before it said how its station
                // ended (a crash a handler turned into an exit code).
                const std::string why = "the station's process ended abnormally";
                EndKilledStation(config, running[i], why);
                Handle({{"t", "station"},
                        {"station", running[i].station},
                        {"result", "failed"},
                        {"reason", why}},
                       o, totals, display);
            }
            running[i].pid = -1;
        }
        running.erase(std::remove_if(running.begin(), running.end(),
                                     [](const sChild& c) { return c.pid < 0; }),
                      running.end());
        // A station past its time limit and the grace for its last exchange
        // (a bus wedged in a system call) is ended, so that neither the
        // other stations nor the next run wait for it.
        const auto now = std::chrono::steady_clock::now();
        for (sChild& c : running) {
            if (!c.killed && now >= c.endBy) {
                kill(c.pid, SIGKILL);
                c.killed = true;
            }
        }
        display.Draw();
    }
    if (o.verify && !o.dryRun && !totals.interrupted)
        VerifyArchive(config, o, runs, totals, display);
    display.Clear();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (o.json) {
        json summary{{"summary",
                      {{"new", totals.added},
                       {"updated", totals.updated},
                       {"restored", totals.restored},
                       {"unchanged", totals.unchanged},
                       {"failed", totals.failed},
                       {"stations", config.stations.size()},
                       {"seconds", static_cast<double>(static_cast<long>(seconds * 10)) / 10},
                       {"interrupted", totals.interrupted},
                       {"dry_run", o.dryRun}}}};
        if (o.verify)
            summary["summary"]["lost"] = totals.lost;
        std::cout << summary.dump() << "\n";
    } else {
        // Restored and lost files are counted only when there are any, and
        // when the run looked for them.
        const std::string restored =
            totals.restored > 0 ? std::to_string(totals.restored) + " restored, " : "";
        const std::string lost = o.verify ? ", " + std::to_string(totals.lost) + " lost" : "";
        char text[256];
        std::snprintf(text, sizeof text,
                      "collected %d new, %d updated, %s%d unchanged, %d failed%s from %s in "
                      "%.1f s",
                      totals.added, totals.updated, restored.c_str(), totals.unchanged,
                      totals.failed, lost.c_str(),
                      Counted(static_cast<long long>(config.stations.size()), "station").c_str(),
                      seconds);
        std::cout << text << (totals.interrupted ? " (interrupted)" : "")
                  << (o.dryRun ? " (dry run: nothing downloaded)" : "") << "\n";
    }
    std::cout.flush();
    const bool exported =
        config.exportSqlite.empty() || o.dryRun || totals.interrupted || ExportMeasurements(config);
    if (!o.dryRun)
        WriteRunReports(config);
    return totals.failed > 0 || totals.lost > 0 || totals.interrupted || totals.unrecorded ||
                   !exported || !std::cout
               ? 1
               : 0;
}
