// The download engine and the catalogue as data, called as another program
// calls them: into a sink of its own, with a progress observer, an outcome
// that names each failure, and not a byte on standard output.
#include <cstdlib>
#include <memory>
#include <optional>

#include "data/data_sink.h"
#include "data/download_engine.h"
#include "data/file_catalogue.h"
#include "recorder.h"
#include "test_files.h"
#include "tool_run.h"

namespace {

using test::File;
using test::RecordedDatasets;

// Each progress call as it came.
class cProgressLog : public cDownloadObserver {
  public:
    struct sCall {
        uint64_t done;
        uint64_t total;
        uint32_t index;
        bool operator==(const sCall& o) const {
            return done == o.done && total == o.total && index == o.index;
        }
    };
    void Fetching(uint64_t done, uint64_t total, uint32_t index) override {
        calls.push_back({done, total, index});
    }
    std::vector<sCall> calls;
};

// A channel to the simulated bus, in central European time at
// 2024-05-02 06:15:00 UTC, with standard output captured.
class Engine : public ToolOnBus {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ"))
            savedTz_ = tz;
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        clock.SetEpochSeconds(1714630500);
        proc = std::make_unique<cSimpleComProc>(0, 19200, clock);
        ASSERT_TRUE(proc->IsOpen());
    }
    void TearDown() override {
        if (savedTz_)
            setenv("TZ", savedTz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // The water recording of tests/data at address 1: six datasets wrapping
    // round a ring of 8, file id 5.
    sim::sRecordings& WaterRecording() {
        sim::sRecordings& r = test::AddRecordings(AddDevice(1, 0x72, 2));
        r.deviceNumber = 1931;
        r.capacity = 8;
        r.heads = {{1, "b001", "Blue head"}, {2, "r002", "Red head"}, {3, "g003", "Green head"}};
        r.files = {File(5, 42, 5, 2)};
        const std::vector<std::string> datasets = RecordedDatasets("water_session.hex");
        for (size_t i = 0; i < datasets.size(); ++i) r.datasets[(5 + i) % 8] = datasets[i];
        return r;
    }

    std::unique_ptr<cSimpleComProc> proc;
    console::cCapture out;

  private:
    std::optional<std::string> savedTz_;
};

TEST_F(Engine, FetchesIntoTheCallersSinkWithProgressAndWithoutOutput) {
    WaterRecording();
    cMemoryDataSink sink;
    cProgressLog progress;
    const sDownloadOutcome o = DownloadFileInto(*proc, 1, 5, sink, &progress);
    EXPECT_TRUE(o.Ok()) << o.reason;
    EXPECT_EQ(o.step, eDownloadStep::kDatasets);
    EXPECT_EQ(o.datasets, 6u);
    // The same text as "-d" writes into its data file.
    EXPECT_EQ(sink.Text(), test::TestData("water_session.krx"));
    EXPECT_EQ(progress.calls, (std::vector<cProgressLog::sCall>{
                                  {0, 6, 5}, {1, 6, 6}, {2, 6, 7}, {3, 6, 0}, {4, 6, 1}, {5, 6, 2}}));
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(krxfile, nullptr);

    // In steps: the description says where the data would go.
    sRecordingDevice device;
    ASSERT_TRUE(IdentifyRecordingDevice(*proc, 1, device).Ok());
    sFileDescription file;
    ASSERT_TRUE(DescribeFile(*proc, device, 5, file).Ok());
    EXPECT_EQ(file.dataFileName, "W31-0042.KRX");
    EXPECT_EQ(file.span.Count(), 6u);
    ASSERT_EQ(file.heads.size(), 3u);
    EXPECT_EQ(file.heads[1].name, "Red head");
    EXPECT_EQ(out.Text(), "");
}

// Every failure as the outcome names it; nothing printed, and what the sink
// got before the failure stays there.
TEST_F(Engine, OutcomesNameTheStepAndTheFailure) {
    sim::cDevice& device = AddDevice(2, 0x88, 12);
    sim::sRecordings& logger = test::AddRecordings(device);
    const std::vector<std::string> session = RecordedDatasets("logger_session.hex");
    sim::sRecordings& water = WaterRecording();
    sim::sDeviceData& instrument = bus.Device(1)->Data();
    using F = eDownloadFailure;
    using S = eDownloadStep;
    const struct {
        const char* what;
        int address;
        std::function<void()> setup;
        S step;
        F failure;
        uint64_t datasets;
        size_t writes;  // that reached the sink
    } cases[] = {
        {"V silent", 1, [&] { instrument.faults.silent = true; }, S::kIdentity, F::kTimeout, 0, 0},
        {"V too short", 1, [&] { instrument.commands["V"] = "V"; }, S::kIdentity, F::kBadAnswer,
         0, 0},
        {"no download for the type", 1, [&] { instrument.type = 0xf1; }, S::kIdentity,
         F::kNotSupported, 0, 0},
        {"MF wrong echo", 1, [&] { instrument.commands["MF05"] = "MX0002"; }, S::kDescription,
         F::kBadAnswer, 0, 0},
        {"not available", 1, [&] { water.files[0].status = 0; }, S::kDescription,
         F::kNotAvailable, 0, 0},
        {"capacity 0", 1, [&] { water.capacity = 0; }, S::kDescription, F::kBadRing, 0, 0},
        {"silent after two", 1, [&] { water.silentAfterDatasets = 2; }, S::kDatasets, F::kTimeout,
         2, 2},
        {"bad checksum", 1, [&] { water.badChecksum = sim::sDatasetFault{7, 1}; }, S::kDatasets,
         F::kBadAnswer, 2, 2},
        {"logger without device list", 2, [&] { logger.datasets[996] = session[1]; },
         S::kDeviceList, F::kNotDeviceList, 0, 1},
    };
    for (const auto& c : cases) {
        const sim::sDeviceData savedInstrument = instrument;
        const sim::sRecordings savedWater = water;
        logger.deviceNumber = 2024;
        logger.capacity = 1000;
        logger.files = {File(5, 12, 996, 4)};
        for (size_t i = 0; i < session.size(); ++i)
            logger.datasets[static_cast<uint32_t>((996 + i) % 1000)] = session[i];
        c.setup();

        cMemoryDataSink sink;
        const sDownloadOutcome o = DownloadFileInto(*proc, c.address, 5, sink);
        EXPECT_EQ(o.step, c.step) << c.what;
        EXPECT_EQ(o.failure, c.failure) << c.what;
        EXPECT_FALSE(o.reason.empty()) << c.what;
        EXPECT_EQ(o.datasets, c.datasets) << c.what;
        EXPECT_EQ(sink.Writes().size(), c.writes) << c.what;
        EXPECT_EQ(krxfile, nullptr) << c.what;
        instrument = savedInstrument;
        water = savedWater;
    }

    // A sink that refuses after the header and two records: the second
    // dataset (settings) writes nothing, so the fourth one fails.
    cMemoryDataSink full;
    full.FailAfter(3);
    const sDownloadOutcome o = DownloadFileInto(*proc, 1, 5, full);
    EXPECT_EQ(o.step, S::kDatasets);
    EXPECT_EQ(o.failure, F::kWriteFailed);
    EXPECT_EQ(o.datasets, 3u);
    EXPECT_EQ(out.Text(), "");
}

TEST_F(Engine, CatalogueAsDataWithoutOutput) {
    sim::sRecordings& slots = test::AddRecordings(AddDevice(1, 0x04, 1));
    slots.deviceNumber = 7;
    slots.capacity = 100;
    slots.newestId = 0;
    slots.files = {File(0, 1, 5, 2), File(15, 2, 2, 5, 1)};
    slots.files[0].startTime = 1714563910;  // 2024-05-01 11:45:10 UTC
    sim::sRecordings& records = test::AddRecordings(AddDevice(2, 0x88, 1));
    records.deviceNumber = 1234;
    records.capacity = 1000;
    records.files = {File(3, 7, 0, 511), File(4, 8, 0, 1, 0)};

    sCatalogue catalogue;
    ASSERT_EQ(ReadCatalogue(*proc, 1, 0, catalogue), eCatalogueResult::kRead);
    EXPECT_EQ(catalogue.kind, eCatalogueKind::kSlots);
    ASSERT_EQ(catalogue.entries.size(), 2u);
    const sCatalogueEntry& first = catalogue.entries[0];
    EXPECT_EQ(first.id, 0);
    EXPECT_EQ(first.fileNumber, 1);
    EXPECT_EQ(first.size, 98);
    EXPECT_TRUE(first.complete);
    EXPECT_EQ(first.startTime, 1714563910u);
    // Listed under W, downloaded under D.
    EXPECT_EQ(first.listedName, "W07-0001.KRX");
    EXPECT_EQ(first.dataFileName, "D07-0001.KRX");
    EXPECT_FALSE(catalogue.entries[1].complete);

    // The empty record is left out.
    ASSERT_EQ(ReadCatalogue(*proc, 2, 0, catalogue), eCatalogueResult::kRead);
    ASSERT_EQ(catalogue.entries.size(), 1u);
    EXPECT_EQ(catalogue.entries[0].size, 512);
    EXPECT_EQ(catalogue.entries[0].dataFileName, "M34-0007.KRX");

    // No catalogue, no answer, and an answer missing half-way.
    AddDevice(3, 0x3c, 1);
    EXPECT_EQ(ReadCatalogue(*proc, 3, 0, catalogue), eCatalogueResult::kNoCatalogue);
    EXPECT_EQ(ReadCatalogue(*proc, 4, 0, catalogue), eCatalogueResult::kNoIdentity);
    test::OnCommand(*bus.Device(3), "MI0f", [](sim::cDevice& d, const std::string&) {
        d.Data().faults.skipAnswers = 1000;
    });
    bus.Device(3)->Data().type = 0x70;
    sim::sRecordings& broken = test::AddRecordings(*bus.Device(3));
    broken.capacity = 10;
    broken.newestId = 0;
    broken.files = {File(0, 1, 0, 0), File(15, 2, 1, 1)};
    EXPECT_EQ(ReadCatalogue(*proc, 3, 0, catalogue), eCatalogueResult::kFailed);
    EXPECT_TRUE(catalogue.opened);
    ASSERT_EQ(catalogue.entries.size(), 1u);
    EXPECT_EQ(catalogue.entries[0].dataFileName, "W00-0001.KRX");
    EXPECT_EQ(out.Text(), "");
}

}  // namespace
