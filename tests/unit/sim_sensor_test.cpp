// The simulated sensor host: its scenario keys, and the answers a bus built
// from them gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "protocol/clock.h"
#include "protocol/scomproc.h"
#include "scenario_file.h"
#include "sim/scenario.h"
#include "sim/sensor_behaviour.h"
#include "sim/sim_port.h"

namespace {

// Turns scenario text into a simulated bus and compares the answers its sensor host gives to "Q"
// commands. A test loads a scenario first; the first Ask then fills the bus from it and opens a
// master on port 0, which later calls reuse. State therefore carries over from one Ask to the next
// within a test, and a Load after the first Ask changes only the scenario, not the bus. The clock
// is virtual and shared by the ports and the master.
class SensorScenario : public test::ScenarioFileTest {
  protected:
    // The answer payload to `command` at address 1 of the loaded bus.
    std::string Ask(const std::string& command) {
        if (!proc) {
            sim::Populate(scenario, bus);
            ports.Attach(0, bus);
            proc = std::make_unique<cSimpleComProc>(0, 19200, clock);
        }
        std::string answer;
        if (proc->BusPollJob(1, command, answer, 10, 1) != kJobOk)
            return "(silent)";
        // Drops the two address digits in front, and the two checksum digits and the carriage
        // return behind: "01V03125e\r" gives "V0312".
        return answer.substr(2, answer.size() - 5);
    }

