// Recorded upload sessions: what crosses the wire during one upload of each
// bootloader procedure (and of the sensor upload), frame by frame in both
// directions, compared byte for byte with a session recorded in tests/data.
// A change that alters a single frame of an upload shows here at once.
//
// VONDREL_RECORD_SESSIONS=1 in the environment writes the sessions anew
// instead of comparing (for a deliberate change of the wire; review the diff).
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "sim/bootloader_behaviour.h"
#include "sim/firmware_image.h"
#include "sim/sensor_behaviour.h"
#include "test_files.h"
#include "tool_run.h"

namespace {

class UploadSession : public ToolOnBus {
  protected:
    UploadSession() {
        char pattern[] = "/tmp/vondrel-session-XXXXXX";
        dir_ = mkdtemp(pattern) ? pattern : "/tmp";
        NewBus();
    }
    ~UploadSession() override {
        ::unlink(File().c_str());
        ::rmdir(dir_.c_str());
    }

    std::string File() const { return dir_ + "/fw.bin"; }

    void NewBus() {
        bus = sim::cBus();
        log_.clear();
        bus.SetLog([this](const std::string& line) { log_ += line + "\n"; });
    }

    std::shared_ptr<sim::cBootloaderBehaviour> AddUpdatable(int address, int type, int subType,
                                                            sim::eBootloaderKind kind) {
        sim::cDevice& device = AddDevice(address, type, 0x12);
        device.Data().subType = subType;
        sim::sBootloaderSetup setup;
        setup.kind = kind;
        return sim::AddBootloader(device, setup, [this] { return ports.Baudrate(0); });
    }

    // Runs the tool with `file` as its firmware file and compares the wire
    // with tests/data/`name`.
    void Check(const std::string& name, const std::string& file,
               const std::vector<std::string>& args, int expectedCode = 0) {
        std::ofstream(File(), std::ios::binary).write(file.data(), file.size());
        std::vector<std::string> all = args;
        all.push_back(File());
        const sToolRun run = Run(all);
        EXPECT_EQ(run.code, expectedCode) << run.out;
        const std::string session = Masked(log_);
        const std::string path = std::string(VONDREL_TEST_DATA_DIR) + "/" + name;
        const char* record = getenv("VONDREL_RECORD_SESSIONS");
        if (record && *record) {
            std::ofstream(path, std::ios::binary) << session;
            return;
        }
        EXPECT_EQ(session, test::ReadAll(path)) << name;
    }

    // The programming time in an information record is the wall clock's: it
    // and the frame's checksum are shown as x.
    static std::string Masked(std::string log) {
        for (size_t at = log.find("WW"); at != std::string::npos; at = log.find("WW", at + 2)) {
            const size_t end = log.find('\n', at);
            // "WW", build time (8 digits), programming time (8), ..., checksum (2).
            if (end == std::string::npos || end - at != 2 + 64 + 2)
                continue;
            log.replace(at + 10, 8, 8, 'x');
            log.replace(end - 2, 2, 2, 'x');
        }
        return log;
    }

    std::string dir_;
    std::string log_;
};

sim::sImageFields Image(int controller, int type, int subType, size_t dataLength) {
    sim::sImageFields fields;
    fields.controller = controller;
    fields.deviceType = type;
    fields.subType = subType;
    fields.dataLength = dataLength;
    return fields;
}

// The raw image: data in pages 0 to 2, then the vectors.
std::string RawImage() {
    std::string image(49152, '\0');
    image.replace(0, 2 * 128 + 3, sim::PatternBytes(2 * 128 + 3, 7));
    image.replace(0xBF80, 128, sim::PatternBytes(128, 9));
    return image;
}

TEST_F(UploadSession, EveryBootloaderProcedure) {
    const struct {
        const char* session;
        int address;
        int type;
        int subType;  // -1: the device answers "V" only
        sim::eBootloaderKind kind;
        std::string file;
        const char* option;
    } cases[] = {
        {"upload_xmega.session", 5, 0x70, 0, sim::eBootloaderKind::kCrypted255,
         sim::BuildImage(Image(8, 0x70, 0, 3 * 128)), "-f"},
        // At its own address, with the switch to the fast rate and back.
        {"upload_xmega_fast.session", 5, 0x70, 0, sim::eBootloaderKind::kCrypted,
         sim::BuildImage(Image(12, 0x70, 0, 2 * 128 + 7)), "-ff"},
        {"upload_msp1611.session", 6, 0x03, -1, sim::eBootloaderKind::kCrypted255,
         sim::BuildImage(Image(1, 0x03, 0xff, 3 * 128 + 50)), "-f"},
        {"upload_msp1612.session", 6, 0x04, -1, sim::eBootloaderKind::kCrypted255,
         sim::BuildImage(Image(7, 0x04, 0xff, 3 * 128)), "-f"},
        // The restarted application answers at address 0.
        {"upload_mega.session", 0, 0x0b, -1, sim::eBootloaderKind::kCrypted255,
         sim::BuildImage(Image(2, 0x0b, 0xff, 2 * 256 + 100)), "-f"},
        {"upload_raw.session", 6, 0x05, -1, sim::eBootloaderKind::kUncrypted, RawImage(), "-f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        NewBus();
        AddUpdatable(c.address, c.type, c.subType, c.kind);
        Check(c.session, c.file, {"-c", "com1", "-q", "-a", std::to_string(c.address), c.option});
    }
}

TEST_F(UploadSession, SensorsInEveryPageFormat) {
    sim::cDevice& host = AddDevice(3, 0x09, 12);
    auto sensors = sim::AddSensorHost(host, 4);
    for (int port = 0; port < 3; ++port) {
        sim::sSimSensor sensor;
        sensor.type = 0x01;
        sensor.bootloaderVersion = port == 0 ? 4 : port == 1 ? 6 : 7;
        sensors->Plug(port, sensor);
    }
    sim::sImageFields fields = Image(0x81, 0x01, 0, 2 * 64 + 10);
    fields.controller = 0x81;
    std::string file = sim::BuildImage(fields);
    Check("upload_sensors.session", file, {"-c", "com1", "-q", "-a", "3", "-f"});
}

}  // namespace
