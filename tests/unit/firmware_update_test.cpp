// Firmware updates of bus devices against simulated bootloaders: the flash a
// device ends up with, the lines the user reads, the exit code, and that a
// refused file never reaches the device.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "sim/bootloader_behaviour.h"
#include "sim/firmware_image.h"
#include "sim/text.h"
#include "tool_run.h"

namespace {

using Flash = std::map<int, std::string>;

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

}  // namespace
