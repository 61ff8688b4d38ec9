// vondrel-collect: brings every new or grown recording of every device of
// one or more stations into an archive, with a manifest of what it holds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "collect/collection.h"
#include "collect/config.h"
#include "collect/options.h"
#include "collect/reports.h"

namespace {

int Usage(const std::string& problem) {
    std::fprintf(stderr, "vondrel-collect: %s\n%s", problem.c_str(), kCollectUsage);
    return kExitConfig;
}

// A relative path is put under the working directory; when that cannot be read, the path stays as
// given.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    // With a null buffer getcwd allocates one itself, hence the free, which does nothing on null.
    char* here = getcwd(nullptr, 0);
    std::string absolute = here ? std::string(here) + "/" + path : path;
    std::free(here);
    return absolute;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    sCollectOptions o;
    std::string problem;
    bool help = false;
    if (!ParseCollectArguments(args, o, problem, help))
        return Usage(problem);
    if (help) {
        std::cout << kCollectUsage;
        return 0;
    }
    // Either the CONFIG file fills `config`, or it is built here from --archive and the channels,
    // its other settings left at their defaults.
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
            // Stations are told apart by name, so two channels that yield the same name are
            // refused, whatever their spelling.
            for (const sStation& other : config.stations) {
                if (other.name == s.name)
                    return Usage("the channel \"" + channel + "\" is given twice");
            }
            config.stations.push_back(s);
        }
    }
    config.archive = Absolute(config.archive);
    // Empty means that no report is wanted; Absolute would turn it into the working directory.
    if (!config.report.path.empty())
        config.report.path = Absolute(config.report.path);
    // Status comes before report, and both return before the stop signals are installed, which is
    // done for a collection alone.
    if (o.status)
        return ShowStatus(config, !o.config.empty() || !o.channels.empty(), o.json);
    if (!o.report.empty())
        return ShowReport(config, Absolute(o.report));
    InstallStopSignals();
    return Collect(config, o);
}
