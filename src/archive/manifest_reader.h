// The manifest of an archive as the programs that only read it see it:
// opened by cManifest::OpenToRead, and the recordings it holds with the names
// the archive gives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/manifest.h"

// A recording as the manifest holds it, with the names the archive gives it.
struct sArchivedRecording {
    sRecordingRow row;
    std::string device;  // "Sorbel-KRX-2024": the device's folder name
    std::string file;    // the file's name in the archive, without its folder
};

class cManifestReader {
  public:
    using eOpen = eManifestOpen;
    // Opens DIR/manifest.sqlite without changing it (cManifest::OpenToRead).
    eOpen Open(const std::string& dir, int waitMs, std::string& error) {
        return manifest_.OpenToRead(dir, waitMs, error);
    }

    // Every recording, ordered by station, device folder name, start time and
    // file number. False (with `error`) when the manifest cannot be read.
    bool Recordings(std::vector<sArchivedRecording>& out, std::string& error);

  private:
    cManifest manifest_;
};
