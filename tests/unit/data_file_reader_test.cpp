// Reading data files back and exporting their records: the reference files and
// files the writers make from field values go through the reader into JSON
// Lines, and every record line is printed again from the exported values alone,
// which must give the line byte for byte. Bad lines are reported with their
// number and skipped.
#include "data/data_file_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/data_format.h"
#include "data/data_sink.h"
#include "data/data_writers.h"
#include "data/dataset.h"
#include "export/record_export.h"
#include "test_files.h"

namespace {

// ---- a small JSON reader for the exported objects ----

struct cJsonValue {
    // A new value is Null, so for the word null the parser just steps over it. There is no kind
    // for true, false or nested objects; they make the parse fail.
    enum eKind { Null, Number, String, Array } kind = Null;
    // A number is kept as printed, because "1.000" and "1" must stay different when the line is
    // built again.
    std::string text;                // number or string
    std::vector<std::string> items;  // array of numbers
};
using cJsonObject = std::map<std::string, cJsonValue>;

// Walks once over the line with the index at and returns false at the first thing it does not
// expect. The object is not cleared: keys of an earlier row stay until the new row overwrites
// them, and after a failure it holds the pairs read so far. Blanks between tokens are not
// accepted.
bool ParseJsonObject(const std::string& line, cJsonObject& object) {
    size_t at = 0;
    // Gives a NUL at the end of the line. It matches none of the expected characters, so a line
    // cut short ends in a failed read instead of an endless loop.
    const auto peek = [&] { return at < line.size() ? line[at] : '\0'; };
    // Expects to stand on the opening quote, appends the decoded text to out and leaves at behind
    // the closing quote.
    const auto string = [&](std::string& out) {
        if (peek() != '"')
            return false;
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            if (line[at] == '\\') {
                ++at;
                if (line[at] == 'u') {
                    out +=
                        static_cast<char>(std::strtol(line.substr(at + 1, 4).c_str(), nullptr, 16));
                    at += 4;
                } else {
                    // Any other escaped character stands for itself, which is right for \" and \\.
                    out += line[at];
                }
            } else if (static_cast<unsigned char>(line[at]) >= 0xc0 && at + 1 < line.size()) {
                // Two-byte UTF-8: the exporter writes device bytes as Latin-1.
                const int high = static_cast<unsigned char>(line[at]) & 0x1f;
                // The bytes c3 a9, for example, give 3 << 6 | 0x29, which is 0xe9, the device's
                // byte again.
                const int low = static_cast<unsigned char>(line[++at]) & 0x3f;
                out += static_cast<char>(high << 6 | low);
            } else {
                out += line[at];
            }
        }
        // False when the line ended before a closing quote was found.
        return at++ < line.size();
    };
    // Collects digits, signs and points without checking their order. An empty result is a
    // failure, which is also how an unknown word in place of a value is caught.
    const auto number = [&](std::string& out) {
        const size_t start = at;
        while (at < line.size() && std::string("-0123456789.").find(line[at]) != std::string::npos)
            ++at;
        out = line.substr(start, at - start);
        return !out.empty();
    };
    if (peek() != '{')
        return false;
    ++at;
    while (peek() != '}') {
        std::string key;
        if (!string(key) || peek() != ':')
            return false;
        ++at;
        cJsonValue v;
        if (line.compare(at, 4, "null") == 0) {
            at += 4;
        } else if (peek() == '"') {
            v.kind = cJsonValue::String;
            if (!string(v.text))
                return false;
        } else if (peek() == '[') {
            v.kind = cJsonValue::Array;
            ++at;
            while (peek() != ']') {
                std::string item;
                if (!number(item))
                    return false;
                v.items.push_back(item);
                // The comma is skipped where there is one and not demanded, here as well as
                // between the pairs.
                if (peek() == ',')
                    ++at;
            }
            ++at;
        } else {
            v.kind = cJsonValue::Number;
            if (!number(v.text))
                return false;
        }
        // A repeated key replaces the earlier value. The number of keys then falls short of the
        // number of columns, which ExpectTyped checks.
        object[key] = v;
        if (peek() == ',')
            ++at;
    }
    return line.compare(at, 2, "}\n") == 0 || line.compare(at, 1, "}") == 0;
}

// ---- printing a record line again from its exported values ----

// A printed decimal as the whole number of its last digit: "23.5" is 235,
// "0.731" is 731, "-0.5" is -5.
int64_t Units(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c != '.')
            digits += c;
    // Base 10 is given outright, since "0.731" has become "0731" and must not be read as octal.
    // The minus sign survives the loop, so "-0.5" goes through "-05" to -5.
    return std::strtoll(digits.c_str(), nullptr, 10);
}

