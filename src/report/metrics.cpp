// The metrics file in the Prometheus text format, as node_exporter's textfile
// collector reads it: one family per fact, station and device as labels.
#include <cstdio>
#include <string>

#include "archive/manifest.h"
#include "report/files.h"
#include "report/model.h"
#include "report/report.h"

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Collects the whole metrics text in memory. Family must be called before the samples that belong
// to it, because Sample takes its metric name from the latest Family call. The text format also
// wants the samples of a family together under their header.
class cFamilies {
  public:
    // The help text goes in as it is, so it must hold no line feed or backslash. The calls below
    // pass plain literals.
    void Family(const char* name, const char* type, const char* help) {
        text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type +
                 "\n";
        name_ = name;
    }
    // A null device leaves the device label out, for facts about the station itself. With a
    // device, a line reads like name{station="A",device="B"} 12.
    void Sample(const std::string& station, const std::string* device, int64_t value) {
        text_ += name_ + "{station=\"" + LabelValue(station) + "\"";
        if (device)
            text_ += ",device=\"" + LabelValue(*device) + "\"";
        text_ += "} " + std::to_string(value) + "\n";
    }
    const std::string& Text() const { return text_; }

  private:
    std::string text_;
    std::string name_;
};

}  // namespace

bool WriteMetrics(const sReportSettings& settings, const std::string& path, std::string& error) {
    cManifest manifest;
    sReportModel model;
    // The model is loaded before anything on disk is touched, so a manifest that does not open
    // leaves an earlier metrics file as it was.
    if (!LoadModel(settings, manifest, model, error))
        return false;
    cFamilies m;
    m.Family("vondrel_collect_last_run_end_timestamp_seconds", "gauge",
             "When the station's last run ended (0: no run has ended).");
    // A station without a run still gets a sample, with 0, so its series exists as soon as the
    // station is in the model.
    for (const sStationView& s : model.stations)
        m.Sample(s.facts.station, nullptr, s.lastRun ? s.lastRun->ended : 0);
    m.Family("vondrel_collect_last_run_success", "gauge",
             "Whether the station's last run ended without failure (1) or not (0).");
    // The condition turns into 1 or 0. Having no run counts as 0, as does any result other than
    // "ok".
    for (const sStationView& s : model.stations)
        m.Sample(s.facts.station, nullptr, s.lastRun && s.lastRun->result == "ok");
    m.Family("vondrel_collect_last_run_duration_seconds", "gauge",
             "How long the station's last run took.");
    for (const sStationView& s : model.stations) {
        // Points into the model, which stays unchanged while the samples are written. A run from
        // 1000 to 1090 gives 90; one whose end is still 0 lies before its start and gives 0
        // instead of a negative duration.
        const sRunRow* r = s.lastRun ? &*s.lastRun : nullptr;
        m.Sample(s.facts.station, nullptr,
                 r && r->ended >= r->started ? r->ended - r->started : 0);
    }
    m.Family("vondrel_collect_last_run_files_failed", "gauge",
             "Files whose collection failed in the station's last run, or that were found lost "
             "after it.");
    for (const sStationView& s : model.stations) m.Sample(s.facts.station, nullptr, s.filesFailed);
    m.Family("vondrel_collect_last_run_devices_failed", "gauge",
             "Devices that did not answer or gave no catalogue in the station's last run.");
    for (const sStationView& s : model.stations)
        m.Sample(s.facts.station, nullptr, s.devicesFailed);
    m.Family("vondrel_collect_last_success_timestamp_seconds", "gauge",
             "When the station's last run without failure ended (0: never).");
    for (const sStationView& s : model.stations)
        m.Sample(s.facts.station, nullptr, s.facts.lastSuccess);
    m.Family("vondrel_collect_archived_files", "gauge", "Recordings of the device in the archive.");
    // A station without devices adds no sample here, nor in the two families below.
    for (const sStationView& s : model.stations) {
        for (const sDeviceView& d : s.devices) m.Sample(s.facts.station, &d.name, d.facts.files);
    }
    m.Family("vondrel_collect_archived_datasets", "gauge",
             "Datasets of the device's recordings in the archive.");
    for (const sStationView& s : model.stations) {
        for (const sDeviceView& d : s.devices)
            m.Sample(s.facts.station, &d.name, d.facts.datasets);
    }
    m.Family("vondrel_collect_archived_bytes", "gauge",
             "Size of the device's recordings in the archive.");
    for (const sStationView& s : model.stations) {
        for (const sDeviceView& d : s.devices) m.Sample(s.facts.station, &d.name, d.facts.bytes);
    }
    // For "out/a.prom" the folder is "out". A bare file name, or a file directly under the root,
    // has no folder to make.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (!MakeFolders(path.substr(0, slash), error))
            return false;
        RemoveAbandonedTemporaries(path.substr(0, slash));
    }
    return WriteAtomically(path, m.Text(), error);
}
