// Firmware updates of bus devices against simulated bootloaders: the flash a
// device ends up with, the lines the user reads, the exit code, and that a
// refused file never reaches the device.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "firmware/binfile.h"
#include "protocol/device_identity.h"
#include "sim/bootloader_behaviour.h"
#include "sim/firmware_image.h"
#include "sim/text.h"
#include "tool_run.h"

namespace {

using Flash = std::map<int, std::string>;
// 49152 bytes are 384 pages of 128, numbered 0 to 0x17f. The last one starts at 383 * 128 =
// 0xBF80, where the raw image keeps its vectors. A file of this size is taken as a raw image, even
// when its content is random or starts with valid marks.
constexpr size_t kRawImageSizeForTest = 49152;

// Each test writes an image to a temporary folder, puts simulated devices with bootloaders on the
// bus and runs the tool on that file. It then compares three views of the same run: the tool's
// output and exit code, the frames on the bus, and the state of the simulated bootloader, such as
// its flash and page order.
class FirmwareUpdate : public ToolOnBus {
  protected:
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // holds the real folder name afterwards. When it returns null, the files go straight into
    // /tmp.
    FirmwareUpdate() {
        char pattern[] = "/tmp/vondrel-fw-XXXXXX";
        dir_ = mkdtemp(pattern) ? pattern : "/tmp";
    }
    // rmdir removes a folder only when it is empty, so the files go first. A test that creates a
    // file without Write has to add its path to files_ itself.
    ~FirmwareUpdate() override {
        for (const auto& path : files_) ::unlink(path.c_str());
        ::rmdir(dir_.c_str());
    }

    // The name comes from the number of files so far, fw0.bin, then fw1.bin, so several images can
    // exist in one test. The stream is a temporary that closes at the end of its statement, so the
    // bytes are in the file before the tool opens it.
    std::string Write(const std::string& bytes) {
        const std::string path = dir_ + "/fw" + std::to_string(files_.size()) + ".bin";
        std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
        files_.push_back(path);
        return path;
    }

    // A device with a bootloader that hears only at the tool's line rate.
    std::shared_ptr<sim::cBootloaderBehaviour> AddUpdatable(int address, int type, int subType,
                                                            sim::eBootloaderKind kind,
                                                            int revision = 0x12) {
        // A subType of -1 makes a device that answers "V" but gives no sub device type. The line
        // rate is handed over as a function, not as a number, because the tool may change it in
        // the middle of a run and the bootloader has to see the rate of the moment.
        sim::cDevice& device = AddDevice(address, type, revision);
        device.Data().subType = subType;
        sim::sBootloaderSetup setup;
        setup.kind = kind;
        return sim::AddBootloader(device, setup, [this] { return ports.Baudrate(0); });
    }

