// Fault soak: whole runs over a flaky line that loses, garbles and delays
// answers at random (seeded, so every run repeats). Whatever happens, the
// tool never reports success for a result that differs from what it was
// given: either the work is complete and exact, or the run fails with exit
// code 1 and an error line.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "sim/bootloader_behaviour.h"
#include "sim/firmware_image.h"
#include "sim/flaky_behaviour.h"
#include "tool_run.h"

namespace {

class FaultSoak : public ToolOnBus {
  protected:
    FaultSoak() {
        char pattern[] = "/tmp/vondrel-soak-XXXXXX";
        dir_ = mkdtemp(pattern) ? pattern : "/tmp";
    }
    ~FaultSoak() override {
        ::unlink((dir_ + "/fw.bin").c_str());
        ::rmdir(dir_.c_str());
    }

    std::string WriteFile(const std::string& bytes) {
        const std::string path = dir_ + "/fw.bin";
        std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
        return path;
    }

    std::string dir_;
};

TEST_F(FaultSoak, AnUploadEitherLandsWholeOrFails) {
    sim::sImageFields fields;
    fields.dataLength = 24 * 128;
    const std::string image = sim::BuildImage(fields);
    const std::string file = WriteFile(image);
    std::map<int, std::string> expected;
    for (int page = 0; page < 24; ++page) expected[page] = image.substr(32 + page * 128, 128);

    int landed = 0;
    int failed = 0;
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        bus = sim::cBus();
        sim::cDevice& device = AddDevice(5, 0x70, 0x12);
        device.Data().subType = 0;
        sim::sFlakiness flakiness;
        flakiness.seed = seed;
        flakiness.dropPercent = 2;
        flakiness.garblePercent = 2;
        flakiness.delayPercent = 3;
        flakiness.maxDelayMs = 300;
        device.AddBehaviour(sim::MakeFlakyBehaviour(flakiness));
        sim::sBootloaderSetup setup;
        setup.kind = seed % 2 ? sim::eBootloaderKind::kCrypted255 : sim::eBootloaderKind::kCrypted;
        auto boot = sim::AddBootloader(device, setup, [this] { return ports.Baudrate(0); });

        const sToolRun run = Run({"-c", "com1", "-q", "-a", "5", "-f", file});
        if (run.code == 0) {
            ++landed;
            EXPECT_EQ(boot->Flash(), expected) << "seed " << seed << "\n" << run.out;
            EXPECT_NE(run.out.find("execute main application\n"), std::string::npos)
                << "seed " << seed;
            EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << "seed " << seed;
        } else {
            ++failed;
            EXPECT_EQ(run.code, 1) << "seed " << seed;
            EXPECT_NE(run.out.find("ERROR"), std::string::npos) << "seed " << seed << "\n"
                                                                << run.out;
        }
    }
    std::printf("uploads landed: %d, failed: %d\n", landed, failed);
    // The soak shows both outcomes, or it proves nothing.
    EXPECT_GT(landed, 0);
    EXPECT_GT(failed, 0);
}

}  // namespace
