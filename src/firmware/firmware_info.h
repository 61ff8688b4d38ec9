// The firmware information block, and the check of a binfile for a mass update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Device type and sub device type of the image that GetFirmwareData accepted;
// a device must report both to be mass-updated.
extern uint8_t multidev;
extern uint8_t multisubdev;

struct sFirmwareInfo {
    int controller = 0;
    int deviceType = 0;
    int subType = 0;
    size_t dataLength = 0;
    size_t pages = 0;
    int revision = 0;
    uint32_t buildTime = 0;
    int svn = 0;
};

// The seven lines of the block, then a flush.
void PrintFirmwareInfo(const sFirmwareInfo& info);

// Accepts the firmware file's bytes `binfile`, a single xmega image, for a
// mass update: prints an empty line and the
// block, sets multidev and multisubdev and returns 0. Otherwise prints one
// error line, changes nothing and returns -1.
int GetFirmwareData(const std::string& binfile);