    // What the device at `address` got that changes its state: anything but
    // the identity queries.
    std::vector<std::string> Changing(int address) {
        // Frames that are not valid are left out, as are those for other addresses. Tests ask this
        // for 255 as well as for the device's own address, because a bootloader can be addressed
        // at either.
        std::vector<std::string> changing;
        for (const auto& frame : bus.Frames()) {
            if (frame.valid && frame.address == address && frame.command != "V" &&
                frame.command != "VV") {
                changing.push_back(frame.command);
            }
        }
        return changing;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

// The expected content of one flash page. The offset is checked first because substr throws when
// it starts past the end. With 612 data bytes after a 16-byte header, page 2 of 256 bytes starts
// at 528, gets the last 100 bytes and is filled with 156 bytes of 0xff.
std::string Page(const std::string& bytes, size_t offset, size_t size) {
    std::string page = offset < bytes.size() ? bytes.substr(offset, size) : std::string();
    page.resize(size, '\xff');
    return page;
}

// The page count is a parameter because the procedures round differently: 1000 bytes make 7 pages
// on the xmega, while 612 bytes make 3 on controller 2. Revision, build date and SVN are fixed
// text, so this fits images that keep the defaults of sImageFields for them. SVN 4660 is 0x1234,
// the same two bytes the information record is checked for.
std::string InfoBlock(const std::string& controller, const std::string& device, int subType,
                      int size, int pages) {
    char sub[8];
    snprintf(sub, sizeof sub, "0x%02x", subType);
    return "Controller          : " + controller + "\nDevice Type         : " + device +
           "\nSub Device Type     : " + sub + "\nFirmware Size       : " + std::to_string(size) +
           " byte (" + std::to_string(pages) +
           " pages)\nFirmware Revision   : 2 (0x02)\nBuild Date          : 2023-11-14 "
           "22:13:20\nSVN                 : 4660\n\n";
}

// The same image goes to both crypted bootloader kinds, which differ in the address they answer
// at. The lines the user reads, the flash and the information record must not depend on that.
TEST_F(FirmwareUpdate, XmegaImageLandsInFlashWithItsInformationRecord) {
    for (auto kind : {sim::eBootloaderKind::kCrypted255, sim::eBootloaderKind::kCrypted}) {
        bus = sim::cBus();
        auto boot = AddUpdatable(5, 0x70, 0x00, kind);
        // 1000 data bytes: seven whole pages, the rest is dropped.
        sim::sImageFields fields;
        fields.dataLength = 1000;
        const std::string image = sim::BuildImage(fields);
        const time_t before = time(nullptr);
        const sToolRun run = Run({"-c", "com1", "-q", "-a", "5", "-f", Write(image)});
        EXPECT_EQ(run.code, 0);
        // Seven pages are written but one page line is expected, because progress is printed for
        // page 0 and then for every tenth page.
        EXPECT_EQ(run.out, "\n" + InfoBlock("Atmel xmega128a1", "Drellin (0x70)", 0, 1000, 7) +
                               "enter bootloader mode\nerasing flash memory\nwrite page 0\n"
                               "writing info\nexecute main application\n");
        Flash expected;
        // The data of an xmega image starts after 32 bytes of header, so page 6, the last whole
        // one, covers bytes 800 to 927 of the file.
        for (int page = 0; page < 7; ++page) expected[page] = image.substr(32 + page * 128, 128);
        EXPECT_EQ(boot->Flash(), expected);
        EXPECT_EQ(boot->PageOrder(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
        // A finished update leaves the bootloader, and the device must answer at its own address
        // again, also when its bootloader was reached at 255.
        EXPECT_FALSE(boot->Running());
        EXPECT_EQ(bus.Device(5)->Address(), 5);

        // Build time, programming time, SVN, tool 1, zeros.
        ASSERT_TRUE(boot->InfoRecord());
        const std::string& record = *boot->InfoRecord();
        // The build time is taken over unchanged from bytes 8 to 11 of the image header.
        EXPECT_EQ(record.substr(0, 4), image.substr(8, 4));
        uint32_t programmed = 0;
        // The programming time is stored with its highest byte first. The cast to uint8_t matters:
        // a plain char above 0x7f may be negative, and its sign bits would overwrite the bytes
        // already gathered.
        for (int i = 4; i < 8; ++i) programmed = (programmed << 8) | uint8_t(record[i]);
        // The difference is taken in signed numbers, so a programming time before the start of the
        // run gives a negative value instead of wrapping. Up to 14 hours either way are accepted.
        EXPECT_LE(std::abs(static_cast<long>(programmed) - static_cast<long>(before)), 14 * 3600L);
        // The explicit length fixes the comparison at three bytes: the SVN 0x1234 and the tool
        // number 1. With the 21 zeros that follow from byte 11, the record has 32 bytes.
        EXPECT_EQ(record.substr(8, 3), std::string("\x12\x34\x01", 3));
        EXPECT_EQ(record.substr(11), std::string(21, '\0'));
        // The erase carries the header's erase block; the bootloader is
        // addressed where it answered.
        const int bootAddress = kind == sim::eBootloaderKind::kCrypted ? 5 : 255;
        // The checks in the loop run only when an erase frame is found, so without this flag a run
        // that never erased would pass them unnoticed.
        bool erased = false;
        for (const auto& frame : bus.Frames()) {
            if (frame.command.compare(0, 5, "Pffff") == 0) {
                EXPECT_EQ(frame.address, bootAddress);
                // The erase is a page command with the number ffff. Its data is bytes 16 to 31 of
                // the header, written as 32 hex digits.
                EXPECT_EQ(frame.command, "Pffff" + sim::ToHex(image.substr(16, 16)));
                erased = true;
            }
        }
        EXPECT_TRUE(erased);
    }
}

// The name is taken from the program's own DeviceName, so a test using this checks that the right
// entry is printed but not the wording of the name. Where the wording matters, the tests spell it
// out.
std::string DeviceText(int type) {
    char code[8];
    snprintf(code, sizeof code, "0x%02x", type);
    return DeviceName(type) + " (" + code + ")";
}

// A raw image: data in pages 0 to `lastPage`, noise in the pages the raw
// procedure never writes, and vectors.
std::string RawImage(int lastPage) {
    // The file starts as zeros, which count as empty pages. Page 370 gets noise that must neither
    // reach the flash nor raise the page count: with lastPage 24 the tool is expected to announce
    // 25 pages.
    std::string image(kRawImageSizeForTest, '\0');
    image.replace(0, (lastPage + 1) * 128, sim::PatternBytes((lastPage + 1) * 128, 7));
    image[(lastPage + 1) * 128 - 1] = 1;  // the last page is not empty
    image.replace(370 * 128, 128, sim::PatternBytes(128, 8));
    image.replace(0xBF80, 128, sim::PatternBytes(128, 9));
    return image;
}

// The order of the page writes and the content of the flash are checked separately, because the
// flash map is sorted by page number and cannot show which page came first.
TEST_F(FirmwareUpdate, EveryProcedureWritesTheFilePagesInItsOrder) {
    struct sCase {
        const char* name;
        int controller;
        int type;
        bool raw;
        size_t dataLength;
        std::string lines;  // after the information block
        std::vector<int> order;
        // data page (or raw page) of each written page number; -1 the vectors
        std::map<int, int> source;
    };
    // For controllers 1 and 7 the last whole data page holds the vectors and goes to a page of its
    // own. 690 bytes on controller 1 are five whole pages: 0 to 3 keep their numbers, the fifth
    // goes to 0x17f and the other 50 bytes are dropped. Controller 7 sends its twelfth page to
    // 0x1b5. Controller 2 moves each data page up by one and writes the last one to page 0 at the
    // very end.
    const sCase cases[] = {
        {"controller 1",
         1,
         0x03,
         false,
         5 * 128 + 50,
         "enter bootloader mode\nerasing flash memory\nwrite page 0\nwrite reset vectors\n"
         "execute main application\n",
         {0, 1, 2, 3, 0x17f},
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {0x17f, 4}}},
        {"controller 7",
         7,
         0x04,
         false,
         12 * 128,
         "enter bootloader mode\nerasing flash memory\nwrite page 0\nwrite page 10\n"
         "write reset vectors\nexecute main application\n",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x1b5},
         {{0, 0},
          {1, 1},
          {2, 2},
          {3, 3},
          {4, 4},
          {5, 5},
          {6, 6},
          {7, 7},
          {8, 8},
          {9, 9},
          {10, 10},
          {0x1b5, 11}}},
        // Three pages, the last one short: filled with erased-flash bytes.
        {"controller 2",
         2,
         0x0b,
         false,
         2 * 256 + 100,
         "enter bootloader mode\nErase Flash Memory\n3 pages to write\nWrite page 1\nWrite page 0\n"
         "Execute main application\n",
         {1, 2, 0},
         {{1, 0}, {2, 1}, {0, 2}}},
        {"raw image",
         1,
         0x05,
         true,
         0,
         "enter bootloader mode\nerasing flash memory\n25 pages to write\nwrite page 0\n"
         "write page 10\nwrite page 20\nwrite reset vectors\nexecute main application\n",
         {},
         {}},
        {"raw image, page 0 only",
         1,
         0x05,
         true,
         1,
         "enter bootloader mode\nerasing flash memory\n1 pages to write\nwrite page 0\n"
         "write reset vectors\nexecute main application\n",
         {0, 0x17f},
         {{0, 0}, {0x17f, -1}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bus for each case drops the devices and recorded frames of the case before, which
        // would otherwise share addresses with the new device.
        bus = sim::cBus();
        // The controller-2 application comes back at address 0.
        const int address = c.controller == 2 ? 0 : 6;
        auto boot = AddUpdatable(
            address, c.type, -1,
            c.raw ? sim::eBootloaderKind::kUncrypted : sim::eBootloaderKind::kCrypted255);
        std::string file;
        std::string expectedOut = "\n";
        // Images for these controllers have a header of 16 bytes, not the 32 of an xmega image. A
        // raw image has none, so its page n simply starts at n times 128.
        size_t headerLength = 16;
        size_t pageSize = c.controller == 2 ? 256 : 128;
        std::vector<int> order = c.order;
        std::map<int, int> source = c.source;
        if (c.raw) {
            headerLength = 0;
            const int last = c.dataLength == 1 ? 0 : 24;
            file = RawImage(last);
            // Byte 2 of this image is a sensor controller code: a raw image
            // is still no sensor file.
            EXPECT_EQ(file[2], '\x81');
            if (last == 0) {
                // Only the pages that are never written hold data.
                file = std::string(kRawImageSizeForTest, '\0');
                // Pages 364 to 383 are filled, the last of them being the vectors, and everything
                // below stays zero. The tool must still announce and write page 0, so an image
                // without data in its lower pages counts as one page, not as none.
                file.replace(364 * 128, 20 * 128, sim::PatternBytes(20 * 128, 3));
            } else {
                // The plain raw case leaves order and source empty in the table. They are built
                // here: pages 0 to 24 from the same place in the file, then the vectors.
                for (int p = 0; p <= last; ++p) {
                    order.push_back(p);
                    source[p] = p;
                }
                order.push_back(0x17f);
                source[0x17f] = -1;
            }
        } else {
            sim::sImageFields fields;
            fields.controller = c.controller;
            fields.deviceType = c.type;
            // An image with sub type 0xff belongs to the device added above with -1, which reports
            // no sub type.
            fields.subType = 0xff;
            fields.dataLength = c.dataLength;
            file = sim::BuildImage(fields);
            // Controller 2 counts a short last page, so 612 bytes make 3 pages of 256. The other
            // procedures count whole pages only, so 690 bytes make 5 of 128.
            const int pages = c.controller == 2 ? 3 : static_cast<int>(c.dataLength / 128);
            expectedOut += InfoBlock(McuName(c.controller), DeviceText(c.type), 0xff,
                                     static_cast<int>(c.dataLength), pages);
        }
        const sToolRun run =
            Run({"-c", "com1", "-q", "-a", std::to_string(address), "-f", Write(file)});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, expectedOut + c.lines);
        Flash expected;
        for (const auto& [page, from] : source) {
            // A negative source stands for the vectors at 0xBF80 of a raw image. Other pages are
            // cut after the header, and Page fills up the short one of controller 2.
            expected[page] = from < 0 ? file.substr(0xBF80, 128)
                                      : Page(file, headerLength + from * pageSize, pageSize);
        }
        EXPECT_EQ(boot->Flash(), expected);
        EXPECT_EQ(boot->PageOrder(), order);
        // One erase and one restart show that no step was repeated on a good line. Unlike the
        // xmega procedure, none of these writes an information record.
        EXPECT_EQ(boot->Erases(), 1);
        EXPECT_EQ(boot->Restarts(), 1);
        EXPECT_FALSE(boot->InfoRecord());
    }
}

// The length is compared first because the sizes are unsigned: for a tail longer than the text,
// the subtraction would wrap to a huge position and compare would throw.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every failure of an upload: its line, exit code 1, the wake byte still sent;
// the checks before the bootloader entry send nothing that changes the device.
TEST_F(FirmwareUpdate, FailuresEndTheRunWithTheirLine) {
    sim::sImageFields xmega;  // type 0x70, sub 0
    sim::sImageFields msp;
    msp.controller = 1;
    msp.deviceType = 0x70;
    msp.dataLength = 3 * 128;
    sim::sImageFields mega = msp;
    mega.controller = 2;
    mega.dataLength = 3 * 256;
    // The setup function may change the device and the settings of its bootloader, and runs before
    // the two are joined. Only the end of the output is compared, as the lines before the failure
    // are covered by the tests of good updates.
    struct sCase {
        const char* name;
        std::string file;
        std::function<void(sim::cDevice&, sim::sBootloaderSetup&)> setup;
        std::string tail;
        bool untouched;  // nothing but identity queries reached the device
    };
    // Each of these images differs from the fitting xmega image in a single field, so just one
    // check can refuse it. noPage carries 100 data bytes, less than one page of 128.
    sim::sImageFields otherType = xmega;
    otherType.deviceType = 0x71;
    sim::sImageFields otherSub = xmega;
    otherSub.subType = 1;
    sim::sImageFields code9 = xmega;
    code9.controller = 9;
    sim::sImageFields noPage = xmega;
    noPage.dataLength = 100;
    const auto none = [](sim::cDevice&, sim::sBootloaderSetup&) {};
    const std::string raw = RawImage(3);
    // The cases follow the path of an update: identity, file checks, bootloader entry, erase,
    // pages, information record, restart. The wording belongs to each procedure and is compared
    // exactly. When flash page 2 fails, the xmega line says page 3, the raw line says page 2 and
    // the controller-2 line says page 1, which is the data page stored there.
    const sCase cases[] = {
        {"no identity answer", sim::BuildImage(xmega),
         [](sim::cDevice& d, sim::sBootloaderSetup&) { d.Data().faults.silent = true; },
         "\nERROR: V-command failed\n", true},
        {"device type 0", sim::BuildImage(xmega),
         [](sim::cDevice& d, sim::sBootloaderSetup&) { d.Data().type = 0; },
         "\nERROR: uncrypted bootloader installed, use uncrypted binfile\n"
         "ERROR: DevType does not match\n",
         true},
        {"no container section",
         sim::BuildContainer({sim::BuildImage(otherType), sim::BuildImage(otherSub)}), none,
         "\nERROR: file does not contain firmware for this device\n", true},
        {"device type differs", sim::BuildImage(otherType), none,
         "\nERROR: DevType does not match\n", true},
        {"sub device type differs", sim::BuildImage(otherSub), none,
         "\nERROR: SubDevType does not match\n", true},
        {"shorter than a header", sim::BuildImage(xmega).substr(0, 15), none,
         "\nERROR: binfile too short\n", true},
        {"no complete page", sim::BuildImage(noPage), none, "\nERROR: binfile too short\n", true},
        {"container section past the end",
         sim::BuildContainer({sim::BuildImage(xmega)}).substr(0, 200), none,
         "\nERROR: binfile section runs past the end of the file\n", true},
        {"controller without a procedure", sim::BuildImage(code9), none,
         "\nERROR: no bootloader procedure for controller code 9\n", true},
        {"no bootloader entry", sim::BuildImage(xmega),
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.noEntry = true; },
         "enter bootloader mode\nERROR: not able to enter bootloader mode\n", false},
        {"no entry, revision 00 read as uncrypted", sim::BuildImage(xmega),
         [](sim::cDevice& d, sim::sBootloaderSetup& b) {
             // The application stays in charge and keeps answering "V". Its revision 00 stands
             // where an uncrypted bootloader reports its state 00, which explains the different
             // error line.
             b.noEntry = true;
             d.Data().revision = 0;
         },
         "enter bootloader mode\nERROR: uncrypted bootloader installed, use uncrypted binfile\n",
         false},
        {"raw image, crypted bootloader", raw,
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.noEntry = true; },
         "\nenter bootloader mode\nERROR: crypted bootloader installed, use crypted binfile\n",
         false},
        {"xmega erase", sim::BuildImage(xmega),
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.eraseFails = true; },
         "erasing flash memory\nERROR: erasing of flash memory failed\n", false},
        {"controller 1 erase", sim::BuildImage(msp),
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.eraseFails = true; },
         "erasing flash memory\nerror: erasing of flash memory failed\n", false},
        {"controller 2 erase", sim::BuildImage(mega),
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.eraseFails = true; },
         "Erase Flash Memory\nERROR: erasing of flash memory failed\n", false},
        {"xmega page", sim::BuildImage(xmega),
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.failPage = 2; },
         "write page 0\nERROR: writing of page 3 failed!\n", false},
        {"xmega page from another address", sim::BuildImage(xmega),
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.wrongAddressPage = 1; },
         "write page 0\nERROR: writing of page 2 failed!\n", false},
        {"controller 1 page", sim::BuildImage(msp),
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.wrongAddressPage = 1; },
         "write page 0\nerror: writing of page 2 failed!\n", false},
        {"controller 1 vectors", sim::BuildImage(msp),
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.failPage = 0x17f; },
         "write reset vectors\nerror: writing of reset vectors failed!\n", false},
        {"raw page", raw,
         [](sim::cDevice&, sim::sBootloaderSetup& b) {
             // A crypted bootloader refuses a raw image before a page is written, so the failing
             // page can be reached on an uncrypted one only.
             b.kind = sim::eBootloaderKind::kUncrypted;
             b.failPage = 2;
         },
         "write page 0\nerror: writing of page 2 failed!\n", false},
        {"controller 2 page", sim::BuildImage(mega),
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.failPage = 2; },
         "Write page 1\nWriting of page 1 failed!\n", false},
        {"controller 2 last page", sim::BuildImage(mega),
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.failPage = 0; },
         "Write page 0\nWriting of page 0 failed!\n", false},
        {"xmega information record", sim::BuildImage(xmega),
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.infoFails = true; },
         "writing info\nERROR: writing of info failed!\n", false},
        {"raw image, garbled bootloader answer", raw,
         [this](sim::cDevice&, sim::sBootloaderSetup& b) {
             // The device itself stays out of its bootloader, so the answers at 255 come from the
             // second device added here. They start with X where the tool expects the echo of its
             // V.
             b.noEntry = true;
             // Garbled to "V" too: a good "V" answer at 255 would be a waiting
             // bootloader, and the update would not begin.
             sim::cDevice& garbled = bus.AddDevice(sim::DeviceData(255, 0, 0));
             garbled.Data().commands["V0000"] = "X0000";
             garbled.Data().commands["V"] = "X0000";
         },
         "\nenter bootloader mode\nERROR: not able to enter bootloader mode\n", false},
        {"xmega restart", sim::BuildImage(xmega),
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.noRestart = true; },
         "execute main application\n"
         "ERROR: failed to execute main application or address problem\n",
         false},
        {"controller 1 restart", sim::BuildImage(msp),
         [](sim::cDevice&, sim::sBootloaderSetup& b) { b.noRestart = true; },
         "execute main application\n"
         "error: failed to execute main application or address problem\n",
         false},
        // The controller-2 application answers at address 0; this one does not.
        {"controller 2 restart", sim::BuildImage(mega), none,
         "Execute main application\nFailed to execute main application\n", false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The bus is renewed before the setup function runs, because one of the cases adds a
        // second device to it.
        bus = sim::cBus();
        sim::cDevice& device = AddDevice(4, 0x70, 0x12);
        sim::sBootloaderSetup setup;
        c.setup(device, setup);
        if (c.file.size() == 49152)
            device.Data().subType = -1;  // a device of raw images answers "V" only
        auto boot = sim::AddBootloader(device, setup, [this] { return ports.Baudrate(0); });
        const sToolRun run = Run({"-c", "com1", "-q", "-a", "4", "-x", "7", "-f", Write(c.file)});
        EXPECT_EQ(run.code, 1);
        EXPECT_PRED2(EndsWith, run.out, c.tail + "\nsending dravik-charater 0x07\n\n");
        // The tail above shows the line about the byte. This shows that the byte itself was the
        // last thing on the wire, even after a failed upload.
        EXPECT_EQ(bus.RawLog().back(), '\x07');
        if (c.untouched) {
            // Both addresses are checked, because a bootloader entered by mistake would get its
            // commands at 255 and leave no trace at 4.
            EXPECT_EQ(Changing(4), std::vector<std::string>());
            EXPECT_EQ(Changing(255), std::vector<std::string>());
            EXPECT_EQ(boot->Erases(), 0);
        }
    }
}

