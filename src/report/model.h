// What the site and the metrics show, gathered from the manifest once: each
// station with its state and its devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/manifest.h"
#include "report/report.h"

enum class eStationState { kFailing, kLate, kOk };

struct sDeviceView {
    sDeviceFacts facts;
    std::string name;  // "Sorbel-KRX-2024": the device's folder in the archive
};

struct sStationView {
    sStationStatus facts;
    std::optional<sRunRow> lastRun;  // none before the station's first run
    eStationState state = eStationState::kOk;
    std::vector<sDeviceView> devices;
    int filesFailed = 0;    // in the last run: failed, or found lost after it
    int devicesFailed = 0;  // in the last run: did not answer, or gave no catalogue
};

struct sReportModel {
    int64_t now = 0;
    std::vector<sStationView> stations;  // failing, then late, then ok; by name
};

// Opens the manifest read-only and gathers the model. False, with `error`,
// when the manifest cannot be opened.
bool LoadModel(const sReportSettings& settings, cManifest& manifest, sReportModel& model,
               std::string& error);

const char* StateWord(eStationState state);

// The files that failed in a run: those whose collection failed, and those
// found lost after it.
int FilesFailed(const sRunFacts& facts);
