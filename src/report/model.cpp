/*
 * Gathers the stations, their last runs and their devices from the manifest into one model, which
 * the pages and the metrics then read. LoadModel first builds a view per station and remembers its
 * position by name, then hangs the devices on those positions, and sorts last. The sort has to
 * come last because it makes the remembered positions wrong. A station's state comes from its last
 * result first and from the age of its last success second.
 */
#include "report/model.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "archive/archive.h"

namespace {

eStationState StateOf(const sStationStatus& f, int64_t now, int64_t lateAfter) {
    // A run that failed, or that was killed before it could say how it
    // ended, makes the station failing until a later run does better.
    if (f.lastResult == "failed" || f.lastResult == "killed")
        return eStationState::kFailing;
    // A station that never succeeded is late too. The limit itself still counts as in time: with
    // lateAfter 3600, an age of 3600 is ok and 3601 is late.
    if (f.lastSuccess <= 0 || now - f.lastSuccess > lateAfter)
        return eStationState::kLate;
    return eStationState::kOk;
}

}  // namespace

int FilesFailed(const sRunFacts& facts) {
    return facts.filesFailed + facts.filesLost;
}

const char* StateWord(eStationState state) {
    switch (state) {
        case eStationState::kFailing:
            return "failing";
        case eStationState::kLate:
            return "late";
        case eStationState::kOk:
            return "ok";
    }
    return "ok";
}

bool LoadModel(const sReportSettings& settings, cManifest& manifest, sReportModel& model,
               std::string& error) {
    if (!manifest.Open(settings.archive, true, error))
        return false;
    model = sReportModel();
    // A time given in the settings replaces the clock, which makes the states and ages repeatable.
    model.now = settings.now > 0 ? settings.now : static_cast<int64_t>(std::time(nullptr));

    std::map<std::string, sStationStatus> known;
    for (sStationStatus& f : manifest.Stations()) known[f.station] = f;
    std::vector<std::string> names = settings.stations;
    // Without configured stations, those of the manifest are shown. With them, stations not listed
    // are left out, and a listed one the manifest does not know still gets a view, without a last
    // run.
    if (names.empty()) {
        for (const auto& [name, facts] : known) names.push_back(name);
    }
    std::map<std::string, size_t> index;
    for (const std::string& name : names) {
        // A name listed twice in the settings gives one view.
        if (index.count(name))
            continue;
        sStationView v;
        const auto it = known.find(name);
        if (it != known.end())
            v.facts = it->second;
        v.facts.station = name;
        v.state = StateOf(v.facts, model.now, settings.lateAfter);
        if (v.facts.lastStarted > 0) {
            sRunRow run;
            run.station = name;
            run.started = v.facts.lastStarted;
            run.ended = v.facts.lastEnded;
            run.result = v.facts.lastResult;
            run.message = v.facts.lastMessage;
            run.facts = v.facts.lastFacts;
            v.filesFailed = FilesFailed(run.facts);
            v.devicesFailed = run.facts.devicesFailed;
            v.lastRun = run;
        }
        // Taken before the push, the size is the position the new view gets.
        index[name] = model.stations.size();
        model.stations.push_back(v);
    }
    // Devices of stations that are not shown are skipped.
    for (const sDeviceFacts& d : manifest.Devices()) {
        const auto it = index.find(d.station);
        if (it == index.end())
            continue;
        sDeviceView v;
        v.facts = d;
        const std::string folder = DeviceFolder(d.station, d.deviceType, d.deviceNumber);
        // Cuts the station and the separator after it from the folder, which relies on
        // DeviceFolder putting the station first.
        v.name = folder.substr(d.station.size() + 1);
        model.stations[it->second].devices.push_back(v);
    }
    std::stable_sort(model.stations.begin(), model.stations.end(),
                     [](const sStationView& a, const sStationView& b) {
                         // Compares the enum values, so the order of the enumerators in
                         // eStationState decides what comes first on the pages.
                         if (a.state != b.state)
                             return a.state < b.state;
                         return a.facts.station < b.facts.station;
                     });
    return true;
}
