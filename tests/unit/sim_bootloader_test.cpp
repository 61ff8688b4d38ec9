// The simulated bootloaders as a scenario sets them up: keys, refusals, and a
// device that starts in its bootloader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "protocol/scomproc.h"
#include "sim/bootloader_behaviour.h"
#include "sim/scenario.h"
#include "sim/sim_port.h"

namespace {

// Feeds scenario keys one by one into a single setup struct and checks the fields they leave
// behind, then checks that unknown keys and unusable values are refused with a message.
TEST(SimBootloader, ScenarioKeys) {
    sim::sBootloaderSetup setup;
    std::string error;
    const struct {
        const char* key;
        const char* value;
    } good[] = {
        {"bootloader", "uncrypted"},        {"bootloader_running", "yes"},
        {"bootloader_no_entry", "on"},      {"bootloader_erase_fails", "1"},
        {"bootloader_fail_page", "0x17f"},  {"bootloader_wrong_address_page", "12"},
        {"bootloader_no_restart", "true"},  {"bootloader_info_fails", "yes"},
        {"bootloader_baud_switch", "deaf"},
    };
    // Every call writes into the same setup, so the checks below also show that a later key does
    // not undo an earlier one.
    for (const auto& k : good) EXPECT_TRUE(sim::ParseBootloaderKey(k.key, k.value, setup, error));
    EXPECT_EQ(setup.kind, sim::eBootloaderKind::kUncrypted);
    EXPECT_TRUE(setup.running && setup.noEntry && setup.eraseFails && setup.noRestart &&
                setup.infoFails);
    // Page numbers may be written in hex or decimal: "0x17f" gives 383, "12" gives 12.
    EXPECT_EQ(setup.failPage, 0x17f);
    EXPECT_EQ(setup.wrongAddressPage, 12);
    EXPECT_EQ(setup.baudSwitch, sim::eBaudSwitch::kDeaf);

    for (const auto& bad :
         {std::make_pair("bootloader", "secret"), std::make_pair("bootloader_fail_page", "-1"),
          std::make_pair("bootloader_fail_page", "x"),
          std::make_pair("bootloader_running", "maybe"),
          std::make_pair("bootloader_baud_switch", "fast"),
          std::make_pair("bootloader_colour", "red")}) {
        // The string is reused, so without clearing it a message from the previous case could
        // satisfy the non-empty check below.
        error.clear();
        EXPECT_FALSE(sim::ParseBootloaderKey(bad.first, bad.second, setup, error)) << bad.first;
        EXPECT_FALSE(error.empty());
    }
}

TEST(SimBootloader, ExampleScenarioAndARunningBootloader) {
    const std::string path = std::string(VONDREL_TEST_DATA_DIR) + "/../../examples/update.ini";
    sim::sScenario scenario;
    std::string error;
    ASSERT_TRUE(sim::LoadScenario(path, scenario, error)) << error;
    // Fatal on a mismatch, because the lines below index devices 1 and 2.
    ASSERT_EQ(scenario.devices.size(), 4u);
    ASSERT_TRUE(scenario.devices[1].bootloader);
    EXPECT_EQ(scenario.devices[1].bootloader->kind, sim::eBootloaderKind::kCrypted);

    // A device that starts in a bootloader at 255 is found there, with the
    // bootloader state where the application keeps its revision.
    scenario.devices[2].bootloader->running = true;
    // The ports and the proc share this clock, so both sides measure time alike.
    cVirtualClock clock;
    sim::cBus bus;
    sim::cScopedPorts ports(clock);
    ports.Attach(0, bus);
    sim::Populate(scenario, bus);
    cSimpleComProc proc(0, 19200, clock);
    std::string answer;
    // 6 is this device's own address, silent while its bootloader runs.
    EXPECT_EQ(proc.BusPollJob(6, "V", answer, 2, 1), kJobTimeout);
    EXPECT_EQ(proc.BusPollJob(255, "V", answer, 2, 1), kJobOk);
    EXPECT_EQ(answer, BuildFrame(255, "V7001"));
    // Another device on the same bus still answers with its application revision, 04.
    EXPECT_EQ(proc.BusPollJob(5, "V", answer, 2, 1), kJobOk);
    EXPECT_EQ(answer, BuildFrame(5, "V7004"));
    // Restarted, it is back at its own address.
    proc.TryBusPollJob(255, "E", answer, 2);
    // The result of "E" is not looked at; the restart shows in address 6 answering again, with
    // revision 04 instead of state 01.
    EXPECT_EQ(proc.BusPollJob(6, "V", answer, 2, 1), kJobOk);
    EXPECT_EQ(answer, BuildFrame(6, "V7004"));
}

}  // namespace