// Chooses the field table that describes the row's line. The tag decides for the logger's TLG and
// D records; the other records share their tags between families and are told apart by the device
// model.
const cRecordLayout* LayoutOf(const cJsonObject& o) {
    const std::string& tag = o.at("tag").text;
    const std::string& model = o.at("device_model").text;
    if (tag == "TLG")
        return &kLoggerRecordLayout;
    if (tag == "D")
        return &kLoggerDeviceLayout;
    if (model.find("Drellin") != std::string::npos)
        return &kWaterFluoLayout;
    if (model.find("Sorbel") != std::string::npos || model.find("Tolva") != std::string::npos)
        return &kSecondFluoLayout;
    // A logger's own fluorescence records end here, because its model, such as "Tarvo-LG", matches
    // none of the names above.
    return &kLoggerFluoLayout;
}

// Builds the record line from nothing but the exported values and the layout, so a value the
// export loses or changes shows up as a different line. The keys it reads through at() must exist;
// a missing one throws.
std::string LineFromExport(const cJsonObject& o) {
    const cRecordLayout& layout = *LayoutOf(o);
    // The device's own time is used because the time column is null for loggers.
    // "2024-05-01T11:45:10" is cut at fixed places into "2024-05-01; 11:45:10; ".
    const std::string time = o.at("device_time").text;
    std::string line = time.substr(0, 10) + "; " + time.substr(11, 8) + "; ";
    std::string tag = o.at("tag").text;
    // Tags fill four places in the file: "F" becomes "F   " and "TLG" becomes "TLG ".
    tag.resize(4, ' ');
    line += tag + ";";
    std::vector<cFieldValue> values;
    for (size_t i = 0; i < layout.count; ++i) {
        const cRecordField& f = layout.fields[i];
        // A field without a name has no column and takes no value, so the list passed to
        // RenderFields counts named fields and not layout entries.
        if (!f.name)
            continue;
        const auto it = o.find(f.name);
        // Null can stand for different things, and the field's flags tell which. notMeasured is
        // asked first, because such a field has to print its number -32768 again and not a gap.
        if (it == o.end() || it->second.kind == cJsonValue::Null) {
            // A "not measured" marker goes back as the word it was printed from.
            values.push_back(f.notMeasured  ? cFieldValue(-32768)
                             : f.optional ? cFieldValue::Left()
                                          : cFieldValue::MissingValue());
        } else if (f.form == eFieldForm::Hex4) {
            // The text holds hex digits without a prefix: "1234" is 0x1234.
            values.push_back(std::strtoll(it->second.text.c_str(), nullptr, 16));
        } else if (f.form == eFieldForm::Event) {
            values.push_back(it->second.text == "added" ? 1 : 0);
        } else {
            // Works on whole units of the last digit, so "23.5" is passed on as 235 and no
            // floating-point rounding can creep in.
            values.push_back(Units(it->second.text));
        }
    }
    line += RenderFields(layout, values.data(), values.size());
    // What follows the fields depends on the layout: a quoted name, nothing, or the curve values.
    if (layout.end == eRecordEnd::QuotedName)
        return line + " \"" + o.at("head_name").text + "\"\r\n";
    if (layout.end == eRecordEnd::LineEnd)
        return line + "\r\n";
    const std::vector<std::string>& curve = o.at("curve").items;
    // Without curve values the line ends directly after the last field.
    if (curve.empty())
        return line + "\r\n";
    // Values are padded to four places and separated by semicolons, with none after the last: 2345
    // and -5 give " 2345; -005". A longer value such as 12345 is not cut.
    for (size_t i = 0; i < curve.size(); ++i)
        line += StringPrintf(i + 1 < curve.size() ? " %04d;" : " %04d\r\n",
                             std::atoi(curve[i].c_str()));
    return line;
}

// ---- running the reader and the export over a text ----

struct cExported {
    std::vector<std::string> rows;
    std::vector<std::string> errors;  // "LINE: reason"
    cDataFileDevice device;
};

// Reads the descriptor to its end and leaves closing it to the caller. Next also returns true for
// a bad line, so LineError has to be asked before a row is made.
cExported ExportFrom(int fd, eExportFormat format = eExportFormat::JsonLines) {
    cExported result;
    const cRecordExport table(format);
    cDataFileReader reader(fd);
    while (reader.Next()) {
        if (!reader.LineError().empty()) {
            result.errors.push_back(std::to_string(reader.LineNumber()) + ": " +
                                    reader.LineError());
            continue;
        }
        std::string row;
        // The row starts empty for each line. It stays empty when the line is no record, such as a
        // version or device line, and is then not collected.
        table.AppendRow(reader, "", row);
        if (!row.empty())
            result.rows.push_back(row);
    }
    // Taken after the loop, because the device is known only once its line has been read.
    result.device = reader.Device();
    return result;
}

