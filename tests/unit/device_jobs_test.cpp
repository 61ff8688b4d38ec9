// Device information, comment, address change, free commands and the wake byte:
// what goes over the wire and what the user reads.
#include "protocol/frame_codecs.h"
#include "tool_run.h"

namespace {

// A firmware record: build time, programming time, build number, tool.
std::string Record(uint32_t build, uint32_t programmed, int number, int tool) {
    // The bytes not filled below stay zero, so a record built here is never all 0xff and cannot
    // pass for a blank one, even with the largest times and number.
    std::string r(32, '\0');
    for (int i = 0; i < 4; ++i) {
        // Most significant byte first: the shifts are 24, 16, 8 and 0, and the cast keeps the low
        // eight bits.
        r[static_cast<size_t>(i)] = static_cast<char>(build >> (24 - 8 * i));
        r[static_cast<size_t>(4 + i)] = static_cast<char>(programmed >> (24 - 8 * i));
    }
    // The build number is high byte first as well: 4711 is 0x1267, stored as 0x12 and 0x67.
    r[8] = static_cast<char>(number >> 8);
    r[9] = static_cast<char>(number);
    r[10] = static_cast<char>(tool);
    return r;
}

// The type and revision must match the 0x04 and 0x1a given to AddDevice in the test below. The
// port line appears because that run does not pass -q.
const std::string kIdentity =
    "Opened port: COM1\n\n"
    "device type         : Sorbel-KRX/W (0x04)\n"
    "firmware rev        : 26 (0x1a)\n";

TEST_F(ToolOnBus, DeviceInformation) {
    sim::cDevice& device = AddDevice(1, 0x04, 0x1a);
    // An empty optional stands for a device without a record. Both that and a blank record end the
    // output after the identity, with exit code 0.
    const struct {
        std::optional<std::string> record;
        std::string lines;
    } cases[] = {
        {Record(1714563910u, 1714650000u, 4711, 2),
         "firmware build time : 2024-05-01 11:45:10\n"
         "build/svn           : 4711\n"
         "programming time    : 2024-05-02 11:40:00\n"
         "programming tool    : vondrel\n"},
        // Past 2038, and a tool code without a name.
        {Record(0u, 4102444800u, 65535, 4),
         "firmware build time : 1970-01-01 00:00:00\n"
         "build/svn           : 65535\n"
         "programming time    : 2100-01-01 00:00:00\n"},
        {Record(0xffffffffu, 0xffffffffu, 0xffff, 1),
         "firmware build time : 2106-02-07 06:28:15\n"
         "build/svn           : 65535\n"
         "programming time    : 2106-02-07 06:28:15\n"
         "programming tool    : tessark\n"},
        {std::string(32, '\xff'), ""},  // blank record
        {std::nullopt, ""},             // no record at all
    };
    for (const auto& c : cases) {
        device.Data().firmwareRecord = c.record;
        // The -n and -x options are given on purpose: -I has to end the run before either takes
        // effect.
        const sToolRun run = Run({"-c", "com1", "-I", "-n", "9", "-x", "7"});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, kIdentity + c.lines);
    }
    // Nothing after the information runs: no address change, no wake byte.
    for (const auto& command : Received(1)) EXPECT_TRUE(command == "V" || command == "WR");
    EXPECT_EQ(bus.RawLog().find('\x07'), std::string::npos);
}

