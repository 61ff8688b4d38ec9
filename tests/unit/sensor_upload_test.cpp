// Sensor firmware updates through a simulated sensor host: the lines printed,
// the commands that reach the host, the result, and the sensor's flash
// compared with the file afterwards.
#include "firmware/sensor_upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "common/console.h"
#include "protocol/clock.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"
#include "sim/bus.h"
#include "sim/sensor_behaviour.h"
#include "sim/sim_port.h"
#include "sim/text.h"

namespace {

const int kHost = 3;

// A sensor binfile: a 32-byte header for sensor type `type` with an erase
// block, then `dataBytes` bytes of a pattern.
std::string SensorFile(int type, size_t dataBytes, int code = 0x81) {
    std::string file(32, '\0');
    file[0] = 'F';
    file[1] = 'W';
    file[2] = static_cast<char>(code);
    file[4] = static_cast<char>(type);
    file[5] = 3;
    for (size_t i = 16; i < 32; ++i) file[i] = static_cast<char>(0xe0 + i);
    for (size_t i = 0; i < dataBytes; ++i) file += static_cast<char>((i * 7 + i / 256) & 0xff);
    return file;
}

int PageCount(const std::string& file) {
    return static_cast<int>((file.size() + 32) / 64);
}

// What the flash must hold after an upload in `format`: every page from its
// file offset, 0xFF beyond the end of the file.
std::map<int, std::string> ExpectedFlash(const std::string& file, int format) {
    const size_t header = format == 3 ? 32 : 16;
    std::map<int, std::string> flash;
    for (int page = 0; page < PageCount(file); ++page) {
        std::string bytes(64, '\xff');
        const size_t at = header + 64 * static_cast<size_t>(page);
        if (at < file.size())
            bytes.replace(0, std::min<size_t>(64, file.size() - at), file, at, 64);
        flash[page] = bytes;
    }
    return flash;
}

sim::sSimSensor Sensor(int type, int bootloaderVersion) {
    sim::sSimSensor sensor;
    sensor.type = type;
    sensor.revision = 20;
    sensor.bootloaderVersion = bootloaderVersion;
    return sensor;
}

struct sUpload {
    int result = 0;
    std::string out;
    std::vector<std::string> received;
};

class SensorUpload : public ::testing::Test {
  protected:
    SensorUpload() {
        ports.Attach(0, bus);
        proc = std::make_unique<cSimpleComProc>(0, 19200, clock);
        hostDevice = &bus.AddDevice(sim::DeviceData(kHost, 0x09, 12));
        host = sim::AddSensorHost(*hostDevice, 4);
        char pattern[] = "/tmp/vondrel-sensor-XXXXXX";
        dir_ = mkdtemp(pattern) ? pattern : "/tmp";
    }
    ~SensorUpload() override {
        std::remove(Path().c_str());
        rmdir(dir_.c_str());
    }

    std::string Path() const { return dir_ + "/sensor.bin"; }

    sUpload Upload(const std::string& file, uint8_t selection, bool ignoreType = false) {
        std::ofstream(Path(), std::ios::binary) << file;
        return UploadPath(Path(), selection, ignoreType);
    }

    sUpload UploadPath(const std::string& path, uint8_t selection, bool ignoreType) {
        hostDevice->ClearReceived();
        console::cCapture capture;
        sUpload upload;
        upload.result = UploadSensorFile(*proc, kHost, path, selection, ignoreType);
        upload.out = capture.Text();
        upload.received = hostDevice->Received();
        return upload;
    }

    cVirtualClock clock;
    sim::cBus bus;
    sim::cScopedPorts ports{clock};
    std::unique_ptr<cSimpleComProc> proc;
    sim::cDevice* hostDevice = nullptr;
    std::shared_ptr<sim::cSensorHost> host;

  private:
    std::string dir_;
};

// Commands of `received` that begin with `prefix`.
std::vector<std::string> Only(const std::vector<std::string>& received, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& command : received) {
        if (command.compare(0, prefix.size(), prefix) == 0)
            found.push_back(command);
    }
    return found;
}

