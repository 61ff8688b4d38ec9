// The simulator's recordings as scenario files give them, datasets written as
// field values, and the line time of its pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "protocol/scomproc.h"
#include "scenario_file.h"
#include "sim/bus.h"
#include "sim/recordings.h"
#include "sim/scenario.h"
#include "sim/server.h"
#include "sim/text.h"

namespace {

// The first dataset line of a recording in tests/data.
std::string FirstRecorded(const std::string& name) {
    std::ifstream in(std::string(VONDREL_TEST_DATA_DIR) + "/" + name);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#')
            return line;
    }
    return std::string();
}

std::string Built(int type, const std::string& fields) {
    std::string bytes;
    std::string error;
    EXPECT_TRUE(sim::BuildDataset(type, fields, bytes, error)) << error;
    return sim::ToHex(bytes);
}

// Field values give the very datasets that devices sent in the recordings.
TEST(SimRecordings, FieldValuesGiveTheRecordedDatasets) {
    EXPECT_EQ(Built(0x05,
                    "time 2024-05-01 11:45:10, byte4 3, word8 17, fluoF 412, fluoFm 1530, "
                    "par 250, temp 235, etr_factor 84, oxygen 85, ph 71, conductivity 530, aux -, "
                    "flags 1, curve 123 456"),
              FirstRecorded("israel_light_curve.hex"));
    EXPECT_EQ(Built(0x88,
                    "time 1714563910, zone 8, kind M, word8 1, byte10 1, byte13 235, byte14 118, "
                    "byte15 12, byte16 40, word17 1234, word21 -15, devices 5/1234 17/ab0c 3/0001"),
              FirstRecorded("logger_session.hex"));
    // "hex": the digits as they are, the rest zeros.
    EXPECT_EQ(Built(0x70, "hex 0102 03"), "010203" + std::string(250, '0'));
}

TEST(SimRecordings, MalformedFieldsAreRefused) {
    const struct {
        const char* fields;
        const char* error;
    } cases[] = {
        {"colour 3", "unknown field \"colour\""},
        {"fluoF 70000", "fluoF: \"70000\" is not a number from -32768 to 65535"},
        {"time 2024-13", "time: \"2024-13\" is not a time (YYYY-MM-DD HH:MM:SS or seconds)"},
        {"kind FO", "kind: \"FO\" is not one character"},
        {"byte128 1", "unknown field \"byte128\""},
        {"hex 0g", "expected at most 256 hexadecimal digits after \"hex\""},
    };
    for (const auto& c : cases) {
        std::string bytes;
        std::string error;
        EXPECT_FALSE(sim::BuildDataset(0x03, c.fields, bytes, error)) << c.fields;
        EXPECT_EQ(error, c.error);
    }
}

using ScenarioFile = test::ScenarioFileTest;

TEST_F(ScenarioFile, RecordingKeys) {
    ASSERT_TRUE(
        Load("[bus]\nline_time = no\n"
             "[device a]\n"
             "dataset5 = time 2024-05-01 11:45:10, fluoF 412\n"  // before the type
             "address = 3\ntype = 0x71\n"
             "device_number = 2024\nring_capacity = 100\ncatalogue_slots = 8\n"
             "newest_file = 4\nhead2 = 9 ab\\x01c Head\\sB\n"
             "file4 = first 98, last 1, number 7, status 1, start 1000, size 3\n"
             "datasets_fill = fluoF 1\ndatasets_fill_step = 10\n"
             "silent_after_datasets = 20\nbad_checksum_dataset = 99 x2\n"
             "short_dataset = 0\nlost_dataset = 1 x12\n"))
        << error;
    EXPECT_FALSE(scenario.lineTime);
    ASSERT_EQ(scenario.devices.size(), 1u);
    ASSERT_TRUE(scenario.devices[0].recordings);
    const sim::sRecordings& r = *scenario.devices[0].recordings;
    EXPECT_EQ(r.deviceNumber, 2024);
    EXPECT_EQ(r.capacity, 100u);
    EXPECT_EQ(r.catalogueSlots, 8);
    EXPECT_EQ(r.newestId, 4);
    ASSERT_EQ(r.heads.size(), 2u);
    EXPECT_EQ(r.heads[1].number, 9);
    EXPECT_EQ(r.heads[1].id,
              "ab\x01"
              "c");
    EXPECT_EQ(r.heads[1].name, "Head B");
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].id, 4);
    EXPECT_EQ(r.files[0].first, 98u);
    EXPECT_EQ(r.files[0].last, 1u);
    EXPECT_EQ(r.files[0].number, 7);
    EXPECT_EQ(r.files[0].status, 1);
    EXPECT_EQ(r.files[0].startTime, 1000u);
    EXPECT_EQ(r.files[0].size, 3u);
    // The water layout, although the type came after the dataset.
    EXPECT_EQ(sim::ToHex(sim::DatasetAt(r, 5)).substr(0, 28), "66322b46004600000000019c0000");
    // Slots without their own dataset: the fill, ten seconds later per slot.
    EXPECT_EQ(sim::ToHex(sim::DatasetAt(r, 7)).substr(0, 12), "000000460046");
    EXPECT_EQ(r.silentAfterDatasets, 20);
    EXPECT_EQ(r.badChecksum->index, 99u);
    EXPECT_EQ(r.badChecksum->times, 2);
    EXPECT_EQ(r.shortAnswer->times, -1);
    EXPECT_EQ(r.lostAnswer->times, 12);
}