// Puts the text into a temporary file, since the reader works on a descriptor, and removes the
// file afterwards.
cExported Export(const std::string& text, eExportFormat format = eExportFormat::JsonLines) {
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X
    // characters.
    char path[] = "/tmp/vondrel-reader-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Writing left the position at the end of the file; without this step back the reader would
    // find nothing.
    lseek(fd, 0, SEEK_SET);
    cExported result = ExportFrom(fd, format);
    close(fd);
    unlink(path);
    return result;
}

// The record lines of a data file (not version, device or marker lines).
std::vector<std::string> RecordLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline removes the \n but leaves the \r, so adding "\n" later restores the original line
    // end.
    for (std::string line; std::getline(in, line);) {
        // The date, the time and their separators take 10 + 2 + 8 + 2 = 22 characters. Every line
        // of the text must be at least that long, or substr throws.
        const std::string tag = line.substr(22, 4);
        // Version and device lines have a semicolon right after their letter. A logger's device
        // record has "D   " instead, is a record like the others and stays in the list.
        if (tag != "SCHS" && tag != "SLCS" && tag != "SLCE" && tag.substr(0, 2) != "V;" &&
            tag.substr(0, 2) != "D;")
            lines.push_back(line + "\n");
    }
    return lines;
}

// Every record line comes back byte for byte from its exported values.
void ExpectRoundTrip(const std::string& file) {
    const cExported e = Export(file);
    EXPECT_TRUE(e.errors.empty()) << e.errors.front();
    const std::vector<std::string> lines = RecordLines(file);
    // Has to stop the function on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(e.rows.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // A new object for each row, so that no key of the row before can stand in for a missing
        // one.
        cJsonObject o;
        ASSERT_TRUE(ParseJsonObject(e.rows[i], o)) << e.rows[i];
        EXPECT_EQ(LineFromExport(o), lines[i]) << e.rows[i];
    }
}

TEST(DataFileReader, ReferenceFilesComeBackFromTheExport) {
    for (const char* name : {"israel_light_curve.krx", "logger_session.krx"}) {
        SCOPED_TRACE(name);
        ExpectRoundTrip(test::TestData(name));
    }
}

TEST(DataFileReader, ReferenceFileColumns) {
    const cExported e = Export(test::TestData("israel_light_curve.krx"));
    EXPECT_EQ(e.device.type, "Tolva-KRX/II");
    EXPECT_EQ(e.device.number, "7");
    EXPECT_EQ(e.device.id, "0a1f");
    EXPECT_EQ(e.device.comment, "Greenhouse 3");
    ASSERT_EQ(e.rows.size(), 9u);
    // The first record: chart 1, no light curve; then the steps of curve 1.
    EXPECT_EQ(e.rows[0].rfind(
                  "{\"source\":null,\"time\":\"2024-05-01T11:45:10Z\",\"device_time\":"
                  "\"2024-05-01T11:45:10\",\"tag\":\"Fo\",\"device_model\":\"Tolva-KRX/II\","
                  "\"device_head_numbers\":\"7\",\"device_head_ids\":\"0a1f\","
                  "\"device_head_names\":\"Greenhouse 3\",\"chart\":1,\"light_curve\""
                  ":null,\"light_curve_step\":null,\"light_curve_start\":null,"
                  "\"number\":17,",
                  0),
              0u);
    cJsonObject o;
    ASSERT_TRUE(ParseJsonObject(e.rows[3], o));
    // Row 0 lies outside the curve and row 3 is its third step. The start time belongs to the
    // whole curve, and so differs from the time of the step.
    EXPECT_EQ(o["light_curve"].text, "1");
    EXPECT_EQ(o["light_curve_step"].text, "3");
    EXPECT_EQ(o["light_curve_start"].text, "2024-05-01T11:46:10Z");
    EXPECT_EQ(o["temperature_c"].text, "-0.4");
    ASSERT_TRUE(ParseJsonObject(e.rows[7], o));
    EXPECT_EQ(o["fluo_fm"].kind, cJsonValue::Null);
    EXPECT_EQ(o["yield"].kind, cJsonValue::Null);
    EXPECT_EQ(o["light_curve"].kind, cJsonValue::Null);

    const cExported csv = Export(test::TestData("israel_light_curve.krx"), eExportFormat::Csv);
    // Null becomes an empty cell, printed decimals such as 1.000 and 11475.0 are kept, and the
    // curve goes into one cell as "2345 -5", without its padding zeros.
    EXPECT_EQ(csv.rows[5],
              ",2024-05-01T11:48:40Z,2024-05-01T11:48:40,F,Tolva-KRX/II,7,0a1f,Greenhouse 3,1,2,2,"
              "2024-05-01T11:48:30Z,22,3,10,30000,9000,1.000,11475.0,23.5,2.55,8.5,7.1,530,,50,,,,,"
              ",,,,,,,,,7,Greenhouse 3,2345 -5\n");
}

