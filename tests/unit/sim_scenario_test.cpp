// Scenario files: what the parser makes of good files and how it refuses bad
// ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "scenario_file.h"
#include "sim/scenario.h"

namespace {

using Scenario = test::ScenarioFileTest;

// The first group sets the keys, the third leaves all but address and type to their defaults, and
// the second gives "none" for its firmware record. The last lines check that the parsed scenario
// reaches a bus.
TEST_F(Scenario, EveryKey) {
    // The variable really exists, so a parser that expands it would put "expanded" into the
    // comment and fail the comparison below.
    setenv("VONDREL_SCENARIO_TEST", "expanded", 1);
    // C++ halves the doubled backslashes, so the parser gets \x01 or \r as text and has to resolve
    // them itself. The groups come with addresses 0x21, 1 and 255, out of order, so sorting shows
    // in the indexes below.
    ASSERT_TRUE(
        Load("; comment\n"
             "# another\n"
             "[bus]\n"
             "latency_ms = 7\n"
             "\n"
             "[device one]\n"
             "address = 0x21\n"
             "type = 136\n"
             "revision = 0x0A\n"
             "subtype = none\n"
             "bootstate = 3\n"
             "address_query = yes\n"
             "comment = \\sBench A; \"$VONDREL_SCENARIO_TEST\" \\xe4\\s\n"
             "firmware_record = 5f5e1000 60000000 04d2 02 " +
             std::string(42, 'F') +
             "\n"
             "default_answer = ?\n"
             "command1 = MF03 => MF03\\x01\\r\n"
             "command_ack = IT1234 =>\n"
             "command.eq = a=b => c => d\n"
             "command\\x20 = \\s => blank\n"
             "silent = no\n"
             "skip_answers = 2\n"
             "bad_checksum = true\n"
             "upper_checksum = on\n"
             "answer_from = 9\n"
             "split = 4\n"
             "trailing = xy\\r\n"
             "delay_ms = 250\n"
             "raw_answer = 0a3f\\r\n"
             "[device two]\n"
             "type = 3\n"
             "address = 1\n"
             "firmware_record = none\n"
             "[device three]\n"
             "address = 255\n"
             "type = 0\n"))
        << error;
    EXPECT_EQ(scenario.latencyMs, 7);
    ASSERT_EQ(scenario.devices.size(), 3u);
    // 0x21 is 33, between 1 and 255, which puts [device one] at index 1.
    const sim::sDeviceData& one = scenario.devices[1];
    EXPECT_EQ(one.address, 0x21);
    EXPECT_EQ(one.type, 0x88);
    EXPECT_EQ(one.revision, 10);
    // "none" becomes -1; a missing subtype key gives 0 instead, as [device three] shows.
    EXPECT_EQ(one.subType, -1);
    EXPECT_EQ(one.bootState, 3);
    EXPECT_TRUE(one.answersQuery);
    // Blanks and quotes are kept as written, nothing is expanded.
    EXPECT_EQ(one.comment, " Bench A; \"$VONDREL_SCENARIO_TEST\" \xe4 ");
    ASSERT_TRUE(one.firmwareRecord.has_value());
    // The length 11 is needed because the literal holds zero bytes and would otherwise end after
    // \x10. The 22 digits and 42 F make 64 digits, so 32 bytes: 11 as written and 21 of 0xff.
    // Blanks between the digits do not count.
    EXPECT_EQ(*one.firmwareRecord, std::string("\x5f\x5e\x10\x00\x60\x00\x00\x00\x04\xd2\x02", 11) +
                                       std::string(21, '\xff'));
    EXPECT_EQ(one.defaultAnswer, std::string("?"));
    // Four keys that start with "command" make four entries. The rest of the key only keeps them
    // apart in the file, as the map is keyed by the command text.
    EXPECT_EQ(one.commands.size(), 4u);
    EXPECT_EQ(one.commands.at("MF03"), "MF03\x01\r");
    // Nothing after "=>" is an empty answer, which is still an entry in the map.
    EXPECT_EQ(one.commands.at("IT1234"), "");
    // The first " => " parts command from answer, so a later one belongs to the answer, and the
    // "=" inside the command survives the split of key and value.
    EXPECT_EQ(one.commands.at("a=b"), "c => d");
    // Blanks at the edge of a value are trimmed; \s is how one is kept.
    EXPECT_EQ(one.commands.at(" "), "blank");
    EXPECT_FALSE(one.faults.silent);
    EXPECT_EQ(one.faults.skipAnswers, 2);
    EXPECT_TRUE(one.faults.badChecksum);
    EXPECT_TRUE(one.faults.upperChecksum);
    EXPECT_EQ(one.faults.answerFrom, 9);
    EXPECT_EQ(one.faults.split, 4);
    EXPECT_EQ(one.faults.trailing, "xy\r");
    EXPECT_EQ(one.faults.delayMs, 250);
    // The hex-looking digits stay four characters; only the escape is turned into a byte.
    EXPECT_EQ(one.faults.rawAnswer, std::string("0a3f\r"));

    // Defaults.
    // Devices come by address, whatever the order in the file.
    const sim::sDeviceData& three = scenario.devices[2];
    // An explicit "none" gives no record at all, while the missing key in [device three] gives 32
    // bytes of 0xff.
    EXPECT_EQ(scenario.devices[0].firmwareRecord, std::nullopt);
    EXPECT_EQ(three.address, 255);
    EXPECT_EQ(three.revision, 0);
    EXPECT_EQ(three.subType, 0);
    EXPECT_FALSE(three.answersQuery);
    EXPECT_EQ(three.firmwareRecord, std::string(32, '\xff'));
    EXPECT_TRUE(three.commands.empty());
    EXPECT_EQ(three.defaultAnswer, std::nullopt);
    EXPECT_EQ(three.faults.answerFrom, -1);
    EXPECT_EQ(three.faults.split, 1);
    EXPECT_EQ(three.faults.rawAnswer, std::nullopt);

    sim::cBus bus;
    sim::Populate(scenario, bus);
    EXPECT_EQ(bus.LatencyMs(), 7);
    ASSERT_EQ(bus.Devices().size(), 3u);
    // Looked up by address, not by index: address 1 is [device two], whose type is 3.
    EXPECT_EQ(bus.Device(1)->Data().type, 3);
}

TEST_F(Scenario, EmptyFileIsAnEmptyBus) {
    ASSERT_TRUE(Load("")) << error;
    EXPECT_TRUE(scenario.devices.empty());
    EXPECT_EQ(scenario.latencyMs, sim::kDefaultLatencyMs);
}

TEST_F(Scenario, MalformedFilesAreRefusedWithTheirPlace) {
    // A complete minimal group, left open at its end, so a key line appended to it belongs to
    // [device d]. The substr(11) below cuts off the header, ten characters and the newline, to put
    // the same keys under another group name.
    const std::string device = "[device d]\naddress = 1\ntype = 3\n";
    const struct {
        std::string text;
        std::string where;  // part of the error message
    } cases[] = {
        {"[device d]\ntype = 3\n", "[device d] key address: missing"},
        {"[device d]\naddress = 3\n", "[device d] key type: missing"},
        {device + "colour = red\n", "[device d] key colour: unknown key"},
        {"[devices]\n" + device.substr(11) + "[printer]\nx = 1\n", "[printer] unknown group"},
        {"address = 1\n" + device, "entries before the first group"},
        {device + "[device d/sub]\naddress = 2\n", "[device d] has subgroups"},
        {device + "revision = 256\n", "key revision: \"256\" is not a number from 0 to 255"},
        {device + "revision = -1\n", "key revision"},
        {device + "revision = 0x\n", "key revision"},
        {device + "revision = 12abc\n", "key revision"},
        {device + "delay_ms = 99999999999999999999\n", "key delay_ms"},
        {device + "split = 0\n", "key split"},
        {device + "silent = maybe\n", "key silent: \"maybe\" is not yes or no"},
        {device + "firmware_record = ff\n", "key firmware_record"},
        {device + "firmware_record = " + std::string(63, '0') + "g\n", "key firmware_record"},
        {device + "comment = a\\qb\n", "key comment: unknown escape \\q"},
        {device + "raw_answer = \\x4\n", "key raw_answer"},
        {device + "command1 = MF03\n", "key command1: expected \"COMMAND => ANSWER\""},
        {device + "command1 = V => x\ncommand2 = V => y\n", "key command2: the command \"V\""},
        {device + "type = 4\n", "'type'"},  // reported by the INI reader
        {device + "this line has no equals sign\n", "scenario.ini"},
        {"[bus]\nlatency_ms = fast\n", "[bus] key latency_ms"},
        {"[bus]\nspeed = 1\n", "[bus] key speed: unknown key"},
        // The INI reader would merge the two groups into one device.
        {device + "[device e]\naddress = 2\ntype = 3\n[device d]\nrevision = 1\n",
         "a group is given twice"},
        {"[bus]\n[bus]\n", "a group is given twice"},
        {device + "= 5\n", "an entry without a key"},
    };
    for (const auto& c : cases) {
        // Set again for each case, so a refused file that still wrote its latency to the scenario
        // is noticed.
        scenario.latencyMs = 123;
        EXPECT_FALSE(Load(c.text)) << c.text;
        EXPECT_NE(error.find(c.where), std::string::npos) << error;
        // Position 0 means that the message starts with the path of the file.
        EXPECT_EQ(error.find(Path()), 0u) << error;
        EXPECT_EQ(scenario.latencyMs, 123) << "left unchanged";
    }
}

TEST_F(Scenario, MissingFile) {
    // Called directly, since Load takes the text of a file and not a path.
    EXPECT_FALSE(sim::LoadScenario("/nonexistent/bench.ini", scenario, error));
    EXPECT_EQ(error, "/nonexistent/bench.ini: cannot read the file");
}

TEST_F(Scenario, BundledExamplesLoad) {
    for (const char* name : {"bench.ini", "faults.ini"}) {
        // The examples are found two levels above the test data folder, so moving either folder
        // breaks this path.
        const std::string path = std::string(VONDREL_TEST_DATA_DIR) + "/../../examples/" + name;
        // A fresh scenario for each file keeps the count below to that file's devices.
        sim::sScenario loaded;
        EXPECT_TRUE(sim::LoadScenario(path, loaded, error)) << error;
        EXPECT_GE(loaded.devices.size(), 3u) << name;
    }
}

}  // namespace
