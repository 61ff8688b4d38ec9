// USB adapters end to end: the real vondrel with the stand-in libftd2xx.so on
// the loader's path (its adapters lead to vondrel-sim over TCP), and with no
// library and a stand-in sysfs tree whose ttyUSB nodes are the simulator's
// pseudo-terminal.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "../sysfs_tree.h"
#include "harness.h"

namespace {

const std::string kTool = VONDREL_TOOL_PATH;
const std::string kBench = std::string(VONDREL_EXAMPLES_DIR) + "/bench.ini";
const std::string kStandIn = VONDREL_FTDI_STANDIN_DIR;

// The adapters the tool knows: description, line speed, address query.
struct sRow {
    const char* description;
    int baud;
    bool query;
};
const sRow kRows[] = {
    {"Quorvantix USB/Serial", 115200, false}, {"QUORVANTIX-USB-SERIAL", 230400, false},
    {"Sorbel-KRX USB/Serial", 230400, false}, {"SORBEL-KRX-USB-SERIAL", 230400, true},
    {"Tolva-KRX USB/Serial", 230400, false},  {"TOLVA-KRX-USB-SERIAL", 230400, true},
    {"Drellin USB/Serial", 230400, true},     {"DRELLIN-USB-SERIAL", 230400, true},
    {"Tarvo-LG USB/Serial", 230400, false},   {"TARVO-LG-USB-SERIAL", 230400, false},
    {"Sensor-Bus Interface", 230400, false},  {"Leafclip USB/Serial", 230400, true},
    {"Pump Ctrl USB/Serial", 230400, true},   {"Bus Interface 230k", 230400, false},
    {"Bus Interface 19k", 19200, false},      {"Modem USB/Serial", 19200, false},
    {"LEAFCLIP-USB-SERIAL", 19200, false},    {"Spectrometer USB/Serial", 230400, false},
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The simulator with the bench on its pseudo-terminal (COM1) and on TCP, and
// the stand-in library's adapter list and call log beside it.
class UsbAdapterEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim_.Start(kBench, error, true)) << error;
        config_ = sim_.Folder() + "/ftdi.conf";
        log_ = sim_.Folder() + "/ftdi.log";
    }
    void TearDown() override {
        std::remove(config_.c_str());
        std::remove(log_.c_str());
    }

    // An adapter of the list, leading to the simulator.
    std::string Adapter(const std::string& description, const std::string& serial = "FT01",
                        const std::string& more = "") const {
        return "[device]\ndescription = " + description + "\nserial = " + serial +
               "\ntcp = " + std::to_string(sim_.TcpPort()) + "\n" + more;
    }
    void SetAdapters(const std::string& adapters) {
        std::remove(log_.c_str());
        std::ofstream(config_) << "log = " << log_ << "\n" << adapters;
    }
    std::string CallLog() const { return ReadFile(log_); }

    // vondrel with the library of `library` (a folder of the stand-in's
    // builds, or any other folder) on the loader's path.
    e2e::sRun Tool(const std::vector<std::string>& args, const std::string& library = "whole",
                   const std::string& backend = "") {
        const std::string folder =
            library.find('/') == std::string::npos ? kStandIn + "/" + library : library;
        return e2e::RunProgram(kTool, args,
                               {{"LD_LIBRARY_PATH", folder},
                                {"VONDREL_FTDI_STANDIN", config_},
                                {"TESSARK_COMDIR", sim_.Folder()},
                                {"TESSARK_SYSROOT", sysfs_.Root()},
                                {"TESSARK_FTDI", backend}},
                               60000);
    }

    e2e::cSimulator sim_;
    cSysfsTree sysfs_;  // empty: no adapter of the kernel's driver
    std::string config_;
    std::string log_;
};