TEST_F(ToolOnBus, DeviceInformationOddAnswers) {
    sim::cDevice& device = AddDevice(1, 0x3c, 0x01);
    // A record that is blank but for one byte is shown.
    std::string record(32, '\xff');
    // Tool code 3 is the only byte that is not 0xff, which is enough for the whole record to be
    // shown, with its times and number at their maximum.
    record[10] = 3;
    device.Data().firmwareRecord = record;
    // A type without a known name leaves the name empty but still shows its code.
    EXPECT_EQ(Run({"-c", "com1", "-I", "-q"}).out,
              "\ndevice type         :  (0x3c)\n"
              "firmware rev        : 1 (0x01)\n"
              "firmware build time : 2106-02-07 06:28:15\n"
              "build/svn           : 65535\n"
              "programming time    : 2106-02-07 06:28:15\n"
              "programming tool    : saltrewin\n");

    // A record answer cut short is no record.
    device.Data().commands["WR"] = "WR0102";
    EXPECT_EQ(Run({"-c", "com1", "-I", "-q"}).out,
              "\ndevice type         :  (0x3c)\nfirmware rev        : 1 (0x01)\n");
}

TEST_F(ToolOnBus, DeviceInformationFailsWithoutIdentity) {
    sim::cDevice& device = AddDevice(1, 0x04, 1);
    // Without a valid identity the run fails with code 1, unlike a missing record, which merely
    // shortens the output.
    device.Data().commands["V"] = "X0401";  // valid frame, wrong echo
    sToolRun run = Run({"-c", "com1", "-I", "-q"});
    EXPECT_EQ(run.out, "error: failed\n");
    EXPECT_EQ(run.code, 1);

    run = Run({"-c", "com1", "-I", "-q", "-a", "2"});
    EXPECT_EQ(run.out, "error: failed\n");
    EXPECT_EQ(run.code, 1);
    // Nobody answers at address 2, so the run lasts the full wait: 3 * 25 * 25 = 1875 ms. The
    // comparison is exact, so a change to tries or timeouts shows up here.
    EXPECT_EQ(run.elapsedMs, 3 * 25 * 25);
}

TEST_F(ToolOnBus, DeviceComment) {
    sim::cDevice& device = AddDevice(1, 0x04, 1);
    // A comment is sent as two hex digits per character and filled to 20 bytes: "AB" becomes 4142
    // and the other 18 bytes are 36 zeros.
    const std::string zeros(36, '0');
    EXPECT_EQ(Run({"-c", "com1", "-q", "-co", "AB"}).out, "Device Comment written: AB\n");
    EXPECT_EQ(Received(1).back(), "Z4142" + zeros);
    EXPECT_EQ(device.Data().comment.substr(0, 2), "AB");

    const std::string full = "exactly twenty chars";
    Run({"-c", "com1", "-q", "-co", full});
    // Twenty characters need no fill: one command letter and 40 digits.
    EXPECT_EQ(Received(1).back().size(), 41u);

    // A longer comment goes whole, without fill; bytes above 0x7f as two digits.
    std::string expected = "Z";
    for (int i = 0; i < 25; ++i) expected += "78";
    // The last byte is negative where char is signed; it must still give "e4" and not a
    // sign-extended number.
    Run({"-c", "com1", "-q", "-co", std::string(25, 'x') + "\xe4"});
    EXPECT_EQ(Received(1).back(), expected + "e4");

    device.Data().faults.silent = true;
    EXPECT_EQ(Run({"-c", "com1", "-q", "-co", "AB"}).out,
              "ERROR: Writing of Device Comment failed\n");
}

