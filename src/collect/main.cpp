// vondrel-collect: brings every new or grown recording of every device of
// one or more stations into an archive, with a manifest of what it holds.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/debug.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "collect/config.h"
#include "collect/limits.h"
#include "archive/manifest.h"
#include "export/measurements_db.h"
#include "collect/progress.h"
#include "collect/station.h"
#include "collect/status.h"
#include "protocol/scomproc.h"
#include "report/report.h"

namespace {

using nlohmann::json;

constexpr int kExitConfig = 2;

const char* const kUsage =
    "usage: vondrel-collect [-j N] [--json] [--dry-run] [--verify] CONFIG\n"
    "       vondrel-collect [-j N] [--json] [--dry-run] [--verify] --archive DIR --channel TEXT "
    "[--channel TEXT ...]\n"
    "       vondrel-collect --status [--json] CONFIG | --archive DIR\n"
    "       vondrel-collect --report SITE CONFIG | --archive DIR\n";

struct sOptions {
    int jobs = 0;  // 0: all stations, at most 64
    bool json = false;
    bool dryRun = false;
    bool status = false;
    std::string report;  // --report SITE
    bool verify = false;
    std::string config;
    std::string archive;
    std::vector<std::string> channels;
};

int Usage(const std::string& problem) {
    std::fprintf(stderr, "vondrel-collect: %s\n%s", problem.c_str(), kUsage);
    return kExitConfig;
}

// False, with the problem, for a malformed command line.
bool ParseArguments(const std::vector<std::string>& args, sOptions& o, std::string& problem,
                    bool& help) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) {
                problem = a + " needs a value";
                return false;
            }
            into = args[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") {
            help = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--dry-run") {
            o.dryRun = true;
        } else if (a == "--status") {
            o.status = true;
        } else if (a == "--verify") {
            o.verify = true;
        } else if (a == "-j") {
            if (!value(v))
                return false;
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 1 || n > 64) {
                problem = "-j takes a number of stations from 1 to 64";
                return false;
            }
            o.jobs = static_cast<int>(n);
        } else if (a == "--report") {
            if (!value(o.report))
                return false;
            if (o.report.empty()) {
                problem = "--report needs a folder";
                return false;
            }
        } else if (a == "--archive") {
            if (!value(o.archive))
                return false;
        } else if (a == "--channel") {
            if (!value(v))
                return false;
            o.channels.push_back(v);
        } else if (!a.empty() && a[0] == '-') {
            problem = "unknown option " + a;
            return false;
        } else if (o.config.empty()) {
            o.config = a;
        } else {
            problem = "one CONFIG only";
            return false;
        }
    }
    if (help)
        return true;
    if (!o.config.empty() && (!o.archive.empty() || !o.channels.empty())) {
        problem = "CONFIG or --archive with --channel, not both";
        return false;
    }
    if (o.config.empty() && o.archive.empty()) {
        problem = "a CONFIG file or --archive DIR is needed";
        return false;
    }
    if (o.status && !o.report.empty()) {
        problem = "--status or --report, not both";
        return false;
    }
    if (!o.report.empty() && !o.channels.empty()) {
        problem = "--report reads the archive: no --channel";
        return false;
    }
    if (!o.archive.empty() && o.channels.empty() && !o.status && o.report.empty()) {
        problem = "--archive needs at least one --channel";
        return false;
    }
    return true;
}

std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char* here = getcwd(nullptr, 0);
    std::string absolute = here ? std::string(here) + "/" + path : path;
    std::free(here);
    return absolute;
}

int ShowStatus(const sCollectConfig& config, bool configStations, bool asJson) {
    std::string report;
    std::string error;
    if (!StatusReport(config, configStations, asJson, report, error)) {
        std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
        return kExitConfig;
    }
    std::cout << report;
    std::cout.flush();
    return std::cout ? 0 : 1;
}

sReportSettings ReportSettings(const sCollectConfig& config) {
    sReportSettings settings;
    settings.archive = config.archive;
    for (const sStation& s : config.stations) settings.stations.push_back(s.name);
    settings.lateAfter = config.report.lateAfter;
    return settings;
}