// The file is read before the first frame is sent. Even the byte asked for with -x stays out,
// unlike after a failure later in the upload.
TEST_F(FirmwareUpdate, UnreadableFileEndsTheRunBeforeAnythingIsSent) {
    AddUpdatable(1, 0x70, 0, sim::eBootloaderKind::kCrypted255);
    // Missing, a folder, and a device without end.
    for (const std::string& path : {dir_ + "/missing.bin", dir_, std::string("/dev/zero")}) {
        // The empty text stands for the update of a single device with -f, the other for a mass
        // update with -ff, so both ways of starting an update and both options are covered.
        for (const std::string& all : {std::string(), std::string("-all")}) {
            bus.ClearLogs();
            std::vector<std::string> args = {
                "-c", "com1", "-q", "-x", "7", all.empty() ? "-f" : "-ff", path};
            if (!all.empty())
                args.push_back(all);
            const sToolRun run = Run(args);
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(run.out, "ERROR: failed to open binfile\n");
            EXPECT_EQ(bus.RawLog(), "");
        }
    }
}

// An image with more pages than the page command numbers (or than the
// controller's flash holds) is refused before the erase; the largest one that
// fits is written whole.
TEST_F(FirmwareUpdate, ImagesBeyondThePageNumbersAreRefused) {
    // Apart from the first two cases, which use 0x8000 pages, the limit comes from the vector
    // page. Controller 1 has 383 data pages and the vectors at 0x17f, 384 together; controller 7
    // has 437 and the vectors at 0x1b5, 438 together. The largest file here has 8 MiB of data, so
    // it stays below the 16 MiB limit on file size and is refused for its pages.
    const struct {
        int controller;
        int type;
        size_t pages;
        size_t pageSize;
        size_t most;
    } cases[] = {
        {8, 0x70, 0x8000, 128, 0x7fff},  // page 0x8000 would follow the erase number 0x7fff
        {2, 0x0b, 0x8000, 256, 0x7fff},
        {1, 0x03, 385, 128, 384},  // data pages would reach the vector page 0x17f
        {7, 0x04, 439, 128, 438},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controller);
        bus = sim::cBus();
        auto boot =
            AddUpdatable(4, c.type, c.controller == 8 ? 0 : -1, sim::eBootloaderKind::kCrypted255);
        sim::sImageFields fields;
        fields.controller = c.controller;
        fields.deviceType = c.type;
        fields.subType = c.controller == 8 ? 0 : 0xff;
        fields.dataLength = c.pages * c.pageSize;
        const sToolRun run =
            Run({"-c", "com1", "-q", "-a", "4", "-x", "7", "-f", Write(sim::BuildImage(fields))});
        EXPECT_EQ(run.code, 1);
        // The refusal stands right after the first empty line, with no information block before
        // it, and the byte of -x still follows.
        EXPECT_EQ(run.out, "\nERROR: binfile has " + std::to_string(c.pages) +
                               " pages, this bootloader takes at most " + std::to_string(c.most) +
                               "\n\nsending dravik-charater 0x07\n\n");
        EXPECT_EQ(Changing(4), std::vector<std::string>());
        EXPECT_EQ(Changing(255), std::vector<std::string>());
        EXPECT_EQ(boot->Erases(), 0);
    }

    // The largest controller-1 image: data pages 0 to 382, then the vectors.
    bus = sim::cBus();
    auto boot = AddUpdatable(4, 0x03, -1, sim::eBootloaderKind::kCrypted255);
    sim::sImageFields fields;
    fields.controller = 1;
    fields.deviceType = 0x03;
    fields.subType = 0xff;
    fields.dataLength = 384 * 128;
    const std::string image = sim::BuildImage(fields);
    EXPECT_EQ(Run({"-c", "com1", "-q", "-a", "4", "-f", Write(image)}).code, 0);
    // The assert protects the fixed index 382 below, which would read past the end of a shorter
    // list.
    ASSERT_EQ(boot->PageOrder().size(), 384u);
    EXPECT_EQ(boot->PageOrder()[382], 382);
    EXPECT_EQ(boot->PageOrder().back(), 0x17f);
    // The last data page starts at 16 + 383 * 128 and ends with the file, so substr needs no
    // length to return exactly 128 bytes.
    EXPECT_EQ(boot->Flash().at(0x17f), image.substr(16 + 383 * 128));
}

