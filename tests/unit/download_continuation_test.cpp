// A grown recording written on from its earlier copy: for every family and
// every point the earlier copy can end at, the continued file is byte for byte
// the file a whole download of the grown recording writes, and only the new
// datasets cross the bus.
#include <cstdlib>
#include <memory>
#include <optional>

#include "data/data_sink.h"
#include "data/download_engine.h"
#include "recorder.h"
#include "test_files.h"
#include "tool_run.h"

namespace {

using test::File;
using test::RecordedDatasets;

constexpr int64_t kEpoch = 1714630500;  // 2024-05-02 06:15:00 UTC

struct sFamilyCase {
    const char* what;
    int type;
    const char* datasets;  // in tests/data
    uint32_t capacity;
    uint32_t first;        // the file's first slot; the file wraps round the ring
    const char* datasetCommand;
    int earlierStatus;     // the earlier copy's file status (-1: complete)
};

const sFamilyCase kFamilies[] = {
    {"water", 0x72, "water_session.hex", 8, 5, "MD", -1},
    {"second family, light curves", 0x05, "israel_light_curve.hex", 16, 10, "MD", -1},
    {"logger with its device list", 0x88, "logger_session.hex", 1000, 996, "MRL01", -1},
    {"logger recorded while partial", 0x88, "logger_session.hex", 1000, 996, "MRL01", 3},
};

class Continuation : public ToolOnBus {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ"))
            savedTz_ = tz;
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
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

    sim::sRecordings& Recording(const sFamilyCase& c, std::vector<std::string>& datasets) {
        ++address_;
        sim::sRecordings& r = test::AddRecordings(AddDevice(address_, c.type, 12));
        r.deviceNumber = 2024;
        r.capacity = c.capacity;
        r.heads = {{1, "b001", "Blue head"}, {2, "r002", "Red head"}, {3, "g003", "Green head"}};
        datasets = RecordedDatasets(c.datasets);
        for (size_t i = 0; i < datasets.size(); ++i)
            r.datasets[static_cast<uint32_t>((c.first + i) % c.capacity)] = datasets[i];
        return r;
    }

    // Identity and description at the same calendar time, so that every
    // download dates its header alike.
    bool Describe(sRecordingDevice& device, sFileDescription& file) {
        clock.SetEpochSeconds(kEpoch);
        return IdentifyRecordingDevice(*proc, address_, device).Ok() &&
               DescribeFile(*proc, device, 12, file).Ok();
    }

    // A whole download of file 12, and where it ends.
    std::string Whole(sResumePoint& reached) {
        sRecordingDevice device;
        sFileDescription file;
        cMemoryDataSink sink;
        if (!Describe(device, file) || !FetchFile(*proc, device, file, sink, nullptr, &reached).Ok())
            return "failed";
        return sink.Text();
    }

    size_t Frames(const std::string& command) {
        size_t n = 0;
        for (const std::string& c : Received(address_)) n += c.compare(0, command.size(), command) == 0;
        return n;
    }

    std::unique_ptr<cSimpleComProc> proc;
    int address_ = 0;  // of the device last added

