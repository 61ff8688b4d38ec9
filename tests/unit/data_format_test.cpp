// The data file's shared rules: dataset decoding, record times, number fields,
// yield and rate, curve lists, top-of-file lines, and the sinks.
#include "data/data_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "data/data_sink.h"
#include "data/dataset.h"

namespace {

// Renders a time as one string so that a failed comparison prints the whole date and time instead
// of six separate numbers.
std::string Show(const cDateTime& t) {
    return StringPrintf("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                        t.second);
}

TEST(DataDataset, DecodesEachDigitOnItsOwn) {
    // Setting one word still gives the full text: 128 bytes at two hex digits each make 256
    // characters, with zeros in the untouched bytes.
    const std::string full = cDataset().SetWord(0, 0x1234).Text();
    ASSERT_EQ(full.size(), 256u);
    // Words are signed 16-bit with the high byte first. Digits "ABcd" give 0xabcd = 43981, and
    // 43981 - 65536 = -21555, which is -0x5433. In "-1zz" the minus sign is just another stray
    // character, so the digits read 0, 1, 0, 0 and the word is 0x0100, not a negative number.
    const struct {
        std::string text;
        int byte0, byte1, word0;
    } cases[] = {
        {"1234", 0x12, 0x34, 0x1234},
        {"ABcd", 0xab, 0xcd, -0x5433},  // upper- and lower-case digits
        {"1g23", 0x10, 0x23, 0x1023},   // a stray character is a 0 digit, not skipped
        {"-1zz", 0x01, 0x00, 0x0100},
        {"7fff", 0x7f, 0xff, 32767},
        {"8000", 0x80, 0x00, -32768},
        {"ffff", 0xff, 0xff, -1},
        {"abc", 0xab, 0xc0, -0x5440},  // missing digits are 0
        {"", 0, 0, 0},
        {full, 0x12, 0x34, 0x1234},
    };
    for (const auto& c : cases) {
        const cDataset d(c.text);
        EXPECT_EQ(d.Byte(0), c.byte0) << c.text;
        EXPECT_EQ(d.Byte(1), c.byte1) << c.text;
        EXPECT_EQ(d.Word(0), c.word0) << c.text;
        // Byte 2 is 0 for every row: the short texts have no digits there, and the full text holds
        // zeros after its first word.
        EXPECT_EQ(d.Byte(2), 0) << c.text;
    }
}

TEST(DataDataset, ReadsOnlyTheRecordsBytes) {
    // Digits past 256 are not part of the dataset, and byte numbers past 127
    // read as 0 whatever the text holds.
    const std::string text = std::string(254, '0') + "7f" + "ffffffff";
    // The "7f" sits at digits 254 and 255, which is byte 127, the last one. The eight f digits
    // after it would be bytes 128 to 131 if they were counted.
    const cDataset d(text);
    EXPECT_EQ(d.Byte(127), 0x7f);
    EXPECT_EQ(d.Byte(128), 0);
    // A read that straddles the end keeps the real high byte and fills the rest with 0: 0x7f then
    // 0x00 is 0x7f00. The 32-bit read from byte 126 sees 00 7f 00 00 in the same way.
    EXPECT_EQ(d.Word(127), 0x7f00);
    EXPECT_EQ(d.Word(1000), 0);
    EXPECT_EQ(d.Count32(126), 0x7f0000u);
}

TEST(DataDataset, Count32AndRoundTrip) {
    cDataset d;
    // The setters can be chained, and each keeps only the bits that fit: 0x1ff stored in a byte
    // reads back as 0xff, and -15 is stored as fff1.
    d.SetCount32(0, 0xffffffffu).SetWord(8, -15).SetByte(127, 0x1ff);
    EXPECT_EQ(d.Count32(0), 0xffffffffu);
    EXPECT_EQ(d.Word(8), -15);
    EXPECT_EQ(d.Byte(127), 0xff);
    const std::string text = d.Text();
    EXPECT_EQ(text.substr(0, 8), "ffffffff");
    // Byte 8 starts at digit 16 because each byte takes two digits.
    EXPECT_EQ(text.substr(16, 4), "fff1");
    EXPECT_EQ(cDataset(text).Text(), text);
    EXPECT_EQ(cDataset(text).Count32(0), 0xffffffffu);
}

TEST(DataRecordTime, UtcDatesOverTheWholeCountRange) {
    // 2147483648 is 2^31, the first count a signed 32-bit value cannot hold, and 4294967295 is the
    // largest unsigned 32-bit count. Both must stay positive on the way to a date.
    const struct {
        int64_t seconds;
        const char* date;
    } cases[] = {
        {0, "1970-01-01 00:00:00"},
        {1714563910, "2024-05-01 11:45:10"},
        {2147483648LL, "2038-01-19 03:14:08"},
        {4294967295LL, "2106-02-07 06:28:15"},
    };
    for (const auto& c : cases) EXPECT_EQ(Show(UtcDateTime(c.seconds)), c.date) << c.seconds;
}

TEST(DataRecordTime, LoggerAddsQuarterHoursInstrumentsDoNot) {
    cDataset d;
    // Byte 127 holds the logger's offset in quarter hours, so 4 adds 4 * 900 = 3600 seconds. The
    // instrument time ignores the same byte.
    d.SetCount32(0, 1714563910).SetByte(127, 4);
    EXPECT_EQ(Show(UtcDateTime(LoggerRecordTime(d))), "2024-05-01 12:45:10");
    EXPECT_EQ(Show(UtcDateTime(InstrumentRecordTime(d))), "2024-05-01 11:45:10");
    // The largest count plus the largest offset goes past 2^32 without wrapping.
    d.SetCount32(0, 0xffffffffu).SetByte(127, 255);
    // 255 quarter hours are 229500 seconds, or 2 days 15:45, added to 2106-02-07 06:28:15. The sum
    // needs more than 32 bits.
    EXPECT_EQ(Show(UtcDateTime(LoggerRecordTime(d))), "2106-02-09 22:13:15");
}

TEST(DataRecordTime, LocalDateTimeFollowsTheTimeZone) {
    const char* old = std::getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    const std::string saved = old ? old : "";
    // In this notation the sign is reversed: CET-1 is one hour ahead of UTC. Summer time runs from
    // the last Sunday in March to the last Sunday in October.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const std::string summer = Show(LocalDateTime(1714563910));
    const std::string winter = Show(LocalDateTime(1704067200));  // 2024-01-01 00:00 UTC
    // The zone is process-wide, so it is put back before the checks. An unset variable is removed
    // again rather than set to an empty string, which is a different state.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(summer, "2024-05-01 13:45:10");
    EXPECT_EQ(winter, "2024-01-01 01:00:00");
}

TEST(DataFields, LinePrefixes) {
    const cDateTime t{2024, 5, 1, 13, 45, 10};
    EXPECT_EQ(InstrumentLinePrefix(t), "2024-05-01; 13:45:10; ");
    EXPECT_EQ(LoggerLinePrefix(t), "2024-05-01; 13:45:10; ");
    // A year below 1000 shows where the two prefixes differ: the instrument pads the year to four
    // digits, the logger only to two.
    const cDateTime early{7, 1, 2, 3, 4, 5};
    EXPECT_EQ(InstrumentLinePrefix(early), "0007-01-02; 03:04:05; ");
    EXPECT_EQ(LoggerLinePrefix(early), "07-01-02; 03:04:05; ");
}

TEST(DataFields, TenthsKeepTheirSign) {
    // The width covers the part before the point and is a minimum, so 32767 at width 3 grows to
    // "3276.7". Values from -9 to -1 are the delicate ones: their whole part is 0, which has no
    // sign of its own.
    const struct {
        int value, width;
        const char* text;
    } cases[] = {
        {235, 3, " 23.5"},  {0, 3, "  0.0"},      {5, 3, "  0.5"},        {-1, 3, " -0.1"},
        {-5, 3, " -0.5"},   {-9, 3, " -0.9"},     {-10, 3, " -1.0"},      {-15, 3, " -1.5"},
        {-999, 3, "-99.9"}, {32767, 3, "3276.7"}, {-32768, 3, "-3276.8"}, {71, 2, " 7.1"},
        {-5, 2, "-0.5"},    {-75, 2, "-7.5"},     {124, 2, "12.4"},
    };
    for (const auto& c : cases) EXPECT_EQ(Tenths(c.value, c.width), c.text) << c.value;
}

TEST(DataFields, SmallFormats) {
    // The field is a space, the number in at least five places and a semicolon, so -32768 makes it
    // one character longer.
    EXPECT_EQ(IntField(17), "    17;");
    EXPECT_EQ(IntField(-32768), " -32768;");
    EXPECT_EQ(SmallAField(3), " 03; A;");
    EXPECT_EQ(SmallAField(255), " 255; A;");
    EXPECT_EQ(EtrFactorField(84), " 0.84; ");
    EXPECT_EQ(EtrFactorField(100), " 1.00; ");
    EXPECT_EQ(EtrFactorField(5), " 0.05; ");
    EXPECT_EQ(EtrFactorField(255), " 2.55; ");
}

TEST(DataFields, YieldAndRate) {
    // Yield is (Fm - F) / Fm in rounded thousandths: 1118 / 1530 gives 731. Rate is yield * PAR *
    // factor / 2 in rounded tenths: 0.731 * 250 * 0.84 / 2 = 76.755 gives 76.8. F must be at least
    // 10 and Fm at least 50. The last row multiplies 1000 * 32767 * 255, about 8.4 billion, so the
    // product needs a 64-bit type.
    const struct {
        int fluoF, fluoFm, par, factor;
        const char* fields;
    } cases[] = {
        {412, 1530, 250, 84, " 0.731;   76.8;"},
        {10, 50, 0, 84, " 0.800;    0.0;"},
        {10, 50, 1000, 84, " 0.800;  336.0;"},
        {10, 50, -1, 84, " 0.800;     - ;"},       // negative PAR: no rate
        {10, 49, 250, 84, "    - ;     - ;"},      // Fm too small
        {9, 1530, 250, 84, "    - ;     - ;"},     // F too small
        {1530, 1530, 250, 84, "    - ;     - ;"},  // F not below Fm
        {10, -32768, 250, 84, "    - ;     - ;"},  // invalid marker
        {-32768, 1530, 250, 84, "    - ;     - ;"},
        {10, 30000, 100, 100, " 1.000;   50.0;"},     // yield 1000 keeps its width
        {32760, 32767, 3000, 84, " 0.000;    0.0;"},  // yield 0
        {10, 30000, 8000, 255, " 1.000; 10200.0;"},   // rate above a 16-bit word
        {10, 30000, 32767, 255, " 1.000; 41777.9;"},  // product above 32 bits
    };
    for (const auto& c : cases) {
        const cYieldEtr v =
            CalcYieldEtr(static_cast<int16_t>(c.fluoF), static_cast<int16_t>(c.fluoFm),
                         static_cast<int16_t>(c.par), static_cast<uint8_t>(c.factor));
        EXPECT_EQ(YieldEtrFields(v), c.fields) << c.fluoF << " " << c.fluoFm << " " << c.par;
    }
    const cYieldEtr v = CalcYieldEtr(412, 1530, 250, 84);
    EXPECT_EQ(v.yield, 731);
    EXPECT_EQ(v.etr, 768);
}

TEST(DataFields, CurveList) {
    const auto list = [](std::initializer_list<int> values) {
        cDataset d;
        // Lays out a curve as a record does: the count in one byte, then two bytes for each value
        // straight after it.
        d.SetByte(31, static_cast<int>(values.size()));
        size_t k = 32;
        for (int v : values) d.SetWord(k, v), k += 2;
        return CurveList(d, 31, 32);
    };
    EXPECT_EQ(list({}), "\r\n");
    EXPECT_EQ(list({123}), " 0123\r\n");
    EXPECT_EQ(list({123, 456, 789}), " 0123; 0456; 0789\r\n");
    // Only the last four digits are kept, so 10000 prints as 0000. For negative values the sign
    // survives the cut and counts toward the padding: -5 is "-005" and -12345 is "-2345".
    EXPECT_EQ(list({9999, 10000, 12345, 32767}), " 9999; 0000; 2345; 2767\r\n");
    EXPECT_EQ(list({-5, -12345, -32768}), " -005; -2345; -2768\r\n");

    // A count that reaches past the record's 128 bytes reads the missing values
    // as 0.
    cDataset d;
    // From byte 32 on, 48 words fit, the last at byte 126. A count of 49 therefore asks for one
    // value at byte 128.
    d.SetByte(31, 49).SetWord(126, 4321);
    const std::string text = CurveList(d, 31, 32);
    // Each value takes five characters, 48 separators stand between them and the line end adds
    // two: 245 + 48 + 2 = 295.
    EXPECT_EQ(text.size(), 49u * 6u + 1u);
    EXPECT_EQ(text.substr(text.size() - 13), " 4321; 0000\r\n");
}

TEST(DataFields, MarkerLines) {
    const cDateTime t{2024, 5, 1, 11, 45, 10};
    EXPECT_EQ(ChartStartLine(t), "2024-05-01; 11:45:10; SCHS;\"Chart Start\"\r\n");
    EXPECT_EQ(LightCurveStartLine(t), "2024-05-01; 11:45:10; SLCS;\"Light Curve start\"\r\n");
    EXPECT_EQ(LightCurveEndLine(t), "2024-05-01; 11:45:10; SLCE;\"Light Curve end\"\r\n");
}

TEST(DataTopLines, VersionLines) {
    const cDateTime t{2024, 5, 1, 9, 3, 7};
    EXPECT_EQ(InstrumentVersionLine(t),
              "2024-05-01; 09:03:07; V; QV579; Quorvantix (rev 579) data file\r\n");
    // The revision is padded to two digits but not cut, so 7 becomes 07 and 123 stays whole.
    EXPECT_EQ(LoggerVersionLine(t, 7),
              "2024-05-01; 09:03:07; V; TLG07; Tarvo-LG (rev 07) data file\r\n");
    EXPECT_EQ(LoggerVersionLine(t, 123),
              "2024-05-01; 09:03:07; V; TLG123; Tarvo-LG (rev 123) data file\r\n");
}

TEST(DataTopLines, DeviceLines) {
    const cDateTime t{2024, 5, 1, 9, 3, 7};
    // The name stops at a zero byte or after 20 characters, whichever comes first, while a zero
    // byte in the id becomes a question mark. Quotes, semicolons and bytes such as 0xe4 pass
    // through unchanged. Texts with an embedded zero need an explicit length, since a plain
    // literal would end there.
    const struct {
        eDeviceModel model;
        int number;
        std::string id, name;
        const char* line;
    } cases[] = {
        {eDeviceModel::DrellinBlue, 5, "0a1B", "Head A",
         "2024-05-01; 09:03:07; D;     5; 0a1B; Device: Drellin-Blue; \"Head A\"\r\n"},
        {eDeviceModel::DrellinRed, 12, "0002", "",
         "2024-05-01; 09:03:07; D;    12; 0002; Device: Drellin-Red; \"\"\r\n"},
        {eDeviceModel::DrellinGreen, 255, "ffff", "12345678901234567890xyz",
         "2024-05-01; 09:03:07; D;   255; ffff; Device: Drellin-Green; "
         "\"12345678901234567890\"\r\n"},
        {eDeviceModel::SorbelKrx, 0, "0001", std::string("Leaf\0junk", 9),
         "2024-05-01; 09:03:07; D;     0; 0001; Device: Sorbel-KRX; \"Leaf\"\r\n"},
        {eDeviceModel::TolvaKrxII, 1, "0001", "Ab\"c;\xe4",
         "2024-05-01; 09:03:07; D;     1; 0001; Device: Tolva-KRX/II; \"Ab\"c;\xe4\"\r\n"},
        // Line breaks and other control bytes from the device cannot split the line.
        {eDeviceModel::SorbelKrx, 2, std::string("0\r\0\n", 4), "A\r\nB\tC\x7f",
         "2024-05-01; 09:03:07; D;     2; 0???; Device: Sorbel-KRX; \"A??B?C?\"\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InstrumentDeviceLine(t, c.model, c.number, c.id, c.name), c.line) << c.name;
    }
}

TEST(DataSinks, MemorySinkKeepsEachWriteAndCanFail) {
    cMemoryDataSink sink;
    // The limit counts accepted writes: two succeed, and the third is refused and leaves no trace
    // in the list or the text.
    sink.FailAfter(2);
    EXPECT_TRUE(sink.Write("a"));
    EXPECT_TRUE(sink.Write("bc"));
    EXPECT_FALSE(sink.Write("d"));
    ASSERT_EQ(sink.Writes().size(), 2u);
    EXPECT_EQ(sink.Text(), "abc");
}

std::string ReadFile(const std::string& path) {
    // Binary mode keeps the line ends and zero bytes exactly as they are on disk.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(DataSinks, FileSinkTruncatesThenAppends) {
    // mkdtemp replaces the X characters in place, so the name must be a writable array.
    char dir[] = "/tmp/vondrel-data-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/W24-0007.KRX";
    {
        // The inner block closes this stream before the sink opens the same path, so the old text
        // is really on disk to be truncated.
        std::ofstream old(path, std::ios::binary);
        old << "an older file that must go\r\n";
    }
    cFileDataSink file;
    EXPECT_FALSE(file.Write("closed"));
    ASSERT_TRUE(file.Open(path));
    EXPECT_TRUE(file.Write("line 1\r\n"));
    // The explicit length of 4 carries the zero byte into the write; a plain literal would give an
    // empty string.
    EXPECT_TRUE(file.Write(std::string("\0\xff\r\n", 4)));
    EXPECT_TRUE(file.Write(""));
    // The file is read back only after Close, so no text can still be waiting in a buffer.
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(ReadFile(path), std::string("line 1\r\n\0\xff\r\n", 12));
    // rmdir removes only an empty directory, so the file has to go first.
    std::remove(path.c_str());
    rmdir(dir);

    EXPECT_FALSE(file.Open(std::string(dir) + "/missing-folder/x.KRX"));
}

TEST(DataSinks, FileSinkReportsAFullDisk) {
    cFileDataSink full;
    // On Linux this device opens normally but refuses every write with a disk-full error. Other
    // systems may lack it, hence the skip.
    if (!full.Open("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // The line is short enough to sit in a buffer, so the failure shows here only if the data is
    // pushed out within the call.
    EXPECT_FALSE(full.Write("2024-05-01; 11:45:10; F   ;\r\n"));
}

}  // namespace
