// Firmware update of one bus device through its bootloader.
#pragma once

#include <cstdint>
#include <string>

class cSimpleComProc;

// Address at which the device's crypted bootloader answered: 255 or the
// device's own address. Kept for the rest of the run.
extern int gAddressBoot;

// What an upload needs of the run: the channel, the poll count of the page
// writes, and the -ff request, which an xmega upload clears for the rest of
// the run when it does not switch to the fast line rate.
struct sUploadChannel {
    cSimpleComProc& proc;
    uint8_t comtimeout;
    bool& speedup;
};

// Identifies the device at `address`, checks that the firmware file's bytes
// `binfile` fit it, prints the firmware information block unless `noInfo`, and
// writes the image through the bootloader. Returns 0 when the update
// finished, -1 when a failure stopped it; a controller-2 device that does not
// confirm its restart also gives 0. `errorLine`, when given, tells whether any
// error line was printed.
int UploadFile(const sUploadChannel& channel, int address, const std::string& binfile,
               uint8_t noInfo, bool* errorLine = nullptr);