TEST_F(UsbAdapterEndToEnd, EveryNameOfTheFirstAdapterOpensItAtItsRate) {
    SetAdapters(Adapter("SORBEL-KRX-USB-SERIAL", "FT01", "com = 5\n"));
    for (const char* name : {"usb0", "USB0", "200", "com201"}) {
        const e2e::sRun run = Tool({"-c", name});
        EXPECT_EQ(run.out,
                  "Opened port: USB\nDevice description: SORBEL-KRX-USB-SERIAL\n"
                  "Device Address: 5\n")
            << name;
        EXPECT_EQ(run.err, "") << name;
        EXPECT_EQ(run.exitCode, 0) << name;
        EXPECT_EQ(CallLog(), "open 0\nbaud 0 19200\nlatency 0 2\nbaud 0 230400\nclose 0\n") << name;
        std::remove(log_.c_str());
    }
    // A number past the list is no channel.
    const e2e::sRun run = Tool({"-c", "usb1"});
    EXPECT_EQ(run.out, "Unable to open communication channel\n");
    EXPECT_EQ(run.exitCode, 1);
}

TEST_F(UsbAdapterEndToEnd, TableRateAndAddressQueryByDescription) {
    std::string adapters;
    for (const sRow& row : kRows) adapters += Adapter(row.description);
    SetAdapters(adapters);
    for (int i = 0; i < static_cast<int>(std::size(kRows)); ++i) {
        const sRow& row = kRows[i];
        std::remove(log_.c_str());
        const e2e::sRun run = Tool({"-c", "usb" + std::to_string(i)});
        const std::string opened =
            "Opened port: USB\nDevice description: " + std::string(row.description) + "\n";
        EXPECT_EQ(run.out, opened + (row.query ? "Device Address: 5\n" : "")) << row.description;
        const std::string baud = "baud " + std::to_string(i) + " " + std::to_string(row.baud);
        EXPECT_NE(CallLog().find(baud + "\nclose"), std::string::npos) << row.description << "\n"
                                                                       << CallLog();
    }
}

