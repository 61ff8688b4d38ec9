// "-d": data files from simulated instruments and loggers, equal byte for byte
// to reference files or to lines built from the datasets' field values; the
// output the user reads; every failure with its line, exit code and the part of
// the file that stays.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "protocol/tools.h"
#include "recorder.h"
#include "sim/text.h"
#include "test_files.h"
#include "tool_run.h"

namespace {

using test::ReadAll;

using test::File;
using test::RecordedDatasets;

std::string Reference(const std::string& name) {
    return test::TestData(name);
}

// A dataset from field values, as the scenario files write them.
std::string Dataset(int type, const std::string& fields) {
    std::string bytes;
    std::string error;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string. After a failed build the test is marked failed and goes on with whatever bytes
    // there are.
    EXPECT_TRUE(sim::BuildDataset(type, fields, bytes, error)) << error;
    return bytes;
}

// Runs in a fresh current directory, with the local time zone of central
// Europe and the calendar at 2024-05-02 08:15:00 local time.
class Download : public ToolOnBus {
  protected:
    // The order matters: mkdtemp fills in the X's of dir_ in place, and the old directory has to
    // be noted before chdir leaves it. ASSERT stops the set-up at the first step that fails.
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir_), nullptr);
        ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
        ASSERT_EQ(chdir(dir_), 0);
        // getenv returns null for an unset variable, so savedTz_ stays without a value then.
        // TearDown can thus tell "unset" from "set but empty" and restore either one.
        if (const char* tz = std::getenv("TZ"))
            savedTz_ = tz;
        // A POSIX zone string counts its offset westwards, so CET-1 is UTC+1, and the two rules
        // put summer time between March and October. In May the clock's 06:15:00 UTC therefore
        // becomes 08:15:00 in the header lines. tzset makes the C library take up the new value.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override {
        // The process leaves the directory before it is removed, so that the next test does not
        // start in one that no longer exists.
        EXPECT_EQ(chdir(previous_), 0);
        std::system(("rm -rf " + std::string(dir_)).c_str());
        if (savedTz_)
            setenv("TZ", savedTz_->c_str(), 1);
        else
            unsetenv("TZ");
        // Needed after either branch, or the C library could go on converting with the zone of
        // this test.
        tzset();
    }

    // Each download starts at 2024-05-02 06:15:00 UTC.
    sToolRun Fetch(const std::vector<std::string>& args) {
        // The simulated clock moves on during a run, for example by 22 seconds when nine answers
        // are lost. Setting it again before each run keeps the header times at 08:15:00 in every
        // case of a table.
        clock.SetEpochSeconds(1714630500);
        return Run(args);
    }

    // What the file `name` in the run's directory holds; no value when absent.
    std::optional<std::string> DataFile(const std::string& name) {
        struct stat st {};
        // lstat looks at the name itself, so a link counts as present whatever it points to. An
        // absent file gives no value, while an empty one gives an empty string, and the tables of
        // failures tell the two apart.
        if (lstat(name.c_str(), &st) != 0)
            return std::nullopt;
        return ReadAll(name);
    }

    sim::sRecordings& Recorder(int type, int revision) {
        return test::AddRecordings(AddDevice(1, type, revision));
    }

    // The recorder at 1 for a table of failure cases: "MF" goes unanswered
    // while mfSilent holds, and ResetCase gives each case a fresh device.
    sim::sRecordings& CaseRecorder(int type, int revision) {
        // Kept because ResetCase builds new device data and needs the same type and revision, even
        // after a case has changed the type.
        caseType_ = type;
        caseRevision_ = revision;
        caseDevice = &AddDevice(1, type, revision);
        // One more answer is skipped for each "MF" that arrives, so repeated tries go unanswered
        // as well. The flag is read at the time of the command, so a case can set it long after
        // this registration. ResetCase does not register the handler again.
        test::OnCommand(*caseDevice, "MF", [this](sim::cDevice& d, const std::string&) {
            if (mfSilent)
                ++d.Data().faults.skipAnswers;
        });
        sim::sRecordings& r = test::AddRecordings(*caseDevice);
        // A second owner of the recordings. When ResetCase replaces the device data, the store
        // lives on, and the reference returned here and captured by the cases stays valid.
        caseStore_ = caseDevice->Data().recordings;
        return r;
    }

    // The case device as at first; its recordings without datasets, faults or
    // answers counted.
    void ResetCase() {
        // Drops what a case changed in the device itself: its type, its faults and its prepared
        // command answers. CaseRecorder must have run before, as caseDevice is null until then.
        caseDevice->Data() = sim::DeviceData(1, caseType_, caseRevision_);
        // New device data does not hold the store the tests refer to, so the same one is put back.
        // Otherwise the tests would change recordings that the device no longer answers from.
        caseDevice->Data().recordings = caseStore_;
        sim::sRecordings& r = *caseStore_;
        // From here on the store is cleaned field by field. Device number, capacity, heads and
        // files are not touched, so a loop over cases has to set again those it uses.
        r.datasets.clear();
        // Minus one turns this fault off. Zero would not: it means silence from the first dataset
        // on, as the logger case "device list not fetched" uses it.
        r.silentAfterDatasets = -1;
        r.badChecksum.reset();
        r.shortAnswer.reset();
        r.lostAnswer.reset();
        r.datasetsAnswered = 0;
        mfSilent = false;
    }

    // Read by the handler that CaseRecorder registers; ResetCase clears it before each case.
    bool mfSilent = false;
    sim::cDevice* caseDevice = nullptr;

    // The commands that device 1 received since the logs were last cleared, in order, if they
    // begin with the prefix. Repeated tries are in the list one by one, so its size shows how
    // often the tool asked. The prefix "M" finds file queries and dataset fetches together.
    std::vector<std::string> Fetches(const std::string& prefix) {
        std::vector<std::string> found;
        for (const std::string& c : Received(1)) {
            if (c.compare(0, prefix.size(), prefix) == 0)
                found.push_back(c);
        }
        return found;
    }

    // mkdtemp writes into this array and needs the six X's at its end, so it can be neither a
    // string constant nor shared between tests.
    char dir_[32] = "/tmp/vondrel-download-XXXXXX";
    char previous_[4096] = {};
    std::optional<std::string> savedTz_;
    int caseType_ = 0;
    int caseRevision_ = 0;
    // Shares ownership of the case recordings, so that they outlive the device data that ResetCase
    // throws away.
    std::shared_ptr<sim::sRecordings> caseStore_;
};

