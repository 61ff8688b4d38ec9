// Second-family datasets: the record line, and the light-curve markers that the
// mode bytes of consecutive records call for.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data/data_format.h"
#include "data/data_sink.h"
#include "data/data_writers.h"
#include "data/dataset.h"

namespace {

constexpr uint32_t kTime = 1714563910;  // 2024-05-01 11:45:10 UTC

// The example record: mode byte 0, tag "Fo  ;", auxiliary input invalid.
cDataset IsraelRecord(uint32_t time = kTime, int mode = 0) {
    cDataset d;
    // The time fills bytes 0 to 3, byte 5 is the record kind, byte 28 holds the flags and byte 29
    // the mode that drives the curve markers.
    d.SetCount32(0, time).SetByte(5, 'F').SetByte(28, 1).SetByte(29, mode);
    d.SetWord(8, 17).SetByte(4, 3).SetWord(10, 412).SetWord(12, 1530).SetWord(14, 250);
    // Tenths are stored as whole numbers, so 235 prints as 23.5 and 71 as 7.1, while the factor 84
    // is in hundredths. The one-byte factor at 18 puts the words after it on odd offsets.
    d.SetWord(16, 235).SetByte(18, 84).SetWord(19, 85).SetWord(21, 71).SetWord(23, 530);
    // -32768 marks a value as invalid and prints as a dash. Byte 31 counts the curve values that
    // start at byte 32.
    d.SetWord(25, -32768).SetByte(30, 1).SetByte(31, 2).SetWord(32, 123).SetWord(34, 456);
    return d;
}

// Everything after the date and time, so tests can put any record time in front. It must match the
// values set in IsraelRecord, including the yield and rate worked out from 412, 1530, 250 and 84.
const std::string kRecordBody =
    "Fo  ;    17; 03; A;   412;  1530;   250; 0.731;   76.8;  23.5; 0.84; 0; Spec: 4; Oxyg:   "
    "8.5; pH:  7.1; Conductivity:   530; Aux:    - ; SG;  0; 0123; 0456\r\n";

std::string At(uint32_t time) {
    // Uses the same prefix function as the writer, so these helpers cannot reveal a wrong prefix.
    // The tests with a written-out date and time cover that.
    return InstrumentLinePrefix(UtcDateTime(time));
}
std::string Record(uint32_t time) {
    return At(time) + kRecordBody;
}
std::string Start(uint32_t time) {
    return At(time) + "SLCS;\"Light Curve start\"\r\n";
}
std::string End(uint32_t time) {
    return At(time) + "SLCE;\"Light Curve end\"\r\n";
}
std::string Chart(uint32_t time) {
    // The chart start is not a write of its own: the writer sends it joined to the record line, so
    // tests add it in front of Record.
    return At(time) + "SCHS;\"Chart Start\"\r\n";
}

// Feeds records with these mode bytes, one second apart from kTime on; the
// last one is the download's final dataset. Returns every write.
std::vector<std::string> Feed(const std::vector<int>& modes, cWriterState state = {true, 0, 0, 0}) {
    // One state runs through the whole loop, so each record is judged against the one before it.
    // The default state says a first record was already written, which keeps the chart start line
    // out of the result.
    cMemoryDataSink sink;
    for (size_t i = 0; i < modes.size(); ++i) {
        const bool last = i + 1 == modes.size();
        EXPECT_TRUE(WriteDataIsrael(IsraelRecord(kTime + static_cast<uint32_t>(i), modes[i]).Text(),
                                    last ? 1 : 0, sink, state));
    }
    return sink.Writes();
}

using Writes = std::vector<std::string>;

TEST(DataIsrael, ExampleLine) {
    // The only record is also the final one, but mode 0 leaves no curve open, so nothing follows
    // the line.
    EXPECT_EQ(Feed({0}), Writes{"2024-05-01; 11:45:10; " + kRecordBody});
    EXPECT_EQ(kRecordBody.substr(0, 5), "Fo  ;");
}

TEST(DataIsrael, MarkersBeforeARecordFollowTheModeTable) {
    const uint32_t t1 = kTime, t2 = kTime + 60;
    // The low five bits are the mode, and bit 7 on mode 3 or 4 opens a new curve: 0x00 then 0x84
    // starts one, 0x00 then 0x03 does not. A running curve ends when a new one opens or when the
    // mode drops to 0 or 1, as with 0x81. Mode 5 after mode 3 writes no end.
    const struct {
        int previous, current;
        bool end, start;
    } rows[] = {
        // A curve was running (previous mode 3 or 4, bits 5-7 ignored).
        {0x03, 0x00, true, false},
        {0x83, 0x00, true, false},
        {0x23, 0x00, true, false},
        {0x04, 0x84, true, true},
        {0x03, 0x83, true, true},
        {0x43, 0xa4, true, true},
        {0x83, 0x81, true, false},
        {0x84, 0x80, true, false},
        {0x03, 0x03, false, false},
        {0x83, 0x04, false, false},
        {0x03, 0x05, false, false},
        // No curve was running.
        {0x01, 0x83, false, true},
        {0x00, 0x84, false, true},
        {0x05, 0xa3, false, true},
        {0x85, 0x00, false, false},
        {0x00, 0x03, false, false},
        {0x01, 0x81, false, false},
        {0x00, 0x00, false, false},
    };
    for (const auto& row : rows) {
        cMemoryDataSink sink;
        cWriterState state{true, 0, 0, 0};
        ASSERT_TRUE(WriteDataIsrael(IsraelRecord(t1, row.previous).Text(), 0, sink, state));
        // The first call may write a start marker of its own, for example for 0x83, so only what
        // the second call adds is compared.
        const size_t before = sink.Writes().size();
        ASSERT_TRUE(WriteDataIsrael(IsraelRecord(t2, row.current).Text(), 0, sink, state));
        Writes expected;
        // The end carries the previous record's time, because that record was the curve's last,
        // and the start carries the new record's time. The 60 seconds between them make a mix-up
        // visible.
        if (row.end)
            expected.push_back(End(t1));
        if (row.start)
            expected.push_back(Start(t2));
        expected.push_back(Record(t2));
        EXPECT_EQ(Writes(sink.Writes().begin() + static_cast<long>(before), sink.Writes().end()),
                  expected)
            << std::hex << row.previous << " -> " << row.current;
        // The whole mode byte is remembered, upper bits included: after 0x84 the state holds 0x84,
        // not 4.
        EXPECT_EQ(state.LastDataset, row.current);
        EXPECT_EQ(state.LastTs, t2);
    }
}

TEST(DataIsrael, CurveSequences) {
    // Feed spaces its records one second apart, so each marker's time tells which record it was
    // taken from. The closing marker depends only on the last mode: 0x00 then 0x03 gets an end
    // although no start was written.
    const uint32_t t0 = kTime, t1 = kTime + 1, t2 = kTime + 2, t3 = kTime + 3;
    // Start before the first, nothing inside, end with the third's time.
    EXPECT_EQ(Feed({0x83, 0x03, 0x03, 0x00}),
              (Writes{Start(t0), Record(t0), Record(t1), Record(t2), End(t2), Record(t3)}));
    // A new curve right after another.
    EXPECT_EQ(Feed({0x84, 0x84, 0x00}),
              (Writes{Start(t0), Record(t0), End(t0), Start(t1), Record(t1), End(t1), Record(t2)}));
    // A curve open at the final record is closed after it, at its own time.
    EXPECT_EQ(Feed({0x00, 0x03}), (Writes{Record(t0), Record(t1), End(t1)}));
    // The final record both opens and closes this curve, so its start and end carry the same time.
    EXPECT_EQ(Feed({0x00, 0x83}), (Writes{Record(t0), Start(t1), Record(t1), End(t1)}));
    // Going from mode 3 to mode 4 without bit 7 stays inside the same curve.
    EXPECT_EQ(Feed({0x83, 0x04}), (Writes{Start(t0), Record(t0), Record(t1), End(t1)}));
    // A final record that ends the curve closes it once, before its line.
    EXPECT_EQ(Feed({0x83, 0x00}), (Writes{Start(t0), Record(t0), End(t0), Record(t1)}));
    // Bit 7 alone does not open a curve: the low bits of 0x81 are 1, so this record ends the curve
    // and is not followed by a second end.
    EXPECT_EQ(Feed({0x83, 0x81}), (Writes{Start(t0), Record(t0), End(t0), Record(t1)}));
}

TEST(DataIsrael, FirstRecordOfARunWritesInTheOrderEndStartChartRecord) {
    const uint32_t t0 = kTime - 600;
    cMemoryDataSink sink;
    // Nothing has been written in this run, yet the state remembers mode 0x84 at t0, ten minutes
    // earlier. That leftover curve has to be closed with its old time.
    cWriterState state{false, 0, 0x84, t0};
    ASSERT_TRUE(WriteDataIsrael(IsraelRecord(kTime, 0x83).Text(), 1, sink, state));
    // Five lines arrive in four writes, since the chart start shares one with the record. The last
    // end comes from the final flag.
    EXPECT_EQ(sink.Writes(),
              (Writes{End(t0), Start(kTime), Chart(kTime) + Record(kTime), End(kTime)}));
    EXPECT_TRUE(state.FirstDataSetWritten);

    // The same from a fresh start: the chart start comes right before the line.
    EXPECT_EQ(Feed({0x83}, cWriterState{}),
              (Writes{Start(kTime), Chart(kTime) + Record(kTime), End(kTime)}));
}

TEST(DataIsrael, DatasetsOfOtherKinds) {
    // The time is 99 seconds later than the one in the state, so a marker that took its time from
    // this dataset would not match.
    cDataset other = IsraelRecord(kTime + 99, 0x00);
    other.SetByte(5, 'M');
    const uint32_t t = kTime;
    {
        // Not final: nothing written, state kept.
        cMemoryDataSink sink;
        cWriterState state{false, 0x03, 0x03, t};
        ASSERT_TRUE(WriteDataIsrael(other.Text(), 0, sink, state));
        // An empty text decodes to zeros, so its kind byte is not 'F' and it is passed over like
        // any other kind.
        ASSERT_TRUE(WriteDataIsrael("", 0, sink, state));
        EXPECT_TRUE(sink.Writes().empty());
        EXPECT_FALSE(state.FirstDataSetWritten);
        // A skipped dataset must not touch the state, or the next "F" record would be compared
        // with the wrong mode and time.
        EXPECT_EQ(state.ThisDataset, 0x03);
        EXPECT_EQ(state.LastTs, t);
    }
    {
        // Final while a curve is open: the curve ends at the last "F" record.
        cMemoryDataSink sink;
        cWriterState state{true, 0x83, 0x83, t};
        ASSERT_TRUE(WriteDataIsrael(other.Text(), 1, sink, state));
        // The end uses the time kept in the state, and the dataset itself still gets no line.
        EXPECT_EQ(sink.Writes(), Writes{End(t)});
    }
    {
        // Final with no curve open, or with no "F" record at all: nothing.
        cMemoryDataSink sink;
        cWriterState closed{true, 0x00, 0x00, t};
        ASSERT_TRUE(WriteDataIsrael(other.Text(), 1, sink, closed));
        // A default state has no curve open, so even a final dataset writes nothing.
        cWriterState fresh;
        ASSERT_TRUE(WriteDataIsrael(other.Text(), 1, sink, fresh));
        EXPECT_TRUE(sink.Writes().empty());
    }
}

TEST(DataIsrael, Fields) {
    const std::string head = "2024-05-01; 11:45:10; ";
    // Each row changes the example record and spells out the full line. Bit 0 of the flags picks
    // the tag: 0x02 gives "F" and 0x03 gives "Fo". An invalid F or Fm blanks both yield and rate,
    // while an invalid PAR blanks only the rate, because the yield does not need it.
    const struct {
        const char* what;
        std::function<void(cDataset&)> change;
        std::string line;
    } cases[] = {
        {"flags 0x02", [](cDataset& d) { d.SetByte(28, 0x02); },
         "F   ;    17; 03; A;   412;  1530;   250; 0.731;   76.8;  23.5; 0.84; 0; Spec: 4; Oxyg:  "
         " 8.5; pH:  7.1; Conductivity:   530; Aux:    - ; SG;  0; 0123; 0456\r\n"},
        {"flags 0x03", [](cDataset& d) { d.SetByte(28, 0x03); }, kRecordBody},
        {"invalid Fm", [](cDataset& d) { d.SetWord(12, -32768); },
         "Fo  ;    17; 03; A;   412;    - ;   250;    - ;     - ;  23.5; 0.84; 0; Spec: 4; Oxyg:  "
         " 8.5; pH:  7.1; Conductivity:   530; Aux:    - ; SG;  0; 0123; 0456\r\n"},
        {"invalid F and PAR", [](cDataset& d) { d.SetWord(10, -32768).SetWord(14, -32768); },
         "Fo  ;    17; 03; A;    - ;  1530;    - ;    - ;     - ;  23.5; 0.84; 0; Spec: 4; Oxyg:  "
         " 8.5; pH:  7.1; Conductivity:   530; Aux:    - ; SG;  0; 0123; 0456\r\n"},
        {"invalid PAR only", [](cDataset& d) { d.SetWord(14, -32768); },
         "Fo  ;    17; 03; A;   412;  1530;    - ; 0.731;     - ;  23.5; 0.84; 0; Spec: 4; Oxyg:  "
         " 8.5; pH:  7.1; Conductivity:   530; Aux:    - ; SG;  0; 0123; 0456\r\n"},
        {"invalid temperature, oxygen, pH, conductivity; valid aux; SG 50",
         [](cDataset& d) {
             d.SetWord(16, -32768).SetWord(19, -32768).SetWord(21, -32768).SetWord(23, -32768);
             // Zero is a valid auxiliary value and prints as 0, unlike the invalid marker. Byte 30
             // selects the SG number: 1 prints 0 and 0 prints 50.
             d.SetWord(25, 0).SetByte(30, 0);
         },
         "Fo  ;    17; 03; A;   412;  1530;   250; 0.731;   76.8;    - ; 0.84; 0; Spec: 4; Oxyg:   "
         " "
         "- ; pH:   - ; Conductivity:    - ; Aux:     0; SG; 50; 0123; 0456\r\n"},
        {"negative tenths keep their sign",
         [](cDataset& d) { d.SetWord(16, -5).SetWord(19, -1).SetWord(21, -9).SetWord(25, -7); },
         "Fo  ;    17; 03; A;   412;  1530;   250; 0.731;   76.8;  -0.5; 0.84; 0; Spec: 4; Oxyg:  "
         "-0.1; pH: -0.9; Conductivity:   530; Aux:    -7; SG;  0; 0123; 0456\r\n"},
        {"large values, no curve",
         [](cDataset& d) { d.SetWord(16, -275).SetWord(19, 1234).SetWord(21, 140).SetByte(31, 0); },
         "Fo  ;    17; 03; A;   412;  1530;   250; 0.731;   76.8; -27.5; 0.84; 0; Spec: 4; Oxyg: "
         "123.4; pH: 14.0; Conductivity:   530; Aux:    - ; SG;  0;\r\n"},
    };
    for (const auto& c : cases) {
        cDataset d = IsraelRecord();
        c.change(d);
        cMemoryDataSink sink;
        // With a first record already written and mode 0 on both sides, no marker or chart line
        // can appear, so the sink's text is exactly one line.
        cWriterState state{true, 0, 0, 0};
        ASSERT_TRUE(WriteDataIsrael(d.Text(), 0, sink, state));
        EXPECT_EQ(sink.Text(), head + c.line) << c.what;
    }
}

TEST(DataIsrael, AFailedWriteStopsTheCallButTheStateMovesOn) {
    cMemoryDataSink sink;
    // The call has four writes to make. The sink takes the first, the old curve's end, and refuses
    // the start, after which the rest are not tried.
    sink.FailAfter(1);
    cWriterState state{false, 0, 0x84, kTime - 600};
    EXPECT_FALSE(WriteDataIsrael(IsraelRecord(kTime, 0x83).Text(), 1, sink, state));
    EXPECT_EQ(sink.Writes(), Writes{End(kTime - 600)});
    // The state advances even though the record line was lost, so the next record is compared with
    // 0x83 at kTime and the old curve is not ended a second time.
    EXPECT_TRUE(state.FirstDataSetWritten);
    EXPECT_EQ(state.LastDataset, 0x83);
    EXPECT_EQ(state.LastTs, kTime);

    // Without a sink argument the call depends on the global krxfile and returns false when it is
    // null. The pointer is put back afterwards because other tests share it.
    cDataSink* const savedFile = krxfile;
    krxfile = nullptr;
    EXPECT_FALSE(WriteDataIsrael(IsraelRecord().Text(), 0));
    krxfile = savedFile;
}

}  // namespace
