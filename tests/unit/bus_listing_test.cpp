// Opening the channel, listing the bus and the channels, and settling the
// device address, as the user sees them on standard output.
#include "protocol/frame_codecs.h"
#include "tool_run.h"

namespace {

const std::string kHeader = "\nadr type                 rev  \n";

// The short scan covers addresses 0 to 32 and 255, the one with -b+ all 256. A row gives the
// revision in decimal, then type and revision together in hex: type 0x88 with revision 0x2a reads
// 42 and 0x882a.
TEST_F(ToolOnBus, ListsTheDevicesThatAnswer) {
    AddDevice(1, 0x05, 18);
    AddDevice(12, 0x88, 0x2a);
    AddDevice(32, 0x3f, 1);  // no name for this type
    AddDevice(33, 0x70, 3);  // outside the short scan
    AddDevice(255, 0x03, 7);

    const sToolRun run = Run({"-c", "com1", "-b"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "Opened port: COM1\n" + kHeader +
                           "  1 Tolva-KRX/II          18 (0x0512) \n"
                           " 12 Tarvo-LG              42 (0x882a) \n"
                           " 32                        1 (0x3f01) \n"
                           "255 Sorbel-KRX             7 (0x0307) \n");

    const sToolRun all = Run({"-c", "com1", "-b+", "-q"});
    EXPECT_EQ(all.out, kHeader +
                           "  1 Tolva-KRX/II          18 (0x0512) \n"
                           " 12 Tarvo-LG              42 (0x882a) \n"
                           " 32                        1 (0x3f01) \n"
                           " 33 Drellin                3 (0x7003) \n"
                           "255 Sorbel-KRX             7 (0x0307) \n");
}

TEST_F(ToolOnBus, ListingRowShowsTheDigitsAsReceived) {
    // The checksum is taken over the raw text, so the answer counts as valid, and its digits
    // replace the type and revision 0 given to the device. The hex column keeps their upper case;
    // the decimal one is worked out, 0x1B being 27.
    AddDevice(3, 0, 0).Data().faults.rawAnswer = "03V0A1B" + itoh(CalcChk("03V0A1B")) + "\r";
    const sToolRun run = Run({"-c", "com1", "-b", "-q"});
    EXPECT_EQ(run.out, kHeader + "  3 Quorvantix-600        27 (0x0A1B) \n");
}

TEST_F(ToolOnBus, ScanCostsTwoPollsTwoTriesPerAddress) {
    const sToolRun run = Run({"-c", "com1", "-b", "-q"});
    EXPECT_EQ(run.out, "No devices found\n");
    // 34 addresses, two tries each, two polls a try and 25 ms a poll make 3400 ms of virtual time.
    EXPECT_EQ(run.elapsedMs, 34 * 2 * 2 * 25);

    const sToolRun all = Run({"-c", "com1", "-b+", "-q"});
    EXPECT_EQ(all.elapsedMs, 256 * 2 * 2 * 25);

    // An answering device adds only its own exchanges.
    AddDevice(4, 0x05, 1);
    const sToolRun one = Run({"-c", "com1", "-b", "-q"});
    // The 33 silent addresses cost 100 ms each and the device at 4 two exchanges of one poll, 3350
    // ms together.
    EXPECT_EQ(one.elapsedMs, 33 * 100 + 25 + 25);
}

TEST_F(ToolOnBus, ChannelMessages) {
    // Ports count from 0 and COM names from 1, so port 4 is COM5; a bare number after -c is the
    // port number.
    ports.Attach(4, bus);
    EXPECT_EQ(Run({"-c", "com5"}).out, "Opened port: COM5\n");
    EXPECT_EQ(Run({"-c", "com5", "-q"}).out, "");
    EXPECT_EQ(Run({"-c", "4"}).out, "Opened port: COM5\n");
    const sToolRun missing = Run({"-c", "com9"});
    EXPECT_EQ(missing.out, "Unable to open communication channel\n");
    EXPECT_EQ(missing.code, 1);
    // The second argument sets environment variables for the run. TESSARK_PORT names the channel
    // when no -c is given.
    EXPECT_EQ(Run({}, {{"TESSARK_PORT", "COM5"}}).out,
              "using COM5 from TESSARK_PORT\nOpened port: COM5\n");
}

TEST_F(ToolOnBus, ForcedBaudRateReplacesTheAutomaticChoice) {
    // USB channels start at port 200, which makes this one usb0. Its description selects 230400
    // until -bd gives a rate.
    ports.Attach(200, bus, {"Sorbel-KRX USB/Serial", "S1", true, -1});
    Run({"-c", "usb0", "-q"});
    EXPECT_EQ(ports.Baudrate(200), 230400);
    Run({"-c", "usb0", "-q", "-bd", "9600"});
    EXPECT_EQ(ports.Baudrate(200), 9600);
}

TEST_F(ToolOnBus, AutomaticSearchPrefersAKnownUsbAdapter) {
    sim::cBus usbBus;
    ports.Attach(203, usbBus, {"Tarvo-LG USB/Serial", "T9", true, 7});
    // The unknown cable has the lower port number, so a search that took the first USB port would
    // fail here.
    ports.Attach(201, usbBus, {"Somebody's cable", "X", true, -1});
    EXPECT_EQ(Run({}).out, "Opened port: USB\nDevice description: Tarvo-LG USB/Serial\n");
    EXPECT_EQ(ports.Baudrate(203), 230400);
}

TEST_F(ToolOnBus, AutomaticSearchFallsBackToTheFirstSerialPort) {
    sim::cBus usbBus;
    ports.Attach(200, usbBus, {"Somebody's cable", "X", true, -1});
    // Port 7 is COM8; the search settles on the lower COM1, which the fixture provides, and passes
    // over the unknown cable.
    ports.Attach(7, bus);
    EXPECT_EQ(Run({}).out, "Opened port: COM1\n");
    EXPECT_EQ(ports.Baudrate(0), 19200);
}

// Does without the ToolOnBus fixture, whose COM1 the search would fall back to. Port -1 asks for
// the search, and one that finds nothing leaves the object closed, with an empty name and number
// -1.
TEST(AutomaticSearch, UnknownAdapterAloneOpensNothing) {
    cVirtualClock clock;
    sim::cBus bus;
    sim::cScopedPorts ports(clock);
    ports.Attach(200, bus, {"Somebody's cable", "X", true, -1});
    cSimpleComProc proc(-1, 19200, clock);
    EXPECT_FALSE(proc.IsOpen());
    EXPECT_EQ(proc.GetPortName(), "");
    EXPECT_EQ(proc.GetComPortNumber(), -1);
    // A given USB number opens whatever the description, at the default rate.
    cSimpleComProc given(200, 19200, clock);
    EXPECT_TRUE(given.IsOpen());
    EXPECT_EQ(ports.Baudrate(200), 19200);
}

TEST_F(ToolOnBus, AddressQueryForTheMarkedAdapters) {
    sim::cBus usbBus;
    ports.Attach(200, usbBus, {"DRELLIN-USB-SERIAL", "D1", true, -1});
    ports.Attach(201, usbBus, {"Drellin USB/Serial ", "D2", true, -1});  // not the same text
    sim::sDeviceData data;
    data.address = 0x2c;
    data.type = 0x70;
    data.answersQuery = true;
    usbBus.AddDevice(data);

    EXPECT_EQ(Run({"-c", "usb0", "-x", "1"}).out,
              "Opened port: USB\nDevice description: DRELLIN-USB-SERIAL\n"
              "Device Address: 44\n\nsending dravik-charater 0x01\n\n");
    // The query is the bare address fe with its checksum aa and no command, and it goes out first.
    // The address 0x2c is printed as 44.
    EXPECT_EQ(usbBus.Frames().front().bytes, "feaa\r");

    // An address given, or a bus listing, means no query.
    usbBus.ClearLogs();
    Run({"-c", "usb0", "-q", "-a", "0x10"});
    Run({"-c", "usb0", "-q", "-b"}, {});
    Run({"-c", "usb1", "-q"});
    for (const auto& frame : usbBus.Frames()) EXPECT_NE(frame.bytes, "feaa\r");
}

TEST_F(ToolOnBus, ChannelListing) {
    sim::cBus usbBus;
    ports.Attach(200, usbBus, {"Sorbel-KRX USB/Serial", "KX100", true, 5});
    ports.Attach(202, usbBus, {"Odd cable", "", true, -1});
    ports.Attach(9, bus);
    sim::sDeviceData data;
    data.address = 2;
    data.type = 0x03;
    data.revision = 9;
    usbBus.AddDevice(data);

    const sToolRun plain = Run({"-b", "-C", "-q"});
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.out,
              "\nusb0 \"Sorbel-KRX USB/Serial\" \"KX100\" (com5)\nusb2 \"Odd cable\" \"\"\n"
              "com1\ncom10\n\n");

    const sToolRun scanned = Run({"-C", "-b+"});
    // Both USB ports are attached to the same simulated bus, so its one device shows up under
    // each.
    EXPECT_EQ(scanned.out,
              "\nopened port: Sorbel-KRX USB/Serial\nadr type                 rev  \n"
              "  2 Sorbel-KRX             9 (0x0309) \n"
              "opened port: Odd cable\nadr type                 rev  \n"
              "  2 Sorbel-KRX             9 (0x0309) \n"
              "opened port: COM1\nno devices found\n\n"
              "opened port: COM10\nno devices found\n\n\n");
}

}  // namespace

namespace {

TEST(AdapterTable, LineSpeedByExactDescription) {
    const struct {
        std::string description;
        int baud;
    } cases[] = {
        {"Quorvantix USB/Serial", 115200},
        {"Leafclip USB/Serial", 230400},
        {"LEAFCLIP-USB-SERIAL", 19200},
        {"Bus Interface 19k", 19200},
        {"leafclip usb/serial", 4800},
        {"Leafclip USB/Serial ", 4800},
        {"", 4800},
    };
    // 4800 is the fallback handed in, so getting it back means that the description was not found;
    // a change of case or a trailing space is enough for that.
    for (const auto& c : cases)
        EXPECT_EQ(cSimpleComProc::GetDeviceBaudrate(c.description, 4800), c.baud) << c.description;
}

}  // namespace
