/*
 * Turns the text of an INI file into an sCollectConfig and judges channel texts and station names.
 * LoadConfig reads the file and hands its text to ParseConfig, which resets the config and runs a
 * cConfigReader over it. The reader goes line by line: a group line moves it into another group,
 * and a key line goes to the handler of the group it stands in. The first fault sets the error and
 * ends the reading, with the config filled up to that point.
 */
#include "collect/config.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "app/port_selection.h"
#include "common/duration_text.h"

namespace {

// Blanks, tabs and carriage returns go from both ends, so a file with CRLF line ends reads like
// one without. A text of nothing else comes back empty.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// One to six digits. The cap on the length also keeps the std::stol in IsChannelText from
// overflowing.
bool AllDigits(const std::string& text) {
    if (text.empty() || text.size() > 6)
        return false;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// "0x1f" or decimal, within [low, high].
bool Number(const std::string& text, long low, long high, long& value) {
    const std::string t = Trim(text);
    if (t.empty())
        return false;
    // `used` counts the characters std::stol took, so that trailing text fails at the end: "12a"
    // uses 2 of 3.
    size_t used = 0;
    try {
        if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
            // std::stol would itself take a leading sign or blank; asking for a digit first
            // refuses "0x-5" here and "-5" below.
            if (!std::isxdigit(static_cast<unsigned char>(t[2])))
                return false;
            value = std::stol(t.substr(2), &used, 16);
            // std::stol counted from behind the prefix: "0x1f" gives 2 for "1f", and the 2 of "0x"
            // make it the full length of 4.
            used += 2;
        } else {
            if (!std::isdigit(static_cast<unsigned char>(t[0])))
                return false;
            value = std::stol(t, &used, 10);
        }
    } catch (...) {
        // A number too large for a long makes std::stol throw, which counts as malformed like the
        // rest.
        return false;
    }
    // `value` is already written when the range check fails, so callers use it only after true.
    return used == t.size() && value >= low && value <= high;
}

// Appends to `addresses` as it goes; after false the list may hold the items before the bad one.
bool Addresses(const std::string& text, std::vector<int>& addresses) {
    std::istringstream in(text);
    std::string item;
    std::set<long> seen;
    while (std::getline(in, item, ',')) {
        long a = 0;
        // Duplicates are found by value, not by spelling: "1,0x1" is refused. An empty item, as in
        // "1,,2", fails in Number.
        if (!Number(item, 0, 255, a) || !seen.insert(a).second)
            return false;
        addresses.push_back(static_cast<int>(a));
    }
    return !addresses.empty();
}

// A line without its comment: from a ";" or "#" that starts the line or
// follows a blank or tab, to the end. ("a;b" and "a#b" keep theirs.)
std::string WithoutComment(const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i) {
        if ((line[i] == ';' || line[i] == '#') &&
            (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
            return line.substr(0, i);
    }
    return line;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The slash stays, so a relative path can be appended directly: "conf/a.ini" gives "conf/",
    // and "a.ini" gives "", the working directory.
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

// Takes the largest unit that divides the seconds without a rest: 7200 gives "2h", 5400 is no
// whole number of hours and gives "90m", 90 gives "90s".
std::string DurationText(int seconds) {
    if (seconds % 3600 == 0)
        return std::to_string(seconds / 3600) + "h";
    if (seconds % 60 == 0)
        return std::to_string(seconds / 60) + "m";
    return std::to_string(seconds) + "s";
}

bool IsChannelText(const std::string& channel) {
    std::string port;
    std::string host;
    SplitChannelText(channel, port, host);
    // A port that differs from the whole text means that a host was split off; otherwise the text
    // is judged as comN, usbN or a bare number below.
    if (port != channel) {
        host = Trim(host);
        if (host.empty() || host.find(' ') != std::string::npos)
            return false;
        const size_t colon = host.find(':');
        return colon != 0 && (colon == std::string::npos || AllDigits(host.substr(colon + 1)));
    }
    std::string lower;
    for (const char c : channel)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // AllDigits has to come first: it keeps std::stol from throwing on "com" or "comx". Com ports
    // count from 1, while "usb0" is accepted below.
    if (lower.compare(0, 3, "com") == 0)
        return AllDigits(lower.substr(3)) && std::stol(lower.substr(3)) >= 1;
    if (lower.compare(0, 3, "usb") == 0)
        return AllDigits(lower.substr(3));
    return AllDigits(lower);
}

std::string StationNameOf(const std::string& channel) {
    std::string name;
    // Replaces character for character and does not check the result against IsStationName.
    for (const char c : channel) name += (c == ' ' || c == ':' || c == '/') ? '-' : c;
    return name;
}

bool IsStationName(const std::string& name) {
    // Refusing a leading dot shuts out "." and ".." as folder names; with "/" not among the
    // allowed characters either, a name stays a single folder.
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    for (const char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    }
    return true;
}

namespace {

// Reads a config's text line by line into `config`; the first fault ends the
// reading with "FILE:LINE: what" in `error`.
class cConfigReader {
  public:
    // Keeps references to all three arguments, so they must outlive the reader. The group, the
    // names and the line number are not reset, so a reader serves for one text.
    cConfigReader(const std::string& path, sCollectConfig& config, std::string& error)
        : path_(path), config_(config), error_(error) {}

    bool Read(const std::string& text) {
        std::istringstream in(text);
        std::string raw;
        while (std::getline(in, raw)) {
            // Counted before blank and comment lines are skipped, so that messages give the line
            // as an editor shows it.
            ++number_;
            const std::string line = Trim(WithoutComment(raw));
            if (line.empty())
                continue;
            if (!(line[0] == '[' ? GroupLine(line) : KeyLine(line)))
                return false;
        }
        // A station is otherwise checked when the next group starts; the last one has no group
        // after it and is checked here.
        if (!FinishStation())
            return false;
        if (archiveLine_ == 0)
            return Fail(0, "no [archive] group with path = DIR");
        if (config_.stations.empty())
            return Fail(0, "no [station NAME] group");
        return true;
    }

  private:
    enum class eGroup { kNone, kArchive, kReport, kStation, kExport };

    bool Fail(int line, const std::string& what) {
        error_ = path_ + (line > 0 ? ":" + std::to_string(line) : "") + ": " + what;
        return false;
    }

    bool FinishStation() {
        // stations.back() exists here, because StationGroup sets kStation only after adding its
        // station. The message names the line where the station starts, not the one being read.
        if (group_ == eGroup::kStation && config_.stations.back().channel.empty())
            return Fail(config_.stations.back().line,
                        "station \"" + config_.stations.back().name + "\" has no channel");
        return true;
    }

    bool GroupLine(const std::string& line) {
        if (line.back() != ']')
            return Fail(number_, "a group line ends with \"]\"");
        // Must run before the group changes, since it looks at the group being left.
        if (!FinishStation())
            return false;
        // The line starts with "[" and ends with "]", so it has at least two characters and the
        // length cannot wrap; "[]" gives an empty name, an unknown group.
        const std::string inside = Trim(line.substr(1, line.size() - 2));
        // A key may come once in a group, not once in a file: each station has its own channel.
        keys_.clear();
        if (inside == "archive")
            return OnlyGroup("[archive]", archiveLine_, eGroup::kArchive);
        if (inside == "report")
            return OnlyGroup("[report]", reportLine_, eGroup::kReport);
        if (inside == "export")
            return OnlyGroup("[export]", exportLine_, eGroup::kExport);
        // The blank belongs to the match, so "[station]" without a name ends up as an unknown
        // group.
        if (inside.compare(0, 8, "station ") == 0)
            return StationGroup(Trim(inside.substr(8)));
        return Fail(number_, "unknown group [" + inside +
                                 "] (expected [archive], [report], [export] or [station NAME])");
    }

    // A group that a file holds once; `line` is where it started.
    bool OnlyGroup(const std::string& title, int& line, eGroup group) {
        if (line > 0)
            return Fail(number_, "a second " + title + " group (the first is on line " +
                                     std::to_string(line) + ")");
        line = number_;
        group_ = group;
        return true;
    }

    bool StationGroup(const std::string& name) {
        if (!IsStationName(name))
            return Fail(number_, "\"" + name +
                                     "\" is no station name (letters, digits, \"-\", \"_\" "
                                     "and \".\", not first, at most 64)");
        // The insert both tests and records the name, so it must come after the check of its form
        // and run once for a station.
        if (!names_.insert(name).second)
            return Fail(number_, "a second station named \"" + name + "\"");
        sStation station;
        station.name = name;
        station.line = number_;
        config_.stations.push_back(station);
        group_ = eGroup::kStation;
        return true;
    }

    bool KeyLine(const std::string& line) {
        // Splits at the first "=", so a value may hold more of them: "path = a=b" gives "a=b".
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            return Fail(number_, "expected KEY = VALUE or a [group]");
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (group_ == eGroup::kNone)
            return Fail(number_, "\"" + key + "\" before the first group");
        if (!keys_.insert(key).second)
            return Fail(number_, "\"" + key + "\" given twice in one group");
        switch (group_) {
            case eGroup::kArchive:
                return ArchiveKey(key, value);
            case eGroup::kReport:
                return ReportKey(key, value);
            case eGroup::kExport:
                return ExportKey(key, value);
            case eGroup::kStation:
            case eGroup::kNone:
                break;
        }
        // Only kStation gets here, as kNone was refused above. The keys of a station group belong
        // to the station added last.
        return StationKey(key, value, config_.stations.back());
    }

    // A path relative to the config's folder.
    std::string PathOf(const std::string& value) const {
        // Callers refuse an empty value first; it would otherwise come out as the config's folder
        // itself.
        return value[0] == '/' ? value : FolderOf(path_) + value;
    }

    bool ArchiveKey(const std::string& key, const std::string& value) {
        if (key != "path")
            return Fail(number_, "unknown key \"" + key + "\" in [archive] (expected path)");
        if (value.empty())
            return Fail(number_, "the archive path is empty");
        config_.archive = PathOf(value);
        return true;
    }

    bool ReportKey(const std::string& key, const std::string& value) {
        if (key == "path" || key == "metrics") {
            if (value.empty())
                return Fail(number_, "the " + key + " of [report] is empty");
            (key == "path" ? config_.report.path : config_.report.metrics) = PathOf(value);
            return true;
        }
        if (key == "late_after") {
            std::string why;
            if (!ParseDuration(value, INT64_MAX, config_.report.lateAfter, why))
                return Fail(number_, why);
            return true;
        }
        return Fail(number_,
                    "unknown key \"" + key + "\" in [report] (expected path, metrics, late_after)");
    }

    bool ExportKey(const std::string& key, const std::string& value) {
        if (key != "sqlite")
            return Fail(number_, "unknown key \"" + key + "\" in [export] (expected sqlite)");
        if (value.empty())
            return Fail(number_, "the sqlite path is empty");
        config_.exportSqlite = PathOf(value);
        return true;
    }

    bool StationKey(const std::string& key, const std::string& value, sStation& station) {
        if (key == "channel") {
            if (!IsChannelText(value))
                return Fail(number_,
                            "\"" + value + "\" is no channel (comN, usbN, net HOST[:PORT])");
            station.channel = value;
        } else if (key == "addresses") {
            // Fills the station's list directly. It is empty at this point, because KeyLine
            // refuses a second "addresses" in the group.
            if (!Addresses(value, station.addresses))
                return Fail(number_, "expected addresses 0..255 separated by commas, each once");
        } else if (key == "baud") {
            long baud = 0;
            // 0 is out of range because it stands for the channel's own choice, which a station
            // gets by leaving the key out.
            if (!Number(value, 1, 4000000, baud))
                return Fail(number_, "\"" + value + "\" is no line speed");
            station.baud = static_cast<int>(baud);
        } else if (key == "max_time") {
            int64_t seconds = 0;
            std::string why;
            if (!ParseDuration(value, kMostMaxTimeSeconds, seconds, why))
                return Fail(number_, why);
            // The limit of a week is 604800 seconds, which fits an int.
            station.maxTimeSeconds = static_cast<int>(seconds);
        } else if (key == "empty_bus") {
            if (value != "allowed" && value != "failed")
                return Fail(number_, "\"" + value + "\" is no empty_bus (allowed or failed)");
            station.emptyBusAllowed = value == "allowed";
        } else {
            return Fail(number_, "unknown key \"" + key +
                                     "\" in a station (expected channel, addresses, baud, "
                                     "max_time, empty_bus)");
        }
        return true;
    }

    const std::string& path_;
    sCollectConfig& config_;
    std::string& error_;
    eGroup group_ = eGroup::kNone;
    std::set<std::string> keys_;   // of the current group
    std::set<std::string> names_;  // of the stations so far
    int archiveLine_ = 0;          // where each group started; 0 none yet
    int reportLine_ = 0;
    int exportLine_ = 0;
    int number_ = 0;  // of the line being read
};

}  // namespace

bool ParseConfig(const std::string& text, const std::string& path, sCollectConfig& config,
                 std::string& error) {
    // Starts from the defaults, so nothing of an earlier reading is left in a config used again.
    config = sCollectConfig();
    return cConfigReader(path, config, error).Read(text);
}

bool LoadConfig(const std::string& path, sCollectConfig& config, std::string& error) {
    struct stat st {};
    std::ifstream in;
    // Only a regular file is opened: a directory may open and then fail to read, and a named pipe
    // could block the program.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        in.open(path, std::ios::binary);
    if (!in.is_open()) {
        error = path + ": cannot be read" + (errno ? std::string(": ") + std::strerror(errno) : "");
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();  // an empty file reads as nothing: no [archive] below
    if (in.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    return ParseConfig(text.str(), path, config, error);
}