TEST_F(SensorUpload, OneSensorInTheFirstFormat) {
    host->Plug(1, Sensor(0x01, 3));
    const std::string file = SensorFile(0x01, 100);  // 132 bytes: 2 pages
    const int64_t start = clock.NowMs();
    const sUpload upload = Upload(file, 1);
    // Every exchange ends at its first poll.
    EXPECT_EQ(clock.NowMs() - start, 14 * 25);
    EXPECT_EQ(upload.result, 0);
    EXPECT_EQ(upload.out,
              "Updating Sensor: 2\n"
              "Disabling Sensors\n"
              "Entering Bootloader-Mode\n"
              "Writing Page 0\n"
              "Executing Main Application\n"
              "Enabling Sensors\n");
    const std::string page0 = sim::ToHex(file.substr(16, 64));
    const std::string page1 = sim::ToHex(file.substr(80) + std::string(12, '\xff'));
    EXPECT_EQ(upload.received,
              (std::vector<std::string>{"QQ", "QI00", "QI01", "QI02", "QI03", "QX0000", "QV01",
                                        "QB01", "QV01", "QP0100" + page0 + "00",
                                        "QP0101" + page1 + "00", "QE01", "QV01", "QX0001"}));
    EXPECT_EQ(host->Sensor(1)->flash, ExpectedFlash(file, 1));
    EXPECT_FALSE(host->Sensor(1)->inBootloader);
    EXPECT_TRUE(host->Traffic().at(0));
}

TEST_F(SensorUpload, FlashEqualsTheFileInEveryFormat) {
    const struct {
        int version;
        int format;
        size_t dataBytes;
    } cases[] = {
        {0, 1, 1000},           // 16 pages, the last one cut short
        {5, 1, 256 * 64 - 48},  // 256 pages, the most a one-byte page number reaches
        {6, 2, 300 * 64},       // page numbers from 256 on
        {7, 3, 20 * 64 + 5},    // erase preamble, data after a 32-byte header
        {7, 3, 18 * 64},        // the last page lies wholly beyond the end of the file
    };
    for (const auto& c : cases) {
        host->Plug(0, Sensor(0x0e, c.version));
        const std::string file = SensorFile(0x0e, c.dataBytes, c.format == 3 ? 0x82 : 0x81);
        const sUpload upload = Upload(file, 0);
        EXPECT_EQ(upload.result, 0) << c.version;
        const sim::sSimSensor& sensor = *host->Sensor(0);
        EXPECT_EQ(sensor.flash, ExpectedFlash(file, c.format)) << c.version;
        EXPECT_EQ(static_cast<int>(sensor.flash.size()), PageCount(file));
        const std::vector<std::string> pages = Only(upload.received, "QP");
        const size_t preamble = c.format == 3 ? 1 : 0;
        ASSERT_EQ(pages.size(), sensor.flash.size() + preamble);
        EXPECT_EQ(pages.back().size(), c.format == 1 ? 136u : 139u);
        if (c.format == 2) {
            EXPECT_EQ(pages[299].substr(0, 9), "QPP00012b");
        }
        if (c.format == 3) {
            EXPECT_EQ(pages[0],
                      "QPP00ffff" + sim::ToHex(file.substr(16, 16)) + std::string(98, '0'));
            EXPECT_EQ(sensor.eraseBlock, file.substr(16, 16));
        }
        // A progress line every ten pages.
        EXPECT_NE(upload.out.find("Writing Page " +
                                  std::to_string((PageCount(file) - 1) / 10 * 10) + "\n"),
                  std::string::npos);
        EXPECT_EQ(upload.out.find("Writing Page 1\n"), std::string::npos);
    }
}

TEST_F(SensorUpload, EverySensorOfTheFileType) {
    host->Plug(0, Sensor(0x02, 6));
    host->Plug(1, Sensor(0x03, 6));
    host->Plug(2, Sensor(0x02, 9));  // keeps the format of the sensor before
    const std::string file = SensorFile(0x02, 64);
    const sUpload upload = Upload(file, 0xff);
    EXPECT_EQ(upload.result, 0);
    EXPECT_EQ(upload.out,
              "Updating Sensor(s): 1 3 \n"
              "Disabling Sensors\n"
              "\nUpdating Sensor 1\n"
              "Entering Bootloader-Mode\nWriting Page 0\nExecuting Main Application\n"
              "\nUpdating Sensor 3\n"
              "Entering Bootloader-Mode\nWriting Page 0\nExecuting Main Application\n"
              "\nEnabling Sensors\n");
    EXPECT_EQ(Only(upload.received, "QPP00").size(), 2u);
    EXPECT_EQ(Only(upload.received, "QPP02").size(), 2u);
    EXPECT_TRUE(Only(upload.received, "QP01").empty());
    EXPECT_TRUE(Only(upload.received, "QPP01").empty());
    EXPECT_EQ(host->Sensor(2)->flash, ExpectedFlash(file, 2));

    // The same version 9 as the first sensor of an update takes the first format.
    host->Unplug(0);
    const sUpload alone = Upload(file, 0xff);
    EXPECT_EQ(alone.result, 0);
    EXPECT_EQ(Only(alone.received, "QP02").size(), 2u);
    EXPECT_TRUE(Only(alone.received, "QPP").empty());
}

