// The collector's command line.
#pragma once

#include <string>
#include <vector>

// The exit code of a malformed command line or configuration, and of an
// archive that cannot be taken.
constexpr int kExitConfig = 2;

extern const char* const kCollectUsage;

struct sCollectOptions {
    int jobs = 0;  // 0: all stations, at most kMaxStationsAtOnce
    bool json = false;
    bool verbose = false;  // say how each updated file came: continued, or whole and why
    bool dryRun = false;
    bool status = false;
    std::string report;  // --report SITE
    bool verify = false;
    std::string config;
    std::string archive;
    std::vector<std::string> channels;
};

// False, with the problem, for a malformed command line; `help` when it asks
// for the usage.
bool ParseCollectArguments(const std::vector<std::string>& args, sCollectOptions& o,
                           std::string& problem, bool& help);
