// The sensor listing and the serial-number write through a simulated sensor
// host: every line, the commands that reach the host, and the exit code.
#include "services/sensor_bus.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "protocol/frame_codecs.h"
#include "sim/sensor_behaviour.h"
#include "sim/text.h"
#include "tool_run.h"

namespace {

// Every row below lines up with this header: four characters for the port, forty for the type
// name, a space, the revision right-aligned to three, a space and the serial.
const std::string kHeader = "id  type                                     rev s/n\n";

// Leaves bootloaderVersion at its default, so a test that runs a firmware update has to set it on
// the plugged sensor itself.
sim::sSimSensor Sensor(int type, int revision, const std::string& serial) {
    sim::sSimSensor sensor;
    sensor.type = type;
    sensor.revision = revision;
    sensor.serial = serial;
    return sensor;
}

// A host of type 0x08 at address 1 with four ports, a sensor on the second.
class SensorBus : public ToolOnBus {
  protected:
    SensorBus() : hostDevice(AddDevice(1, 0x08, 20)), host(sim::AddSensorHost(hostDevice, 4)) {
        // Ports count from zero here and on the wire, but from one in the output and in -da: this
        // sensor is "QI01" to the host, "02:" in the listing and -da 2 on the command line.
        host->Plug(1, Sensor(0x01, 12, "LC-0042"));
    }

