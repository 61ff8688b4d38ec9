// Logger datasets: the record lines and the device list at the top of a file.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "data/data_sink.h"
#include "data/data_writers.h"
#include "data/dataset.h"

namespace {

// Builds records byte by byte, passes their text form through WriteData or WriteHeader into a
// memory sink, and compares the resulting lines exactly, padding and line ends included. Three
// example records serve as the base: the variants change a few bytes of a copy and state the line
// that must follow. The sink also keeps the individual writes, which lets the tests tell an
// ignored record from a failed one. The last test goes through the global krxfile instead of a
// sink argument and has to put it back.
constexpr uint32_t kTime = 1714563910;  // 2024-05-01 11:45:10 UTC

// The three records of the example file, all at 11:45:10 UTC with a zone
// offset of two hours.
cDataset Stamped(char kind) {
    cDataset d;
    // Byte 127 counts the zone offset in quarter hours: 8 * 15 minutes = 2 hours, so 11:45:10
    // prints as 13:45:10.
    d.SetCount32(0, kTime).SetByte(4, kind).SetByte(127, 8);
    return d;
}

cDataset FluoRecord() {
    cDataset d = Stamped('F');
    d.SetByte(5, 'f').SetWord(8, 17).SetByte(10, 3).SetWord(13, 412).SetWord(15, 1530);
    // Temperature is stored in tenths (235 gives 23.5) and byte 24 in hundredths (84 gives 0.84).
    d.SetWord(17, 250).SetWord(19, 235).SetByte(24, 84).SetByte(11, 0x10);
    // Byte 25 says how many curve words follow from byte 26 on; with 0 the line ends after the SG
    // value.
    d.SetByte(25, 3).SetWord(26, 123).SetWord(28, 456).SetWord(30, 789);
    return d;
}

cDataset DeviceRecord() {
    cDataset d = Stamped('D');
    // The number is stored low byte first, 0x34 at 8 and 0x12 at 9, and prints as 1234. Byte 12 is
    // the name length and must match the text placed from byte 13.
    d.SetByte(10, 5).SetByte(9, 0x12).SetByte(8, 0x34).SetByte(11, 1).SetByte(12, 6);
    const std::string name = "Head A";
    for (size_t i = 0; i < name.size(); ++i) d.SetByte(13 + i, name[i]);
    return d;
}

cDataset LoggerRecord() {
    cDataset d = Stamped('M');
    // Three scalings meet here: bytes 13 and 14 are tenths (235 gives 23.5), byte 15 is multiplied
    // by ten (12 gives 120), and so is byte 16 below (40 gives 400).
    d.SetWord(8, 17).SetByte(10, 3).SetByte(13, 235).SetByte(14, 118).SetByte(15, 12);
    d.SetByte(16, 40).SetWord(21, -15).SetWord(17, 1234);
    return d;
}

// The ratio 0.731 is (1530 - 412) / 1530. The next field fits 0.731 * 250 * 0.84 * 0.5 = 76.755,
// shown as 76.8; the unrounded ratio would give 76.7, so the order of rounding matters.
const std::string kFluoLine =
    "2024-05-01; 13:45:10; F   ;    17; 03; A;   412;  1530;   250; 0.731;   76.8;  23.5; 0.84; "
    "SG; 50; 0123; 0456; 0789\r\n";
const std::string kDeviceLine =
    "2024-05-01; 13:45:10; D   ; 05; 1234; device added; \"Head A\"\r\n";
const std::string kLoggerLine =
    "2024-05-01; 13:45:10; TLG ;    17; 03; A;  23.5;  11.8;   120;   400;   -1.5;   123;\r\n";

// The single write of WriteData for `d`; empty when it wrote nothing.
std::string LineOf(const cDataset& d) {
    cMemoryDataSink sink;
    // An ignored record also returns true, so success alone does not prove that a line was
    // written; callers must compare the text.
    EXPECT_TRUE(WriteData(d.Text(), sink));
    EXPECT_LE(sink.Writes().size(), 1u);
    return sink.Text();
}

TEST(DataLogger, ExampleLines) {
    EXPECT_EQ(LineOf(FluoRecord()), kFluoLine);
    EXPECT_EQ(LineOf(DeviceRecord()), kDeviceLine);
    EXPECT_EQ(LineOf(LoggerRecord()), kLoggerLine);
}

// A record made from an example by one change, and the line it must give.
struct cVariant {
    const char* what;
    std::function<cDataset()> make;
    std::string line;
};

// Takes the record by value, so the change touches only this copy and the cases stay independent
// of each other.
cDataset Changed(cDataset d, const std::function<void(cDataset&)>& change) {
    change(d);
    return d;
}

TEST(DataLogger, FluoFields) {
    const std::string head = "2024-05-01; 13:45:10; ";
    // Columns that the variants leave alone. The case with a changed Fm cannot use this part and
    // spells out its whole line.
    const std::string mid = "    17; 03; A;   412;  1530;   250; 0.731;   76.8;";
    const cVariant cases[] = {
        {"sub-kind o", [] { return Changed(FluoRecord(), [](cDataset& d) { d.SetByte(5, 'o'); }); },
         head + "FO  ;" + mid + "  23.5; 0.84; SG; 50; 0123; 0456; 0789\r\n"},
        {"sub-kind O", [] { return Changed(FluoRecord(), [](cDataset& d) { d.SetByte(5, 'O'); }); },
         head + "FO  ;" + mid + "  23.5; 0.84; SG; 50; 0123; 0456; 0789\r\n"},
        {"air humidity",
         [] {
             // Going from 0x10 to 0x11 in byte 11 adds the Spec and AirHum fields, while SG stays
             // 50. Word 6 is signed tenths: 456 gives 45.6.
             return Changed(FluoRecord(), [](cDataset& d) { d.SetByte(11, 0x11).SetWord(6, 456); });
         },
         head + "F   ;" + mid +
             "  23.5; 0.84; Spec:1; AirHum:   45.6; SG; 50; 0123; 0456; 0789\r\n"},
        {"negative air humidity",
         [] {
             return Changed(FluoRecord(), [](cDataset& d) { d.SetByte(11, 0x11).SetWord(6, -5); });
         },
         head + "F   ;" + mid +
             "  23.5; 0.84; Spec:1; AirHum:   -0.5; SG; 50; 0123; 0456; 0789\r\n"},
        {"invalid temperature",
         [] { return Changed(FluoRecord(), [](cDataset& d) { d.SetWord(19, -32768); }); },
         head + "F   ;" + mid + "     - ; 0.84; SG; 50; 0123; 0456; 0789\r\n"},
        {"temperature -0.5",
         [] { return Changed(FluoRecord(), [](cDataset& d) { d.SetWord(19, -5); }); },
         head + "F   ;" + mid + "  -0.5; 0.84; SG; 50; 0123; 0456; 0789\r\n"},
        {"temperature -1.5",
         [] { return Changed(FluoRecord(), [](cDataset& d) { d.SetWord(19, -15); }); },
         head + "F   ;" + mid + "  -1.5; 0.84; SG; 50; 0123; 0456; 0789\r\n"},
        {"no curve", [] { return Changed(FluoRecord(), [](cDataset& d) { d.SetByte(25, 0); }); },
         head + "F   ;" + mid + "  23.5; 0.84; SG; 50;\r\n"},
        {"invalid Fm, large curve value, factor 1.00",
         [] {
             return Changed(FluoRecord(), [](cDataset& d) {
                 // Only the last four digits of a curve value are kept, so 12345 prints as 2345.
                 // The Fm of 49 is still printed, but the two fields computed from it become
                 // dashes.
                 d.SetWord(15, 49).SetByte(24, 100).SetByte(25, 1).SetWord(26, 12345);
             });
         },
         head + "F   ;    17; 03; A;   412;    49;   250;    - ;     - ;  23.5; 1.00; SG; 50; "
                "2345\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(LineOf(c.make()), c.line) << c.what;
}

TEST(DataLogger, DeviceAndLoggerFields) {
    const std::string head = "2024-05-01; 13:45:10; ";
    const cVariant cases[] = {
        {"removed, zero bytes in the name skipped",
         [] {
             return Changed(DeviceRecord(), [](cDataset& d) {
                 // Length 8 covers bytes 13 to 20. The zeros at 14 (the "e") and 19 are dropped
                 // rather than ending the name, so the "!" at 20 still appears.
                 d.SetByte(11, 0).SetByte(12, 8).SetByte(14, 0).SetByte(19, 0).SetByte(20, '!');
             });
         },
         head + "D   ; 05; 1234; device removed; \"Had A!\"\r\n"},
        {"line break in the name",
         [] {
             return Changed(DeviceRecord(),
                            [](cDataset& d) { d.SetByte(14, '\r').SetByte(15, '\n'); });
         },
         head + "D   ; 05; 1234; device added; \"H??d A\"\r\n"},
        {"name length past the record",
         [] { return Changed(DeviceRecord(), [](cDataset& d) { d.SetByte(12, 255); }); },
         // The name runs to the end of the record, whose last byte (the zone
         // offset 8, a control character) shows as '?'.
         head + "D   ; 05; 1234; device added; \"Head A?\"\r\n"},
        {"logger tenths -0.5, small bytes",
         [] {
             return Changed(LoggerRecord(), [](cDataset& d) {
                 // The sign of -0.5 must survive although its whole part is zero. Word 17 is
                 // divided by ten after adding 5: (-15 + 5) / 10 = -1.
                 d.SetWord(21, -5).SetByte(13, 5).SetByte(14, 0).SetWord(17, -15);
             });
         },
         head + "TLG ;    17; 03; A;  00.5;  00.0;   120;   400;   -0.5;    -1;\r\n"},
        {"logger rounding wraps at 16 bits",
         [] {
             return Changed(LoggerRecord(),
                            [](cDataset& d) { d.SetWord(17, 32767).SetByte(15, 255); });
         },
         head + "TLG ;    17; 03; A;  23.5;  11.8;  2550;   400;   -1.5;   -3276;\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(LineOf(c.make()), c.line) << c.what;
}

// Times are unsigned 32-bit seconds, and adding the zone must not wrap. In the last case 255
// quarters are 63 h 45 min, which moves 2106-02-07 06:28:15 to 2106-02-09 22:13:15.
TEST(DataLogger, RecordTimes) {
    const struct {
        uint32_t time;
        int quarters;
        const char* prefix;
    } cases[] = {
        {0, 0, "1970-01-01; 00:00:00; "},
        {kTime, 4, "2024-05-01; 12:45:10; "},
        {2147483648u, 0, "2038-01-19; 03:14:08; "},
        {0xffffffffu, 255, "2106-02-09; 22:13:15; "},
    };
    for (const auto& c : cases) {
        cDataset d = LoggerRecord();
        d.SetCount32(0, c.time).SetByte(127, c.quarters);
        // The date and time columns with their separators take exactly 22 characters.
        EXPECT_EQ(LineOf(d).substr(0, 22), c.prefix) << c.time;
    }
}

TEST(DataLogger, OtherKindsAndGarbageWriteNothing) {
    // The kind is case-sensitive: 'f' is ignored although 'F' writes a line.
    for (const char kind : {'f', 'A', 'W', '\0'}) EXPECT_EQ(LineOf(Stamped(kind)), "") << kind;
    cMemoryDataSink sink;
    const std::string garbage[] = {"", "zz", "4", std::string(300, 'g'), std::string(256, '\xff')};
    for (const std::string& text : garbage) {
        EXPECT_TRUE(WriteData(text, sink));
    }
    EXPECT_TRUE(sink.Writes().empty());
    // A short text: the missing digits are zeros, the record is still written.
    const std::string shortText = LoggerRecord().Text().substr(0, 30);
    // Thirty digits cover bytes 0 to 14 only. The zone byte at 127 therefore reads as zero and the
    // time stays at 11:45:10.
    EXPECT_EQ(
        LineOf(cDataset(shortText)),
        "2024-05-01; 11:45:10; TLG ;    17; 03; A;  23.5;  11.8;     0;     0;    0.0;     0;\r\n");
}

// Entries come in threes: address, high byte, low byte. This order is the reverse of the number in
// DeviceRecord. The count at byte 35 ignores an incomplete triple, and more than 28 devices would
// run into the zone byte at 127.
cDataset DeviceList(std::initializer_list<int> entries) {
    cDataset d = Stamped('M');
    d.SetByte(35, static_cast<int>(entries.size() / 3));
    size_t k = 41;
    for (int b : entries) d.SetByte(k++, b);
    return d;
}

TEST(DataLoggerHeader, OneWritePerDevice) {
    cMemoryDataSink sink;
    const cDataset list = DeviceList({5, 0x12, 0x34, 17, 0xab, 0x0c});
    EXPECT_EQ(WriteHeader(list.Text(), sink), eHeaderResult::Written);
    ASSERT_EQ(sink.Writes().size(), 2u);
    EXPECT_EQ(sink.Writes()[0], "2024-05-01; 13:45:10; D   ; 05; 1234; device added; \"\"\r\n");
    EXPECT_EQ(sink.Writes()[1], "2024-05-01; 13:45:10; D   ; 17; ab0c; device added; \"\"\r\n");
}

TEST(DataLoggerHeader, EmptyListWrongKindAndFailedWrite) {
    cMemoryDataSink sink;
    // An empty list counts as written although nothing reaches the sink; a wrong kind is a
    // separate result.
    EXPECT_EQ(WriteHeader(DeviceList({}).Text(), sink), eHeaderResult::Written);
    EXPECT_EQ(WriteHeader(Stamped('F').Text(), sink), eHeaderResult::NotDeviceList);
    EXPECT_EQ(WriteHeader("", sink), eHeaderResult::NotDeviceList);
    EXPECT_TRUE(sink.Writes().empty());

    cMemoryDataSink failing;
    failing.FailAfter(1);
    // The first of three devices gets through and the second write fails. The line already written
    // stays in the sink.
    EXPECT_EQ(WriteHeader(DeviceList({1, 0, 1, 2, 0, 2, 3, 0, 3}).Text(), failing),
              eHeaderResult::WriteFailed);
    EXPECT_EQ(failing.Writes().size(), 1u);
}

TEST(DataLogger, FailedWriteAndProgramWideFile) {
    cMemoryDataSink failing;
    failing.FailAfter(0);
    EXPECT_FALSE(WriteData(LoggerRecord().Text(), failing));

    cDataSink* const saved = krxfile;
    krxfile = nullptr;
    EXPECT_FALSE(WriteData(LoggerRecord().Text()));
    // Without a file even an empty list fails, unlike the same list on a real sink above.
    EXPECT_EQ(WriteHeader(DeviceList({}).Text()), eHeaderResult::WriteFailed);
    cMemoryDataSink file;
    krxfile = &file;
    EXPECT_EQ(WriteHeader(DeviceList({5, 0x12, 0x34}).Text()), eHeaderResult::Written);
    EXPECT_TRUE(WriteData(DeviceRecord().Text()));
    // Restored before the local sink goes out of scope, otherwise later users of krxfile would
    // hold a dangling pointer.
    krxfile = saved;
    EXPECT_EQ(file.Text(),
              "2024-05-01; 13:45:10; D   ; 05; 1234; device added; \"\"\r\n" + kDeviceLine);
}

}  // namespace
