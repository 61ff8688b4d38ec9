// The sensor jobs of the real binary against the simulator's sensor hosts:
// the listing and the serial-number write, their lines, exit codes and what
// crossed the line.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.h"

namespace {

const std::string kSensors = std::string(VONDREL_EXAMPLES_DIR) + "/sensors.ini";

const std::string kListing =
    "4 ports\n"
    "id  type                                     rev s/n\n"
    "01: Leafclip (E5)                     (0x01)  18 LC-0042\n"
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

// A sensor firmware file made by vondrel-mkfw: a 16-byte header and `size`
// bytes of data.
std::string SensorFile(const std::string& folder, const std::string& name, const char* type,
                       const char* size) {
    const std::string path = folder + "/" + name;
    const e2e::sRun made =
        e2e::RunProgram(VONDREL_MKFW_PATH,
                        {"--controller", "0x81", "--type", type, "--size", size, path}, {}, 10000);
    return made.exitCode == 0 ? path : std::string();
}

TEST(SensorEndToEnd, SensorUpdates) {
    e2e::cSimulator sim;
    std::string error;
    ASSERT_TRUE(sim.Start(kSensors, error)) << error;
    // 25 pages for the leaf clip, 3 for the key unit, 1 for the pump.
    const std::string clip = SensorFile(sim.Folder(), "clip.bin", "0x01", "1584");
    const std::string key = SensorFile(sim.Folder(), "key.bin", "0x0d", "160");
    const std::string pump = SensorFile(sim.Folder(), "pump.bin", "0x0a", "40");
    const std::string leaf = SensorFile(sim.Folder(), "leaf.bin", "0x02", "40");
    ASSERT_FALSE(clip.empty() || key.empty() || pump.empty() || leaf.empty());

    // Every sensor of the file's type: the leaf clip on port 1, in the second
    // page form (bootloader 6).
    e2e::sRun run = sim.RunTool({"-c", "com1", "-q", "-f", clip, "-x", "0x1b"});
    EXPECT_EQ(run.out,
              "Updating Sensor(s): 1 \nDisabling Sensors\n\nUpdating Sensor 1\n"
              "Entering Bootloader-Mode\nWriting Page 0\nWriting Page 10\nWriting Page 20\n"
              "Executing Main Application\n\nEnabling Sensors\n"
              "\nsending dravik-charater 0x1b\n\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);

    // The key unit on port 3, with the erase preamble of its bootloader 7.
    run = sim.RunTool({"-c", "com1", "-q", "-da", "3", "-f", key});
    EXPECT_EQ(run.out,
              "Updating Sensor: 3\nDisabling Sensors\nEntering Bootloader-Mode\n"
              "Writing Page 0\nExecuting Main Application\nEnabling Sensors\n");
    EXPECT_EQ(run.exitCode, 0);

    // At address 2: the pump's first page fails twice and is then written;
    // the leaf clip's bootloader does not start, which ends the run with 1
    // after the wake byte.
    run = sim.RunTool({"-c", "com1", "-q", "-a", "2", "-f", pump});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    run = sim.RunTool({"-c", "com1", "-q", "-a", "2", "-f", leaf, "-x", "0x1b"});
    EXPECT_EQ(run.out,
              "Updating Sensor(s): 1 \nDisabling Sensors\n\nUpdating Sensor 1\n"
              "Entering Bootloader-Mode\n"
              "\nERROR: Failed entering Bootloader-Mode skipping Sensor 1\n\n"
              "\nEnabling Sensors\n\nsending dravik-charater 0x1b\n\n");
    EXPECT_EQ(run.exitCode, 1);

    // The sensors run their applications again.
    EXPECT_EQ(sim.RunTool({"-c", "com1", "-q", "-db"}).out, kListing);

    int code = -1;
    const std::string log = sim.Stop(code);
    // Pages 0 to 24 of the leaf clip, the last one numbered 0x0018.
    EXPECT_NE(log.find("<- 01QPP000018"), std::string::npos) << log;
    EXPECT_EQ(log.find("<- 01QPP000019"), std::string::npos) << log;
    EXPECT_NE(log.find("<- 01QPP02ffff"), std::string::npos) << log;
    EXPECT_NE(log.find("<- 02QP0100"), std::string::npos) << log;
    for (const auto& file : {clip, key, pump, leaf}) std::remove(file.c_str());
}

}  // namespace
