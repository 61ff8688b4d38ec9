// The stations to collect and the archive to collect into: an INI file, or
// the archive and channels given on the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A station's time limit unless its group sets max_time: within the hour of
// an hourly timer, with room for the next run.
constexpr int kDefaultMaxTimeSeconds = 50 * 60;
// The longest max_time a station may be given.
constexpr int kMostMaxTimeSeconds = 7 * 24 * 3600;

// One bus: a name (the archive folder of its recordings), the channel text as
// -c takes it, and the addresses to ask (empty: scan 0..32 and 255).
struct sStation {
    std::string name;
    std::string channel;
    std::vector<int> addresses;
    int baud = 0;  // 0: the channel's own choice
    // The most a station's collection may take; then it stops as on SIGTERM.
    int maxTimeSeconds = kDefaultMaxTimeSeconds;
    // A scan that finds no device at all is a failure, unless the bus may be
    // empty (empty_bus = allowed).
    bool emptyBusAllowed = false;
    int line = 0;  // where the group starts in the file; 0 from the command line
};

// [report]: the status site and the metrics file written after each run.
struct sReportConfig {
    std::string path;     // the site's folder; empty: no site
    std::string metrics;  // the metrics file; empty: none
    int64_t lateAfter = 3 * 3600;
};

struct sCollectConfig {
    std::string archive;
    std::vector<sStation> stations;
    sReportConfig report;
    // [export] sqlite = PATH: a measurements database kept current after each run.
    std::string exportSqlite;
};

// Reads `path`. False, with "FILE:LINE: what" (or "FILE: what") in `error`,
// for an unreadable file, an unknown group or key, a key given twice, a
// station without a channel, a malformed value or two stations of one name.
bool LoadConfig(const std::string& path, sCollectConfig& config, std::string& error);
// The same over text already read; `path` names it in messages and a relative
// archive path is taken from the folder that holds it.
bool ParseConfig(const std::string& text, const std::string& path, sCollectConfig& config,
                 std::string& error);

// The shortest text a duration key reads as `seconds` ("50m", "90s").
std::string DurationText(int seconds);

// Whether `channel` is a channel text: comN, usbN, "net HOST[:PORT]" or a
// port number.
bool IsChannelText(const std::string& channel);
// The station name of a channel given on the command line: blanks and colons
// become "-" ("net 10.0.0.5:4001" gives "net-10.0.0.5-4001").
std::string StationNameOf(const std::string& channel);
// Whether `name` can name a folder of the archive.
bool IsStationName(const std::string& name);
