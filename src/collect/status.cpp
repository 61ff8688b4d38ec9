/*
 * Builds the status report from the manifest, which it opens itself, without contacting a station.
 * The list of station names fixes the order of the report: each name brings its own line, then one
 * line per device. Station and device rows are first sorted into maps by station name, so that the
 * output can follow the configuration's order. Both forms, text and JSON, take their values from
 * the same rows, and times pass through IsoTime.
 */
#include "collect/status.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "archive/archive.h"
#include "archive/manifest.h"
#include "collect/progress.h"

namespace {

using json = nlohmann::ordered_json;

// Zero or less means that no time is recorded, so it becomes null and not a date in 1970.
json TimeOrNull(int64_t seconds) {
    return seconds > 0 ? json(IsoTime(seconds)) : json(nullptr);
}

std::string TimeOrNever(int64_t seconds) {
    return seconds > 0 ? IsoTime(seconds) : "never";
}

// An indent of -1 keeps the object on one line, as a reader that splits at line ends needs. With
// `replace`, invalid UTF-8 in a name or message becomes U+FFFD; the default handler would throw
// and lose the report.
std::string Dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string IsoTime(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // %z gives "+0100"; ISO 8601 writes the offset as "+01:00".
    const long offset = local.tm_gmtoff;
    // The sign is taken off before dividing, since / and % would otherwise give negative parts:
    // -12600 seconds become 210 minutes, printed as "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char zone[40];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return std::string(text) + zone;
}

bool StatusReport(const sCollectConfig& config, bool configStations, bool asJson,
                  std::string& report, std::string& error) {
    cManifest manifest;
    if (!manifest.Open(config.archive, true, error))
        return false;
    report.clear();
    // An absent manifest is no failure: this line comes first, and configured stations are still
    // listed after it.
    if (manifest.Absent()) {
        report += asJson ? Dump({{"archive", config.archive}, {"collected", false}})
                         : config.archive + ": not collected yet\n";
    }
    std::map<std::string, sStationStatus> known;
    std::vector<std::string> names;
    for (const sStationStatus& s : manifest.Stations()) {
        known[s.station] = s;
        if (!configStations)
            names.push_back(s.station);
    }
    if (configStations) {
        for (const sStation& s : config.stations) names.push_back(s.name);
    }
    std::map<std::string, std::vector<sDeviceStatus>> devices;
    for (const sDeviceStatus& d : manifest.Status(names)) devices[d.station].push_back(d);

    for (const std::string& name : names) {
        sStationStatus s;
        s.station = name;
        // A configured station that the manifest does not know keeps the default status with just
        // its name filled in.
        if (known.count(name))
            s = known[name];
        if (asJson) {
            report += Dump({{"station", name},
                            {"last_attempt", TimeOrNull(s.lastStarted)},
                            {"result", s.lastStarted > 0 ? json(s.lastResult) : json(nullptr)},
                            {"message", s.lastMessage},
                            {"last_success", TimeOrNull(s.lastSuccess)},
                            {"files", s.files}});
        } else if (s.lastStarted <= 0) {
            report += name + ": never collected\n";
        } else {
            report += name + ": last run " + IsoTime(s.lastStarted) + " " + s.lastResult +
                      (s.lastMessage.empty() ? "" : " (" + s.lastMessage + ")") +
                      ", last success " + TimeOrNever(s.lastSuccess) + "\n";
        }
        for (const sDeviceStatus& d : devices[name]) {
            // Cuts the station name and the one separator after it, so the folder must begin with
            // both.
            const std::string device =
                DeviceFolder(d.station, d.deviceType, d.deviceNumber).substr(d.station.size() + 1);
            if (asJson) {
                report += Dump({{"station", d.station},
                                {"device", device},
                                {"device_type", d.deviceType},
                                {"device_number", d.deviceNumber},
                                {"files", d.files},
                                {"newest_start", TimeOrNull(d.newestStart)},
                                {"last_collected", TimeOrNull(d.lastCollected)}});
            } else {
                report += d.station + " " + device + ": " + Counted(d.files, "file") + ", newest " +
                          TimeOrNever(d.newestStart) + ", last collected " +
                          TimeOrNever(d.lastCollected) + "\n";
            }
        }
    }
    return true;
}
