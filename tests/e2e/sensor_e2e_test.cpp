// The sensor jobs of the real binary against the simulator's sensor hosts:
// the listing and the serial-number write, their lines, exit codes and what
// crossed the line.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::string kSensors = std::string(VONDREL_EXAMPLES_DIR) + "/sensors.ini";

const std::string kListing =
    "4 ports\n"
    "id  type                                     rev s/n\n"
    "01: Leafclip (E5)                     (0x01)  12 LC-0042\n"
    "02: not connected\n"
    "03: Quorvantix Key Unit               (0x0d)  21 KEY-7\n"
    "04: Stirrer                           (0x05) bootloader\n"
    "\n";

TEST(SensorEndToEnd, ListingAndSerialWrite) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kSensors, error)) << error;

    e2e::sRun run = sim.RunTool({"-c", "com1", "-db"});
    EXPECT_EQ(run.out, "Opened port: COM1\n" + kListing);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);

    // Three sensors: the search refuses to choose, nothing is written.
    run = sim.RunTool({"-c", "com1", "-q", "-ds", "LC-0100", "-x", "0x1b"});
    EXPECT_EQ(run.out,
              "error: more than one sensor connected, please specify sensor address (-da)\n");
    EXPECT_EQ(run.exitCode, 1);

    run = sim.RunTool({"-c", "com1", "-q", "-da", "1", "-ds", "LC-0100"});
    EXPECT_EQ(run.out, "Disabling Sensors\nWriting Serialnumber\nEnabling Sensors\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);

    std::string changed = kListing;
    changed.replace(changed.find("LC-0042"), 7, "LC-0100");
    EXPECT_EQ(sim.RunTool({"-c", "com1", "-q", "-db"}).out, changed);

    // A device that is no sensor host has no sensor bus to list.
    run = sim.RunTool({"-c", "com1", "-q", "-a", "9", "-db"});
    EXPECT_EQ(run.out, "\nERROR: Sensor Devices not supported!");
    EXPECT_EQ(run.exitCode, 1);

    int code = -1;
    const std::string log = sim.Stop(code);
    EXPECT_NE(log.find("<- 01QX0000"), std::string::npos) << log;
    EXPECT_NE(log.find("<- 01QZ004c432d30313030"), std::string::npos) << log;
    EXPECT_NE(log.find("<- 01QX0001"), std::string::npos) << log;
    // The refused write sent no wake byte and wrote nothing.
    EXPECT_EQ(log.find("\\x1b"), std::string::npos) << log;
    EXPECT_EQ(log.find("<- 01QZ", log.find("<- 01QZ") + 1), std::string::npos) << log;
}

}  // namespace