// A FIFO would block the run at the open, and a huge file would be read into
// memory: both are refused at once, before anything reaches the bus.
TEST_F(FirmwareUpdate, FifosAndHugeFilesAreRefusedUnread) {
    AddUpdatable(1, 0x70, 0, sim::eBootloaderKind::kCrypted255);
    const std::string fifo = dir_ + "/fifo.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO was not made by Write, so its path is added by hand and the destructor removes it.
    // It also counts for the numbering: the next file is fw1.bin.
    files_.push_back(fifo);
    // 4 GiB that take no disk space; one byte past the largest firmware file
    // is refused too.
    const std::string huge = Write("");
    // truncate makes the empty file longer without writing data. The LL suffix is needed, as 4 <<
    // 30 does not fit into an int of 32 bits.
    ASSERT_EQ(::truncate(huge.c_str(), 4LL << 30), 0);
    const std::string over = Write("");
    // The parentheses keep the sum right, because + binds tighter than <<. The result is 16777217
    // bytes, the smallest size that must be refused.
    ASSERT_EQ(::truncate(over.c_str(), (16LL << 20) + 1), 0);
    for (const std::string& path : {fifo, huge, over}) {
        for (const char* option : {"-f", "-ff"}) {
            bus.ClearLogs();
            const sToolRun run = Run({"-c", "com1", "-q", "-x", "7", option, path});
            EXPECT_EQ(run.code, 1) << path;
            EXPECT_EQ(run.out, "ERROR: failed to open binfile\n") << path;
            EXPECT_EQ(bus.RawLog(), "") << path;
        }
    }
}

