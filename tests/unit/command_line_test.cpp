// The command line: exact output and exit codes of help, version and refused
// command lines, and what the options store.
#include <gtest/gtest.h>

#include <map>

#include "app/port_selection.h"
#include "app/run.h"
#include "app/settings.h"
#include "common/console.h"
#include "common/diagnostics.h"
#include "protocol/clock.h"
#include "transport/comport.h"

namespace {

// Runs the program inside the test process, with console and diagnostics captured and no port that
// can open, and compares texts, exit codes and stored options exactly. RunTool goes through
// RunProgram and sees what a user would see, while Parse stops after ParseCommandLine so that
// single fields of sRunOptions can be checked. The constants hold complete outputs, so a changed
// word or blank line in the program has to be changed here too.
const std::string kHelp =
    "\nParameters:\n\n"
    "-h       display help and exit\n"
    "-V       print version and exit\n"
    "-c xxx   port (com1, usb0, ..., default is first valid usb device or com port)\n"
    "-a xxx   device address (default: 1)\n"
    "-b       find bus devices [0..30]\n"
    "-b+      find bus devices [0..255]\n"
    "-n xxx   change address\n"
    "-f file  upload file using the bootloader\n\n"
    "-l       list available files\n"
    "-d xxx   download file xxx\n\n";
// Follows the help text when the command line has more than one argument, whether help was asked
// for or came from a refusal. An option's value counts too: "-c net" is two arguments and gets
// this line.
const std::string kTogether = "Help may not be used together with other parameters\n";
const std::string kVersion = "\nvondrel  1.4.24 (2025-03-02) (PRELIMINARY)\n\n";
const std::string kNoChannel = "Unable to open communication channel\n";
// Goes to standard error while kNoChannel goes to the console; both are expected when no channel
// is named and the search finds nothing.
const std::string kNothingFound =
    "vondrel: no channel found: no USB adapter with a known description, and no serial port "
    "opens\n";

// Runs the tool in process with no channel that could open.
struct sRun {
    int code;
    std::string out;
    std::string err;
};

// SetPortFactory hands back the factory it replaces, which is put back after the run so that later
// tests in the same process are not left with one that opens nothing. Both captures must live
// until their texts have been copied into the result.
sRun RunTool(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    const PortFactory previous = SetPortFactory([](int) { return nullptr; });
    cVirtualClock clock;
    console::cCapture capture;
    diag::cCapture errors;
    const int code = RunProgram(args, EnvironmentOf(env), clock);
    SetPortFactory(previous);
    return {code, capture.Text(), errors.Text()};
}

// Each row is a whole run. A refused command line still prints the help on the console, but exits
// with 1 and gives its reason on standard error. The first problem is the one named: "-zz -b -y"
// reports -zz. Asking for help does not hide a later mistake, as "-h -d" shows. Control characters
// of an argument are echoed as \x0a and \x1b, so they cannot act on the terminal.
TEST(CommandLine, HelpVersionAndRefusals) {
    const struct {
        std::vector<std::string> args;
        std::string out;
        int code;
        std::string err;  // standard error: the reason of a refusal
    } cases[] = {
        {{"-h"}, kHelp, 0, ""},
        {{"--help"}, kHelp, 0, ""},
        {{"-h", "-b"}, kHelp + kTogether, 0, ""},
        {{"-h", "-V"}, kHelp + kTogether, 0, ""},
        {{"-b", "-zz"}, kHelp + kTogether, 1, "vondrel: unknown option -zz\n"},
        {{"-zz", "-b", "-y"}, kHelp + kTogether, 1, "vondrel: unknown option -zz\n"},
        {{"stray"}, kHelp, 1, "vondrel: unexpected argument stray\n"},
        {{"-\n\x1b[2J"}, kHelp, 1, "vondrel: unknown option -\\x0a\\x1b[2J\n"},
        {{"-a"}, kHelp, 1, "vondrel: -a needs a value\n"},
        {{"-b", "-a"}, kHelp + kTogether, 1, "vondrel: -a needs a value\n"},
        {{"-h", "-d"}, kHelp + kTogether, 1, "vondrel: -d needs a value\n"},
        {{"-c", "net"}, kHelp + kTogether, 1, "vondrel: -c net needs a host\n"},
        {{"-pc", "T"}, kHelp + kTogether, 1, "vondrel: -pc needs a name and a value\n"},
        {{"-f", "a.bin", "-f", "b.bin"},
         kHelp + kTogether,
         1,
         "vondrel: -f b.bin: one firmware file per run, and a.bin came first\n"},
        {{"-f", "a.bin", "-ff", "a.bin"},
         kHelp + kTogether,
         1,
         "vondrel: -ff a.bin: one firmware file per run, and a.bin came first\n"},
        {{"-V"}, kVersion, 0, ""},
        {{"--version", "-b"}, kVersion, 0, ""},
        {{"-n", "5", "-p", "X"},
         "It's not really recommended to change the address and issue commands in one command "
         "line!\n",
         1,
         ""},
        {{"-n", "5", "-pi", "T", "1"},
         "It's not really recommended to change the address and issue commands in one command "
         "line!\n",
         1,
         ""},
        {{"-n", "5", "-co", "hello"}, kNoChannel, 1, kNothingFound},
        {{}, kNoChannel, 1, kNothingFound},
        {{"-c", "300"}, kNoChannel, 1, "vondrel: channel 300: no kind of port has this number\n"},
    };
    for (const auto& c : cases) {
        const sRun run = RunTool(c.args);
        // The arguments joined by blanks serve as the label that tells which row failed.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(run.out, c.out) << joined;
        EXPECT_EQ(run.code, c.code) << joined;
        EXPECT_EQ(run.err, c.err) << joined;
    }
}

// -q does not suppress these lines, so a setting that comes from outside the command line stays
// visible. They stand before the version text, the address first.
TEST(CommandLine, EnvironmentIsAnnouncedEvenWhenQuiet) {
    const sRun run = RunTool({"-q", "-V"}, {{"TESSARK_ADDR", "0x10"}, {"TESSARK_PORT", "com7"}});
    EXPECT_EQ(run.out, "using 0x10 from TESSARK_ADDR\nusing com7 from TESSARK_PORT\n" + kVersion);
}

// Starts from default options and reads no environment, so a test sees just the effect of its own
// arguments. Whether the line was accepted is read from cmdValid.
sRunOptions Parse(const std::vector<std::string>& args) {
    sRunOptions options;
    ParseCommandLine(args, options);
    return options;
}

// -pi writes four hex digits and -pc two: 4660 is 0x1234, 300 is 0x12c and keeps its low byte 2c,
// -1 becomes ffff, and "abc" counts as 0. -ps takes the next text even though "-slow" looks like
// an option.
TEST(CommandLine, ComposedCommands) {
    const sRunOptions o = Parse({"-pi", "T", "4660", "-pc", "T", "300", "-pi", "T", "-1", "-ps",
                                 "-slow", "-p", "MF03", "-pc", "x", "abc"});
    EXPECT_TRUE(o.cmdValid);
    EXPECT_EQ(o.cmdCommands,
              (std::vector<std::string>{"IT1234", "CT2c", "ITffff", "-slow", "MF03", "Cx00"}));
    // Runs parallel to cmdCommands, one entry per command at the same index; the 1 belongs to
    // "-slow", the command given with -ps.
    EXPECT_EQ(o.cmdCommandSlow, (std::vector<int>{0, 0, 0, 1, 0, 0}));
}

TEST(CommandLine, OptionRules) {
    // -c net takes the host, and the network poll count stays after a later -c.
    sRunOptions o = Parse({"-c", "net", "host:99", "-c", "com1"});
    EXPECT_TRUE(o.cmdValid);
    EXPECT_EQ(o.cmdPort, "com1");
    EXPECT_EQ(o.cmdNetHost, "host:99");
    EXPECT_EQ(o.comtimeout, 25);

    // Upper-case NET is not the form that takes a host: nothing is stored as host, -b is not
    // swallowed, and the poll count stays at 5 instead of 25.
    o = Parse({"-c", "NET", "-b"});
    EXPECT_TRUE(o.cmdValid);
    EXPECT_EQ(o.comtimeout, 5);
    EXPECT_TRUE(o.cmdNetHost.empty());

    // -C clears an earlier bus listing; a later -b asks for it again.
    o = Parse({"-b+", "-C"});
    EXPECT_TRUE(o.cmdPortList);
    EXPECT_FALSE(o.cmdBusScan);
    // -C resets cmdBusScan but leaves this flag from -b+ standing.
    EXPECT_TRUE(o.cmdBusScanAll);
    o = Parse({"-C", "-b"});
    EXPECT_TRUE(o.cmdPortList && o.cmdBusScan);

    // An argument is taken whatever it looks like; later texts replace earlier.
    o = Parse({"-a", "-b", "-a", "7", "-co", "-x"});
    // The first -a swallows "-b" as its value, which the second -a then replaces by "7". That
    // cmdBusScan stays false shows that -b was never read as an option.
    EXPECT_TRUE(o.cmdValid);
    EXPECT_EQ(o.cmdDeviceAddress, "7");
    EXPECT_EQ(o.cmdComment, "-x");
    EXPECT_FALSE(o.cmdBusScan);

    // A refused second firmware file does not set the speed-up either.
    o = Parse({"-f", "a.bin", "-ff", "b.bin"});
    EXPECT_FALSE(o.cmdValid);
    EXPECT_EQ(o.cmdFirmwareFile, "a.bin");
    EXPECT_FALSE(o.speedup);

    o = Parse({"-pr", "x", "-bd", " 230400baud", "-ds", "123", "-d", "3", "-I", "-l", "-db", "-di",
               "-all", "-dbg", "-q", "-v"});
    EXPECT_TRUE(o.cmdValid);
    // Numbers are read leniently: "x" gives 0 tries, and the blank and the letters around 230400
    // are ignored.
    EXPECT_EQ(o.cmdCommandTries, 0);
    EXPECT_EQ(o.forceBaudrate, 230400);
    EXPECT_TRUE(o.cmdWriteSerial && o.cmdDownload && o.cmdDeviceInfo && o.cmdFileList);
    EXPECT_TRUE(o.cmdSensorList && o.cmdSensorIgnoreType && o.cmdUpdateAll);
    EXPECT_TRUE(o.cmdDebugCommands && o.quiet && o.verbose);
    EXPECT_EQ(o.cmdDownloadName, "3");
}

// Serial ports count from 1 in the text and from 0 in the number, so com10 is 9 and com0 falls to
// -1. USB numbers start at 200, which makes USB2 202; a bare number is taken as it is, and case
// does not matter.
TEST(CommandLine, PortTexts) {
    const struct {
        std::string text;
        int number;
    } cases[] = {
        {"", -1},     {"com1", 0},   {"COM1", 0},   {"com10", 9},  {"com0", -1},
        {"comx", -1}, {"usb", 200},  {"usb0", 200}, {"USB2", 202}, {"5", 5},
        {"250", 250}, {"serial", 0}, {"net", 300},  {"300", 300}, {"rfc2217", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(PortNumberFromText(c.text), c.number) << c.text;
}

// A channel text that is no channel form (a typo, a word) would be read as 0,
// the first serial port, which may be another bus: the command line is
// refused instead, from -c and from TESSARK_PORT alike, and nothing is
// opened. The forms that ask for the automatic search stay as they are.
TEST(CommandLine, ChannelTextsThatNameNoChannel) {
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string reason;  // empty: taken
    } cases[] = {
        {{"-c", "cmo3", "-b"}, {}, "-c cmo3"},
        {{"-c", "bogus"}, {}, "-c bogus"},
        {{"-c", "serial", "-b"}, {}, "-c serial"},
        {{"-c", " 5", "-b"}, {}, "-c  5"},
        {{"-b"}, {{"TESSARK_PORT", "serial"}}, "TESSARK_PORT serial"},
        {{"-b"}, {{"TESSARK_PORT", "cmo3"}}, "TESSARK_PORT cmo3"},
        {{"-c", "com1", "-b"}, {}, ""},
        {{"-c", "COM0", "-b"}, {}, ""},
        {{"-c", "comx", "-b"}, {}, ""},
        {{"-c", "usb", "-b"}, {}, ""},
        {{"-c", "-3", "-b"}, {}, ""},
        {{"-c", "5", "-b"}, {}, ""},
        {{"-c", "", "-b"}, {}, ""},
        {{"-c", "net", "h", "-b"}, {}, ""},
        {{"-b"}, {{"TESSARK_PORT", "net h:4001"}}, ""},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> env = c.env;
        sRunOptions o;
        console::cCapture announced;
        // The environment goes in first, into the same options. A bad TESSARK_PORT must still be
        // refused after the command line "-b", which has no fault of its own, has been parsed.
        ReadEnvironment(EnvironmentOf(env), o);
        ParseCommandLine(c.args, o);
        EXPECT_EQ(o.cmdValid, c.reason.empty()) << c.args[0] << " " << o.cmdPort;
        if (!c.reason.empty()) {
            // The rejected text is repeated unchanged, so " 5" gives "-c  5" with two blanks.
            EXPECT_EQ(o.cmdProblem, c.reason +
                                        ": not a channel (comN, usbN, net HOST, rfc2217 HOST or a "
                                        "port number)");
        }
    }

    // The whole run: exit 1, the reason on standard error, nothing opened.
    int opened = 0;
    // Counts the calls, so even an attempt to open a port that then fails would be noticed.
    const PortFactory previous = SetPortFactory([&opened](int) -> std::unique_ptr<cPhysicalComPort> {
        ++opened;
        return nullptr;
    });
    cVirtualClock clock;
    console::cCapture out;
    diag::cCapture errors;
    EXPECT_EQ(RunProgram({"-c", "cmo3", "-b"}, EnvironmentOf({}), clock), 1);
    SetPortFactory(previous);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(out.Text().find("Opened port"), std::string::npos);
    EXPECT_NE(errors.Text().find("vondrel: -c cmo3: not a channel"), std::string::npos)
        << errors.Text();

    // TESSARK_PORT takes a network device as one text, as it takes a remote
    // serial port.
    const std::map<std::string, std::string> net = {{"TESSARK_PORT", "net 127.0.0.1:4001"}};
    sRunOptions o;
    console::cCapture announced;
    ReadEnvironment(EnvironmentOf(net), o);
    ParseCommandLine({"-b"}, o);
    EXPECT_TRUE(o.cmdValid);
    // The text is split at the blank into the port word and the host, and the poll count rises to
    // 25 just as with "-c net".
    EXPECT_EQ(o.cmdPort, "net");
    EXPECT_EQ(o.cmdNetHost, "127.0.0.1:4001");
    EXPECT_EQ(o.comtimeout, 25);
}

}  // namespace