TEST_F(UsbAdapterEndToEnd, SearchPrefersAKnownAdapterThenTheFirstSerialPort) {
    SetAdapters(Adapter("FT232R USB UART") + Adapter("Drellin USB/Serial", "D2"));
    e2e::sRun run = Tool({});
    EXPECT_EQ(run.out,
              "Opened port: USB\nDevice description: Drellin USB/Serial\nDevice Address: 5\n");
    EXPECT_EQ(CallLog().find("open 0\nbaud 0 19200\nlatency 0 2\nclose 0\nopen 1\n"), 0u)
        << CallLog();

    // Adapters the table does not know, or that do not open, are passed over.
    SetAdapters(Adapter("FT232R USB UART") +
                Adapter("Drellin USB/Serial", "D2", "open_fails = yes\n"));
    run = Tool({});
    EXPECT_EQ(run.out, "Opened port: COM1\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
}

TEST_F(UsbAdapterEndToEnd, ChannelListing) {
    SetAdapters(Adapter("Drellin USB/Serial", "D1", "com = 5\n") +
                Adapter("Leafclip USB/Serial", "L2", "info_fails = yes\n") +
                Adapter("Tolva-KRX USB/Serial", "T3", "open_fails = yes\n") +
                Adapter("FT232R USB UART", "A9", "com = -1\n") +
                Adapter("Modem USB/Serial", "M5", "refuse_baud = 19200\n"));
    const e2e::sRun run = Tool({"-C"});
    EXPECT_EQ(run.out,
              "\nusb0 \"Drellin USB/Serial\" \"D1\" (com5)\n"
              "usb1 \"\" \"\"\n"
              "usb3 \"FT232R USB UART\" \"A9\"\n"
              "com1\n\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
    // An adapter whose information fails matches no row: the default rate.
    EXPECT_NE(CallLog().find("open 1\nbaud 1 19200\nlatency 1 2\nbaud 1 19200\nclose 1"),
              std::string::npos)
        << CallLog();
}

TEST_F(UsbAdapterEndToEnd, DeviceJobsOverTheAdapter) {
    SetAdapters(Adapter("Bus Interface 230k"));
    e2e::sRun run = Tool({"-c", "usb0", "-q", "-b"});
    EXPECT_EQ(run.out,
              "\nadr type                 rev  \n"
              "  1 Sorbel-KRX            18 (0x0312) \n"
              "  5 Drellin                3 (0x7003) \n"
              " 12 Tarvo-LG               7 (0x8807) \n");
    run = Tool({"-c", "usb0", "-q", "-I"});
    EXPECT_EQ(run.out,
              "\ndevice type         : Sorbel-KRX (0x03)\n"
              "firmware rev        : 18 (0x12)\n"
              "firmware build time : 2020-09-13 12:26:40\n"
              "build/svn           : 1234\n"
              "programming time    : 2021-01-14 08:25:36\n"
              "programming tool    : vondrel\n");
    EXPECT_EQ(run.exitCode, 0);
    run = Tool({"-c", "usb0", "-q", "-pi", "T", "4660", "-p", "CT2c"});
    EXPECT_EQ(run.out, "IT1234CT2c");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 0);
}

TEST_F(UsbAdapterEndToEnd, MissingOrIncompleteLibraryLeavesOnlySerialPorts) {
    SetAdapters(Adapter("Drellin USB/Serial"));
    for (const std::string& library : {sim_.Folder() + "/nothing", std::string("without_read")}) {
        e2e::sRun run = Tool({"-C"}, library);
        EXPECT_EQ(run.out, "\ncom1\n\n") << library;
        EXPECT_EQ(run.err, "") << library;
        run = Tool({"-c", "usb0"}, library);
        EXPECT_EQ(run.out, "Unable to open communication channel\n") << library;
        EXPECT_EQ(run.exitCode, 1) << library;
        run = Tool({}, library);
        EXPECT_EQ(run.out, "Opened port: COM1\n") << library;
        EXPECT_EQ(run.err, "") << library;
        EXPECT_EQ(CallLog(), "") << library;
    }
    // Without the latency timer's entry point the adapter works as it is.
    const e2e::sRun run = Tool({"-c", "usb0", "-q", "-a", "1", "-p", "CT2c"}, "without_latency");
    EXPECT_EQ(run.out, "CT2c");
    EXPECT_EQ(CallLog(), "open 0\nbaud 0 19200\nbaud 0 230400\nclose 0\n");
}

TEST_F(UsbAdapterEndToEnd, ShortWriteAndUnpluggedAdapterTimeOut) {
    SetAdapters(Adapter("Bus Interface 230k", "S1", "short_write = yes\n"));
    e2e::sRun run = Tool({"-c", "usb0", "-q", "-a", "1", "-p", "CT2c", "-pr", "1"});
    EXPECT_EQ(run.out, "FTDI write failedERROR: CT2c: Timeout\n");
    EXPECT_EQ(run.exitCode, 0);

    // Gone after two frames: the rest fail at once and time out, the run ends.
    SetAdapters(Adapter("Bus Interface 230k", "S1", "unplug_after = 2\n"));
    run = Tool({"-c", "usb0", "-q", "-a", "1", "-p", "CT2c", "-p", "CT2c", "-p", "CT2c", "-p",
                "CT2c", "-pr", "2"});
    EXPECT_EQ(run.out,
              "CT2cCT2cFTDI write failedFTDI write failedERROR: CT2c: Timeout\n"
              "FTDI write failedFTDI write failedERROR: CT2c: Timeout\n");
    // The library said the adapter failed: the run fails, and says why.
    EXPECT_EQ(run.err, "vondrel: the channel was lost: usb0: I/O error\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_LT(run.wallMs, 5000);
}

TEST_F(UsbAdapterEndToEnd, TextsWithoutTerminatorOrWithControlBytesStayOnOneLine) {
    const std::string longText = "Drellin\\x0aUSB" + std::string(300, 'x');
    SetAdapters(Adapter(longText, "S\\x0d\\x01N\\x7f", "com = 3\n"));
    const e2e::sRun run = Tool({"-C"});
    const std::string description = "Drellin?USB" + std::string(256 - 11, 'x');
    EXPECT_EQ(run.out, "\nusb0 \"" + description + "\" \"S??N?\" (com3)\ncom1\n\n");
    EXPECT_EQ(run.err, "");
}

// No library: the kernel driver's adapters, listed in the stand-in sysfs tree,
// with nodes that are the simulator's pseudo-terminal (also COM1).
TEST_F(UsbAdapterEndToEnd, KernelDriverAdaptersWithoutTheLibrary) {
    const std::string noLibrary = sim_.Folder() + "/nothing";
    sysfs_.AddAdapter(10, "Leafclip USB/Serial", "L10", sim_.LinkPath());
    sysfs_.AddAdapter(2, "FT232R USB UART", "A2", sim_.LinkPath());
    sysfs_.AddAdapter(4, "Drellin USB/Serial", "D4", "");  // its node went away
    e2e::sRun run = Tool({"-C"}, noLibrary);
    EXPECT_EQ(run.out,
              "\nusb0 \"FT232R USB UART\" \"A2\" (com1)\n"
              "usb2 \"Leafclip USB/Serial\" \"L10\" (com1)\n"
              "com1\n\n");
    EXPECT_EQ(run.err, "");

    // The search passes the unknown adapter over and takes the known one.
    run = Tool({}, noLibrary);
    EXPECT_EQ(run.out,
              "Opened port: USB\nDevice description: Leafclip USB/Serial\nDevice Address: 5\n");
    run = Tool({"-c", "usb0"}, noLibrary);
    EXPECT_EQ(run.out, "Opened port: USB\nDevice description: FT232R USB UART\n");
    run = Tool({"-c", "com203", "-q", "-a", "1", "-I"}, noLibrary);
    EXPECT_EQ(run.out.find("\ndevice type         : Sorbel-KRX (0x03)\n"), 0u) << run.out;
    run = Tool({"-c", "usb2", "-q", "-a", "1", "-p", "CT2c"}, noLibrary);
    EXPECT_EQ(run.out, "CT2c");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(CallLog(), "");
}

// Writes that the adapter refuses, or never takes, fail the exchange: at once,
// or when the write time-out the tool sets runs out (the library alone would
// wait for ever). The job's tries then run out as with a silent device.
TEST_F(UsbAdapterEndToEnd, FailingOrStalledWritesFailTheExchangeInTime) {
    const struct {
        const char* fault;
        const char* verbose;
        long leastMs;  // three tries of the write time-out, or none
        const char* err;  // an I/O error says the adapter is gone: the run fails
        int exitCode;
    } cases[] = {
        {"write_fails = yes\n", "vondrel: USB write failed: 0 of 9 bytes taken (FTDI status 4)\n",
         0, "vondrel: the channel was lost: usb0: I/O error\n", 1},
        {"write_stalls = yes\n", "vondrel: USB write failed: 0 of 9 bytes taken (FTDI status 0)\n",
         1500, "", 0},
    };
    for (const auto& c : cases) {
        SetAdapters(Adapter("Bus Interface 230k", "S1", c.fault));
        e2e::sRun run = Tool({"-c", "usb0", "-q", "-a", "1", "-p", "CT2c"});
        EXPECT_EQ(run.out,
                  "FTDI write failedFTDI write failedFTDI write failedERROR: CT2c: Timeout\n")
            << c.fault;
        EXPECT_EQ(run.err, c.err) << c.fault;
        EXPECT_EQ(run.exitCode, c.exitCode) << c.fault;
        EXPECT_GE(run.wallMs, c.leastMs) << c.fault;
        EXPECT_LT(run.wallMs, 15000) << c.fault;

        // A download fails at its first exchange and keeps its exit code.
        run = Tool({"-c", "usb0", "-q", "-a", "1", "-d", "2"});
        EXPECT_EQ(run.exitCode, 1) << c.fault << run.out;
        EXPECT_LT(run.wallMs, 15000) << c.fault;

        run = Tool({"-c", "usb0", "-q", "-v", "-a", "1", "-p", "CT2c", "-pr", "1"});
        EXPECT_EQ(run.out, "FTDI write failedERROR: CT2c: Timeout\n") << c.fault;
        EXPECT_NE(run.err.find(c.verbose), std::string::npos) << run.err;
    }
}

// A line speed the adapter refuses leaves the old one in force; -v says so,
// and nothing else changes.
TEST_F(UsbAdapterEndToEnd, RefusedLineSpeedShowsWithVerbose) {
    SetAdapters(Adapter("Bus Interface 230k", "S1", "refuse_baud = 230400,9600\n"));
    const struct {
        std::vector<std::string> args;
        const char* note;
    } cases[] = {
        {{}, "vondrel: line speed 230400 bit/s refused by the adapter (FTDI status 7); 19200 stays\n"},
        {{"-bd", "9600"},
         "vondrel: line speed 9600 bit/s refused by the adapter (FTDI status 7); 19200 stays\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-c", "usb0", "-q", "-a", "1", "-p", "CT2c"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        e2e::sRun run = Tool(args);
        EXPECT_EQ(run.out, "CT2c");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exitCode, 0);
        args.push_back("-v");
        run = Tool(args);
        EXPECT_EQ(run.out, "CT2c");
        EXPECT_NE(run.err.find(c.note), std::string::npos) << run.err;
    }
}

// Without -c the search takes the first adapter whose description it knows;
// -v says of each adapter why it was taken or passed over, and where the
// kernel driver's description came from.
TEST_F(UsbAdapterEndToEnd, VerboseExplainsEachAdapterChoice) {
    const std::string noLibrary = sim_.Folder() + "/nothing";
    sysfs_.AddAdapter(2, "FT232R USB UART", "A2", sim_.LinkPath());
    sysfs_.AddAdapter(10, "Leafclip USB/Serial", "L10", sim_.LinkPath());
    e2e::sRun run = Tool({"-v"}, noLibrary);
    EXPECT_EQ(run.out,
              "Opened port: USB\nDevice description: Leafclip USB/Serial\nDevice Address: 5\n");
    for (const std::string& expected : {
             std::string("vondrel: usb0: ttyUSB2 of the ftdi_sio driver, product \"FT232R USB "
                         "UART\" from ") +
                 sysfs_.Root() + "/sys/bus/usb-serial/drivers/ftdi_sio/ttyUSB2/../../product\n",
             std::string("vondrel: usb0 \"FT232R USB UART\": passed over: not a description the "
                         "adapter table knows (-c usb0 takes it)\n"),
             std::string("vondrel: usb1 \"Leafclip USB/Serial\": taken: the adapter table knows "
                         "its description\n"),
         }) {
        EXPECT_NE(run.err.find(expected), std::string::npos) << expected << run.err;
    }

    // Only an adapter it does not know: the search goes on to the serial
    // ports, silently without -v, and says why with it.
    cSysfsTree unknownOnly;
    unknownOnly.AddAdapter(0, "FT232R USB UART", "A0", sim_.LinkPath());
    const std::map<std::string, std::string> env = {{"LD_LIBRARY_PATH", noLibrary},
                                                    {"TESSARK_COMDIR", sim_.Folder()},
                                                    {"TESSARK_SYSROOT", unknownOnly.Root()}};
    run = e2e::RunProgram(kTool, {}, env, 60000);
    EXPECT_EQ(run.out, "Opened port: COM1\n");
    EXPECT_EQ(run.err, "");
    run = e2e::RunProgram(kTool, {"-v"}, env, 60000);
    EXPECT_EQ(run.out, "Opened port: COM1\n");
    EXPECT_NE(run.err.find("vondrel: usb0 \"FT232R USB UART\": passed over"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("vondrel: searching: no known USB adapter; now the first serial port "
                           "that opens\n"),
              std::string::npos)
        << run.err;

    // Nor any serial port: the reason names the adapter passed over.
    run = e2e::RunProgram(kTool, {},
                          {{"LD_LIBRARY_PATH", noLibrary},
                           {"TESSARK_COMDIR", noLibrary},
                           {"TESSARK_SYSROOT", unknownOnly.Root()}},
                          60000);
    EXPECT_EQ(run.out, "Unable to open communication channel\n");
    EXPECT_EQ(run.err,
              "vondrel: no channel found: no USB adapter with a known description (usb0 \"FT232R "
              "USB UART\" passed over: -c usb0 takes it), and no serial port opens\n");
}

// TESSARK_FTDI takes one backend only, whatever else the machine has.
TEST_F(UsbAdapterEndToEnd, BackendChosenByTheEnvironment) {
    SetAdapters(Adapter("Drellin USB/Serial", "D1"));
    sysfs_.AddAdapter(0, "FT232R USB UART", "K0", sim_.LinkPath());
    e2e::sRun run = Tool({"-c", "usb0"});
    EXPECT_EQ(run.out,
              "Opened port: USB\nDevice description: Drellin USB/Serial\nDevice Address: 5\n");
    run = Tool({"-c", "usb0"}, "whole", "kernel");
    EXPECT_EQ(run.out, "Opened port: USB\nDevice description: FT232R USB UART\n");
    run = Tool({"-C"}, sim_.Folder() + "/nothing", "d2xx");
    EXPECT_EQ(run.out, "\ncom1\n\n");
    EXPECT_EQ(run.err, "");
}

}  // namespace