// Five devices stand for the ways a mass update can treat one: updated, of another type, without a
// sub type in its answer, failing at the erase, and beyond the range that is searched. One failure
// must not keep the other matching device from its update.
TEST_F(FirmwareUpdate, MassUpdateOfMatchingDevicesAmongOthers) {
    sim::sImageFields fields;
    fields.dataLength = 2 * 128;
    const std::string image = sim::BuildImage(fields);
    const std::string file = Write(image);
    auto updated = AddUpdatable(2, 0x70, 0, sim::eBootloaderKind::kCrypted255);
    auto otherType = AddUpdatable(3, 0x71, 0, sim::eBootloaderKind::kCrypted255);
    auto shortAnswer = AddUpdatable(5, 0x70, -1, sim::eBootloaderKind::kCrypted255);
    auto failing = AddUpdatable(7, 0x70, 0, sim::eBootloaderKind::kCrypted);
    // Setup gives access to the settings of a bootloader already on the bus. The second run below
    // uses the same way to repair this device.
    failing->Setup().eraseFails = true;
    auto beyond = AddUpdatable(33, 0x70, 0, sim::eBootloaderKind::kCrypted255);

    const std::string info = "\n" + InfoBlock("Atmel xmega128a1", "Drellin (0x70)", 0, 256, 2);
    const std::string written =
        "\nenter bootloader mode\nerasing flash memory\nwrite page 0\nwriting info\n"
        "execute main application\n";
    sToolRun run = Run({"-c", "com1", "-q", "-all", "-f", file, "-x", "0x1b"});
    EXPECT_EQ(run.code, 1);
    // The information about the file is printed once, not for each device. The summary comes after
    // the last update, in order of address, and the byte of -x follows it.
    EXPECT_EQ(run.out, info + "Updating #2\n" + written +
                           "Updating #7\n\nenter bootloader mode\nerasing flash memory\n"
                           "ERROR: erasing of flash memory failed\n"
                           "\n#2 successfully updated\n#7 Update failed\n\n"
                           "\nsending dravik-charater 0x1b\n\n");
    // With 32 bytes of header, the two pages start at bytes 32 and 160 of the file.
    EXPECT_EQ(updated->Flash(), (Flash{{0, image.substr(32, 128)}, {1, image.substr(160, 128)}}));
    EXPECT_EQ(bus.RawLog().back(), '\x1b');
    for (int address : {3, 5, 33}) EXPECT_EQ(Changing(address), std::vector<std::string>());
    // Addresses 0 to 32 are asked, each once with one try, and nothing beyond.
    int polls = 0;
    // Addresses 0 to 32 are 33 polls. Devices 2 and 7 are left out of the count because their
    // updates may ask for the identity again, which leaves 31. Address 3 counts once although a
    // device answers there.
    for (const auto& frame : bus.Frames()) {
        if (frame.command == "VV" && frame.address != 2 && frame.address != 7)
            ++polls;
        EXPECT_NE(frame.address, 33);
    }
    EXPECT_EQ(polls, 31);

    // Every matching device updated: exit code 0.
    failing->Setup().eraseFails = false;
    // Device 2 already holds this image and is written again all the same: the update compares
    // device types, not what is installed.
    run = Run({"-c", "com1", "-q", "-all", "-f", file});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, info + "Updating #2\n" + written + "Updating #7\n" + written +
                           "\n#2 successfully updated\n#7 successfully updated\n\n");

    // Nothing matches: nothing was asked of any device.
    fields.deviceType = 0x72;
    run = Run({"-c", "com1", "-q", "-all", "-f", Write(sim::BuildImage(fields))});
    // Finding no device to update is not a failure, so the exit code stays 0.
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "\n" + InfoBlock("Atmel xmega128a1", "Drellin red (0x72)", 0, 256, 2) +
                           "\nno matching devices found\n");
}

// A mass update checks the file before it looks for devices, so each refused file must leave the
// bus silent.
TEST_F(FirmwareUpdate, MassUpdateRefusesAllButSingleXmegaImages) {
    AddUpdatable(1, 0x70, 0, sim::eBootloaderKind::kCrypted255);
    sim::sImageFields msp;
    msp.controller = 1;
    sim::sImageFields code9;
    code9.controller = 9;
    // The marks are the first two bytes of the file. marksF keeps the first one and spoils the
    // second, marksW spoils the first and has W as the second, and noMarks has neither.
    std::string marksF = sim::BuildImage(sim::sImageFields());
    marksF[1] = 'X';
    std::string marksW = marksF;
    marksW[0] = 'X';
    marksW[1] = 'W';
    std::string noMarks = marksF;
    noMarks[0] = 'X';
    std::string rawWithMarks = sim::BuildImage(sim::sImageFields());
    // Brought to 49152 bytes, an otherwise good xmega image is taken for a raw one, so the size
    // decides before the marks do.
    rawWithMarks.resize(49152, '\0');
    const struct {
        std::string file;
        std::string out;
    } cases[] = {
        {rawWithMarks, "error: mass-update only supported on xmega mcus\n"},
        {sim::BuildContainer({sim::BuildImage(sim::sImageFields())}),
         "error: multicbi-files not supported for mass-update\n"},
        {noMarks, "error: invalid binfile\n"},
        {sim::BuildImage(msp), "error: mass-update only supported on xmega mcus\n"},
        {sim::BuildImage(code9), "error: mass-update only supported on xmega mcus\n"},
        {sim::BuildImage(sim::sImageFields()).substr(0, 100), "error: binfile too short\n"},
    };
    for (const auto& c : cases) {
        bus.ClearLogs();
        const sToolRun run = Run({"-c", "com1", "-q", "-a", "1", "-all", "-f", Write(c.file)});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(bus.RawLog(), "");
    }
    // Either mark alone passes.
    for (const std::string& file : {marksF, marksW}) {
        const sToolRun run = Run({"-c", "com1", "-q", "-all", "-f", Write(file)});
        EXPECT_EQ(run.code, 0);
        EXPECT_PRED2(EndsWith, run.out, "#1 successfully updated\n\n");
    }
}

