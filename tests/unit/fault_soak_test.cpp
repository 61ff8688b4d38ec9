// Fault soak: whole runs over a flaky line that loses, garbles and delays
// answers at random (seeded, so every run repeats). Whatever happens, the
// tool never reports success for a result that differs from what it was
// given: either the work is complete and exact, or the run fails with exit
// code 1 and an error line.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "recorder.h"
#include "sim/bootloader_behaviour.h"
#include "sim/firmware_image.h"
#include "sim/flaky_behaviour.h"
#include "sim/recordings.h"
#include "sim/text.h"
#include "test_files.h"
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
        flakiness.dropPerMille = 20;
        flakiness.garblePerMille = 20;
        flakiness.delayPerMille = 30;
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

using test::ReadAll;

// Downloads of a few hundred datasets over the flaky line, from a fresh
// current directory each time.
class DownloadSoak : public FaultSoak {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(chdir(previous_), 0); }

    // The run's data file and output for the device type, 300 datasets of
    // `fields`, over a line as flaky as `flakiness` (none for seed 0).
    sToolRun Download(int type, const std::string& fields, const sim::sFlakiness& flakiness,
                      std::string& file, const std::string& name) {
        bus = sim::cBus();
        ::unlink(name.c_str());
        sim::cDevice& device = AddDevice(1, type, 1);
        if (flakiness.seed != 0)
            device.AddBehaviour(sim::MakeFlakyBehaviour(flakiness));
        sim::sRecordings& r = test::AddRecordings(device);
        r.capacity = 400;
        sim::sRecordedFile recorded;
        recorded.id = 1;
        recorded.number = 1;
        recorded.first = 350;  // the ring wraps
        recorded.last = 249;
        recorded.status = type == 0x88 ? 1 : -1;  // a logger file without a device list
        r.files = {recorded};
        std::string bytes;
        std::string error;
        EXPECT_TRUE(sim::BuildDataset(type, fields, bytes, error)) << error;
        r.fill = bytes;
        r.fillStepSeconds = 60;
        clock.SetEpochSeconds(1714630500);
        const sToolRun run = Run({"-c", "com1", "-q", "-d", "1"});
        file = ReadAll(name);
        ::unlink(name.c_str());
        return run;
    }

    // Either the whole file, or a failure with an error line and a file that
    // holds whole lines of the reference, from its start.
    void Soak(int type, const std::string& fields, const std::string& name) {
        std::string reference;
        const sToolRun clean = Download(type, fields, sim::sFlakiness{0}, reference, name);
        ASSERT_EQ(clean.code, 0) << clean.out;
        ASSERT_GT(std::count(reference.begin(), reference.end(), '\n'), 300);

        int whole = 0;
        int failed = 0;
        for (uint32_t seed = 1; seed <= 30; ++seed) {
            sim::sFlakiness flakiness;
            flakiness.seed = seed;
            flakiness.dropPerMille = 2;
            flakiness.garblePerMille = 2;
            flakiness.delayPerMille = 2;
            flakiness.maxDelayMs = 500;
            std::string file;
            const sToolRun run = Download(type, fields, flakiness, file, name);
            if (run.code == 0) {
                ++whole;
                EXPECT_EQ(file, reference) << "seed " << seed;
                EXPECT_EQ(run.out.find("error"), std::string::npos) << "seed " << seed;
            } else {
                ++failed;
                EXPECT_EQ(run.code, 1) << "seed " << seed;
                EXPECT_NE(run.out.find("error"), std::string::npos) << "seed " << seed << run.out;
                EXPECT_EQ(reference.compare(0, file.size(), file), 0) << "seed " << seed;
                EXPECT_TRUE(file.empty() || file.back() == '\n') << "seed " << seed;
            }
        }
        std::printf("downloads whole: %d, failed: %d\n", whole, failed);
        // The soak shows both outcomes, or it proves little.
        EXPECT_GT(whole, 0);
        EXPECT_GT(failed, 0);
    }

    char previous_[4096] = {};
};

TEST_F(DownloadSoak, AWaterFileIsWholeOrAPrefixOfWholeLines) {
    Soak(0x71,
         "time 2024-05-01 11:45:10, fluoF 412, fluoFm 1530, par 250, temp 235, etr_factor 84, "
         "curve 1 2 3 4 5 6 7 8 9 10",
         "W00-0001.KRX");
}

TEST_F(DownloadSoak, ALoggerFileIsWholeOrAPrefixOfWholeLines) {
    Soak(0x88, "time 2024-05-01 11:45:10, fluoF 412, fluoFm 1530", "M00-0001.KRX");
}

}  // namespace
