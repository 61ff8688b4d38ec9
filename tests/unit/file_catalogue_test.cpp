// "-l": both catalogues as the user reads them, what crosses the wire, and
// every way the listing fails.
#include "protocol/tools.h"
#include "recorder.h"
#include "test_files.h"
#include "tool_run.h"

namespace {

const std::string kRecordHeader = "\n id    start date/time          size      filename\n";
const std::string kSlotHeader = "\n id    start date/time          size    filename \n";
const uint32_t kMay1 = 1714563910;  // 2024-05-01 11:45:10 UTC

// A file that started on 2024-05-01 11:45:10.
sim::sRecordedFile File(int id, int status, int number, uint32_t first, uint32_t last) {
    sim::sRecordedFile f = test::File(id, number, first, last, status);
    f.startTime = kMay1;
    return f;
}

class Catalogue : public ToolOnBus {
  protected:
    // Every command the device received, joined by blanks.
    std::string Commands(int address) {
        std::string all;
        for (const std::string& c : Received(address)) all += (all.empty() ? "" : " ") + c;
        return all;
    }
};

TEST_F(Catalogue, RecordCatalogueOfALogger) {
    sim::sRecordings& r = test::AddRecordings(AddDevice(1, 0x88, 7));
    r.deviceNumber = 1234;
    r.capacity = 1000;
    r.files = {File(3, 1, 7, 0, 511), File(4, 0, 8, 0, 1), File(5, 2, 12345, 0, 0),
               File(9, 7, 8, 998, 1)};
    r.files[2].startTime = 0;
    r.files[2].size = 0xffffffffu;

    const sToolRun run = Run({"-c", "com1", "-q", "-l", "-x", "0x41"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, kRecordHeader +
                           "  3    2024-05-01 11:45:10       512    M34-0007.KRX\n"
                           "  5    1970-01-01 00:00:00    4294967295    M34-12345.KRX (partial)\n"
                           "  9    2024-05-01 11:45:10         4    M34-0008.KRX (partial)\n"
                           "\nsending dravik-charater 0x41\n\n");
    // The run goes on after the listing: the wake byte is its last act.
    EXPECT_EQ(Commands(1), "V ML00");
    EXPECT_EQ(bus.RawLog().back(), 'A');

    // The text of -d is the list parameter: decimal, low 8 bits.
    const struct {
        const char* d;
        const char* command;
    } parameters[] = {{"26", "ML1a"}, {"300", "ML2c"}, {"x", "ML00"}, {"5", "ML05"}};
    for (const auto& p : parameters) {
        bus.ClearLogs();
        EXPECT_EQ(Run({"-c", "com1", "-q", "-l", "-d", p.d}).code, 0);
        EXPECT_EQ(Commands(1), std::string("V ") + p.command);
    }

    // No records at all: the header alone.
    r.files.clear();
    EXPECT_EQ(Run({"-c", "com1", "-q", "-l"}).out, kRecordHeader);
}

// Both catalogues as recorded listings: what the user reads and every frame
// on the wire in both directions, equal byte for byte to tests/data.
TEST_F(Catalogue, RecordedListingsEqualTheReference) {
    sim::sRecordings& slots = test::AddRecordings(AddDevice(1, 0x72, 2));
    slots.deviceNumber = 1931;
    slots.capacity = 500;
    slots.catalogueSlots = 8;
    slots.newestId = 1;
    slots.files = {File(1, 2, 44, 480, 20), File(0, 2, 43, 100, 479), File(7, 1, 42, 0, 99),
                   File(6, 2, 41, 10, 10)};
    slots.files[1].startTime = kMay1 - 86400;
    slots.files[2].startTime = kMay1 - 2 * 86400;
    sim::sRecordings& records = test::AddRecordings(AddDevice(2, 0x88, 12));
    records.deviceNumber = 2024;
    records.capacity = 100000;
    records.files = {File(1, 1, 11, 0, 9999), File(2, 0, 12, 0, 0), File(3, 3, 13, 99990, 9),
                     File(4, 1, 14, 10, 10)};
    records.files[3].startTime = 0x7fffffff;
    std::string frames;
    bus.SetLog([&frames](const std::string& line) { frames += line + "\n"; });

    std::string out;
    for (const char* address : {"1", "2"}) {
        const sToolRun run = Run({"-c", "com1", "-q", "-a", address, "-l"});
        EXPECT_EQ(run.code, 0) << address;
        out += run.out;
    }
    EXPECT_EQ(out, test::TestData("catalogue_listing.out"));
    EXPECT_EQ(frames, test::TestData("catalogue_listing.frames"));
}

TEST_F(Catalogue, ModemRecordsCarryTheirOwnDeviceNumbers) {
    sim::cDevice& modem = AddDevice(1, 0xf1, 1);
    // Header device number 0x1111 is not read; records of 28 characters.
    modem.Data().commands["ML00"] =
        "ML1111"
        "0301000a66322b4600000010"
        "0007"
        "0401000b66322b4600000020"
        "04d2";
    EXPECT_EQ(Run({"-c", "com1", "-q", "-l"}).out,
              kRecordHeader +
                  "  3    2024-05-01 11:45:10        16    M07-0010.KRX\n"
                  "  4    2024-05-01 11:45:10        32    M34-0011.KRX\n");
}

TEST_F(Catalogue, SlotCatalogueNewestFirstWithWrapAround) {
    sim::sRecordings& r = test::AddRecordings(AddDevice(1, 0x04, 7));
    r.deviceNumber = 7;
    r.capacity = 100;
    r.newestId = 0;
    r.files = {File(0, 2, 1, 5, 2), File(15, 1, 2, 2, 5), File(13, 2, 3, 0, 0)};

    sToolRun run = Run({"-c", "com1", "-q", "-l"});
    EXPECT_EQ(run.code, 0);
    // Slot 14 is empty and ends the walk; types 04 to 06 list W names.
    EXPECT_EQ(run.out, kSlotHeader +
                           "  0    2024-05-01 11:45:10        98    W07-0001.KRX\n"
                           " 15    2024-05-01 11:45:10         4    W07-0002.KRX (partial)\n"
                           "\n");
    EXPECT_EQ(Commands(1), "V MS MI00 MI0f MI0e");

    // Type 03 lists D names; a full catalogue ends after its slot count.
    bus.Device(1)->Data().type = 0x03;
    r.catalogueSlots = 3;
    r.newestId = 1;
    r.files = {File(0, 2, 4, 0, 0), File(1, 2, 5, 1, 1), File(2, 3, 10000, 7, 7)};
    bus.ClearLogs();
    run = Run({"-c", "com1", "-q", "-l"});
    EXPECT_EQ(run.out, kSlotHeader +
                           "  1    2024-05-01 11:45:10         1    D07-0005.KRX\n"
                           "  0    2024-05-01 11:45:10         1    D07-0004.KRX\n"
                           "  2    2024-05-01 11:45:10         1    D07-10000.KRX (partial)\n"
                           "\n");
    EXPECT_EQ(Commands(1), "V MS MI01 MI00 MI02");

    // An empty first slot: the header and an empty line.
    r.files.clear();
    EXPECT_EQ(Run({"-c", "com1", "-q", "-l"}).out, kSlotHeader + "\n");
}

TEST_F(Catalogue, EveryFailureEndsTheRunWithItsLine) {
    sim::cDevice& device = AddDevice(1, 0x70, 1);
    test::OnCommand(device, "ML", [](sim::cDevice& d, const std::string&) {
        ++d.Data().faults.badChecksumAnswers;
    });
    test::OnCommand(device, "MI0e", [](sim::cDevice& d, const std::string&) {
        d.Data().faults.skipAnswers = 1000;
    });
    sim::sRecordings& r = test::AddRecordings(device);
    r.capacity = 10;
    r.newestId = 15;
    r.files = {File(15, 2, 1, 0, 0), File(14, 2, 2, 1, 1)};
    const std::string slotLines =
        kSlotHeader + " 15    2024-05-01 11:45:10         1    W00-0001.KRX\n";

    const struct {
        const char* what;
        std::function<void(sim::sDeviceData&)> setup;
        std::string out;
    } cases[] = {
        // An answer missing in the middle keeps the lines printed so far.
        {"MI silent", [](sim::sDeviceData&) {}, slotLines + "error: failed\n"},
        {"V silent", [](sim::sDeviceData& d) { d.faults.silent = true; }, "error: failed\n"},
        {"V wrong echo", [](sim::sDeviceData& d) { d.commands["V"] = "X7001"; }, "error: failed\n"},
        // Too short to hold a type: its checksum digits are no type.
        {"V too short", [](sim::sDeviceData& d) { d.commands["V"] = "V"; }, "error: failed\n"},
        {"ML bad checksum", [](sim::sDeviceData& d) { d.type = 0x88; }, "error: failed\n"},
        {"MS wrong echo", [](sim::sDeviceData& d) { d.commands["MS"] = "MX0f10"; },
         "error: failed\n"},
        {"no catalogue", [](sim::sDeviceData& d) { d.type = 0x3c; },
         "downloading not supported for this device!\n"},
        // Type digits are compared as text: upper case is not "f1".
        {"upper case type", [](sim::sDeviceData& d) { d.commands["V"] = "VF101"; },
         "downloading not supported for this device!\n"},
    };
    for (const auto& c : cases) {
        sim::sDeviceData saved = device.Data();
        c.setup(device.Data());
        const sToolRun run = Run({"-c", "com1", "-q", "-l", "-x", "0x41"});
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_EQ(run.code, 1) << c.what;
        // The run ended: no wake byte.
        EXPECT_EQ(bus.RawLog().find('A'), std::string::npos) << c.what;
        bus.ClearLogs();
        device.Data() = saved;
    }
}

TEST_F(Catalogue, ListingTakesPrecedenceOverInformationAndDownload) {
    sim::sRecordings& r = test::AddRecordings(AddDevice(1, 0x03, 1));
    r.capacity = 10;
    r.files = {File(0, 2, 1, 0, 0)};
    const sToolRun run = Run({"-c", "com1", "-q", "-l", "-I", "-d", "0", "-n", "9"});
    EXPECT_EQ(run.code, 0);
    // Neither "WR" nor "MF" is sent; the address change after the listing runs.
    EXPECT_EQ(Commands(9), "V MS MI00 MI0f !09");
}

}  // namespace