  private:
    std::optional<std::string> savedTz_;
};

TEST_F(Continuation, EqualsTheWholeDownloadOfTheGrownFileAtEveryPointTheEarlierCopyEnds) {
    for (const sFamilyCase& c : kFamilies) {
        std::vector<std::string> datasets;
        sim::sRecordings& r = Recording(c, datasets);
        const uint32_t n = static_cast<uint32_t>(datasets.size());
        const uint32_t grownLast = (c.first + n - 1) % c.capacity;
        r.files = {File(12, 12, c.first, grownLast)};
        sResumePoint wholeEnd;
        const std::string whole = Whole(wholeEnd);
        ASSERT_NE(whole, "failed") << c.what;

        for (uint32_t k = 1; k < n; ++k) {
            SCOPED_TRACE(std::string(c.what) + ", earlier copy of " + std::to_string(k));
            r.files = {File(12, 12, c.first, (c.first + k - 1) % c.capacity, c.earlierStatus)};
            sResumePoint earlierEnd;
            const std::string earlier = Whole(earlierEnd);
            EXPECT_EQ(earlierEnd.lastIndex, (c.first + k - 1) % c.capacity);
            EXPECT_EQ(earlierEnd.tailStart <= earlier.size(), true);

            r.files = {File(12, 12, c.first, grownLast)};
            sRecordingDevice device;
            sFileDescription file;
            ASSERT_TRUE(Describe(device, file));
            const auto copy = [&earlier](uint64_t from, uint64_t to, cDataSink& out) {
                return to <= earlier.size() && out.Write(earlier.substr(from, to - from));
            };
            const size_t before = Frames(c.datasetCommand);
            cMemoryDataSink continued;
            sResumePoint reached;
            const sDownloadOutcome o =
                ContinueFile(*proc, device, file, earlierEnd, copy, continued, nullptr, &reached);
            ASSERT_TRUE(o.Ok()) << o.reason;
            EXPECT_EQ(o.datasets, n - k);
            // The new datasets, and the device list when the earlier copy had none.
            const bool listFetched = c.earlierStatus == 3;
            EXPECT_EQ(Frames(c.datasetCommand) - before, n - k + (listFetched ? 1 : 0));
            EXPECT_EQ(continued.Text(), whole);
            // Where it ends is where the whole download ends: it can go on again.
            EXPECT_EQ(reached.lastIndex, wholeEnd.lastIndex);
            EXPECT_EQ(reached.lastDataset, wholeEnd.lastDataset);
            EXPECT_EQ(reached.headerBytes, wholeEnd.headerBytes);
            EXPECT_EQ(reached.recordsStart, wholeEnd.recordsStart);
            EXPECT_EQ(reached.tailStart, wholeEnd.tailStart);
            EXPECT_EQ(reached.deviceList, wholeEnd.deviceList);
            EXPECT_EQ(reached.state.FirstDataSetWritten, wholeEnd.state.FirstDataSetWritten);
            EXPECT_EQ(reached.state.LastDataset, wholeEnd.state.LastDataset);
            EXPECT_EQ(reached.state.LastTs, wholeEnd.state.LastTs);
        }
    }
}

// Nothing new: the earlier copy is written again as it was, header aside.
TEST_F(Continuation, AFileThatDidNotGrowIsWrittenAsItWasWithoutADatasetExchange) {
    std::vector<std::string> datasets;
    sim::sRecordings& r = Recording(kFamilies[1], datasets);
    r.files = {File(12, 12, 10, 4)};
    sResumePoint end;
    const std::string whole = Whole(end);
    sRecordingDevice device;
    sFileDescription file;
    ASSERT_TRUE(Describe(device, file));
    const size_t before = Frames("MD");
    cMemoryDataSink again;
    const auto copy = [&whole](uint64_t from, uint64_t to, cDataSink& out) {
        return out.Write(whole.substr(from, to - from));
    };
    ASSERT_TRUE(ContinueFile(*proc, device, file, end, copy, again, nullptr).Ok());
    EXPECT_EQ(again.Text(), whole);
    EXPECT_EQ(Frames("MD"), before);
}

// An earlier copy that is not the file's: refused before anything is written.
TEST_F(Continuation, RefusesAnEarlierCopyOutsideTheFilesSpan) {
    std::vector<std::string> datasets;
    sim::sRecordings& r = Recording(kFamilies[0], datasets);
    r.files = {File(12, 12, 5, 2)};
    sResumePoint end;
    ASSERT_NE(Whole(end), "failed");
    sRecordingDevice device;
    sFileDescription file;
    ASSERT_TRUE(Describe(device, file));
    const auto copy = [](uint64_t, uint64_t, cDataSink&) { return true; };
    const struct {
        const char* what;
        void (*change)(sResumePoint&);
    } kCases[] = {
        {"another first index", [](sResumePoint& p) { p.firstIndex = 6; }},
        {"a last index beyond the file", [](sResumePoint& p) { p.lastIndex = 3; }},
        {"a last index beyond the ring", [](sResumePoint& p) { p.lastIndex = 8; }},
        {"offsets out of order", [](sResumePoint& p) { p.recordsStart = p.tailStart + 1; }},
    };
    for (const auto& c : kCases) {
        sResumePoint from = end;
        c.change(from);
        cMemoryDataSink sink;
        const sDownloadOutcome o = ContinueFile(*proc, device, file, from, copy, sink, nullptr);
        EXPECT_EQ(o.failure, eDownloadFailure::kBadRing) << c.what;
        EXPECT_EQ(sink.Text(), "") << c.what;
    }
}

}  // namespace