    // The order of these members matters: the ports are built from the clock, and destruction in
    // reverse removes proc before the ports, bus and clock it works with.
    cVirtualClock clock;
    sim::cBus bus;
    sim::cScopedPorts ports{clock};
    std::unique_ptr<cSimpleComProc> proc;
};

// Ends inside the group, so sensor lines appended to it belong to this host. Address 1 is the one
// Ask polls.
const std::string kHost = "[device host]\naddress = 1\ntype = 0x08\n";

// The order of the questions matters, as "QB", "QPP" and "QZ" change what later ones answer.
TEST_F(SensorScenario, KeysMakeAHost) {
    ASSERT_TRUE(Load(kHost + "sensor2 = type 0x0d, revision 21, serial K\\x2c7, bootloader 7\n"
                             "sensor5 = type 3,revision 4 , in_bootloader, bootloader 9, no_start,"
                             " no_bootloader, bad_preamble, fail_page 300 2, fail_page 0x10 1\n"))
        << error;
    // Without sensor_ports, as many ports as the highest sensor's.
    EXPECT_EQ(Ask("QQ"),
              "QQ0008"
              "0005");
    // Commands count sensors from 0 and keys from 1, so 00 is sensor1, which the file does not
    // give.
    EXPECT_EQ(Ask("QI00"), "QI00" + std::string(28, '0'));
    // Revision 21 is 0x15. The escape \x takes two digits, so K\x2c7 is "K,7", or 4b 2c 37, and
    // its comma does not end the item. Zeros fill the serial up to ten bytes.
    EXPECT_EQ(Ask("QI01"),
              "QI0001"
              "15"
              "0d"
              "4b2c37" +
                  std::string(14, '0'));
    // The sensor is in its bootloader, so it reports the bootloader's 9 and not revision 4.
    EXPECT_EQ(Ask("QI04"),
              "QI0001"
              "09"
              "03" +
                  std::string(20, '0'));
    EXPECT_EQ(Ask("QI05"), "QI00" + std::string(28, '0'));
    EXPECT_EQ(Ask("QV01"),
              "QV0056"
              "0015");
    EXPECT_EQ(Ask("QV04"),
              "QV0056"
              "0009");
    // An empty port gives no answer here, although "QI00" is answered with zeros.
    EXPECT_EQ(Ask("QV00"), "(silent)");
    // Faults: "QE" leaves it in its bootloader, the preamble fails.
    EXPECT_EQ(Ask("QE04"), "QE");
    EXPECT_EQ(Ask("QV04"),
              "QV0056"
              "0009");
    EXPECT_EQ(Ask("QPP04ffff" + std::string(130, '0')), "Q01");
    // The key unit: "QB" starts its bootloader, which wants the preamble first.
    EXPECT_EQ(Ask("QB01"), "QB");
    // Now the bootloader's 7, where the same question gave 0x15 before "QB".
    EXPECT_EQ(Ask("QV01"),
              "QV0056"
              "0007");
    // 64 bytes of 0x11 and the closing 00, which is the end mark the check below spoils with 01.
    const std::string data = std::string(128, '1') + "00";
    EXPECT_EQ(Ask("QPP010000" + data), "Q01");
    EXPECT_EQ(Ask("QPP01ffff" + std::string(130, '0')), "Q00");
    // The same command as two lines above, accepted only now that page ffff, the preamble, has
    // gone through: "Q00" is success and "Q01" refusal.
    EXPECT_EQ(Ask("QPP010000" + data), "Q00");
    EXPECT_EQ(Ask("QPP010001" + std::string(128, '1') + "01"), "Q01");  // no end mark
    EXPECT_EQ(Ask("QP0100" + data), "Q01");                             // not its form
    EXPECT_EQ(Ask("QPP010001" + data.substr(2)), "Q01");                // short
    EXPECT_EQ(Ask("QZ01414243"), "QZ");
    // "QZ" has replaced the whole serial by 41 42 43, and the revision is still the bootloader's.
    EXPECT_EQ(Ask("QI01"),
              "QI0001"
              "07"
              "0d"
              "414243" +
                  std::string(14, '0'));
    EXPECT_EQ(Ask("QX0100"), "QX");
    EXPECT_EQ(Ask("QX"), "(silent)");

    // Only parsing is checked here, as the bus was filled by the first Ask.
    ASSERT_TRUE(Load(kHost + "sensor_ports = 0x0c\nsensor1 = type 1\n")) << error;
    EXPECT_EQ(scenario.devices.size(), 1u);
}

TEST_F(SensorScenario, ExplicitPortCount) {
    ASSERT_TRUE(Load(kHost + "sensor3 = type 1\nsensor_ports = 2\n")) << error;
    // The sensor beyond the reported ports is not there.
    EXPECT_EQ(Ask("QQ"),
              "QQ0008"
              "0002");
    // Index 02 is sensor3, which the file gives but the count of 2 cuts off, even though
    // sensor_ports comes after it.
    EXPECT_EQ(Ask("QI02"), "QI00" + std::string(28, '0'));
    EXPECT_EQ(Ask("QV02"), "(silent)");
}

TEST_F(SensorScenario, MalformedSensorKeys) {
    const struct {
        std::string lines;
        std::string where;
    } cases[] = {
        {"sensor_ports = 256\n", "key sensor_ports: \"256\" is not a number"},
        {"sensor_ports = many\n", "key sensor_ports"},
        {"sensor0 = type 1\n", "key sensor0: unknown key"},
        {"sensor = type 1\n", "key sensor: unknown key"},
        {"sensors = type 1\n", "key sensors: unknown key"},
        {"sensor1 = type 256\n", "key sensor1: type: \"256\" is not a number"},
        {"sensor1 = colour red\n", "key sensor1: \"colour\" with 1 value(s)"},
        {"sensor1 = type\n", "key sensor1: \"type\" with 0 value(s)"},
        {"sensor1 = type 1,, revision 2\n", "key sensor1: an empty item"},
        {"sensor1 = fail_page 3\n", "key sensor1"},
        {"sensor1 = fail_page 0xffff 1\n", "key sensor1: fail_page"},
        {"sensor1 = serial a\\qb\n", "key sensor1: unknown escape"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Load(kHost + c.lines)) << c.lines;
        // The group name is part of the comparison, so each message has to name both the device
        // and the key.
        EXPECT_NE(error.find("[device host] " + c.where), std::string::npos) << error;
    }
}

TEST_F(SensorScenario, BundledExampleLoads) {
    const std::string path = std::string(VONDREL_TEST_DATA_DIR) + "/../../examples/sensors.ini";
    // Loads into the fixture's own scenario, from which the Ask below fills the bus.
    ASSERT_TRUE(sim::LoadScenario(path, scenario, error)) << error;
    ASSERT_EQ(scenario.devices.size(), 2u);
    EXPECT_EQ(Ask("QQ"),
              "QQ0008"
              "0004");
}

}  // namespace
