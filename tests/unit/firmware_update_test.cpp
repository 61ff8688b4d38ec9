// Firmware updates of bus devices against simulated bootloaders: the flash a
// device ends up with, the lines the user reads, the exit code, and that a
// refused file never reaches the device.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "services/identity.h"
#include "sim/bootloader_behaviour.h"
#include "sim/firmware_image.h"
#include "sim/text.h"
#include "tool_run.h"

namespace {

using Flash = std::map<int, std::string>;
constexpr size_t kRawImageSizeForTest = 49152;

class FirmwareUpdate : public ToolOnBus {
  protected:
    FirmwareUpdate() {
        char pattern[] = "/tmp/vondrel-fw-XXXXXX";
        dir_ = mkdtemp(pattern) ? pattern : "/tmp";
    }
    ~FirmwareUpdate() override {
        for (const auto& path : files_) ::unlink(path.c_str());
        ::rmdir(dir_.c_str());
    }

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
        sim::cDevice& device = AddDevice(address, type, revision);
        device.Data().subType = subType;
        sim::sBootloaderSetup setup;
        setup.kind = kind;
        return sim::AddBootloader(device, setup, [this] { return ports.Baudrate(0); });
    }

    // What the device at `address` got that changes its state: anything but
    // the identity queries.
    std::vector<std::string> Changing(int address) {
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

std::string Page(const std::string& bytes, size_t offset, size_t size) {
    std::string page = offset < bytes.size() ? bytes.substr(offset, size) : std::string();
    page.resize(size, '\xff');
    return page;
}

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

TEST_F(FirmwareUpdate, XmegaImageLandsInFlashWithItsInformationRecord) {
    for (auto kind : {sim::eBootloaderKind::kCrypted255, sim::eBootloaderKind::kCrypted}) {
        bus = sim::cBus();
        auto boot = AddUpdatable(5, 0x70, 0x00, kind);
        // 1000 data bytes: seven whole pages, the rest is dropped.
        sim::sImageSpec spec;
        spec.dataLength = 1000;
        const std::string image = sim::BuildImage(spec);
        const time_t before = time(nullptr);
        const sToolRun run = Run({"-c", "com1", "-q", "-a", "5", "-f", Write(image)});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, "\n" + InfoBlock("Atmel xmega128a1", "Drellin (0x70)", 0, 1000, 7) +
                               "enter bootloader mode\nerasing flash memory\nwrite page 0\n"
                               "writing info\nexecute main application\n");
        Flash expected;
        for (int page = 0; page < 7; ++page) expected[page] = image.substr(32 + page * 128, 128);
        EXPECT_EQ(boot->Flash(), expected);
        EXPECT_EQ(boot->PageOrder(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
        EXPECT_FALSE(boot->Running());
        EXPECT_EQ(bus.Device(5)->Address(), 5);

        // Build time, programming time, SVN, tool 1, zeros.
        ASSERT_TRUE(boot->InfoRecord());
        const std::string& record = *boot->InfoRecord();
        EXPECT_EQ(record.substr(0, 4), image.substr(8, 4));
        uint32_t programmed = 0;
        for (int i = 4; i < 8; ++i) programmed = (programmed << 8) | uint8_t(record[i]);
        EXPECT_LE(std::abs(static_cast<long>(programmed) - static_cast<long>(before)), 14 * 3600L);
        EXPECT_EQ(record.substr(8, 3), std::string("\x12\x34\x01", 3));
        EXPECT_EQ(record.substr(11), std::string(21, '\0'));
        // The erase carries the header's erase block; the bootloader is
        // addressed where it answered.
        const int bootAddress = kind == sim::eBootloaderKind::kCrypted ? 5 : 255;
        bool erased = false;
        for (const auto& frame : bus.Frames()) {
            if (frame.command.compare(0, 5, "Pffff") == 0) {
                EXPECT_EQ(frame.address, bootAddress);
                EXPECT_EQ(frame.command, "Pffff" + sim::ToHex(image.substr(16, 16)));
                erased = true;
            }
        }
        EXPECT_TRUE(erased);
    }
}

std::string DeviceText(int type) {
    char code[8];
    snprintf(code, sizeof code, "0x%02x", type);
    return DeviceName(type) + " (" + code + ")";
}

// A raw image: data in pages 0 to `lastPage`, noise in the pages the raw
// procedure never writes, and vectors.
std::string RawImage(int lastPage) {
    std::string image(kRawImageSizeForTest, '\0');
    image.replace(0, (lastPage + 1) * 128, sim::PatternBytes((lastPage + 1) * 128, 7));
    image[(lastPage + 1) * 128 - 1] = 1;  // the last page is not empty
    image.replace(370 * 128, 128, sim::PatternBytes(128, 8));
    image.replace(0xBF80, 128, sim::PatternBytes(128, 9));
    return image;
}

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
    const sCase cases[] = {
        {"controller 1", 1, 0x03, false, 5 * 128 + 50,
         "enter bootloader mode\nerasing flash memory\nwrite page 0\nwrite reset vectors\n"
         "execute main application\n",
         {0, 1, 2, 3, 0x17f},
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {0x17f, 4}}},
        {"controller 7", 7, 0x04, false, 12 * 128,
         "enter bootloader mode\nerasing flash memory\nwrite page 0\nwrite page 10\n"
         "write reset vectors\nexecute main application\n",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x1b5},
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9},
          {10, 10}, {0x1b5, 11}}},
        // Three pages, the last one short: filled with erased-flash bytes.
        {"controller 2", 2, 0x0b, false, 2 * 256 + 100,
         "enter bootloader mode\nErase Flash Memory\n3 pages to write\nWrite page 1\nWrite page 0\n"
         "Execute main application\n",
         {1, 2, 0},
         {{1, 0}, {2, 1}, {0, 2}}},
        {"raw image", 1, 0x05, true, 0,
         "enter bootloader mode\nerasing flash memory\n25 pages to write\nwrite page 0\n"
         "write page 10\nwrite page 20\nwrite reset vectors\nexecute main application\n",
         {}, {}},
        {"raw image, page 0 only", 1, 0x05, true, 1,
         "enter bootloader mode\nerasing flash memory\n1 pages to write\nwrite page 0\n"
         "write reset vectors\nexecute main application\n",
         {0, 0x17f}, {{0, 0}, {0x17f, -1}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        bus = sim::cBus();
        // The controller-2 application comes back at address 0.
        const int address = c.controller == 2 ? 0 : 6;
        auto boot = AddUpdatable(address, c.type, -1,
                                 c.raw ? sim::eBootloaderKind::kUncrypted
                                       : sim::eBootloaderKind::kCrypted255);
        std::string file;
        std::string expectedOut = "\n";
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
                file.replace(364 * 128, 20 * 128, sim::PatternBytes(20 * 128, 3));
            } else {
                for (int p = 0; p <= last; ++p) {
                    order.push_back(p);
                    source[p] = p;
                }
                order.push_back(0x17f);
                source[0x17f] = -1;
            }
        } else {
            sim::sImageSpec spec;
            spec.controller = c.controller;
            spec.deviceType = c.type;
            spec.subType = 0xff;
            spec.dataLength = c.dataLength;
            file = sim::BuildImage(spec);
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
            expected[page] = from < 0 ? file.substr(0xBF80, 128)
                                      : Page(file, headerLength + from * pageSize, pageSize);
        }
        EXPECT_EQ(boot->Flash(), expected);
        EXPECT_EQ(boot->PageOrder(), order);
        EXPECT_EQ(boot->Erases(), 1);
        EXPECT_EQ(boot->Restarts(), 1);
        EXPECT_FALSE(boot->InfoRecord());
    }
}

}  // namespace