// The bootloader may accept the new rate, refuse it or not react. Pages, exit code and final line
// rate must be the same in the three cases; the lines about the rate tell them apart.
TEST_F(FirmwareUpdate, FastTransferSwitchesTheLineRateAndBack) {
    sim::sImageFields fields;
    fields.dataLength = 12 * 128;
    const std::string image = sim::BuildImage(fields);
    const std::string file = Write(image);
    Flash pages;
    for (int page = 0; page < 12; ++page) pages[page] = image.substr(32 + page * 128, 128);
    const std::string head = "\n" + InfoBlock("Atmel xmega128a1", "Drellin (0x70)", 0, 1536, 12) +
                             "enter bootloader mode\n";
    const std::string tail = "erasing flash memory\nwrite page 0\nwrite page 10\nwriting info\n";
    const struct {
        sim::eBaudSwitch baud;
        std::string lines;
    } cases[] = {
        {sim::eBaudSwitch::kAccepted, head + "baudrate changed to 230400 baud\n" + tail +
                                          "restoring baudrate\nexecute main application\n"},
        {sim::eBaudSwitch::kRefused, head + "changing baudrate failed, using 19200 baud\n" + tail +
                                         "execute main application\n"},
        {sim::eBaudSwitch::kDeaf, head + "changing baudrate failed, using 19200 baud\n" + tail +
                                      "execute main application\n"},
    };
    for (const auto& c : cases) {
        bus = sim::cBus();
        std::vector<int> rates;  // the tool's line rate at each command the device got
        sim::cDevice& device = AddDevice(3, 0x70, 0x12);
        sim::sBootloaderSetup setup;
        setup.kind = sim::eBootloaderKind::kCrypted;
        setup.baudSwitch = c.baud;
        // The simulated bootloader asks for the line rate at each command it gets, so this
        // function is also the place to record it.
        auto boot = sim::AddBootloader(device, setup, [&] {
            rates.push_back(ports.Baudrate(0));
            return rates.back();
        });
        const sToolRun run = Run({"-c", "com1", "-q", "-a", "3", "-ff", file});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, c.lines);
        EXPECT_EQ(boot->Flash(), pages);
        EXPECT_EQ(ports.Baudrate(0), 19200);
        const bool fast = c.baud == sim::eBaudSwitch::kAccepted;
        // Twelve pages are sent, and more than twelve commands at 230400 show that the pages did
        // not go out at the old rate. After a switch that failed, the count has to stay at twelve
        // or below.
        EXPECT_EQ(std::count(rates.begin(), rates.end(), 230400) > 12, fast);
    }

    // An adapter that already runs at 230400: no switch, no line.
    sim::cBus fastBus;
    // A second adapter with a bus of its own is opened as usb0. Its bootloader gets no rate
    // function, because the rate does not change in this run.
    ports.Attach(200, fastBus, {"Sorbel-KRX USB/Serial", "S1", true, -1});
    sim::cDevice& device = fastBus.AddDevice(sim::DeviceData(3, 0x70, 0x12));
    sim::sBootloaderSetup setup;
    setup.kind = sim::eBootloaderKind::kCrypted;
    auto boot = sim::AddBootloader(device, setup);
    const sToolRun run = Run({"-c", "usb0", "-q", "-a", "3", "-ff", file});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, head + tail + "execute main application\n");
    EXPECT_EQ(boot->Flash(), pages);
    // "TR" begins the command that changes the rate of a device, so none may appear here.
    for (const auto& frame : fastBus.Frames()) EXPECT_NE(frame.command.substr(0, 2), "TR");
}

// A device that refuses the switch decides for the rest of the mass update: the devices after it
// are written at 19200 without being asked.
TEST_F(FirmwareUpdate, NoSwitchOnceOneDeviceStayedAtTheStandardRate) {
    sim::sImageFields fields;
    fields.dataLength = 128;
    const std::string file = Write(sim::BuildImage(fields));
    auto first = AddUpdatable(1, 0x70, 0, sim::eBootloaderKind::kCrypted);
    first->Setup().baudSwitch = sim::eBaudSwitch::kRefused;
    AddUpdatable(2, 0x70, 0, sim::eBootloaderKind::kCrypted);
    const sToolRun run = Run({"-c", "com1", "-q", "-all", "-ff", file});
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("changing baudrate failed, using 19200 baud\n"), std::string::npos);
    // The search starts at the second device, as the line is expected once, for the first one.
    EXPECT_EQ(run.out.find("changing baudrate failed", run.out.find("Updating #2")),
              std::string::npos);
    int switches = 0;
    // Each match adds 1 to the sum. Comparing from position 0 is also fine for a command shorter
    // than two characters, which simply does not match.
    for (const auto& frame : bus.Frames()) switches += frame.command.compare(0, 2, "TR") == 0;
    EXPECT_EQ(switches, 3);  // three tries to the first device, none to the second
    EXPECT_EQ(ports.Baudrate(0), 19200);
}

// A device whose update broke off waits in its bootloader at 255 and would
// take every page meant for another device: no update begins while it waits,
// except of 255 itself.
TEST_F(FirmwareUpdate, NoUpdateWhileAnotherDeviceWaitsAt255) {
    sim::sImageFields fields;
    fields.dataLength = 2 * 128;
    const std::string image = sim::BuildImage(fields);
    const std::string file = Write(image);
    // The line repeats what the waiting device answered to "V". A crypted bootloader gives its
    // real type and the state 01, an uncrypted one gives 00 for both.
    auto refusalFor = [](const std::string& type, const std::string& state) {
        return "ERROR: a device waits in its bootloader at address 255 (V answer: type 0x" + type +
               ", state or revision " + state + "), update or restart it first\n";
    };
    for (auto kind : {sim::eBootloaderKind::kCrypted255, sim::eBootloaderKind::kUncrypted}) {
        const std::string refusal =
            kind == sim::eBootloaderKind::kUncrypted ? refusalFor("00", "00") : refusalFor("70", "01");
        bus = sim::cBus();
        auto healthy = AddUpdatable(5, 0x70, 0, sim::eBootloaderKind::kCrypted255);
        sim::cDevice& broken = AddDevice(7, 0x70, 0x12);
        sim::sBootloaderSetup setup;
        setup.kind = kind;
        // The device starts inside its bootloader, as if an earlier update had broken off. The
        // assert below makes sure that it really sits at 255 and no longer at 7, since the rest of
        // the test depends on it.
        setup.running = true;
        auto waiting = sim::AddBootloader(broken, setup);
        ASSERT_EQ(broken.Address(), 255);

        const sToolRun run = Run({"-c", "com1", "-q", "-a", "5", "-x", "7", "-f", file});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "\n" + InfoBlock("Atmel xmega128a1", "Drellin (0x70)", 0, 256, 2) +
                               refusal + "\nsending dravik-charater 0x07\n\n");
        EXPECT_EQ(Changing(5), std::vector<std::string>());
        EXPECT_EQ(Changing(255), std::vector<std::string>());
        EXPECT_FALSE(healthy->Running());
        EXPECT_TRUE(waiting->Running());
        // The sum is 0 when neither device was erased, neither the one asked for nor the one in
        // the way.
        EXPECT_EQ(healthy->Erases() + waiting->Erases(), 0);
        if (kind != sim::eBootloaderKind::kCrypted255)
            continue;

        // The device waiting at 255 is updated through 255.
        const size_t before = Received(5).size();
        // The same file now goes to the waiting device itself. Both of its pages must arrive
        // there, and the healthy device at 5 must not get a single command, not even an identity
        // query.
        const sToolRun recovery = Run({"-c", "com1", "-q", "-a", "255", "-f", file});
        EXPECT_EQ(recovery.out.find(refusal), std::string::npos);
        EXPECT_EQ(waiting->Flash().size(), 2u);
        EXPECT_EQ(Received(5).size(), before);
    }

    // An application at 255 whose revision reads 01 answers "V" as a crypted
    // bootloader does: it is refused the same way, and the line shows why.
    bus = sim::cBus();
    auto target = AddUpdatable(5, 0x70, 0, sim::eBootloaderKind::kCrypted255);
    // This device is added without a bootloader. What makes it look like one is its revision 01,
    // in the place where a crypted bootloader reports its state.
    AddDevice(255, 0x41, 0x01).Data().subType = -1;
    const sToolRun lookalike = Run({"-c", "com1", "-q", "-a", "5", "-f", file});
    EXPECT_EQ(lookalike.code, 1);
    EXPECT_NE(lookalike.out.find(refusalFor("41", "01")), std::string::npos) << lookalike.out;
    EXPECT_EQ(target->Erases(), 0);

    // A mass update: the first device breaks off after its first page and
    // stays at 255; the second is not written, and counts as failed.
    bus = sim::cBus();
    auto first = AddUpdatable(2, 0x70, 0, sim::eBootloaderKind::kCrypted255);
    // The image has the pages 0 and 1, so failing page 1 stops the update after exactly one
    // written page. From then on the restart that follows an earlier failure no longer applies,
    // and the device stays at 255.
    first->Setup().failPage = 1;
    auto second = AddUpdatable(4, 0x70, 0, sim::eBootloaderKind::kCrypted255);
    const sToolRun mass = Run({"-c", "com1", "-q", "-all", "-f", file});
    EXPECT_EQ(mass.code, 1);
    EXPECT_NE(mass.out.find("Updating #4\n\n" + refusalFor("70", "01")), std::string::npos);
    EXPECT_PRED2(EndsWith, mass.out, "\n#2 Update failed\n#4 Update failed\n\n");
    EXPECT_EQ(first->PageOrder(), std::vector<int>{0});
    EXPECT_EQ(Changing(4), std::vector<std::string>());
    EXPECT_EQ(second->Erases(), 0);
}

