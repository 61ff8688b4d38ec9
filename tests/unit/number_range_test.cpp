// Numbers typed past the int range: they never wrap around into a channel, a
// device or a sensor port, and they behave exactly like an equally impossible
// number inside the range.
#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "app/port_selection.h"
#include "app/run.h"
#include "app/settings.h"
#include "common/console.h"
#include "common/diagnostics.h"
#include "protocol/clock.h"
#include "protocol/frame_codecs.h"
#include "sim/bus.h"
#include "sim/sim_port.h"

namespace {

TEST(NumberRange, CheckedReadsMatchTheCodecsInsideTheRange) {
    const struct {
        std::string text;
        bool fits;
        int value;
    } cases[] = {
        {"", true, 0},
        {"12ab", true, 12},
        {"1-2", true, -12},
        {"2147483647", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"4294967297", false, 0},
        {"99999999999999999999999999", false, 0},
        {"0x7fffffff", true, INT_MAX},
        {"0x-80000000", true, INT_MIN},
        {"0x1-0", true, -16},
        {"0x80000000", false, 0},
        {"0xffffffff", false, 0},
        {"0x100000001", false, 0},
        {"0xfffffffffffffffffffffff", false, 0},
    };
    for (const auto& c : cases) {
        int value = 0;
        EXPECT_EQ(ParseAddressFormInRange(c.text, value), c.fits) << c.text;
        if (!c.fits)
            continue;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(value, ParseAddressForm(c.text)) << c.text;
        EXPECT_EQ(ParseBusAddress(c.text), c.value) << c.text;
        if (c.text.compare(0, 2, "0x") != 0) {
            EXPECT_TRUE(StoiInRange(c.text, value)) << c.text;
            EXPECT_EQ(value, ::stoi(c.text)) << c.text;
        }
    }
    EXPECT_EQ(ParseBusAddress("4294967297"), kNoBusAddress);
}

TEST(NumberRange, PortTextsPastTheRangeNameNoChannel) {
    const int none = PortNumberFromText("2147483647");
    EXPECT_GT(none, 399);
    for (const char* text :
         {"com2147483648", "com-2147483648", "com4294967297", "COM99999999999999", "usb2147483647",
          "usb2147483448", "usb4294967096", "2147483648", "4294967296", "-99999999999"}) {
        EXPECT_EQ(PortNumberFromText(text), none) << text;
    }
    // Inside the range nothing changes, also where the result asks for the
    // automatic search.
    EXPECT_EQ(PortNumberFromText("com-2147483647"), INT_MIN);
    EXPECT_EQ(PortNumberFromText("usb2147483447"), INT_MAX);
    EXPECT_EQ(PortNumberFromText("usb-2147483648"), INT_MIN + 200);
    EXPECT_EQ(PortNumberFromText("-2147483648"), INT_MIN);
}

// One run of the tool on a fresh bus with devices at 0 and 1 behind COM1.
struct sOutcome {
    int code = -1;
    std::string out;
    std::string wire;  // every byte the bus received
    int sensorAddress = 0;
};

sOutcome RunOnBus(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
    cVirtualClock clock;
    sim::cBus bus;
    sim::cScopedPorts ports{clock};
    ports.Attach(0, bus);
    for (int address : {0, 1}) bus.AddDevice(sim::DeviceData(address, 0x04, 1));
    console::cCapture capture;
    sOutcome outcome;
    outcome.code = RunProgram(args, EnvironmentOf(env), clock);
    outcome.out = capture.Text();
    outcome.wire = bus.RawLog();
    outcome.sensorAddress = SensorAddress;
    return outcome;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Each number past the range against a number inside it that is just as
// impossible: same output (but for the echoed number), same exit code, same
// bytes on the wire. The port text and the device address also come from the
// environment.
TEST(NumberRange, ToolRunsPastTheRangeMatchImpossibleOnes) {
    const std::string noChannel = "Unable to open communication channel\n";
    const struct {
        std::string option;
        std::string wild;
        std::string tame;
        std::vector<std::string> rest;
        std::string out;  // what the tame run prints, without environment lines
        int code;
    } cases[] = {
        {"-c", "com2147483648", "com2147483647", {}, noChannel, 1},
        {"-c", "com-2147483648", "com2147483647", {}, noChannel, 1},
        {"-c", "com4294967297", "com2147483647", {}, noChannel, 1},
        {"-c", "usb2147483647", "usb2147483447", {}, noChannel, 1},
        {"-c", "usb2147483448", "usb2147483447", {}, noChannel, 1},
        {"-c", "4294967296", "2147483647", {}, noChannel, 1},
        {"-c", "2147483648", "2147483647", {}, noChannel, 1},
        {"-pr", "-99999999999", "0", {"-c", "com1", "-q", "-p", "V"}, "ERROR: V: Timeout\n", 0},
        {"-pr", "99999999999", "3", {"-c", "com1", "-q", "-p", "V"}, "V0401", 0},
        {"-bd", "99999999999", "2147483647", {"-c", "com1", "-q"}, "", 0},
        {"-bd", "-99999999999", "-2147483648", {"-c", "com1", "-q"}, "", 0},
    };
    for (const auto& c : cases) {
        const std::string label = c.option + " " + c.wild;
        std::vector<std::string> wildArgs = c.rest;
        std::vector<std::string> tameArgs = c.rest;
        wildArgs.insert(wildArgs.begin(), {c.option, c.wild});
        tameArgs.insert(tameArgs.begin(), {c.option, c.tame});
        const sOutcome wild = RunOnBus(wildArgs, {});
        const sOutcome tame = RunOnBus(tameArgs, {});
        EXPECT_EQ(tame.out, c.out) << label;
        EXPECT_EQ(tame.code, c.code) << label;
        EXPECT_EQ(wild.out, tame.out) << label;
        EXPECT_EQ(wild.code, tame.code) << label;
        EXPECT_EQ(wild.wire, tame.wire) << label;
        EXPECT_EQ(wild.sensorAddress, tame.sensorAddress) << label;

        const char* variable = c.option == "-c" ? "TESSARK_PORT" : nullptr;
        if (!variable)
            continue;
        const sOutcome wildEnv = RunOnBus(c.rest, {{variable, c.wild}});
        const sOutcome tameEnv = RunOnBus(c.rest, {{variable, c.tame}});
        EXPECT_EQ(tameEnv.out, "using " + c.tame + " from " + variable + "\n" + c.out) << label;
        EXPECT_EQ(ReplaceAll(wildEnv.out, c.wild, c.tame), tameEnv.out) << label;
        EXPECT_EQ(wildEnv.code, tameEnv.code) << label;
        EXPECT_EQ(wildEnv.wire, tameEnv.wire) << label;
    }
}

// Every bus address is cut to its low byte on the wire, so an address past
// 0..255 would reach another device: such numbers are refused like a
// malformed command line, before anything is sent. So is a sensor number
// outside 0..256 and a wake byte outside 0..255.
TEST(NumberRange, AddressesPastAByteAreRefusedBeforeTheChannelOpens) {
    const std::string help = "\nParameters:\n\n";
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string err;
    } cases[] = {
        {{"-a", "257", "-p", "V"}, {}, "-a 257: not a bus address (0..255)"},
        {{"-a", "300", "-I"}, {}, "-a 300: not a bus address (0..255)"},
        {{"-a", "-1", "-I"}, {}, "-a -1: not a bus address (0..255)"},
        {{"-a", "0x100", "-I"}, {}, "-a 0x100: not a bus address (0..255)"},
        {{"-a", "2147483648", "-p", "V"}, {}, "-a 2147483648: not a bus address (0..255)"},
        {{"-a", "0x100000000", "-p", "V"}, {}, "-a 0x100000000: not a bus address (0..255)"},
        {{"-I"}, {{"TESSARK_ADDR", "257"}}, "TESSARK_ADDR 257: not a bus address (0..255)"},
        {{"-n", "256"}, {}, "-n 256: not a bus address (0..255)"},
        {{"-n", "4294967297"}, {}, "-n 4294967297: not a bus address (0..255)"},
        {{"-da", "257", "-db", "-ds", "5"}, {}, "-da 257: not a sensor port (0..256)"},
        {{"-da", "-1", "-ds", "5"}, {}, "-da -1: not a sensor port (0..256)"},
        {{"-da", "0x101", "-ds", "5"}, {}, "-da 0x101: not a sensor port (0..256)"},
        {{"-da", "-2147483648", "-ds", "5"}, {}, "-da -2147483648: not a sensor port (0..256)"},
        {{"-x", "0x141"}, {}, "-x 0x141: not a byte value (0..255)"},
        {{"-x", "4294967296"}, {}, "-x 4294967296: not a byte value (0..255)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-c", "com1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        diag::cCapture errors;
        const sOutcome run = RunOnBus(args, c.env);
        EXPECT_EQ(run.code, 1) << c.err;
        EXPECT_NE(run.out.find(help), std::string::npos) << c.err;
        EXPECT_EQ(run.wire, "") << c.err;
        EXPECT_EQ(errors.Text(), "vondrel: " + c.err + "\n");
    }
    // An address given by -a wins over one in the environment, also over one
    // that would be refused.
    const sOutcome overridden =
        RunOnBus({"-c", "com1", "-q", "-a", "1", "-p", "V"}, {{"TESSARK_ADDR", "300"}});
    EXPECT_EQ(overridden.code, 0);
    EXPECT_EQ(overridden.out, "using 300 from TESSARK_ADDR\nV0401");
    // The edges are taken.
    EXPECT_EQ(RunOnBus({"-c", "com1", "-q", "-a", "0xff", "-n", "0", "-x", "255"}, {}).code, 0);
}

TEST(NumberRange, SensorAddressOfTypedNumbers) {
    const struct {
        std::string typed;
        int sensorAddress;
    } cases[] = {
        {"", 255},
        {"1", 0},
        {"0x03", 2},
        {"255", 254},
        {"0", -1},     // every sensor of a firmware file's type
        {"256", 255},  // the search
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-c", "com1", "-q"};
        if (!c.typed.empty())
            args.insert(args.end(), {"-da", c.typed});
        EXPECT_EQ(RunOnBus(args, {}).sensorAddress, c.sensorAddress) << c.typed;
    }
}

}  // namespace