// The description of an instrument file as the download prints it.
std::string Described(const std::string& name, int first, int last, int capacity) {
    // Kept apart from the "downloading" line because a download refused for its ring indices
    // prints this block and then the error, without announcing the file.
    return "\nfilename : " + name + "\nvon      : " + std::to_string(first) +
           "\nbis      : " + std::to_string(last) + "\nmax      : " + std::to_string(capacity) +
           "\n\n";
}

// The lines before the datasets of an instrument download.
std::string Announcement(const std::string& name, int first, int last, int capacity) {
    return Described(name, first, last, capacity) + "downloading \"" + name + "\"....\n";
}

// The tool prints the line before it has the answer, so the index that fails is listed too: a
// download that breaks off at dataset 2 shows 0, 1 and 2. Repeated tries add no further line.
std::string ReadingLines(const std::vector<int>& indices) {
    std::string lines;
    for (const int i : indices) lines += "reading " + std::to_string(i) + "\n";
    return lines;
}

// The ring has 16 slots and the file runs from 10 to 4, which makes six datasets up to slot 15 and
// five from slot 0, 11 in all. The name takes the last two digits of device number 2024 and the
// file number 7 in four digits.
TEST_F(Download, SecondFamilyFileEqualsTheReference) {
    const std::vector<std::string> datasets = RecordedDatasets("israel_light_curve.hex");
    ASSERT_EQ(datasets.size(), 11u);
    sim::sRecordings& r = Recorder(0x05, 1);
    r.deviceNumber = 2024;
    r.capacity = 16;
    r.heads = {{7, "0a1f", "Greenhouse 3"}};
    r.files = {File(3, 7, 10, 4)};
    // Slots 10..15, then 0..4: the file wraps around the end of the ring.
    for (size_t i = 0; i < datasets.size(); ++i) r.datasets[(10 + i) % 16] = datasets[i];

    const sToolRun run = Fetch({"-c", "com1", "-q", "-d", "3"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Announcement("D24-0007.KRX", 10, 4, 16) +
                           ReadingLines({10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4}) +
                           "done, 0:01, 11 datasets, 11.00 datasets/s\n");
    EXPECT_EQ(DataFile("D24-0007.KRX"), Reference("israel_light_curve.krx"));
    // One file query, then each slot once in ring order. The indices are four hex digits, so slot
    // 10 is asked for as 000a.
    EXPECT_EQ(Fetches("M"), (std::vector<std::string>{"MF03", "MD000a", "MD000b", "MD000c",
                                                      "MD000d", "MD000e", "MD000f", "MD0000",
                                                      "MD0001", "MD0002", "MD0003", "MD0004"}));
}

// Three heads and a ring of 8. The indices (5 + i) % 8 give 5, 6, 7, 0, 1, 2, and the device
// number 1931 gives W31 in the name.
TEST_F(Download, WaterFamilyFileEqualsTheReference) {
    const std::vector<std::string> datasets = RecordedDatasets("water_session.hex");
    ASSERT_EQ(datasets.size(), 6u);
    sim::sRecordings& r = Recorder(0x72, 2);
    r.deviceNumber = 1931;
    r.capacity = 8;
    r.heads = {{1, "b001", "Blue head"}, {2, "r002", "Red head"}, {3, "g003", "Green head"}};
    r.files = {File(5, 42, 5, 2)};
    // Slots 5..7, then 0..2: the file wraps around the end of the ring.
    for (size_t i = 0; i < datasets.size(); ++i) r.datasets[(5 + i) % 8] = datasets[i];

    const sToolRun run = Fetch({"-c", "com1", "-q", "-d", "5"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Announcement("W31-0042.KRX", 5, 2, 8) + ReadingLines({5, 6, 7, 0, 1, 2}) +
                           "done, 0:01, 6 datasets, 6.00 datasets/s\n");
    EXPECT_EQ(DataFile("W31-0042.KRX"), Reference("water_session.krx"));
    EXPECT_EQ(Fetches("M"), (std::vector<std::string>{"MF05", "MD0005", "MD0006", "MD0007",
                                                      "MD0000", "MD0001", "MD0002"}));
}

// A logger shows percentages instead of "reading" lines and addresses its ring with eight hex
// digits. The percentage is the number of datasets done, rounded down: 1 of 9 gives 11, 8 of 9
// gives 88, and the "done" line takes the place of 100.
TEST_F(Download, LoggerFileEqualsTheReference) {
    const std::vector<std::string> datasets = RecordedDatasets("logger_session.hex");
    ASSERT_EQ(datasets.size(), 9u);
    sim::sRecordings& r = Recorder(0x88, 12);
    r.deviceNumber = 2024;
    r.capacity = 1000;
    r.files = {File(12, 12, 996, 4)};
    for (size_t i = 0; i < datasets.size(); ++i)
        r.datasets[static_cast<uint32_t>((996 + i) % 1000)] = datasets[i];

    const sToolRun run = Fetch({"-c", "com1", "-q", "-d", "12"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out,
              "\ndownloading 9 datasets to \"M24-0012.KRX\"\n"
              "    0%\r   11%\r   22%\r   33%\r   44%\r   55%\r   66%\r   77%\r   88%\r"
              "done                \n");
    EXPECT_EQ(DataFile("M24-0012.KRX"), Reference("logger_session.krx"));
    // The first dataset twice: once for the device list, once as a record.
    const std::vector<std::string> fetches = Fetches("MRL01");
    // Nine datasets and the extra fetch for the device list. Entries 1 to 4 are slots 996 to 999,
    // where 996 is 3e4 in hex, so entry 5 is the step round to slot 0.
    ASSERT_EQ(fetches.size(), 10u);
    EXPECT_EQ(fetches[0], "MRL01000003e4");
    EXPECT_EQ(fetches[1], "MRL01000003e4");
    EXPECT_EQ(fetches[5], "MRL0100000000");
}

TEST_F(Download, WaterFamilyFromFieldValuesOverAWholeRing) {
    sim::sRecordings& r = Recorder(0x71, 3);
    r.deviceNumber = 2024;
    r.capacity = 3;
    // Device 2's name is all 0xff: an empty name.
    r.heads = {{1, "b001", "Blue head"}, {2, "r002", std::string(20, '\xff')}, {3, "g003", "G"}};
    // First one past last: the whole ring, from slot 2 round to slot 1.
    r.files = {File(0, 7, 2, 1)};
    r.datasets[2] = Dataset(0x71,
                            "time 2024-05-01 11:45:10, byte4 3, word8 17, fluoF 412, fluoFm 1530, "
                            "par 250, temp 235, etr_factor 84, depth 125, ubat 124, gain 3, "
                            "curve 123 456");
    // A dataset of kind S is fetched and counted but writes no record: the run reports three
    // datasets, while the file below has two F lines.
    r.datasets[0] = Dataset(0x71, "time 2024-05-01 11:50:00, kind S, fluoF 1");
    r.datasets[1] = Dataset(0x71,
                            "time 2024-05-01 11:55:10, byte4 3, word8 18, fluoF 10, fluoFm 50, "
                            "par 1000, temp -15, etr_factor 100, depth -25, ubat 118, gain 4, "
                            "sg 7");

    const sToolRun run = Fetch({"-c", "com1", "-q", "-d", "0"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, Announcement("W24-0007.KRX", 2, 1, 3) + ReadingLines({2, 0, 1}) +
                           "done, 0:01, 3 datasets, 3.00 datasets/s\n");
    // The yield is (1530 - 412) / 1530 = 0.731. The expected 76.8 fits 0.731 x 250 x 0.84 x 0.5 =
    // 76.755, so it rests on the rounded yield; the unrounded one would give 76.7. Temperature,
    // depth and voltage are in tenths, also below zero: -15 becomes -1.5. Header lines carry the
    // time of the download, records the time of their dataset.
    EXPECT_EQ(DataFile("W24-0007.KRX"),
              "2024-05-02; 08:15:00; V; QV579; Quorvantix (rev 579) data file\r\n"
              "2024-05-02; 08:15:00; D;     1; b001; Device: Drellin-Blue; \"Blue head\"\r\n"
              "2024-05-02; 08:15:00; D;     2; r002; Device: Drellin-Red; \"\"\r\n"
              "2024-05-02; 08:15:00; D;     3; g003; Device: Drellin-Green; \"G\"\r\n"
              "2024-05-01; 11:45:10; SCHS;\"Chart Start\"\r\n"
              "2024-05-01; 11:45:10; F   ;    17; 03; A;   412;  1530;   250; 0.731;   76.8;  "
              "23.5; 0.84; 0; Spec: 3; Depth:  12.5; Ubat: 12.4; PmGain: 03; SG; 50; 0123; 0456\r\n"
              "2024-05-01; 11:55:10; F   ;    18; 03; A;    10;    50;  1000; 0.800;  400.0;  "
              "-1.5; 1.00; 0; Spec: 3; Depth:  -2.5; Ubat: 11.8; PmGain: 04; SG;  0;\r\n");
}

// Characters that are not digits, under a valid checksum, read as zeros: the
// record is written with the values that gives, and the download goes on.
TEST_F(Download, GarbledDigitsReadAsZeros) {
    sim::sRecordings& r = Recorder(0x70, 1);
    r.capacity = 2;
    r.files = {File(1, 1, 0, 1)};
    r.fill = Dataset(0x70,
                     "time 2024-05-01 11:45:10, byte4 3, word8 17, fluoF 412, fluoFm 1530, "
                     "par 250, temp 235, etr_factor 84, depth 125, ubat 124, gain 3");
    // The fault hits slot 1 only. The first record is left whole, which shows that the garbled one
    // does not end the download.
    r.garbled = sim::sDatasetFault{1, -1};
    const sToolRun run = Fetch({"-c", "com1", "-q", "-d", "1"});
    EXPECT_EQ(run.code, 0);
    const std::string file = *DataFile("W00-0001.KRX");
    // The check starts at the second record, one minute after the first. With Fm read as 0 there
    // is nothing to divide by, so yield and rate appear as "-", while temperature and the fields
    // after it keep their values.
    EXPECT_EQ(file.substr(file.find("2024-05-01; 11:46:10")),
              "2024-05-01; 11:46:10; F   ;     0; 03; A;     0;     0;     0;    - ;     - ;  "
              "23.5; 0.84; 0; Spec: 3; Depth:  12.5; Ubat: 12.4; PmGain: 03; SG; 50;\r\n");
}

// With first equal to last the file is one dataset long, not empty and not a whole ring of 100.
// Slot 42 is 2a in hex. The record opens a light curve that no later dataset ends, so the end line
// has to come when the download finishes, with the time of that last record.
TEST_F(Download, OneDatasetFileClosesItsLightCurve) {
    sim::sRecordings& r = Recorder(0x03, 1);
    r.deviceNumber = 7;
    r.capacity = 100;
    r.heads = {{7, "0a1f", "A"}};
    r.files = {File(1, 3, 42, 42)};
    r.datasets[42] = Dataset(0x03,
                             "time 2024-05-01 11:45:10, byte4 3, word8 17, mode 0x83, fluoF 412, "
                             "fluoFm 1530, par 250, temp 235, etr_factor 84, oxygen 85, ph 71, "
                             "conductivity 530, aux -, curve 123");

    const sToolRun run = Fetch({"-c", "com1", "-q", "-d", "1"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(Fetches("MD"), std::vector<std::string>{"MD002a"});
    EXPECT_EQ(DataFile("D07-0003.KRX"),
              "2024-05-02; 08:15:00; V; QV579; Quorvantix (rev 579) data file\r\n"
              "2024-05-02; 08:15:00; D;     7; 0a1f; Device: Sorbel-KRX; \"A\"\r\n"
              "2024-05-01; 11:45:10; SLCS;\"Light Curve start\"\r\n"
              "2024-05-01; 11:45:10; SCHS;\"Chart Start\"\r\n"
              "2024-05-01; 11:45:10; F   ;    17; 03; A;   412;  1530;   250; 0.731;   76.8;  "
              "23.5; 0.84; 0; Spec: 4; Oxyg:   8.5; pH:  7.1; Conductivity:   530; Aux:    - ; "
              "SG; 50; 0123\r\n"
              "2024-05-01; 11:45:10; SLCE;\"Light Curve end\"\r\n");
}

// The argument is read as a decimal number up to the first character that is not a digit, and its
// low eight bits are the file id: 300 - 256 = 44 = 0x2c, "7x" gives 7 and "abc" gives 0. The
// device type alone decides between D and W in the name.
TEST_F(Download, FileIdAndTypesChooseCommandAndName) {
    sim::cDevice& device = AddDevice(1, 0x05, 1);
    sim::sRecordings& r = test::AddRecordings(device);
    r.deviceNumber = 2024;
    r.capacity = 10;
    const struct {
        const char* d;
        int id;
        int type;
        const char* name;
    } cases[] = {
        {"5", 5, 0x05, "D24-0007.KRX"},      {"26", 0x1a, 0x71, "W24-0007.KRX"},
        {"300", 0x2c, 0x04, "D24-0007.KRX"}, {"abc", 0, 0x06, "D24-0007.KRX"},
        {"7x", 7, 0x73, "W24-0007.KRX"},
    };
    for (const auto& c : cases) {
        device.Data().type = c.type;
        r.files = {File(c.id, 7, 1, 1)};
        // Without this, Fetches would also return the "MF" of the cases before.
        bus.ClearLogs();
        const sToolRun run = Fetch({"-c", "com1", "-q", "-d", c.d});
        EXPECT_EQ(run.code, 0) << c.d;
        EXPECT_EQ(Fetches("MF"), std::vector<std::string>{"MF" + itoh(c.id)}) << c.d;
        EXPECT_TRUE(DataFile(c.name)) << c.d;
        // Several cases share a name, so a file left behind would make the next check pass even if
        // nothing was written.
        std::remove(c.name);
    }
}

// Every way an instrument download fails: the lines, exit code 1, and what
// stays in the data file.
TEST_F(Download, InstrumentFailures) {
    // The handlers in the table hold references to the store and the device, which stay the same
    // objects through each ResetCase.
    sim::sRecordings& r = CaseRecorder(0x05, 1);
    sim::cDevice& device = *caseDevice;
    const std::vector<std::string> datasets = RecordedDatasets("israel_light_curve.hex");
    const std::string reference = Reference("israel_light_curve.krx");
    // The file up to the n-th record line: the header and what those datasets
    // wrote (the first gives chart start and its line, the second nothing).
    auto firstLines = [&reference](size_t lines) {
        size_t end = 0;
        for (size_t i = 0; i < lines; ++i) end = reference.find('\n', end) + 1;
        return reference.substr(0, end);
    };
    const std::string name = "D24-0007.KRX";
    const std::string announce = Announcement(name, 0, 10, 11);

    const struct {
        const char* what;
        std::function<void()> setup;
        std::string out;
        std::optional<std::string> file;
        // Repeated tries count. Silence after two datasets gives 2 + 10 tries = 12.
        size_t fetches;  // "MD" commands sent
    } cases[] = {
        {"V silent", [&] { device.Data().faults.silent = true; }, "error: failed (1)\n",
         std::nullopt, 0},
        {"V too short", [&] { device.Data().commands["V"] = "V"; }, "error: failed (1)\n",
         std::nullopt, 0},
        {"no download for the type", [&] { device.Data().type = 0x3c; },
         "downloading not supported for this device!\n", std::nullopt, 0},
        {"MF silent", [&] { mfSilent = true; }, "error: failed\n", std::nullopt, 0},
        {"MF wrong echo", [&] { device.Data().commands["MF03"] = "MX0002"; }, "error: failed\n",
         std::nullopt, 0},
        // Too short to hold the ring: its checksum would be read as indices.
        {"MF too short", [&] { device.Data().commands["MF03"] = "MF00020007"; }, "error: failed\n",
         std::nullopt, 0},
        {"file not available", [&] { r.files[0].status = 0; }, "\nerror: file not available\n\n",
         std::nullopt, 0},
        {"file cannot be created", [&] { mkdir(name.c_str(), 0755); }, announce + "File Error!\n\n",
         std::nullopt, 0},
        {"silent after two datasets", [&] { r.silentAfterDatasets = 2; },
         announce + ReadingLines({0, 1, 2}) + "error: failed MD\n", firstLines(4), 12},
        // A bad answer is not asked for again.
        {"bad checksum",
         [&] {
             // Slot 2, once. The next answer would be good, so the count of 3 fetches shows that
             // the tool did not ask again.
             r.badChecksum = sim::sDatasetFault{2, 1};
         },
         announce + ReadingLines({0, 1, 2}) + "error: failed MD\n", firstLines(4), 3},
        // Too short to hold its 256 digits: a bad answer, not a record.
        {"short dataset",
         [&] {
             r.shortAnswer = sim::sDatasetFault{2, -1};
         },
         announce + ReadingLines({0, 1, 2}) + "error: failed MD\n", firstLines(4), 3},
        {"answer lost nine times",
         [&] {
             // Nine tries are lost and the tenth brings the dataset: 11 + 9 = 20 fetches and a
             // complete file. The waiting shows in the simulated time, 11 datasets in 22 seconds.
             r.lostAnswer = sim::sDatasetFault{2, 9};
         },
         announce + ReadingLines({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) +
             "done, 0:22, 11 datasets, 0.50 datasets/s\n",
         reference, 20},
        {"answer lost ten times",
         [&] {
             // One loss more than above uses up the ten tries, so the download ends after 2 + 10 =
             // 12 fetches.
             r.lostAnswer = sim::sDatasetFault{2, 10};
         },
         announce + ReadingLines({0, 1, 2}) + "error: failed MD\n", firstLines(4), 12},
        // A full disk: the download stops at once and says so.
        {"write fails", [&] { symlink("/dev/full", name.c_str()); }, announce + "File Error!\n\n",
         std::nullopt, 0},
        // Ring walks that would never end are refused before the file exists.
        {"capacity 0", [&] { r.capacity = 0; },
         Described(name, 0, 10, 0) + "error: file indices out of range\n", std::nullopt, 0},
        {"first index beyond", [&] { r.files[0].first = 11; },
         Described(name, 11, 10, 11) + "error: file indices out of range\n", std::nullopt, 0},
        {"last index beyond", [&] { r.files[0].last = 11; },
         Described(name, 0, 11, 11) + "error: file indices out of range\n", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // The order of these steps counts: clean the store, describe a good file of 11 datasets,
        // and only then let the case damage it. A reset or refill after the setup would undo the
        // fault.
        ResetCase();
        r.deviceNumber = 2024;
        r.capacity = 11;
        r.heads = {{7, "0a1f", "Greenhouse 3"}};
        r.files = {File(3, 7, 0, 10)};
        for (size_t i = 0; i < datasets.size(); ++i)
            r.datasets[static_cast<uint32_t>(i)] = datasets[i];
        c.setup();
        bus.ClearLogs();

        const sToolRun run = Fetch({"-c", "com1", "-q", "-d", "3"});
        EXPECT_EQ(run.out, c.out) << c.what;
        // Only a complete file goes with exit code 0. An absent value never equals the reference,
        // so cases without a file expect 1.
        EXPECT_EQ(run.code, c.file == reference ? 0 : 1) << c.what;
        // In these two cases the name is a directory or a link to /dev/full that the setup made
        // itself, so DataFile would find something where the table has no value. The texts must
        // stay the same as in the table.
        if (std::string(c.what) != "file cannot be created" &&
            std::string(c.what) != "write fails") {
            EXPECT_EQ(DataFile(name), c.file) << c.what;
        }
        EXPECT_EQ(Fetches("MD").size(), c.fetches) << c.what;
        // The name may be a file, a directory or a link, and rm -rf removes each of them, the link
        // without its target. Left in place it would disturb the next case.
        std::system(("rm -rf " + name).c_str());
    }
}

}  // namespace

namespace {

// Every way a logger download fails, and the retries that save it.
TEST_F(Download, LoggerFailuresAndRetries) {
    sim::sRecordings& r = CaseRecorder(0x88, 12);
    sim::cDevice& device = *caseDevice;
    const std::vector<std::string> datasets = RecordedDatasets("logger_session.hex");
    const std::string reference = Reference("logger_session.krx");
    std::vector<std::string> lines;
    for (size_t at = 0; at < reference.size();) {
        // The reference has to end in a newline. Otherwise npos + 1 would be 0 and the loop would
        // begin again at the start.
        const size_t end = reference.find('\n', at) + 1;
        lines.push_back(reference.substr(at, end - at));
        at = end;
    }
    ASSERT_EQ(lines.size(), 12u);
    // The ranges leave out their upper end: {0, 1} and {4, 12} give the whole file but for the
    // three device lines.
    auto join = [&lines](std::initializer_list<std::pair<size_t, size_t>> ranges) {
        std::string text;
        for (const auto& [from, to] : ranges) {
            for (size_t i = from; i < to; ++i) text += lines[i];
        }
        return text;
    };
    const std::string name = "M24-0012.KRX";
    const std::string announce = "\ndownloading 9 datasets to \"" + name + "\"\n";
    const std::string allPercent =
        "    0%\r   11%\r   22%\r   33%\r   44%\r   55%\r   66%\r   77%\r   88%\r";
    const std::string done = "done                \n";

    const struct {
        const char* what;
        std::function<void()> setup;
        // Given for each case, not derived from the file as for the instruments: a file without a
        // device list is a success although it is shorter than the reference.
        int code;
        std::string out;
        std::optional<std::string> file;
        // The fetch for the device list counts too. "three failed attempts" is 3 answers and then
        // 10 + 5 + 5 tries, 23 in all; the list itself gets only the first ten.
        size_t fetches;  // "MRL01" commands sent
    } cases[] = {
        {"MF silent", [&] { mfSilent = true; }, 1, "error: failed (2)\n", std::nullopt, 0},
        {"MF too short", [&] { device.Data().commands["MF0c"] = "MF0002000c07e8000003e4"; }, 1,
         "error: failed (2)\n", std::nullopt, 0},
        {"file not available", [&] { r.files[0].status = 0; }, 1, "\nerror: file not available\n\n",
         std::nullopt, 0},
        {"file cannot be created", [&] { mkdir(name.c_str(), 0755); }, 1,
         announce + "File Error!\n\n", std::nullopt, 0},
        {"device list not fetched", [&] { r.silentAfterDatasets = 0; }, 1,
         announce + "error: failed (3)\n", lines[0], 10},
        {"first dataset no device list", [&] { r.datasets[996] = datasets[1]; }, 1,
         announce + "error\n", lines[0], 1},
        // 15 polls x 10 tries, 40 x 5, 80 x 5, then the job gives up.
        {"three failed attempts", [&] { r.silentAfterDatasets = 3; }, 1,
         announce + "    0%\r   11%\r   22%\r" + "error: failed (4)\n", join({{0, 6}}), 23},
        // Twelve answers lost: the first stage's ten tries and two of the
        // second's; the third try of the second stage brings it.
        {"lost twelve times",
         [&] {
             // The ten fetches of a normal run and twelve lost ones make 22.
             r.lostAnswer = sim::sDatasetFault{998, 12};
         },
         0, announce + allPercent + done, reference, 22},
        {"short twice",
         [&] {
             // A short answer ends its attempt at once instead of being tried again within it. Two
             // attempts are spent this way and the third succeeds: 10 + 2 = 12 fetches.
             r.shortAnswer = sim::sDatasetFault{998, 2};
         },
         0, announce + allPercent + done, reference, 12},
        {"short three times",
         [&] {
             // The third short answer uses up the last attempt. The fetches are the list, slots
             // 996 and 997, and three for 998, which makes 6.
             r.shortAnswer = sim::sDatasetFault{998, 3};
         },
         1, announce + "    0%\r   11%\r   22%\r" + "error: failed (4)\n", join({{0, 6}}), 6},
        {"no device list", [&] { r.files[0].status = 1; }, 0, announce + allPercent + done,
         join({{0, 1}, {4, 12}}), 9},
        {"capacity 0", [&] { r.capacity = 0; }, 1, "error: file indices out of range\n",
         std::nullopt, 0},
        {"write fails", [&] { symlink("/dev/full", name.c_str()); }, 1,
         announce + "File Error!\n\n", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        ResetCase();
        r.deviceNumber = 2024;
        r.capacity = 1000;
        r.files = {File(12, 12, 996, 4)};
        for (size_t i = 0; i < datasets.size(); ++i)
            r.datasets[static_cast<uint32_t>((996 + i) % 1000)] = datasets[i];
        // Runs after the good file is in place, as the cases change single parts of it, such as
        // files[0] or the dataset in slot 996.
        c.setup();
        bus.ClearLogs();

        const sToolRun run = Fetch({"-c", "com1", "-q", "-d", "12"});
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_EQ(run.code, c.code) << c.what;
        if (std::string(c.what) != "file cannot be created" &&
            std::string(c.what) != "write fails") {
            EXPECT_EQ(DataFile(name), c.file) << c.what;
        }
        EXPECT_EQ(Fetches("MRL01").size(), c.fetches) << c.what;
        std::system(("rm -rf " + name).c_str());
    }
}

// Indices, counts and percentages are 32-bit device values.
TEST_F(Download, LoggerRingAtTheEndOfThe32BitRange) {
    sim::sRecordings& r = Recorder(0x88, 1);
    r.capacity = 0xffffffffu;
    // The highest slot is 0xfffffffe, one below the capacity. The file therefore takes two slots
    // at the end and two from 0, four in all, and 0xffffffff must not be asked for. The last
    // argument, status 1, means no device list, so no slot is fetched twice.
    r.files = {File(1, 1, 0xfffffffdu, 1, 1)};
    r.fill = Dataset(0x88, "time 2024-05-01 11:45:10, fluoF 412, fluoFm 1530");
    // Every slot gets the same time, however large its index.
    r.fillStepSeconds = 0;
    const sToolRun run = Fetch({"-c", "com1", "-q", "-d", "1"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out,
              "\ndownloading 4 datasets to \"M00-0001.KRX\"\n"
              "    0%\r   25%\r   50%\r   75%\rdone                \n");
    EXPECT_EQ(Fetches("MRL01"), (std::vector<std::string>{"MRL01fffffffd", "MRL01fffffffe",
                                                          "MRL0100000000", "MRL0100000001"}));
}

}  // namespace

namespace {

// Takes what the tool prints and keeps none of it.
class cDiscard : public console::cSink {
  public:
    // Takes over the console output for as long as the object lives; the destructor gives it back
    // to the sink that was there before.
    cDiscard() : previous_(console::SetSink(this)) {}
    ~cDiscard() override { console::SetSink(previous_); }
    // Only the size is added up. Keeping the text would make the heap grow with each dataset and
    // spoil the measurement.
    void Write(const char*, size_t size) override { bytes += size; }
    void Flush() override {}
    size_t bytes = 0;

  private:
    // Not owned, only remembered for the destructor.
    console::cSink* previous_;
};

// The download holds one dataset at a time: the heap in use after 9 000
// datasets is what it was after 1 000 (the simulator's own logs are cleared
// as it goes, so that only the tool's memory counts).
TEST_F(Download, MemoryDoesNotGrowWithTheFile) {
    sim::cDevice& device = AddDevice(1, 0x71, 1);
    size_t fetches = 0;
    size_t heapAt1000 = 0;
    size_t heapAt9000 = 0;
    // Runs at each fetch, so the heap is measured in the middle of the download, while the tool
    // holds what it needs for it.
    test::OnCommand(device, "MD", [&](sim::cDevice&, const std::string&) {
        ++fetches;
        // 1000 and 9000 are both multiples of 100, so the logs have just been cleared at either
        // measurement and weigh the same in both.
        if (fetches % 100 == 0)
            bus.ClearLogs();
        // uordblks is the number of bytes that malloc has handed out and not got back, so freed
        // blocks do not count.
        if (fetches == 1000 || fetches == 9000)
            (fetches == 1000 ? heapAt1000 : heapAt9000) = mallinfo2().uordblks;
    });
    sim::sRecordings& r = test::AddRecordings(device);
    r.capacity = 10000;
    r.files = {File(1, 1, 0, 9999)};
    r.fill = Dataset(0x71,
                     "time 2024-05-01 11:45:10, fluoF 412, fluoFm 1530, par 250, temp 235, "
                     "etr_factor 84, curve 1 2 3 4 5 6 7 8 9 10");
    r.fillStepSeconds = 10;

    // The program is called directly, not through Fetch, whose result holds the whole output and
    // would grow with the file. The clock therefore has to be set here by hand.
    cDiscard out;
    clock.SetEpochSeconds(1714630500);
    const int code = RunProgram(
        {"-c", "com1", "-q", "-d", "1"}, [](const char*) -> const char* { return nullptr; }, clock);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(fetches, 10000u);
    // The version line, three device lines, chart start and every record.
    const std::string file = *DataFile("W00-0001.KRX");
    // Shows that the low heap use is not due to records left out.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4 + 1 + 10000);
#if !defined(__SANITIZE_ADDRESS__)
    // Without a measurement both values would be 0 and the comparison below would pass without
    // meaning anything. The address sanitizer brings its own allocator, so these figures are not
    // checked under it.
    EXPECT_GT(heapAt1000, 0u);
    // The 16 KiB leave room for small changes but not for a leak per dataset: 3 bytes kept for
    // each of the 8000 datasets in between would already be 24000.
    EXPECT_LT(heapAt9000, heapAt1000 + 16 * 1024) << heapAt1000 << " then " << heapAt9000;
#endif
}

}  // namespace
