// Water-family datasets: one line per "F" record, the chart-start marker on the
// run's first record.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "data/data_sink.h"
#include "data/data_writers.h"
#include "data/dataset.h"

namespace {

// Checks the water record layout and the one piece of state its writer carries between calls,
// FirstDataSetWritten. The first record that yields a line also brings the chart-start marker and
// sets the flag; later ones write their line alone. Tests that look only at fields set the flag
// beforehand to keep the marker out of the text. The last test uses the global krxfile and
// gWriterState, which it saves and restores.
constexpr uint32_t kTime = 1714563910;  // 2024-05-01 11:45:10 UTC

// The example record.
cDataset WaterRecord() {
    cDataset d;
    // The kind sits at byte 5 here, not at byte 4 as in the logger records; byte 4 holds the 3
    // that prints as 03.
    d.SetCount32(0, kTime).SetByte(5, 'F').SetWord(8, 17).SetByte(4, 3);
    d.SetWord(10, 412).SetWord(12, 1530).SetWord(14, 250).SetWord(16, 235).SetByte(18, 84);
    // Depth and battery voltage are in tenths, 125 giving 12.5 and 124 giving 12.4. A zero in byte
    // 30 is what prints as SG 50.
    d.SetWord(21, 125).SetByte(20, 124).SetByte(19, 3).SetByte(30, 0);
    // Byte 31 is the number of curve words starting at byte 32.
    d.SetByte(31, 2).SetWord(32, 123).SetWord(34, 456);
    return d;
}

const std::string kChartStart = "2024-05-01; 11:45:10; SCHS;\"Chart Start\"\r\n";
const std::string kRecordLine =
    "2024-05-01; 11:45:10; F   ;    17; 03; A;   412;  1530;   250; 0.731;   76.8;  23.5; 0.84; 0; "
    "Spec: 3; Depth:  12.5; Ubat: 12.4; PmGain: 03; SG; 50; 0123; 0456\r\n";

TEST(DataWater, FirstRecordCarriesTheChartStartInTheSameWrite) {
    cMemoryDataSink sink;
    cWriterState state;
    ASSERT_TRUE(WriteDataWater(WaterRecord().Text(), sink, state));
    // Marker and record share one write, so a failure cannot leave the marker in the file without
    // its record.
    ASSERT_EQ(sink.Writes().size(), 1u);
    EXPECT_EQ(sink.Writes()[0], kChartStart + kRecordLine);
    EXPECT_TRUE(state.FirstDataSetWritten);

    ASSERT_TRUE(WriteDataWater(WaterRecord().Text(), sink, state));
    ASSERT_EQ(sink.Writes().size(), 2u);
    EXPECT_EQ(sink.Writes()[1], kRecordLine);
}

TEST(DataWater, OtherKindsWriteNothingAndLeaveTheMarkerForLater) {
    cMemoryDataSink sink;
    cWriterState state;
    cDataset other = WaterRecord();
    // Lower case is a different kind and is skipped. A skipped record must not use up the marker,
    // or the run would start without one.
    other.SetByte(5, 'f');
    EXPECT_TRUE(WriteDataWater(other.Text(), sink, state));
    EXPECT_TRUE(WriteDataWater("", sink, state));
    EXPECT_TRUE(WriteDataWater(std::string(256, 'x'), sink, state));
    EXPECT_TRUE(sink.Writes().empty());
    EXPECT_FALSE(state.FirstDataSetWritten);

    cDataset later = WaterRecord();
    later.SetCount32(0, kTime + 3600);
    ASSERT_TRUE(WriteDataWater(later.Text(), sink, state));
    ASSERT_EQ(sink.Writes().size(), 1u);
    // The marker takes the time of the record that triggers it, one hour later here. It is 42
    // characters long; the two after it, "20", show that the record line follows directly.
    EXPECT_EQ(sink.Writes()[0].substr(0, 44), "2024-05-01; 12:45:10; SCHS;\"Chart Start\"\r\n20");
}

TEST(DataWater, Fields) {
    const std::string head =
        "2024-05-01; 11:45:10; F   ;    17; 03; A;   412;  1530;   250; 0.731;   76.8;";
    // Each tail starts at the temperature, since none of the changes affects an earlier column.
    // The value -32768, which the logger writer shows as a dash, prints here as -3276.8 and widens
    // its column.
    const struct {
        const char* what;
        std::function<void(cDataset&)> change;
        std::string tail;
    } cases[] = {
        {"SG other", [](cDataset& d) { d.SetByte(30, 7); },
         "  23.5; 0.84; 0; Spec: 3; Depth:  12.5; Ubat: 12.4; PmGain: 03; SG;  0; 0123; 0456\r\n"},
        {"no curve", [](cDataset& d) { d.SetByte(31, 0); },
         "  23.5; 0.84; 0; Spec: 3; Depth:  12.5; Ubat: 12.4; PmGain: 03; SG; 50;\r\n"},
        {"no curve, SG other", [](cDataset& d) { d.SetByte(31, 0).SetByte(30, 1); },
         "  23.5; 0.84; 0; Spec: 3; Depth:  12.5; Ubat: 12.4; PmGain: 03; SG;  0;\r\n"},
        {"temperature 0x8000 is a number here", [](cDataset& d) { d.SetWord(16, -32768); },
         " -3276.8; 0.84; 0; Spec: 3; Depth:  12.5; Ubat: 12.4; PmGain: 03; SG; 50; 0123; "
         "0456\r\n"},
        {"temperature -0.5", [](cDataset& d) { d.SetWord(16, -5); },
         "  -0.5; 0.84; 0; Spec: 3; Depth:  12.5; Ubat: 12.4; PmGain: 03; SG; 50; 0123; 0456\r\n"},
        {"depth -2.5", [](cDataset& d) { d.SetWord(21, -25); },
         "  23.5; 0.84; 0; Spec: 3; Depth:  -2.5; Ubat: 12.4; PmGain: 03; SG; 50; 0123; 0456\r\n"},
        {"depth -0.3, low battery, high gain, curve above 9999",
         [](cDataset& d) {
             // Depth -3 must keep its sign although its whole part is zero. PmGain is at least two
             // digits wide but not cut, while the curve value 23456 keeps only its last four
             // digits.
             d.SetWord(21, -3).SetByte(20, 5).SetByte(19, 200).SetByte(31, 1).SetWord(32, 23456);
         },
         "  23.5; 0.84; 0; Spec: 3; Depth:  -0.3; Ubat:  0.5; PmGain: 200; SG; 50; 3456\r\n"},
    };
    for (const auto& c : cases) {
        cDataset d = WaterRecord();
        c.change(d);
        cMemoryDataSink sink;
        cWriterState state;
        // Pretends that the run has already begun, so the sink receives the record line alone.
        state.FirstDataSetWritten = true;
        ASSERT_TRUE(WriteDataWater(d.Text(), sink, state));
        EXPECT_EQ(sink.Text(), head + c.tail) << c.what;
    }
}

TEST(DataWater, InvalidFluorescenceMakesDashFields) {
    cDataset d = WaterRecord();
    // A value of 9 is still printed, but both fields computed from it turn into dashes even though
    // Fm is unchanged at 1530.
    d.SetWord(10, 9);
    cMemoryDataSink sink;
    cWriterState state;
    state.FirstDataSetWritten = true;
    ASSERT_TRUE(WriteDataWater(d.Text(), sink, state));
    EXPECT_EQ(
        sink.Text(),
        "2024-05-01; 11:45:10; F   ;    17; 03; A;     9;  1530;   250;    - ;     - ;  23.5; "
        "0.84; 0; Spec: 3; Depth:  12.5; Ubat: 12.4; PmGain: 03; SG; 50; 0123; 0456\r\n");
}

TEST(DataWater, FailedWriteAndProgramWideState) {
    cMemoryDataSink failing;
    failing.FailAfter(0);
    cWriterState state;
    EXPECT_FALSE(WriteDataWater(WaterRecord().Text(), failing, state));

    cDataSink* const savedFile = krxfile;
    const cWriterState savedState = gWriterState;
    krxfile = nullptr;
    EXPECT_FALSE(WriteDataWater(WaterRecord().Text()));
    cMemoryDataSink file;
    krxfile = &file;
    // A flag left set by earlier use would suppress the marker expected below.
    gWriterState = cWriterState{};
    EXPECT_TRUE(WriteDataWater(WaterRecord().Text()));
    EXPECT_TRUE(WriteDataWater(WaterRecord().Text()));
    // Both globals go back before the comparison; krxfile must not keep pointing at the local
    // sink.
    krxfile = savedFile;
    gWriterState = savedState;
    EXPECT_EQ(file.Text(), kChartStart + kRecordLine + kRecordLine);
}

}  // namespace