TEST_F(ScenarioFile, MalformedRecordingKeys) {
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"file3 = first 1", "key file3: a file needs its first and last ring index"},
        {"file300 = first 1, last 2", "key file300: file ids go from 0 to 255"},
        {"file1 = first 1, last 2, colour 3",
         "key file1: unknown file field \"colour\" (first, last, number, status, start, size, "
         "grow, until)"},
        {"file_series = 3", "key file_series: expected COUNT, SIZE"},
        {"head4 = 1 abcd x", "key head4: heads are head1, head2 and head3"},
        {"head1 = 1 abc x", "key head1: expected NUMBER ID NAME, with an ID of four characters"},
        {"dataset1 = colour 3", "key dataset1: unknown field \"colour\""},
        {"short_dataset = 5 3",
         "key short_dataset: expected a ring index, optionally followed by xTIMES"},
        {"ring_capacity = -1", "key ring_capacity: \"-1\" is not a number from 0 to 4294967295"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Load(std::string("[device a]\naddress = 1\ntype = 3\n") + c.line + "\n"))
            << c.line;
        EXPECT_NE(error.find(std::string("[device a] ") + c.error), std::string::npos) << error;
    }
}

// A file being recorded: one more dataset per period, partial until it stops;
// a series of files back to back.
TEST_F(ScenarioFile, GrowingFilesAndFileSeries) {
    ASSERT_TRUE(
        Load("[device a]\naddress = 1\ntype = 3\nring_capacity = 10\n"
             "file1 = first 8, last 9, grow 1000, until 1\n"
             "[device b]\naddress = 2\ntype = 0x88\nring_capacity = 100\n"
             "file_series = 3, 20\n"))
        << error;
    sim::cDevice a(scenario.devices[0]);
    sim::AttachRecordings(a);
    int64_t now = 5000;
    a.Data().recordings->nowMs = [&now] { return now; };
    // The status, then the first and last index of the "MI" payload.
    auto slot = [&a] {
        const std::string mi = *a.Answer("MI01");
        return mi.substr(4, 2) + " " + mi.substr(18, 8);
    };
    EXPECT_EQ(slot(), "01 00080009");  // the clock starts at the first command
    now += 999;
    EXPECT_EQ(slot(), "01 00080009");
    now += 1;
    EXPECT_EQ(slot(), "01 00080000");  // wraps at the end of the ring
    now += 5000;
    EXPECT_EQ(slot(), "02 00080001");  // stopped at 1: complete

    sim::cDevice b(scenario.devices[1]);
    sim::AttachRecordings(b);
    const std::string ml = *b.Answer("ML00");
    // id, status, number, start, size per record after "ML" and the device number.
    EXPECT_EQ(ml.size(), 6u + 3 * 24);
    EXPECT_EQ(ml.substr(6, 8), "01010001");
    EXPECT_EQ(ml.substr(54, 8), "03010003");
    EXPECT_EQ(ml.substr(70, 8), "00000014");
}

// An answer reaches the host after the bus latency and its time on the wire,
// behind the answers before it.
TEST(SimLineTime, AnswersTakeTheirWireTime) {
    sim::cBus bus;
    sim::sDeviceData data = sim::DeviceData(1, 0x03, 0x12);
    data.commands["MD0000"] = std::string(256, 'a');
    bus.AddDevice(data);
    bus.AddDevice(data);  // two devices at one address: two answers
    sim::cLink link(bus);
    link.SetLineRate(19200);
    link.Receive(BuildFrame(1, "MD0000"), 1000);
    // 261 bytes: 135.9 ms each after the 5 ms latency, one after the other.
    EXPECT_EQ(link.NextEventMs(), 1141);
    EXPECT_EQ(link.TakeReady(1140), "");
    EXPECT_EQ(link.TakeReady(1141).size(), 261u);
    EXPECT_EQ(link.NextEventMs(), 1277);
    EXPECT_EQ(link.TakeReady(1277).size(), 261u);

    // 230400 bit/s: 11.3 ms; without line time only the latency.
    link.SetLineRate(230400);
    link.Receive(BuildFrame(1, "V"), 2000);
    EXPECT_EQ(link.NextEventMs(), 2006);  // 9 bytes: 0.4 ms
    link.TakeReady(3000);
    link.Receive(BuildFrame(1, "MD0000"), 4000);
    EXPECT_EQ(link.NextEventMs(), 4017);
    link.TakeReady(5000);
    link.SetLineRate(0);
    link.Receive(BuildFrame(1, "MD0000"), 6000);
    EXPECT_EQ(link.NextEventMs(), 6005);
}

// On the pseudo-terminal the rate is the one the host set on its side.
TEST(SimLineTime, PseudoTerminalReadsTheRateTheHostSet) {
    char pattern[] = "/tmp/vondrel-line-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    sim::cBus bus;
    sim::sDeviceData data = sim::DeviceData(1, 0x03, 0x12);
    data.commands["MD0000"] = std::string(256, 'a');
    bus.AddDevice(data);

    // Milliseconds from the frame to the whole answer, at `speed`.
    auto exchange = [&](bool lineTime, speed_t speed) -> long {
        sim::cServer server(bus);
        server.SetLineTime(lineTime);
        std::string link;
        std::string error;
        EXPECT_TRUE(server.AddPty(dir, 1, link, error)) << error;
        const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios mode{};
        tcgetattr(fd, &mode);
        cfmakeraw(&mode);
        cfsetispeed(&mode, speed);
        cfsetospeed(&mode, speed);
        tcsetattr(fd, TCSANOW, &mode);
        server.Step(0);  // sees the open
        const std::string frame = BuildFrame(1, "MD0000");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        std::string got;
        while (got.size() < 261 &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
            server.Step(5);
            char buffer[512];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        EXPECT_EQ(got.size(), 261u);
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
    };
    EXPECT_GE(exchange(true, B19200), 140);
    EXPECT_LT(exchange(true, B230400), 100);
    EXPECT_LT(exchange(false, B19200), 100);
    rmdir(dir.c_str());
}

}  // namespace
