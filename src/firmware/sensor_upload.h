// Firmware update of the sensors behind a host device, through its sensor bus.
#pragma once

#include <cstdint>
#include <string>

class cSimpleComProc;

// Updates the sensor at port `selection` (0-based), or every sensor of the
// file's type when `selection` is 0xFF, behind the host at `hostAddress`, from
// the sensor binfile `binfile`. With `ignoreType`, a single selected sensor is
// updated even when its type differs from the file's. Returns 0 when every
// update it tried succeeded, -1 when any error line was printed.
int UploadSensorFile(cSimpleComProc& proc, int hostAddress, const std::string& binfile,
                     uint8_t selection, bool ignoreType);

// The same with the bytes of a firmware file already read.
int UploadSensorBytes(cSimpleComProc& proc, int hostAddress, const std::string& file,
                      uint8_t selection, bool ignoreType);