TEST_F(SensorUpload, IgnoringTheTypeOfOneSelectedSensor) {
    host->Plug(2, Sensor(0x05, 6));
    const std::string file = SensorFile(0x01, 64);
    sUpload upload = Upload(file, 2);
    EXPECT_EQ(upload.out, "ERROR: no matching sensor connected\n");
    EXPECT_EQ(upload.result, -1);
    EXPECT_EQ(upload.received, (std::vector<std::string>{"QQ", "QI00", "QI01", "QI02", "QI03"}));

    upload = Upload(file, 2, true);
    EXPECT_EQ(upload.result, 0);
    EXPECT_EQ(upload.out.substr(0, 19), "Updating Sensor: 3\n");
    EXPECT_EQ(host->Sensor(2)->flash, ExpectedFlash(file, 2));
}

TEST_F(SensorUpload, NoMatchingSensor) {
    host->Plug(0, Sensor(0x01, 6));
    const std::string file = SensorFile(0x01, 64);
    const std::string refused = "ERROR: no matching sensor connected\n";
    // A host of a type without a sensor bus has no ports.
    hostDevice->Data().type = 0x03;
    sUpload upload = Upload(file, 0xff);
    EXPECT_EQ(upload.out, refused);
    EXPECT_EQ(upload.result, -1);
    EXPECT_EQ(upload.received, std::vector<std::string>{"QQ"});

    // A silent host, a sensor of another type, and a file for no type at all
    // while ports stand empty.
    hostDevice->Data().type = 0x09;
    hostDevice->Data().faults.silent = true;
    EXPECT_EQ(Upload(file, 0xff).out, refused);
    hostDevice->Data().faults.silent = false;
    EXPECT_EQ(Upload(SensorFile(0x04, 64), 0xff).out, refused);
    upload = Upload(SensorFile(0x00, 64), 0xff);
    EXPECT_EQ(upload.out, refused);
    EXPECT_TRUE(Only(upload.received, "QX").empty());
}

TEST_F(SensorUpload, SelectedPortBeyondThePortCount) {
    host->Plug(0, Sensor(0x01, 6));
    const std::string file = SensorFile(0x01, 64);
    sUpload upload = Upload(file, 4);
    EXPECT_EQ(upload.out, "ERROR: no matching sensor connected\n");
    EXPECT_EQ(upload.result, -1);

    // Ignoring the type, the sensors are disabled and enabled again, and
    // nothing else happens.
    upload = Upload(file, 5, true);
    EXPECT_EQ(upload.out, "Updating Sensor: 6\nDisabling Sensors\nEnabling Sensors\n");
    EXPECT_EQ(upload.result, 0);
    EXPECT_EQ(Only(upload.received, "QX"), (std::vector<std::string>{"QX0000", "QX0001"}));
    EXPECT_EQ(upload.received.size(), 7u);
}

TEST_F(SensorUpload, HostWithMoreThanTenPorts) {
    host->SetPortCount(255);
    host->Plug(11, Sensor(0x01, 6));
    host->Plug(254, Sensor(0x01, 6));
    const std::string file = SensorFile(0x01, 64);
    const sUpload upload = Upload(file, 0xff);
    EXPECT_EQ(upload.result, 0);
    EXPECT_EQ(upload.out.substr(0, 28), "Updating Sensor(s): 12 255 \n");
    EXPECT_EQ(Only(upload.received, "QI").size(), 255u);
    EXPECT_EQ(host->Sensor(11)->flash, ExpectedFlash(file, 2));
    EXPECT_EQ(host->Sensor(254)->flash, ExpectedFlash(file, 2));
}