TEST_F(ToolOnBus, AddressChange) {
    AddDevice(5, 0x04, 1);
    sToolRun run = Run({"-c", "com1", "-q", "-a", "5", "-n", "0x10"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.code, 0);
    // The new address travels as hex digits, so 0x10 is sent as "10" and the device ends up at 16.
    // The checksum covers the address and the command.
    EXPECT_EQ(bus.Frames().back().bytes, "05!10" + itoh(CalcChk("05!10")) + "\r");
    EXPECT_EQ(bus.Devices()[0]->Address(), 16);

    // Confirmed from the old address: a bad answer.
    bus.Devices()[0]->Data().faults.answerFrom = 16;
    // The confirmation is expected from the new address, 17, so an answer from 16 is rejected.
    run = Run({"-c", "com1", "-q", "-a", "16", "-n", "17"});
    EXPECT_EQ(run.out, "ERROR: Changing of address failed: Bad answer\n");

    run = Run({"-c", "com1", "-q", "-a", "40", "-n", "17"});
    EXPECT_EQ(run.out, "ERROR: Changing of address failed: Timeout\n");
    // A failed address change is reported in the text only; the exit code stays 0.
    EXPECT_EQ(run.code, 0);
}

TEST_F(ToolOnBus, FreeCommands) {
    sim::cDevice& device = AddDevice(1, 0x04, 1);
    device.Data().commands["MF03"] = "MF03ok";
    device.Data().commands["IT1234"] = "";
    device.Data().commands["X"] = "Xdone";
    // Commands run in the order given, with -p and -pi mixed. The number for -pi is sent in hex:
    // 4660 is 0x1234, hence IT1234. Answers are printed without a line end, and the empty one
    // prints nothing.
    sToolRun run = Run(
        {"-c", "com1", "-q", "-p", "MF03", "-pi", "T", "4660", "-p", "X", "-p", "nothing", "-dbg"});
    EXPECT_EQ(run.out,
              "DEBUG: Execute command <MF03>\nMF03ok"
              "DEBUG: Execute command <IT1234>\n"
              "DEBUG: Execute command <X>\nXdone"
              "DEBUG: Execute command <nothing>\nERROR: nothing: Timeout\n");
    // An unanswered command neither stops the run nor changes the exit code.
    EXPECT_EQ(run.code, 0);

    device.Data().faults.badChecksum = true;
    // The second command still runs after the first has failed.
    EXPECT_EQ(Run({"-c", "com1", "-q", "-p", "X", "-p", "MF03"}).out,
              "ERROR: X: Bad checksum\nERROR: MF03: Bad checksum\n");
    device.Data().faults.badChecksum = false;

    // No tries: nothing is sent.
    device.ClearReceived();
    // The message is the same as for a silent device, so only the device's received list shows
    // that nothing was sent.
    EXPECT_EQ(Run({"-c", "com1", "-q", "-pr", "0", "-p", "X"}).out, "ERROR: X: Timeout\n");
    EXPECT_TRUE(Received(1).empty());

    // A slow answer needs -ps.
    device.Data().faults.delayMs = 1000;
    EXPECT_EQ(Run({"-c", "com1", "-q", "-pr", "1", "-p", "X"}).out, "ERROR: X: Timeout\n");
    // Same delay and a single try as before; only -ps makes the difference.
    EXPECT_EQ(Run({"-c", "com1", "-q", "-pr", "1", "-ps", "X"}).out, "Xdone");
}

TEST_F(ToolOnBus, WakeByteEndsTheRun) {
    AddDevice(1, 0x04, 1).Data().commands["X"] = "X";
    const struct {
        std::string typed;
        std::string line;
        char byte;
    } cases[] = {
        {"0x1b", "0x1b", '\x1b'},
        {"27", "0x1b", '\x1b'},
        {"0", "0x00", '\0'},
        {"0x41", "0x41", 'A'},
    };
    for (const auto& c : cases) {
        // The log would otherwise still hold the previous run, and a missing wake byte could go
        // unnoticed.
        bus.ClearLogs();
        const sToolRun run = Run({"-c", "com1", "-q", "-x", c.typed, "-p", "X"});
        // The free command runs first and the wake byte follows, whatever their order on the
        // command line.
        EXPECT_EQ(run.out, "X\nsending dravik-charater " + c.line + "\n\n");
        EXPECT_EQ(run.code, 0);
        // Calling back() on an empty string is undefined, so the test has to stop here if nothing
        // was sent.
        ASSERT_FALSE(bus.RawLog().empty());
        EXPECT_EQ(bus.RawLog().back(), c.byte);
        // The wake byte is the last thing on the wire.
        EXPECT_EQ(bus.RawLog().substr(bus.RawLog().size() - 2), std::string("\r") + c.byte);
    }
}

}  // namespace
