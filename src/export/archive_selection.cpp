/*
 * Reads the selection options into one sArchiveSelection and checks it in two stages: the period
 * by itself, then the station and device names against the recordings an archive holds. Problems
 * are worded into `why` and not printed, so the caller decides how to report them and which code
 * to exit with. Options come in one at a time, so the period check belongs after the last of them,
 * and the name check after the recordings have been read.
 */
#include "export/archive_selection.h"

#include <algorithm>
#include <set>

#include "common/time_text.h"

const char kSelectionTimeForms[] =
    "2024-05-01, 2024-05-01T11:45 or 2024-05-01T11:45:10, in UTC or ending in an offset "
    "such as Z, +02:00 or -0530";

namespace {

// "a, b, c", or "none".
std::string Joined(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text.empty() ? "none" : text;
}

bool Listed(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

bool SameDeviceName(const std::string& a, const std::string& b) {
    // The sizes go first because std::equal reads b for as long as a runs. ASCII letters alone are
    // folded, whatever the locale; other bytes must match exactly.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

eSelectionOption ReadSelectionOption(const std::string& option, const std::string& value,
                                     sArchiveSelection& selection, std::string& why) {
    if (option == "--station") {
        selection.stations.push_back(value);
        return eSelectionOption::kRead;
    }
    if (option == "--device") {
        selection.devices.push_back(value);
        return eSelectionOption::kRead;
    }
    if (option != "--since" && option != "--until")
        return eSelectionOption::kOther;
    const bool end = option == "--until";
    std::string noSuchTime;
    if (!ParseSelectionTime(value, end, end ? selection.until : selection.since, &noSuchTime)) {
        // An empty `noSuchTime` means the text has none of the accepted forms, so these are
        // listed; otherwise the parser's own reason is passed on.
        why = option + " " + value + ": " +
              (noSuchTime.empty()
                   ? std::string("not a date or time (expected ") + kSelectionTimeForms + ")"
                   : noSuchTime);
        return eSelectionOption::kBad;
    }
    (end ? selection.hasUntil : selection.hasSince) = true;
    return eSelectionOption::kRead;
}

bool CheckSelectionPeriod(const sArchiveSelection& selection, std::string& why) {
    // Equal bounds pass, as does a period open on one side.
    if (!selection.hasSince || !selection.hasUntil || selection.since <= selection.until)
        return true;
    const char* const kForm = "%Y-%m-%dT%H:%M:%SZ";
    why = "--since " + UtcText(selection.since, kForm) + " is after --until " +
          UtcText(selection.until, kForm) + ": the period chosen is empty";
    return false;
}

bool CheckSelectionNames(const sArchiveSelection& selection,
                         const std::vector<sArchivedRecording>& all, std::string& why) {
    std::set<std::string> stations, devices;
    for (const sArchivedRecording& r : all) {
        stations.insert(r.row.key.station);
        // Devices count only at the chosen stations: with --station north, a device held only at
        // south is refused, and the message lists those of north.
        if (selection.stations.empty() || Listed(selection.stations, r.row.key.station))
            devices.insert(r.device);
    }
    for (const std::string& s : selection.stations)
        if (!stations.count(s)) {
            why = "--station " + s + ": no such station in the archive (stations: " +
                  Joined(stations) + ")";
            return false;
        }
    for (const std::string& d : selection.devices) {
        // The set is ordered by exact bytes, so a lookup would miss a name in another case; hence
        // the walk through it.
        if (std::any_of(devices.begin(), devices.end(),
                        [&d](const std::string& held) { return SameDeviceName(d, held); }))
            continue;
        std::string where = "in the archive";
        if (!selection.stations.empty()) {
            const std::set<std::string> chosen(selection.stations.begin(), selection.stations.end());
            where = (chosen.size() == 1 ? "at station " : "at stations ") + Joined(chosen);
        }
        why = "--device " + d + ": no such device " + where + " (devices: " + Joined(devices) + ")";
        return false;
    }
    return true;
}