TEST(DataFileReader, LoggerTimesAreTheLoggersClockWithoutUtc) {
    const cExported e = Export(test::TestData("logger_session.krx"));
    EXPECT_EQ(e.device.type, "Tarvo-LG");
    ASSERT_FALSE(e.rows.empty());
    cJsonObject o;
    ASSERT_TRUE(ParseJsonObject(e.rows[0], o));
    // The file does not hold the offset of the logger's clock from UTC.
    EXPECT_EQ(o["time"].kind, cJsonValue::Null);
    EXPECT_EQ(o["device_time"].text, "2024-05-01T13:45:10");
}

// Every row has every column as a key, and every column has one type in
// every row (or null); a filled time is UTC and names the device's own time.
void ExpectTyped(const std::vector<std::string>& rows) {
    // Used here for its column list alone, which gives the names and types to check against.
    const cRecordExport table(eExportFormat::JsonLines);
    for (const std::string& row : rows) {
        cJsonObject o;
        ASSERT_TRUE(ParseJsonObject(row, o)) << row;
        // Together with the count of 1 for each column name below, this shows that the keys are
        // exactly the columns, with none added.
        ASSERT_EQ(o.size(), table.Columns().size()) << row;
        for (const cExportColumn& c : table.Columns()) {
            ASSERT_EQ(o.count(c.name), 1u) << c.name;
            const cJsonValue& v = o[c.name];
            if (v.kind == cJsonValue::Null)
                continue;
            switch (c.type) {
                case eColumnType::Integer:
                    EXPECT_EQ(v.kind, cJsonValue::Number) << c.name << ": " << row;
                    // JSON has a single number type, so a whole number can be told only by its
                    // missing decimal point.
                    EXPECT_EQ(v.text.find('.'), std::string::npos) << c.name << ": " << row;
                    break;
                case eColumnType::Number:
                    EXPECT_EQ(v.kind, cJsonValue::Number) << c.name << ": " << row;
                    break;
                case eColumnType::Text:
                    EXPECT_EQ(v.kind, cJsonValue::String) << c.name << ": " << row;
                    break;
                case eColumnType::IntegerList:
                    EXPECT_EQ(v.kind, cJsonValue::Array) << c.name << ": " << row;
                    break;
            }
        }
        if (o["time"].kind != cJsonValue::Null) {
            tm parts{};
            const std::string& t = o["time"].text;
            // strptime returns where it stopped, and comparing that with the end of the text
            // refuses anything after the Z.
            const char* end = strptime(t.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
            ASSERT_TRUE(end && *end == '\0') << t;
            // The first 19 characters are the time without its Z. Where a UTC time is given at
            // all, the device's clock must show the same.
            EXPECT_EQ(t.substr(0, 19), o["device_time"].text);
        }
    }
}

TEST(DataFileReader, EveryColumnHasOneTypeInEveryFamily) {
    for (const char* name :
         {"israel_light_curve.krx", "logger_session.krx", "water_session.krx"}) {
        SCOPED_TRACE(name);
        ExpectTyped(Export(test::TestData(name)).rows);
    }
}

// Declared ahead because the next test needs it, while its body stands further down with the other
// writer tests.
std::string WrittenFile(const std::vector<cDataset>& datasets, char family);

TEST(DataFileReader, NotMeasuredMarkersAreNoData) {
    // The water family prints the word 0x8000 as a number: -3276.8 in the
    // temperature, -32768 in the fluorescence words. None of it is a value.
    cDataset water;
    // Words 10, 16 and 21 carry the marker and must end as null in the three columns checked
    // below. Word 12 holds 50 and must survive beside them.
    water.SetCount32(0, 1714563910)
        .SetByte(5, 'F')
        .SetWord(10, kInvalidWord)
        .SetWord(12, 50)
        .SetWord(14, 100)
        .SetWord(16, kInvalidWord)
        .SetWord(21, kInvalidWord)
        .SetByte(18, 84);
    const std::string file = WrittenFile({water}, 'W');
    // Makes sure the marker really was printed as a number. If the writer left a dash instead, the
    // nulls below would prove nothing about it.
    ASSERT_NE(file.find("-3276.8;"), std::string::npos) << file;
    const cExported e = Export(file);
    ASSERT_EQ(e.rows.size(), 1u);
    ExpectTyped(e.rows);
    cJsonObject o;
    ASSERT_TRUE(ParseJsonObject(e.rows[0], o));
    EXPECT_EQ(o["temperature_c"].kind, cJsonValue::Null);
    EXPECT_EQ(o["depth"].kind, cJsonValue::Null);
    EXPECT_EQ(o["fluo_f"].kind, cJsonValue::Null);
    EXPECT_EQ(o["fluo_fm"].text, "50");
    const cExported csv = Export(file, eExportFormat::Csv);
    EXPECT_EQ(csv.rows[0].find("-3276.8"), std::string::npos) << csv.rows[0];
    EXPECT_EQ(csv.rows[0].find("-32768"), std::string::npos) << csv.rows[0];
}

// ---- files the writers make from field values ----

std::string WrittenFile(const std::vector<cDataset>& datasets, char family) {
    // One state serves all records of a file, so what a writer remembers from one record acts on
    // the next, as it would in a real download.
    cMemoryDataSink sink;
    cWriterState state;
    // A fixed start time keeps the made file the same on every run.
    const cDateTime started{2024, 5, 2, 8, 15, 0};
    if (family == 'L') {
        sink.Write(LoggerVersionLine(started, 12));
        // The logger's header is made from the first dataset, which the loop below then writes as
        // a record too. The list must therefore not be empty for this family.
        WriteHeader(datasets.front().Text(), sink);
    } else {
        sink.Write(InstrumentVersionLine(started));
        sink.Write(InstrumentDeviceLine(
            started, family == 'W' ? eDeviceModel::DrellinBlue : eDeviceModel::SorbelKrx, 3, "0a1f",
            "Pond\x01;\"x\""));
    }
    for (size_t i = 0; i < datasets.size(); ++i) {
        // The writers take a dataset in its text form, not as bytes. WriteDataIsrael is also told
        // by a 1 when it gets the last one.
        const std::string text = datasets[i].Text();
        if (family == 'W')
            WriteDataWater(text, sink, state);
        else if (family == 'S')
            WriteDataIsrael(text, i + 1 == datasets.size() ? 1 : 0, sink, state);
        else
            WriteData(text, sink);
    }
    return sink.Text();
}

TEST(DataFileReader, AwkwardLinesComeBackExactly) {
    // This is 2024-05-01 11:45:10 UTC, the moment of the first record in the reference file.
    const uint32_t t = 1714563910;
    // The byte that holds the record kind differs by family, 5 for the instruments and 4 for the
    // logger, so it is passed in.
    const auto fluo = [&](int kindByte, int kind) {
        cDataset d;
        d.SetCount32(0, t).SetByte(static_cast<size_t>(kindByte), kind);
        return d;
    };
    // Second family: negative tenths, invalid markers everywhere, the invalid
    // temperature, a curve of negative values, light-curve modes.
    cDataset negative = fluo(5, 'F');
    // Byte 31 announces two curve values, -5 and 12345. The first must be padded to "-005", and
    // the second is wider than the four places.
    negative.SetWord(8, -17)
        .SetWord(10, 300)
        .SetWord(12, 1500)
        .SetWord(14, 0)
        .SetWord(16, -5)
        .SetByte(18, 84)
        .SetWord(19, -9)
        .SetWord(21, -12)
        .SetWord(23, -3)
        .SetWord(25, 0)
        .SetByte(29, 0x83)
        .SetByte(31, 2)
        .SetWord(32, -5)
        .SetWord(34, 12345);
    cDataset invalid = fluo(5, 'F');
    for (size_t k : {10, 12, 14, 16, 19, 21, 23, 25}) invalid.SetWord(k, kInvalidWord);
    invalid.SetByte(28, 1).SetByte(29, 0x03).SetByte(30, 7);
    // The ordinary record stands on both sides of the invalid one, so it is also written with
    // whatever state the invalid one leaves behind.
    ExpectRoundTrip(WrittenFile({negative, invalid, negative}, 'S'));

    // Water family: the temperature has no dash, so 0x8000 prints as a number.
    cDataset water = fluo(5, 'F');
    water.SetWord(10, 10)
        .SetWord(12, 50)
        .SetWord(16, kInvalidWord)
        .SetWord(21, -25)
        .SetByte(20, 124)
        .SetByte(19, 3);
    ExpectRoundTrip(WrittenFile({water, water}, 'W'));

    // Logger: the device list, device records with control bytes, humidity.
    cDataset list = fluo(4, 'M');
    // This dataset has to come first in the list below, because WrittenFile makes the logger's
    // header from it.
    list.SetByte(35, 2).SetByte(41, 5).SetByte(42, 0x12).SetByte(43, 0x34).SetByte(44, 17);
    cDataset device = fluo(4, 'D');
    device.SetByte(10, 5).SetByte(11, 0).SetByte(12, 5);
    // Bytes that could break a line or its quoted field. The test compares with the line as
    // written, so the export has to give back what the file holds and not these raw bytes.
    const char name[] = {'a', '\x07', ';', '"', '\n'};
    for (size_t i = 0; i < sizeof name; ++i) device.SetByte(13 + i, name[i]);
    cDataset humid = fluo(4, 'F');
    humid.SetByte(5, 'o').SetByte(11, 0x11).SetWord(6, -653).SetWord(19, kInvalidWord);
    cDataset record = fluo(4, 'M');
    record.SetWord(21, -5).SetWord(17, -32768).SetByte(127, 4);
    ExpectRoundTrip(WrittenFile({list, device, humid, record}, 'L'));
}

TEST(DataFileReader, RandomRecordsOfEveryFamilyComeBackExactly) {
    // The fixed seed makes the same records on every run, so a failure can be repeated.
    std::mt19937 random(24);
    for (char family : {'S', 'W', 'L'}) {
        std::vector<cDataset> datasets;
        for (int i = 0; i < 300; ++i) {
            cDataset d;
            // Every byte is filled first. The lines after it then overwrite those that steer the
            // writers, so this order must stay.
            for (size_t k = 0; k < cDataset::kBytes; ++k)
                d.SetByte(k, static_cast<int>(random() % 256));
            // Keeps the time between November 2023 and January 2027.
            d.SetCount32(0, 1700000000u + static_cast<uint32_t>(random() % 100000000));
            if (family == 'L') {
                const char kinds[] = {'F', 'D', 'M', 'X'};
                // The first dataset must be an 'M' because the header is made from it. 'X' is a
                // kind the other logger tests do not use.
                d.SetByte(4, i == 0 ? 'M' : kinds[random() % 4]);
                d.SetByte(35, static_cast<int>(random() % 8));
                // In the device record above this byte is the length of the name that starts at
                // byte 13; here it stays below 20.
                d.SetByte(12, static_cast<int>(random() % 20));
            } else {
                // About one record in eight gets a kind other than 'F'.
                d.SetByte(5, random() % 8 ? 'F' : 'x');
                // Curves of 0 to 5 values, so the line without a curve occurs as well.
                d.SetByte(31, static_cast<int>(random() % 6));
            }
            datasets.push_back(d);
        }
        SCOPED_TRACE(family);
        ExpectRoundTrip(WrittenFile(datasets, family));
        ExpectTyped(Export(WrittenFile(datasets, family)).rows);
    }
}

TEST(DataFileReader, BadLinesAreReportedAndSkipped) {
    // A logger record needs no version or device line before it, so one line alone is enough as a
    // good neighbour.
    const std::string good =
        "2024-05-01; 13:45:10; TLG ;     1; 01; A;  23.5;  11.8;   120;   400;   -1.5;   123;\r\n";
    const struct {
        std::string line;
        // A part of the expected message, not the whole of it; the check below searches for it.
        const char* reason;
    } cases[] = {
        {"garbage\r\n", "no date and time"},
        {"2024-13-01; 13:45:10; TLG ;     1;\r\n", "no date and time"},
        {"2024-05-01; 13:45:10; XYZ ;     1;\r\n", "unknown line tag"},
        {"2024-05-01; 13:45:10; TLG ;     1; 01; A;  2x.5;  11.8;   120;   400;   -1.5;   123;\r\n",
         "bad value \"2x.5\" in field channel1"},
        {"2024-05-01; 13:45:10; TLG ;     1; 01; A;  23.5;\r\n", "line ends before channel2"},
        {"2024-05-01; 13:45:10; TLG ;     1; 01; A;  23.5;  11.8;   120;   400;   -1.5;   123; "
         "x\r\n",
         "text after the last field"},
        {"2024-05-01; 13:45:10; D   ; 05; 1234; device added; \"Head A\r\n", "no quoted name"},
        {"2024-05-01; 13:45:10; D   ; 05; 12G4; device added; \"\"\r\n", "bad value \"12G4\""},
        {"2024-05-01; 11:53:30; Fo  ;    24; 03; A;   412;    - ;   250;    - ;     - ;    - ; "
         "0.84; 0; Spec: 4; Oxyg:    - ; pH:   - ; Conductivity:   530; Aux:    - ; SG; 50; "
         "12;\r\n",
         "bad curve list"},
        {"2024-05-01; 11:53:30; F   ;    24; 03; A;   412;  1530;   250; 0.731;   76.8;  23.5; "
         "0.84; 0; Spec: 5; Oxyg:   8.5; pH:  7.1; Conductivity:   530; Aux:    - ; SG; 50;\r\n",
         "expected \"Spec: 4\""},
        {"2024-05-02; 08:15:00; V; QV580; Quorvantix (rev 580) data file\r\n",
         "not a version line"},
        {"2024-05-02; 08:15:00; D;     7; 0a1f; Device: Sorbel-KRY; \"G\"\r\n", "known model"},
        {std::string(100000, '7') + "\r\n", "line too long"},
    };
    for (const auto& c : cases) {
        // With a good line on each side, the error must carry number 2 and two rows must remain,
        // which shows that the reader neither stops at a bad line nor swallows the one after it.
        const cExported e = Export(good + c.line + good);
        ASSERT_EQ(e.errors.size(), 1u) << c.line;
        EXPECT_EQ(e.errors[0].rfind("2: ", 0), 0u) << e.errors[0];
        EXPECT_NE(e.errors[0].find(c.reason), std::string::npos) << e.errors[0];
        EXPECT_EQ(e.rows.size(), 2u) << c.line;
    }
}

// A pipe gives the reader no size to go by: it takes the bytes in whatever
// pieces they come, and reads the same lines as from a file.
TEST(DataFileReader, PipeAndFileReadAlike) {
    const std::string session = test::TestData("logger_session.krx");
    // The overlong line stands between two sessions, so both ways of reading have to find the next
    // line start behind it.
    const std::string text = session + std::string(300000, '7') + "\r\n" + session;
    const cExported fromFile = Export(text);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The writer needs its own thread: a pipe holds far less than this text, so writing it all
    // before anyone reads would block for good.
    std::thread writer([&] {
        for (size_t at = 0; at < text.size();) {
            // Pieces of at most 1000 bytes end in the middle of lines, so the reader has to join
            // what belongs together.
            const ssize_t n = write(fds[1], text.data() + at, std::min<size_t>(1000, text.size() - at));
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
        }
        // Closing this end is what tells the reader that the text is over; without it ExportFrom
        // would wait for more.
        close(fds[1]);
    });
    const cExported fromPipe = ExportFrom(fds[0]);
    writer.join();
    close(fds[0]);
    // Guards the comparison below, which two empty lists would pass as well.
    EXPECT_FALSE(fromFile.rows.empty());
    EXPECT_EQ(fromPipe.rows, fromFile.rows);
    EXPECT_EQ(fromPipe.errors, fromFile.errors);
    // The long line spans many reads but must count as one error.
    ASSERT_EQ(fromFile.errors.size(), 1u);
    EXPECT_NE(fromFile.errors[0].find("line too long"), std::string::npos);
}

TEST(DataFileReader, JsonAndCsvTextRules) {
    std::string scratch;
    // JSON does not allow leading zeros, so the padding goes, but one zero stays before the point:
    // "00.5" becomes "0.5". Zeros after the point are kept.
    EXPECT_EQ(PlainNumber("03", scratch), "3");
    EXPECT_EQ(PlainNumber("00.5", scratch), "0.5");
    EXPECT_EQ(PlainNumber("-005", scratch), "-5");
    EXPECT_EQ(PlainNumber("0", scratch), "0");
    EXPECT_EQ(PlainNumber("-0.5", scratch), "-0.5");
    EXPECT_EQ(PlainNumber("1.000", scratch), "1.000");
    std::string json;
    AppendJsonString(json, std::string("a\"\\\x01\xe9", 5));
    EXPECT_EQ(json, "\"a\\\"\\\\\\u0001\xc3\xa9\"");
    std::string csv;
    AppendCsvField(csv, "plain");
    csv += ',';
    // The comma or the quotes call for an enclosed field, in which each quote is doubled; "plain"
    // above stays bare.
    AppendCsvField(csv, "say \"hi\", then");
    EXPECT_EQ(csv, "plain,\"say \"\"hi\"\", then\"");
}

}  // namespace