// --report SITE: the site alone, from the manifest.
int ShowReport(const sCollectConfig& config, const std::string& site) {
    std::string error;
    {
        cManifest manifest;
        if (!manifest.Open(config.archive, true, error)) {
            std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
            return kExitConfig;
        }
    }
    if (!WriteSite(ReportSettings(config), site, error)) {
        std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// After a run: the site and the metrics the configuration asks for. A failure
// is said and changes nothing of the run's outcome.
void WriteRunReports(const sCollectConfig& config) {
    const sReportSettings settings = ReportSettings(config);
    std::string error;
    try {
        if (!config.report.path.empty() && !WriteSite(settings, config.report.path, error))
            std::fprintf(stderr, "vondrel-collect: the report was not written: %s\n",
                         error.c_str());
        if (!config.report.metrics.empty() &&
            !WriteMetrics(settings, config.report.metrics, error))
            std::fprintf(stderr, "vondrel-collect: the metrics were not written: %s\n",
                         error.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vondrel-collect: the report was not written: %s\n", e.what());
    }
}

void OnSignal(int) {
    gStopRequested = 1;
}

void InstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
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
};

// One report from a station: counted, and printed when a file was acted on.
void Handle(const json& r, const sOptions& o, sTotals& totals, cProgressDisplay& display) {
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
            line += " (dry run)";
        else if (r.value("partial", false))
            line += " (partial)";
    } else if (t == "station") {
        display.Done(r.value("station", ""));
        const std::string result = r.value("result", "");
        if (result == "interrupted")
            totals.interrupted = true;
        // A station that did not open counts as a failure of its own; the
        // failures of its files are counted with them.
        if (result != "failed" ||
            r.value("reason", "").find(" failed, first ") != std::string::npos)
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
bool ExportMeasurements(const sCollectConfig& config) {
    sMeasurementsUpdate update;
    std::string error;
    const auto report = [&config](const std::string& problem) {
        std::fprintf(stderr, "vondrel-collect: export to %s: %s\n", config.exportSqlite.c_str(),
                     problem.c_str());
    };
    if (!UpdateMeasurementsDatabase(config.archive, config.exportSqlite, report, update, error)) {
        std::fprintf(stderr, "vondrel-collect: export failed: %s\n", error.c_str());
        return false;
    }
    return update.clean;
}

// A station whose process had to be ended: its staging folder is cleared and
// its run row says why.
void EndKilledStation(const sCollectConfig& config, const sChild& child, const std::string& why) {
    ClearFolder(child.staging);
    rmdir(child.staging.c_str());
    cManifest manifest;
    std::string error;
    if (child.run >= 0 && manifest.Open(config.archive, false, error))
        manifest.EndRun(child.run, static_cast<int64_t>(std::time(nullptr)), "failed", why);
}

// Every archived file against its row, SHA-256 included: what still differs
// after the stations ran is what no device gave back.
void VerifyArchive(const sCollectConfig& config, const sOptions& o, sTotals& totals,
                   cProgressDisplay& display) {
    cManifest manifest;
    std::string error;
    if (!manifest.Open(config.archive, false, error)) {
        std::fprintf(stderr, "vondrel-collect: %s\n", error.c_str());
        ++totals.lost;
        return;
    }
    for (const sRecordingRow& row : manifest.Rows("")) {
        const std::string why =
            FileDisagreement(config.archive + "/" + row.path, row.bytes, row.sha256, true);
        if (why.empty())
            continue;
        Handle({{"t", "file"},
                {"station", row.key.station},
                {"address", row.address},
                {"file", row.path.substr(row.path.rfind('/') + 1)},
                {"path", row.path},
                {"result", "lost"},
                {"reason", why}},
               o, totals, display);
    }
}

int Collect(const sCollectConfig& config, const sOptions& o) {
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
                    if (r.value("t", "") == "run")
                        running[i].run = r.value("run", int64_t{-1});
                    else
                        Handle(r, o, totals, display);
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
            } else if (!WIFEXITED(status) ||
                       (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1 &&
                        WEXITSTATUS(status) != kStationInterrupted)) {
                Handle({{"t", "station"},
                        {"station", running[i].station},
                        {"result", "failed"},
                        {"reason", "the station's process ended abnormally"}},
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
        VerifyArchive(config, o, totals, display);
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
    const bool exported = config.exportSqlite.empty() || o.dryRun || totals.interrupted ||
                          ExportMeasurements(config);
    if (!o.dryRun)
        WriteRunReports(config);
    return totals.failed > 0 || totals.lost > 0 || totals.interrupted || !exported || !std::cout
               ? 1
               : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    sOptions o;
    std::string problem;
    bool help = false;
    if (!ParseArguments(args, o, problem, help))
        return Usage(problem);
    if (help) {
        std::cout << kUsage;
        return 0;
    }
    sCollectConfig config;
    if (!o.config.empty()) {
        if (!LoadConfig(o.config, config, problem)) {
            std::fprintf(stderr, "vondrel-collect: %s\n", problem.c_str());
            return kExitConfig;
        }
    } else {
        config.archive = o.archive;
        for (const std::string& channel : o.channels) {
            if (!IsChannelText(channel))
                return Usage("\"" + channel + "\" is no channel (comN, usbN, net HOST[:PORT])");
            sStation s;
            s.name = StationNameOf(channel);
            s.channel = channel;
            for (const sStation& other : config.stations) {
                if (other.name == s.name)
                    return Usage("the channel \"" + channel + "\" is given twice");
            }
            config.stations.push_back(s);
        }
    }
    config.archive = Absolute(config.archive);
    if (!config.report.path.empty())
        config.report.path = Absolute(config.report.path);
    if (o.status)
        return ShowStatus(config, !o.config.empty() || !o.channels.empty(), o.json);
    if (!o.report.empty())
        return ShowReport(config, Absolute(o.report));
    InstallSignals();
    return Collect(config, o);
}