TEST_F(SensorUpload, SensorThatDoesNotEnterItsBootloader) {
    host->Plug(0, Sensor(0x01, 6)).refusesBootloader = true;
    host->Plug(1, Sensor(0x01, 6));
    const int64_t start = clock.NowMs();
    const sUpload upload = Upload(SensorFile(0x01, 64), 0xff);
    EXPECT_EQ(upload.result, -1);
    EXPECT_EQ(upload.out,
              "Updating Sensor(s): 1 2 \n"
              "Disabling Sensors\n"
              "\nUpdating Sensor 1\n"
              "Entering Bootloader-Mode\n"
              "\nERROR: Failed entering Bootloader-Mode skipping Sensor 1\n\n"
              "\nUpdating Sensor 2\n"
              "Entering Bootloader-Mode\nWriting Page 0\nExecuting Main Application\n"
              "\nEnabling Sensors\n");
    EXPECT_EQ(Only(upload.received, "QV00").size(), 10u);
    EXPECT_EQ(Only(upload.received, "QB00").size(), 10u);
    EXPECT_TRUE(Only(upload.received, "QPP00").empty());
    EXPECT_TRUE(Only(upload.received, "QE00").empty());
    EXPECT_EQ(host->Sensor(1)->flash.size(), 2u);
    // The application answers at once: each attempt is two polls.
    EXPECT_LT(clock.NowMs() - start, 2000);

    // A sensor that does not answer at all is tried ten times as long.
    host->Unplug(1);
    host->SetPortCount(2);
    const int64_t silentStart = clock.NowMs();
    EXPECT_EQ(Upload(SensorFile(0x01, 64), 1, true).result, -1);
    EXPECT_EQ(clock.NowMs() - silentStart, 25 * (5 + 10 * (3 * 10 + 25)));
}

TEST_F(SensorUpload, PagesThatFail) {
    // The first two formats try a page ten times, report it and go on.
    const struct {
        int version;
        int failures;
        int result;
        std::string error;
    } cases[] = {
        {3, 9, 0, ""},
        {3, 10, -1, "\nERROR: Failed writing Page 3\n\n"},
        {6, 10, -1, "\nERROR: Failed writing Page 3\n\n"},
    };
    const std::string file = SensorFile(0x01, 6 * 64);
    for (const auto& c : cases) {
        host->Plug(0, Sensor(0x01, c.version)).pageFailures[3] = c.failures;
        const sUpload upload = Upload(file, 0);
        EXPECT_EQ(upload.result, c.result);
        EXPECT_EQ(upload.out,
                  "Updating Sensor: 1\nDisabling Sensors\nEntering Bootloader-Mode\n"
                  "Writing Page 0\n" +
                      c.error + "Executing Main Application\nEnabling Sensors\n");
        // Seven pages, one of them tried ten times or written at the tenth.
        EXPECT_EQ(Only(upload.received, "QP").size(), 7u + 9u);
        std::map<int, std::string> expected = ExpectedFlash(file, c.version == 3 ? 1 : 2);
        if (c.failures == 10)
            expected.erase(3);
        EXPECT_EQ(host->Sensor(0)->flash, expected);
    }
}

TEST_F(SensorUpload, TheThirdFormatEndsAtTheFirstFailure) {
    const std::string file = SensorFile(0x01, 6 * 64);
    const std::string start = "Updating Sensor: 1\nDisabling Sensors\nEntering Bootloader-Mode\n";
    // A page that fails once ends the whole update: no application start, the
    // sensors stay disabled.
    host->Plug(0, Sensor(0x01, 7)).pageFailures[2] = 1;
    sUpload upload = Upload(file, 0);
    EXPECT_EQ(upload.result, -1);
    EXPECT_EQ(upload.out, start + "Writing Page 0\n\nERROR: Failed writing Page 2\n\n");
    EXPECT_EQ(Only(upload.received, "QP").size(), 4u);
    EXPECT_EQ(upload.received.back().substr(0, 9), "QPP000002");
    EXPECT_FALSE(host->Traffic().at(0));

    // So does a preamble that fails: no page is sent.
    host->Plug(0, Sensor(0x01, 7)).failsPreamble = true;
    upload = Upload(file, 0xff);
    EXPECT_EQ(upload.result, -1);
    EXPECT_EQ(upload.out,
              "Updating Sensor(s): 1 \nDisabling Sensors\n\nUpdating Sensor 1\n"
              "Entering Bootloader-Mode\n\nERROR: Failed writing Pages\n\n");
    EXPECT_EQ(Only(upload.received, "QP").size(), 1u);
    EXPECT_EQ(upload.received.back().substr(0, 9), "QPP00ffff");
}