// ---- the CSV rows against the JSON rows ----

namespace {

// The fields of one CSV record (RFC 4180: a quoted field may hold commas,
// doubled quotes and line breaks), without its closing line break.
std::vector<std::string> CsvRecord(const std::string& row) {
    // Starts with one field, since a record has one more field than it has separating commas; a
    // comma at the end thus leaves an empty last field.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < row.size(); ++i) {
        const char c = row[i];
        // Has to be asked before the single quote. Otherwise the pair would close and reopen the
        // field, and the quote it stands for would be lost.
        if (quoted && c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
            fields.back() += '"';
            ++i;
        } else if (c == '"') {
            // An opening or closing quote switches the mode and is not part of the text. Inside
            // quotes, commas and line breaks fall through to the last branch as plain characters.
            quoted = !quoted;
        } else if (!quoted && c == ',') {
            fields.emplace_back();
        } else if (!quoted && c == '\n') {
            break;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// The CSV text of a JSON value: null and "" alike empty, a list blank-separated.
std::string CsvText(const cJsonValue& v) {
    if (v.kind != cJsonValue::Array)
        return v.text;
    std::string list;
    // The blank goes before each item but the first, so 2345 and -5 give "2345 -5".
    for (const std::string& item : v.items) list += (list.empty() ? "" : " ") + item;
    return list;
}

// Both exports of `file` hold the same cells, row by row, column by column.
void ExpectCsvLikeJson(const std::string& file) {
    const cExported json = Export(file);
    const cExported csv = Export(file, eExportFormat::Csv);
    ASSERT_EQ(csv.rows.size(), json.rows.size());
    // Supplies the column order. CSV cells are known by their place and JSON values by their name,
    // and this list links the two.
    const cRecordExport table(eExportFormat::Csv);
    for (size_t r = 0; r < json.rows.size(); ++r) {
        cJsonObject o;
        ASSERT_TRUE(ParseJsonObject(json.rows[r], o)) << json.rows[r];
        const std::vector<std::string> cells = CsvRecord(csv.rows[r]);
        // Must hold before the loop, which uses the cell's index to look up the column.
        ASSERT_EQ(cells.size(), table.Columns().size()) << csv.rows[r];
        // The cells are compared as text, so both formats must print a number with the same
        // digits, including its trailing zeros.
        for (size_t c = 0; c < cells.size(); ++c)
            EXPECT_EQ(cells[c], CsvText(o[table.Columns()[c].name]))
                << table.Columns()[c].name << " in " << csv.rows[r];
    }
}

}  // namespace

TEST(DataFileReader, CsvRowsHoldTheCellsOfTheJsonRows) {
    for (const char* name :
         {"israel_light_curve.krx", "logger_session.krx", "water_session.krx"}) {
        SCOPED_TRACE(name);
        ExpectCsvLikeJson(test::TestData(name));
    }
    // Records of every family with every byte at random; the instruments'
    // device name holds a quote, a semicolon and a control character.
    std::mt19937 random(7);
    for (char family : {'S', 'W', 'L'}) {
        std::vector<cDataset> datasets;
        for (int i = 0; i < 200; ++i) {
            cDataset d;
            for (size_t k = 0; k < cDataset::kBytes; ++k)
                d.SetByte(k, static_cast<int>(random() % 256));
            d.SetCount32(0, 1700000000u + static_cast<uint32_t>(random() % 100000000));
            if (family == 'L') {
                // The first record must again be an 'M', for the header.
                d.SetByte(4, i == 0 ? 'M' : "FDMX"[random() % 4]);
                d.SetByte(35, static_cast<int>(random() % 8));
                d.SetByte(12, static_cast<int>(random() % 20));
            } else {
                d.SetByte(5, 'F');
                d.SetByte(31, static_cast<int>(random() % 6));
            }
            datasets.push_back(d);
        }
        SCOPED_TRACE(family);
        ExpectCsvLikeJson(WrittenFile(datasets, family));
    }
}

TEST(DataFileReader, NumbersPaddedByHandLoseTheirZerosInBothFormats) {
    // Numbers no writer prints, but a line edited by hand may hold: a sign
    // before padding zeros. Three rows in a row, so that each is built anew.
    const std::string head =
        "2024-05-02; 08:15:00; V; QV579; Quorvantix (rev 579) data file\r\n"
        "2024-05-02; 08:15:00; D;     7; 0a1f; Device: Tolva-KRX/II; \"Greenhouse 3\"\r\n";
    // A format for StringPrintf with three gaps: the second, the number and the temperature. A
    // percent sign added to this text would have to be doubled.
    const std::string line =
        "2024-05-02; 08:15:%02d; F   ; %s; 03; A;   300;  1500;     0; 0.800;    0.0; %s; "
        "0.84; 0; Spec: 4; Oxyg:   8.5; pH:  7.1; Conductivity:   530; Aux:    - ; SG; 50; "
        "0123; 0456\r\n";
    const struct {
        const char* number;
        const char* temperature;
        const char* plainNumber;
        // The minus sign stays even where the value is zero, so "-0000" gives "-0", which JSON
        // allows.
        const char* plainTemperature;
    } kCases[] = {
        {"-0017", "-005.5", "-17", "-5.5"},
        {"00017", " 21.5", "17", "21.5"},
        {"-0000", "-000.0", "-0", "-0.0"},
    };
    std::string file = head;
    for (size_t i = 0; i < std::size(kCases); ++i)
        file += StringPrintf(line.c_str(), static_cast<int>(i), kCases[i].number,
                             kCases[i].temperature);
    const cExported csv = Export(file, eExportFormat::Csv);
    ASSERT_TRUE(csv.errors.empty()) << csv.errors.front();
    ASSERT_EQ(csv.rows.size(), std::size(kCases));
    const cRecordExport table(eExportFormat::Csv);
    const size_t number = static_cast<size_t>(table.ColumnIndex("number"));
    const size_t temperature = static_cast<size_t>(table.ColumnIndex("temperature_c"));
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const std::vector<std::string> cells = CsvRecord(csv.rows[i]);
        EXPECT_EQ(cells[number], kCases[i].plainNumber) << csv.rows[i];
        EXPECT_EQ(cells[temperature], kCases[i].plainTemperature) << csv.rows[i];
    }
    // The JSON rows of the same file must hold the same shortened numbers.
    ExpectCsvLikeJson(file);
}
