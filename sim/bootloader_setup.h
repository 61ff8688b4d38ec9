// How a simulated device's bootloader is set up: its kind, whether it already
// runs, and the faults it shows. Read from a scenario's "bootloader..." keys.
#pragma once

#include <string>

namespace sim {

enum class eBootloaderKind {
    kCrypted255,  // crypted, answers at address 255 (state 01)
    kCrypted,     // crypted, answers at the device's own address (state 02)
    kUncrypted,   // uncrypted, takes raw images at address 255 (state 00)
};

enum class eBaudSwitch {
    kAccepted,  // acknowledges the switch and then talks at the new rate
    kRefused,   // does not answer the switch command
    kDeaf,      // acknowledges it but stays at the old rate
};

struct sBootloaderSetup {
    eBootloaderKind kind = eBootloaderKind::kCrypted255;
    bool running = false;  // the device starts in its bootloader
    // Faults.
    bool noEntry = false;       // the application ignores the entry command
    bool eraseFails = false;    // the erase is not acknowledged
    int failPage = -1;          // this page number is never acknowledged
    int thirdTryPage = -1;      // this page is acknowledged at every third sending
    int wrongAddressPage = -1;  // this page is acknowledged from another address
    bool infoFails = false;     // the information record is not acknowledged
    bool noRestart = false;     // "E" does not start the application
    eBaudSwitch baudSwitch = eBaudSwitch::kAccepted;
};

// One "bootloader..." key of a scenario's device group (see sim/README.md).
// False, with a message in `error`, for an unknown key or a bad value.
bool ParseBootloaderKey(const std::string& key, const std::string& value, sBootloaderSetup& setup,
                        std::string& error);

}  // namespace sim