TEST_F(SensorUpload, ApplicationThatDoesNotStart) {
    host->Plug(0, Sensor(0x01, 6)).refusesStart = true;
    const sUpload upload = Upload(SensorFile(0x01, 64), 0);
    EXPECT_EQ(upload.result, -1);
    EXPECT_EQ(upload.out,
              "Updating Sensor: 1\nDisabling Sensors\nEntering Bootloader-Mode\n"
              "Writing Page 0\nExecuting Main Application\n"
              "\nERROR: Failed executing Main Application!\n\n"
              "Enabling Sensors\n");
    EXPECT_EQ(Only(upload.received, "QE00").size(), 11u);
    EXPECT_EQ(upload.received.back(), "QX0001");
}

TEST_F(SensorUpload, BootloaderVersionTenToTwelveCountsAsStarted) {
    // A bootloader of version 10 is taken for the application after "QE",
    // even though it did not start.
    sim::sSimSensor sensor = Sensor(0x01, 10);
    sensor.refusesStart = true;
    host->Plug(0, sensor);
    EXPECT_EQ(Upload(SensorFile(0x01, 64), 0).result, 0);
    EXPECT_TRUE(host->Sensor(0)->inBootloader);
}

TEST_F(SensorUpload, OneBytePageNumbersReachOnly256Pages) {
    host->Plug(0, Sensor(0x01, 4));
    host->Plug(1, Sensor(0x01, 6));
    const std::string file = SensorFile(0x01, 256 * 64);  // 257 pages
    const sUpload upload = Upload(file, 0xff);
    EXPECT_EQ(upload.result, -1);
    EXPECT_EQ(upload.out.find("Updating Sensor(s): 1 2 \nDisabling Sensors\n\nUpdating Sensor 1\n"
                              "Entering Bootloader-Mode\n"
                              "\nERROR: binfile has 257 pages, "),
              0u);
    EXPECT_NE(upload.out.find("skipping Sensor 1\n\nExecuting Main Application\n\nUpdating "
                              "Sensor 2\n"),
              std::string::npos);
    EXPECT_TRUE(Only(upload.received, "QP00").empty());
    EXPECT_TRUE(Only(upload.received, "QPP00").empty());
    EXPECT_TRUE(host->Sensor(0)->flash.empty());
    EXPECT_FALSE(host->Sensor(0)->inBootloader);
    EXPECT_EQ(host->Sensor(1)->flash, ExpectedFlash(file, 2));
}

TEST_F(SensorUpload, UnreadableAndTooShortFiles) {
    host->Plug(0, Sensor(0x01, 6));
    sUpload upload = UploadPath("/nonexistent/sensor.bin", 0xff, false);
    EXPECT_EQ(upload.out, "error: failed to open binfile\n");
    EXPECT_EQ(upload.result, -1);
    EXPECT_TRUE(upload.received.empty());

    upload = UploadPath("/tmp", 0xff, false);
    EXPECT_EQ(upload.out, "error: failed to open binfile\n");

    // Too short for a page, or too long for two-byte page numbers: 65536
    // pages would write the last one over page 0.
    for (const std::string& file :
         {std::string(), SensorFile(0x01, 0).substr(0, 5), SensorFile(0x01, 0).substr(0, 31),
          SensorFile(0x01, 0x10000 * 64 - 64)}) {
        upload = Upload(file, 0xff);
        EXPECT_EQ(upload.out, "error: invalid binfile\n");
        EXPECT_EQ(upload.result, -1);
        EXPECT_TRUE(upload.received.empty());
    }
}

TEST_F(SensorUpload, GarbledPageAnswersAreFailures) {
    // The status sits at answer positions 3 and 4; answers too short to hold
    // it, or with other characters there, are no "written".
    for (const char* answer : {"Q", "Q0", "Qxx", "Q 0"}) {
        host->Plug(0, Sensor(0x01, 7));
        hostDevice->Data().defaultAnswer.reset();
        hostDevice->Data().commands.clear();
        const std::string file = SensorFile(0x01, 64);
        // Let the preamble through, then garble every page answer.
        const std::string page0 = "QPP000000" + sim::ToHex(file.substr(32)) + "00";
        hostDevice->Data().commands[page0] = answer;
        const sUpload upload = Upload(file, 0);
        EXPECT_EQ(upload.result, -1) << answer;
        EXPECT_NE(upload.out.find("ERROR: Failed writing Page 0"), std::string::npos) << answer;
    }
}

}  // namespace