// An update that stops after the bootloader entry, before a page was written,
// starts the application again: a refused file leaves no device in its
// bootloader. The lines stay those of the failure.
TEST_F(FirmwareUpdate, UpdateStoppedBeforeTheFirstPageRestartsTheApplication) {
    const std::string random = sim::PatternBytes(49152, 42);  // taken as a raw image
    sim::sImageFields xmega;
    // Both cases stop after the bootloader was entered and before the first page: one because the
    // file does not fit the bootloader, the other because the erase is refused.
    const struct {
        const char* name;
        std::string file;
        int subType;
        bool eraseFails;
        std::string tail;
    } cases[] = {
        {"random bytes to a crypted bootloader", random, -1, false,
         "\nenter bootloader mode\nERROR: crypted bootloader installed, use crypted binfile\n"},
        {"erase refused", sim::BuildImage(xmega), 0, true,
         "erasing flash memory\nERROR: erasing of flash memory failed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bus = sim::cBus();
        auto boot = AddUpdatable(1, 0x70, c.subType, sim::eBootloaderKind::kCrypted255);
        boot->Setup().eraseFails = c.eraseFails;
        const sToolRun run = Run({"-c", "com1", "-q", "-a", "1", "-f", Write(c.file)});
        EXPECT_EQ(run.code, 1);
        EXPECT_PRED2(EndsWith, run.out, c.tail);
        // The restart has to happen exactly once. The output ends with the error line, so the
        // restart prints nothing of its own.
        EXPECT_EQ(boot->Restarts(), 1);
        EXPECT_FALSE(boot->Running());
        EXPECT_NE(bus.Device(1), nullptr);  // back at its own address
        EXPECT_TRUE(boot->Flash().empty());
    }
}

// A device that fails after the switch to 230400 bit/s is asked back to the
// bus's rate and the channel returns to it: the next device is written at
// the bus's rate, and the wake byte goes out at it.
TEST_F(FirmwareUpdate, FailureAtTheFastRateReturnsToTheBusRate) {
    sim::sImageFields fields;
    fields.dataLength = 3 * 128;
    const std::string file = Write(sim::BuildImage(fields));
    std::map<int, std::vector<int>> rates;  // per device: the line rate at each command
    std::vector<std::shared_ptr<sim::cBootloaderBehaviour>> boots;
    for (int address : {1, 2}) {
        sim::cDevice& device = AddDevice(address, 0x70, 0x12);
        sim::sBootloaderSetup setup;
        setup.kind = sim::eBootloaderKind::kCrypted;
        // Device 1 fails at its second page, after the switch to the fast rate. For device 2 the
        // value -1 matches no page, so its update can succeed.
        setup.failPage = address == 1 ? 1 : -1;
        // The address is captured by value because it changes with the loop, while the map is
        // captured by reference so that the test can read the rates after the run.
        boots.push_back(sim::AddBootloader(device, setup, [this, address, &rates] {
            rates[address].push_back(ports.Baudrate(0));
            return rates[address].back();
        }));
    }
    const sToolRun run = Run({"-c", "com1", "-q", "-all", "-ff", file, "-x", "0x1b"});
    EXPECT_EQ(run.code, 1);
    EXPECT_PRED2(EndsWith, run.out,
                 "\n#1 Update failed\n#2 successfully updated\n\n"
                 "\nsending dravik-charater 0x1b\n\n");
    EXPECT_NE(run.out.find("baudrate changed to 230400 baud\n"), std::string::npos);
    // No line about the rate may follow the start of the second device: it is written at the
    // standard rate without a try to switch.
    EXPECT_EQ(run.out.find("baudrate", run.out.find("Updating #2")), std::string::npos);
    // One request back to the bus's rate after the failed page.
    const std::vector<std::string> got = Received(1);
    ASSERT_FALSE(got.empty());
    // The request carries the rate as eight hex digits, and 0x4b00 is 19200. It is the last
    // command the failed device gets, and the count below shows that it was sent once.
    EXPECT_EQ(got.back(), "TR00004b00");
    EXPECT_EQ(std::count(got.begin(), got.end(), "TR00004b00"), 1);
    for (const std::string& command : Received(2)) EXPECT_NE(command.substr(0, 2), "TR");
    EXPECT_EQ(boots[1]->Flash().size(), 3u);
    // One command at 230400 would mean that the channel was still fast when the second update
    // began.
    for (int rate : rates[2]) EXPECT_EQ(rate, 19200);
    EXPECT_EQ(ports.Baudrate(0), 19200);
    EXPECT_EQ(bus.RawLog().back(), '\x1b');
}

// An error line of a device counts toward the exit code in a mass update as
// in a single one: a device that reports device type 0 warns, and is updated.
TEST_F(FirmwareUpdate, MassUpdateCountsErrorLines) {
    // The image carries device type 0 as well, so it matches the device and the update goes on
    // after the warning.
    sim::sImageFields fields;
    fields.deviceType = 0;
    fields.dataLength = 128;
    const std::string file = Write(sim::BuildImage(fields));
    auto boot = AddUpdatable(3, 0, 0, sim::eBootloaderKind::kCrypted255);
    // The same device is updated twice, first alone and then in a mass update. Both runs end with
    // exit code 1 because of the warning, although the pages are written.
    for (const bool all : {false, true}) {
        std::vector<std::string> args = {"-c", "com1", "-q", "-a", "3", "-f", file};
        if (all)
            args.push_back("-all");
        const sToolRun run = Run(args);
        EXPECT_EQ(run.code, 1) << all;
        EXPECT_NE(run.out.find("ERROR: uncrypted bootloader installed, use uncrypted binfile\n"),
                  std::string::npos);
        if (all) {
            EXPECT_PRED2(EndsWith, run.out, "\n#3 successfully updated\n\n");
        }
    }
    EXPECT_EQ(boot->Flash().size(), 1u);
}

TEST_F(FirmwareUpdate, SensorFilesGoToTheSensorUpload) {
    AddUpdatable(1, 0x70, 0, sim::eBootloaderKind::kCrypted255);
    // Type and sub type fit the device on the bus. Just the controller code 0x81 marks the file as
    // one for a sensor, so that code alone has to keep it away from the firmware update.
    sim::sImageFields sensor;
    sensor.controller = 0x81;
    sensor.deviceType = 0x70;
    sensor.subType = 0;
    for (const std::string& all : {std::string("-f"), std::string("-all")}) {
        std::vector<std::string> args = {
            "-c", "com1", "-q", "-a", "1", "-f", Write(sim::BuildImage(sensor))};
        if (all == "-all")
            args.push_back(all);
        const sToolRun run = Run(args);
        EXPECT_EQ(run.code, 1);  // the sensor upload failed: no sensor host here
        // Neither the identity query "VV" nor a command starting with P, which would be a
        // bootloader entry, an erase or a page, may have been sent.
        for (const auto& frame : bus.Frames()) {
            EXPECT_NE(frame.command, "VV");
            EXPECT_NE(frame.command.substr(0, 1), "P");
        }
    }
}

TEST_F(FirmwareUpdate, DeviceAlreadyInItsBootloader) {
    // A crypted bootloader is still sent the entry command, then found at the
    // device's address.
    sim::cDevice& device = AddDevice(3, 0x70, 0x12);
    sim::sBootloaderSetup setup;
    setup.kind = sim::eBootloaderKind::kCrypted;
    setup.running = true;
    auto boot = sim::AddBootloader(device, setup);
    sim::sImageFields fields;
    fields.dataLength = 128;
    sToolRun run = Run({"-c", "com1", "-q", "-a", "3", "-f", Write(sim::BuildImage(fields))});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(boot->Flash().size(), 1u);
    const std::vector<std::string> got = Received(3);
    ASSERT_GE(got.size(), 4u);
    // The start of the exchange in its order: the identity query, the entry command, the query
    // that finds the bootloader at the device's address, then the erase with the erase block of
    // the header.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
              (std::vector<std::string>{
                  "VV", "PP", "V", "Pffff" + sim::ToHex(sim::BuildImage(fields).substr(16, 16))}));

    // The uncrypted one at 255 gets no entry command: the raw procedure starts
    // at once. The application then comes back at its own address, not at 255.
    bus = sim::cBus();
    sim::cDevice& msp = AddDevice(9, 0x05, 0x12);
    msp.Data().subType = -1;
    // The settings are used again with running still true, so this device too starts in its
    // bootloader, this time at 255.
    setup.kind = sim::eBootloaderKind::kUncrypted;
    boot = sim::AddBootloader(msp, setup);
    ASSERT_EQ(msp.Address(), 255);
    run = Run({"-c", "com1", "-q", "-a", "255", "-f", Write(RawImage(0))});
    // The pages are written, but the tool looks for the application at 255, where it was told to
    // find the device. The device has gone back to 9, so the restart counts as failed.
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out,
              "\nerasing flash memory\n1 pages to write\nwrite page 0\nwrite reset vectors\n"
              "execute main application\n"
              "error: failed to execute main application or address problem\n");
    EXPECT_EQ(boot->PageOrder(), (std::vector<int>{0, 0x17f}));
    for (const auto& frame : bus.Frames()) EXPECT_NE(frame.command, "P");
    EXPECT_EQ(msp.Address(), 9);
}

