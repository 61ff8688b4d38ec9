#include "collect/options.h"

#include <cstdlib>

#include "collect/config.h"
#include "collect/limits.h"

const char* const kCollectUsage =
    "usage: vondrel-collect [-j N] [-v] [--json] [--dry-run] [--verify] CONFIG\n"
    "       vondrel-collect [-j N] [-v] [--json] [--dry-run] [--verify] --archive DIR --channel TEXT "
    "[--channel TEXT ...]\n"
    "       vondrel-collect --status [--json] CONFIG | --archive DIR\n"
    "       vondrel-collect --report SITE CONFIG | --archive DIR\n";

bool ParseCollectArguments(const std::vector<std::string>& args, sCollectOptions& o,
                           std::string& problem, bool& help) {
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
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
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
            if (v.empty() || *end != '\0' || n < 1 || n > kMaxStationsAtOnce) {
                problem =
                    "-j takes a number of stations from 1 to " + std::to_string(kMaxStationsAtOnce);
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
