// Firmware update dispatch: sensor files to the sensor upload, -all to the mass
// update of every matching device at addresses 0 to 32, otherwise one device.
#pragma once

#include <cstdint>
#include <string>

#include "firmware/bootloader_upload.h"

struct sUpdateRequest {
    std::string binfile;
    bool updateAll = false;
    int address = 1;                // the single device, and the host of sensors
    uint8_t sensorSelection = 255;  // sensor port, 0-based; 255: every matching sensor
    bool sensorIgnoreType = false;
};

enum class eUpdateResult {
    kDone,       // the update ran and nothing failed (or no device matched)
    kFailed,     // an upload failed, or the file was refused: the run ends with 1
    kNoBinfile,  // the file could not be opened: the run ends at once with 1
};

eUpdateResult UpdateFirmware(const sUploadChannel& channel, const sUpdateRequest& request);

// Updates every device at 0 to 32 whose "VV" answer carries multidev and
// multisubdev with the firmware file's bytes `binfile`, then prints the
// summary. False when any of them failed.
bool MassUpdate(const sUploadChannel& channel, const std::string& binfile);