// A device that is already in its uncrypted bootloader says so at its own
// address (state 00): it gets no entry command, and the raw image is written
// through 255, which is that device's own bootloader, also when a page needs
// all three of its tries. The application then answers at its address again.
TEST_F(FirmwareUpdate, RawImageToADeviceAlreadyInItsUncryptedBootloader) {
    // -1 gives a run in which each page is taken at once. With 1, page 1 is accepted at the third
    // try, the last one the tool makes.
    for (int thirdTryPage : {-1, 1}) {
        SCOPED_TRACE(thirdTryPage);
        bus = sim::cBus();
        sim::cDevice& msp = AddDevice(9, 0x05, 0x12);
        msp.Data().subType = -1;
        sim::sBootloaderSetup setup;
        setup.kind = sim::eBootloaderKind::kUncrypted;
        setup.running = true;
        setup.thirdTryPage = thirdTryPage;
        auto boot = sim::AddBootloader(msp, setup);
        ASSERT_EQ(msp.Address(), 255);

        const sToolRun run = Run({"-c", "com1", "-q", "-a", "9", "-f", Write(RawImage(2))});
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_EQ(run.out,
                  "\nerasing flash memory\n3 pages to write\nwrite page 0\nwrite reset vectors\n"
                  "execute main application\n");
        // The bootloader lists a page when it is written, so page 1 stands here once even if it
        // was sent three times. The count of frames below shows the tries.
        EXPECT_EQ(boot->PageOrder(), (std::vector<int>{0, 1, 2, 0x17f}));
        EXPECT_FALSE(boot->Running());
        EXPECT_EQ(msp.Address(), 9);
        int pageOneSent = 0;
        for (const auto& frame : bus.Frames()) {
            EXPECT_NE(frame.command, "P");
            // A page command is a P and the page number in four hex digits, followed by the data,
            // so comparing the first five characters finds each try for page 1.
            if (frame.command.compare(0, 5, "P0001") == 0)
                ++pageOneSent;
        }
        EXPECT_EQ(pageOneSent, thirdTryPage == 1 ? 3 : 1);
    }
}

// A page's hex text: every byte value in lower-case digits, and the part past
// the end of the image as erased flash.
TEST(PageHex, EveryByteValueAndThePastTheEnd) {
    std::string image;
    for (int b = 0; b < 256; ++b) image += static_cast<char>(b);
    // The W shows that the digits are added behind what the text already holds.
    std::string text = "W";
    AppendPageHex(text, image, 0, 256);
    ASSERT_EQ(text.size(), 1u + 512u);
    for (int b = 0; b < 256; ++b) {
        static const char kDigits[] = "0123456789abcdef";
        // Byte b has its two digits at 1 + 2 * b, high half first: 0xa5 gives a, then 5.
        EXPECT_EQ(text.substr(1 + 2 * b, 2), std::string({kDigits[b >> 4], kDigits[b & 15]})) << b;
    }
    text.clear();
    // The image has 256 bytes, so positions 254 and 255 give fe and ff, and the two positions past
    // the end give ff each.
    AppendPageHex(text, image, 254, 4);
    EXPECT_EQ(text, "feffffff");
    text.clear();
    // Here even the start lies past the end of the image, which must give erased flash and not an
    // error.
    AppendPageHex(text, image, 300, 2);
    EXPECT_EQ(text, "ffff");
}

}  // namespace
