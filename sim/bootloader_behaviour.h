// The bootloaders of simulated devices: entry from the application, the
// bootloader's identity answer, erase, page writes, the information record,
// the line-rate switch and the restart. The written flash is kept page by page
// so that tests can compare it with the firmware file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootloader_setup.h"
#include "device.h"

namespace sim {

class cBootloaderBehaviour : public cBehaviour {
  public:
    // `hostRate`, when given, tells the line rate the tool's port runs at (0:
    // unknown); a frame sent at another rate than the device's is not heard.
    explicit cBootloaderBehaviour(sBootloaderSetup setup, std::function<int()> hostRate = nullptr);

    eResult Handle(cDevice& device, const std::string& command, std::string& payload) override;

    // Starts the bootloader as the entry command does.
    void Enter(cDevice& device);

    sBootloaderSetup& Setup() { return setup_; }
    bool Running() const { return running_; }
    // Page number to the bytes last written to it since the last erase.
    const std::map<int, std::string>& Flash() const { return flash_; }
    // Page numbers in the order they were written.
    const std::vector<int>& PageOrder() const { return order_; }
    int Erases() const { return erases_; }
    // The 32 bytes of the last information record ("WW").
    const std::optional<std::string>& InfoRecord() const { return info_; }
    int LineRate() const { return lineRate_; }
    int Restarts() const { return restarts_; }

  private:
    eResult Application(cDevice& device, const std::string& command);
    eResult Bootloader(cDevice& device, const std::string& command, std::string& payload);
    eResult Write(cDevice& device, const std::string& command, std::string& payload);
    std::string State() const;

    sBootloaderSetup setup_;
    std::function<int()> hostRate_;
    bool running_ = false;
    int appAddress_ = -1;
    int lineRate_ = 19200;
    std::map<int, std::string> flash_;
    std::vector<int> order_;
    int erases_ = 0;
    int restarts_ = 0;
    int triesOfThirdTryPage_ = 0;
    std::optional<std::string> info_;
    std::optional<int> restoreAnswerFrom_;
};

}  // namespace sim

namespace sim {

// Gives `device` a bootloader; when the setup says it already runs, a
// bootloader that answers at 255 moves the device there. Returns the behaviour
// (the device keeps a share of it).
std::shared_ptr<cBootloaderBehaviour> AddBootloader(cDevice& device, const sBootloaderSetup& setup,
                                                    std::function<int()> hostRate = nullptr);

}  // namespace sim