    // Has to stay declared before host: members are initialised in declaration order, and host is
    // built from this reference.
    sim::cDevice& hostDevice;
    std::shared_ptr<sim::cSensorHost> host;
};

TEST(SensorBusNames, HostTypesAndSensorTypeNames) {
    for (const char* type : {"02", "05", "06", "07", "08", "09", "0a", "13"})
        EXPECT_TRUE(issensordevice(type)) << type;
    // The match is on exactly two lower-case digits, so "0A" and "13 " fail although "0a" and "13"
    // pass.
    for (const char* type : {"0A", "03", "01", "00", "13 ", "", "2"})
        EXPECT_FALSE(issensordevice(type)) << type;

    // Each string is both input and expected result. The name is padded to 34 characters and
    // "(0x01)" takes six more, which makes 40 and puts the two type digits at offset 37, where the
    // loop cuts them out.
    const char* const names[] = {
        "Leafclip (E5)                     (0x01)", "Leafclip (A4)                     (0x02)",
        "Pyroscience Oxy OEM               (0x03)", "Pyroscience Interface             (0x04)",
        "Stirrer                           (0x05)", "Output/Switch                     (0x06)",
        "Input/Serial Interface            (0x07)", "Spectrometer                      (0x08)",
        "Porometer                         (0x09)", "Pump Ctrl                         (0x0a)",
        "Quorvantix Key Unit               (0x0d)", "KRX Head                          (0x0e)",
        "ED-Head (tiny)                    (0x10)", "ED-Head (E5)                      (0x11)",
        "unknown                           (0x0A)", "unknown                           (0x0b)",
        "unknown                           (0xff)",
    };
    for (const std::string name : names) {
        EXPECT_EQ(name.size(), 40u);
        EXPECT_EQ(SensorTypeName(name.substr(37, 2)), name);
    }
}

TEST_F(SensorBus, ListingShowsEveryPort) {
    sToolRun run = Run({"-c", "com1", "-q", "-db"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "4 ports\n" + kHeader +
                           "01: not connected\n"
                           "02: Leafclip (E5)                     (0x01)  12 LC-0042\n"
                           "03: not connected\n"
                           "04: not connected\n"
                           "\n");
    // "QQ" yields the port count and then each port gets one "QI" with its two-digit index. An
    // empty port is answered too, so nothing is asked twice.
    EXPECT_EQ(Received(1), (std::vector<std::string>{"QQ", "QI00", "QI01", "QI02", "QI03"}));

    // Revision 9 is the bootloader, 10 an application; an empty serial shows
    // only the revision; a type in upper-case digits is no known type.
    host->Plug(0, Sensor(0x0d, 9, "KEY"));
    host->Plug(2, Sensor(0x11, 10, ""));
    host->Plug(3, Sensor(0x05, 255, "0123456789"));
    // A fixed answer takes the place of the plugged sensor's own for this command. Behind "QI0001"
    // come the revision in hex (14 is 20), the type as two plain characters (0A) and the serial in
    // hex (4142 is "AB", ended by zeros).
    hostDevice.Data().commands["QI01"] = "QI0001140A4142000000000000000000";
    // The -x 7 step comes after the listing, so its output line proves that the listing did not
    // end the run.
    run = Run({"-c", "com1", "-q", "-db", "-x", "7"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "4 ports\n" + kHeader +
                           "01: Quorvantix Key Unit               (0x0d) bootloader\n"
                           "02: unknown                           (0x0A)  20 AB\n"
                           "03: ED-Head (E5)                      (0x11)  10\n"
                           "04: Stirrer                           (0x05) 255 0123456789\n"
                           "\n"
                           "\nsending dravik-charater 0x07\n\n");
}

TEST_F(SensorBus, SensorBytesOnATerminal) {
    // A serial and a type text of control bytes: as sent into a pipe, visible
    // on a terminal.
    hostDevice.Data().commands["QI01"] = "QI00010c\x1b[1b5b324a00000000000000";
    // Stops just before the type digits, because the answer above has ESC and "[" in their place.
    // Its 0c is revision 12, and 1b5b324a decodes to the serial ESC [ 2 J, a sequence that would
    // clear a terminal.
    const std::string row = "02: unknown                           (0x";
    sToolRun run = Run({"-c", "com1", "-q", "-db"});
    EXPECT_NE(run.out.find(row + "\x1b[)  12 \x1b[2J\n"), std::string::npos) << run.out;
    onTerminal = true;
    run = Run({"-c", "com1", "-q", "-db"});
    // Each ESC becomes the four visible characters \x1b while the printable ones stay, so the row
    // has the same parts but is wider than in a pipe.
    EXPECT_NE(run.out.find(row + "\\x1b[)  12 \\x1b[2J\n"), std::string::npos) << run.out;
}

TEST_F(SensorBus, ListingOfOddHosts) {
    // No ports at all.
    host->SetPortCount(0);
    // Zero ports is a valid answer: the header and the closing blank line still appear, unlike for
    // a host that is no sensor host.
    EXPECT_EQ(Run({"-c", "com1", "-q", "-db"}).out, "0 ports\n" + kHeader + "\n");

    // A port with the wrong echo, one cut short and one silent are errors;
    // the listing goes on.
    host->SetPortCount(4);
    hostDevice.Data().commands["QI00"] = "QX0001";
    hostDevice.Data().commands["QI02"] = "QI000101";
    sToolRun run = Run({"-c", "com1", "-q", "-db"});
    // Row 02 also shows that the sensor from the fixture survives the port count going to 0 and
    // back to 4.
    EXPECT_EQ(run.out, "4 ports\n" + kHeader +
                           "01: error\n"
                           "02: Leafclip (E5)                     (0x01)  12 LC-0042\n"
                           "03: error\n"
                           "04: not connected\n\n");
    EXPECT_EQ(run.code, 0);

    // A host that is no sensor host lists nothing, and the run goes on.
    hostDevice.Data().type = 0x03;
    // Type 0x03 is not among the types issensordevice accepts. Not even the header is printed and
    // the exit code stays 0, whereas a host of an accepted type that fails "QQ" ends the run, as
    // the next test shows.
    run = Run({"-c", "com1", "-q", "-db", "-x", "7"});
    EXPECT_EQ(run.out, "\nsending dravik-charater 0x07\n\n");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(Received(1).front(), "QQ");
}

TEST_F(SensorBus, ListingEndsTheRunWhenTheHostHasNoSensorBus) {
    const struct {
        const char* qq;  // answer to "QQ"; null: silence
        // Silence costs three tries of ten polls at 25 ms, 750 ms in all. A wrong echo or an
        // answer cut short arrives at the first poll and is not tried again, hence 25 ms and a
        // single frame.
        int64_t ms;      // virtual time of the run
    } cases[] = {{nullptr, 3 * 10 * 25}, {"QX0008000004", 25}, {"QQ000800", 25}};
    for (const auto& c : cases) {
        // The frame count and the search for the wake byte below must see this case's run alone.
        bus.ClearLogs();
        // Set anew for each case, so the silence of the first does not carry over to the two that
        // answer.
        hostDevice.Data().faults.silent = c.qq == nullptr;
        if (c.qq)
            hostDevice.Data().commands["QQ"] = c.qq;
        const sToolRun run = Run({"-c", "com1", "-q", "-db", "-I", "-x", "7"});
        EXPECT_EQ(run.out, "\nERROR: Sensor Devices not supported!");
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.elapsedMs, c.ms);
        // Nothing after it: no device information, no wake byte.
        EXPECT_EQ(bus.Frames().size(), c.qq ? 1u : 3u);
        EXPECT_EQ(bus.RawLog().find('\x07'), std::string::npos);
    }
}

TEST_F(SensorBus, ListingComesAfterTheCommentAndBeforeTheDeviceInformation) {
    const sToolRun run = Run({"-c", "com1", "-q", "-I", "-db", "-co", "A"});
    // Position 0 means the output begins with this text. The options are given as -I, -db, -co, so
    // the order of the steps does not follow the command line.
    EXPECT_EQ(run.out.find("Device Comment written: A\n4 ports\n"), 0u) << run.out;
    EXPECT_NE(run.out.find("\n\n\ndevice type         : Quorvantix-400 (0x08)\n"),
              std::string::npos)
        << run.out;
    // One command precedes the listing, which takes indexes 1 to 5 ("QQ" and four "QI"), so index
    // 6 is the first command after it.
    const std::vector<std::string> received = Received(1);
    EXPECT_EQ(received[1], "QQ");
    EXPECT_EQ(received[6], "V");
}

TEST_F(SensorBus, SerialWriteFindsTheOneSensor) {
    sToolRun run = Run({"-c", "com1", "-q", "-ds", "NEW-7", "-x", "7"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out,
              "Using Sensor 2\nDisabling Sensors\nWriting Serialnumber\nEnabling Sensors\n"
              "\nsending dravik-charater 0x07\n\n");
    // The search goes through all four ports even after a hit, since a second sensor would make
    // the choice ambiguous. Then "QX0100" disables port index 1, "QZ01" carries "NEW-7" as hex
    // bytes, and "QX0101" enables the port again.
    EXPECT_EQ(Received(1), (std::vector<std::string>{"QQ", "QI00", "QI01", "QI02", "QI03", "QX0100",
                                                     "QZ014e45572d37", "QX0101"}));
    EXPECT_EQ(host->Sensor(1)->serial, "NEW-7");
    // The closing "QX0101" has to leave the port's traffic on; a write that stopped after "QZ"
    // would leave it off.
    EXPECT_TRUE(host->Traffic().at(1));

    // A 12-character serial goes whole; the listing shows its first 10.
    bus.ClearLogs();
    run = Run({"-c", "com1", "-q", "-da", "2", "-ds", "ABCDEFGHIJKL", "-db"});
    // The listing runs before the write although -db comes last, so it still shows NEW-7. With -da
    // given there is no search and no "Using Sensor" line.
    EXPECT_EQ(run.out, "4 ports\n" + kHeader +
                           "01: not connected\n"
                           "02: Leafclip (E5)                     (0x01)  12 NEW-7\n"
                           "03: not connected\n04: not connected\n\n"
                           "Disabling Sensors\nWriting Serialnumber\nEnabling Sensors\n");
    EXPECT_EQ(Received(1).back(), "QX0101");
    // Index 7 follows from five listing commands, the "QI01" that checks the chosen port, and
    // "QX0100".
    EXPECT_EQ(Received(1).at(7), "QZ01" + sim::ToHex("ABCDEFGHIJKL"));
    EXPECT_NE(Run({"-c", "com1", "-q", "-db"})
                  .out.find("\n02: Leafclip (E5)                     (0x01)  12 ABCDEFGHIJ\n"),
              std::string::npos);
}

TEST_F(SensorBus, SerialWriteWithSensorAddress) {
    // -da 3 asks port index 2 only, without "QQ".
    host->Plug(2, Sensor(0x02, 30, "X"));
    sToolRun run = Run({"-c", "com1", "-q", "-da", "0x03", "-ds", "S"});
    EXPECT_EQ(run.out, "Disabling Sensors\nWriting Serialnumber\nEnabling Sensors\n");
    // The address is accepted in hex as well: 0x03 is port index 2. The serial "S" goes out as its
    // hex byte 53.
    EXPECT_EQ(Received(1), (std::vector<std::string>{"QI02", "QX0200", "QZ0253", "QX0201"}));
    EXPECT_EQ(host->Sensor(2)->serial, "S");

    // Without -da the search finds two sensors and stops at the second.
    bus.ClearLogs();
    run = Run({"-c", "com1", "-q", "-ds", "S", "-x", "7"});
    EXPECT_EQ(run.out,
              "error: more than one sensor connected, please specify sensor address (-da)\n");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(Received(1), (std::vector<std::string>{"QQ", "QI00", "QI01", "QI02"}));
    // The error ends the run before the -x step, so the byte 7 must not be on the line.
    EXPECT_EQ(bus.RawLog().find('\x07'), std::string::npos);

    // -da 256 asks for the same search.
    bus.ClearLogs();
    run = Run({"-c", "com1", "-q", "-da", "256", "-ds", "S"});
    EXPECT_EQ(run.out,
              "error: more than one sensor connected, please specify sensor address (-da)\n");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(Received(1), (std::vector<std::string>{"QQ", "QI00", "QI01", "QI02"}));
}

TEST_F(SensorBus, SerialWriteFailures) {
    const struct {
        std::vector<std::string> args;
        // Runs after the loop has restored the host, so each case describes just its own fault.
        std::function<void()> setUp;
        std::string out;
    } cases[] = {
        {{"-da", "1"}, [] {}, "error: sensor connected\n"},  // port 1 is empty
        {{"-da", "9"}, [] {}, "error: sensor connected\n"},  // beyond the ports
        {{"-da", "2"},
         [this] { hostDevice.Data().faults.silent = true; },
         "error: sensor connected\n"},
        {{}, [this] { host->Unplug(1); }, "error: no sensor connected\n"},
        {{}, [this] { hostDevice.Data().faults.silent = true; }, "error: no sensor connected\n"},
        {{}, [this] { hostDevice.Data().type = 0x03; }, "error: no sensor connected\n"},
        {{}, [this] { hostDevice.Data().commands["QI01"] = "QI"; }, "error: no sensor connected\n"},
    };
    for (const auto& c : cases) {
        // Replacing the whole data drops the silence, the foreign type or the fixed answer left by
        // the case before; plugging the sensor again undoes the unplugging.
        hostDevice.Data() = sim::DeviceData(1, 0x08, 20);
        host->Plug(1, Sensor(0x01, 12, "LC-0042"));
        c.setUp();
        std::vector<std::string> args = {"-c", "com1", "-q", "-ds", "S", "-x", "7"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const sToolRun run = Run(args);
        EXPECT_EQ(run.out, c.out) << c.out;
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(bus.RawLog().find('\x07'), std::string::npos);
        // A failed search or check must stop before anything is written to a sensor.
        for (const auto& command : Received(1)) EXPECT_NE(command.substr(0, 2), "QZ");
        bus.ClearLogs();
    }
}

TEST_F(SensorBus, SerialWriteDoesNotWaitForItsAnswers) {
    // A host that answers "QI" but none of the writing commands.
    sim::cDevice& mute = AddDevice(2, 0x08, 20);
    // Hand-made answer for a device that has no simulated sensor host: revision 0x14, type 01,
    // empty serial. It is enough for the check of port 1 to pass.
    mute.Data().commands["QI00"] = "QI0001140100000000000000000000";
    const sToolRun run = Run({"-c", "com1", "-q", "-a", "2", "-da", "1", "-ds", "S"});
    EXPECT_EQ(run.out, "Disabling Sensors\nWriting Serialnumber\nEnabling Sensors\n");
    EXPECT_EQ(run.code, 0);
    // One try each: 25 polls of 25 ms.
    EXPECT_EQ(run.elapsedMs, 25 + 3 * 25 * 25);
}

TEST_F(SensorBus, SerialWriteChoosesTheSensorOfAnUpdate) {
    // The port the search found is the one the sensor file updates; -all
    // scans no bus for a sensor file.
    // (An application of revision 12 would pass for a bootloader.)
    host->Sensor(1)->revision = 30;
    // With this version the page data starts at file offset 16, which the flash comparison at the
    // end relies on.
    host->Sensor(1)->bootloaderVersion = 6;
    char folder[] = "/tmp/vondrel-sensor-run-XXXXXX";
    // mkdtemp replaces the X characters in place, so the name needs a writable array. ASSERT ends
    // the test here on failure, before the unfinished name is used as a path.
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/sensor.bin";
    std::string file = "FW\x81";
    // The explicit length 2 is needed because the text starts with a zero byte, which would
    // otherwise end it. That puts the type at offset 4, and 3 + 2 + 59 bytes make 64.
    file += std::string("\0\x01", 2) + std::string(59, '\x33');  // type 1, 64 bytes: 1 page
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before the tool opens it.
    std::ofstream(path, std::ios::binary) << file;
    const sToolRun run = Run({"-c", "com1", "-q", "-ds", "S", "-all", "-f", path, "-x", "7"});
    std::remove(path.c_str());
    rmdir(folder);
    EXPECT_EQ(run.out,
              "Using Sensor 2\nDisabling Sensors\nWriting Serialnumber\nEnabling Sensors\n"
              "Updating Sensor: 2\nDisabling Sensors\nEntering Bootloader-Mode\n"
              "Writing Page 0\nExecuting Main Application\nEnabling Sensors\n"
              "\nsending dravik-charater 0x07\n\n");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(host->Sensor(1)->serial, "S");
    // From offset 16 the file has 48 bytes left; the remaining 16 of the 64-byte page are filled
    // with 0xFF.
    EXPECT_EQ(host->Sensor(1)->flash.at(0), file.substr(16) + std::string(16, '\xff'));
    for (const auto& command : Received(1)) EXPECT_NE(command, "VV");
}

// -da 0 selects every sensor of the file's type, as no -da does; -da 1 the
// first port only.
TEST_F(SensorBus, SensorUpdateWithDaZeroTakesEverySensorOfTheType) {
    // Index 1 replaces the fixture's sensor of revision 12 with one of revision 30, which is not
    // mistaken for a bootloader.
    for (int port : {1, 3}) {
        host->Plug(port, Sensor(0x01, 30, "S"));
        host->Sensor(port)->bootloaderVersion = 6;
    }
    // A sensor of another type between the two matching ones: its flash has to stay empty.
    host->Plug(2, Sensor(0x02, 30, "T"));
    char folder[] = "/tmp/vondrel-sensor-da-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/sensor.bin";
    std::string file = "FW\x81";
    file += std::string("\0\x01", 2) + std::string(59, '\x33');  // type 1, 64 bytes: 1 page
    std::ofstream(path, std::ios::binary) << file;
    const sToolRun every = Run({"-c", "com1", "-q", "-da", "0", "-f", path});
    EXPECT_EQ(every.code, 0) << every.out;
    EXPECT_EQ(every.out.substr(0, every.out.find('\n')), "Updating Sensor(s): 2 4 ");
    EXPECT_EQ(host->Sensor(1)->flash.at(0), file.substr(16) + std::string(16, '\xff'));
    EXPECT_EQ(host->Sensor(3)->flash.at(0), file.substr(16) + std::string(16, '\xff'));
    EXPECT_TRUE(host->Sensor(2)->flash.empty());

    // Empties what the first run wrote, so that any write to this port by the second run would
    // show.
    host->Sensor(3)->flash.clear();
    const sToolRun one = Run({"-c", "com1", "-q", "-da", "2", "-f", path});
    std::remove(path.c_str());
    rmdir(folder);
    EXPECT_EQ(one.code, 0) << one.out;
    EXPECT_EQ(one.out.substr(0, one.out.find('\n')), "Updating Sensor: 2");
    // The sensor has the file's type and would match, but -da 2 limits the update to port index 1.
    EXPECT_TRUE(host->Sensor(3)->flash.empty());
}

}  // namespace
