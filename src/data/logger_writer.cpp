// Logger datasets: the device list at the top of a file and one line per record.
#include <cstdint>

#include "data/data_format.h"
#include "data/data_writers.h"
#include "data/dataset.h"
#include "data/record_fields.h"

namespace {

// "F": a fluorescence measurement.
std::string FluoLine(const cDataset& d) {
    // Both cases of the letter O in byte 5 select the other line tag; the fields are the same.
    const int subKind = d.Byte(5);
    const int fluoF = d.Word(13);
    const int fluoFm = d.Word(15);
    const int par = d.Word(17);
    const int etrFactor = d.Byte(24);
    // The casts give the calculation signed 16-bit words, so 0xFFFF counts as -1; the printed
    // fields use the values as read.
    const cYieldEtr computed =
        CalcYieldEtr(static_cast<int16_t>(fluoF), static_cast<int16_t>(fluoFm),
                     static_cast<int16_t>(par), static_cast<uint8_t>(etrFactor));
    // Byte 11 = 0x11 adds the air humidity.
    const cFieldValue humidity = d.Byte(11) == 0x11 ? cFieldValue(d.Word(6)) : cFieldValue::Left();
    std::string text = (subKind == 'o' || subKind == 'O') ? kTagFluoO : kTagFluo;
    // One value for each of the layout's 11 fields that are not Fixed, in table order; a swap
    // would print under the wrong label without an error. The closing 50 is a constant, not read
    // from the dataset.
    text += RenderFields(
        kLoggerFluoLayout,
        {d.Word(8), d.Byte(10), fluoF, fluoFm, par, YieldValue(computed), EtrValue(computed),
         cFieldValue::WordOrMissing(d.Word(19)), etrFactor, humidity, 50});
    return text + CurveList(d, 25, 26);
}

// The closing name of a "D" line.
std::string QuotedName(const std::string& name) {
    return " \"" + PrintableText(name) + "\"\r\n";
}

// "D": a device was connected to or removed from the logger.
std::string DeviceLine(const cDataset& d) {
    std::string text = kTagDevice;
    // The head id is stored low byte first here: bytes 0x34, 0x12 print as "1234". The device list
    // in WriteHeader has the high byte first.
    text += RenderFields(kLoggerDeviceLayout,
                         {d.Byte(10), d.Byte(9) * 256 + d.Byte(8), d.Byte(11) != 0 ? 1 : 0});
    const int n = d.Byte(12);
    std::string name;
    for (int i = 0; i < n; ++i) {
        const int c = d.Byte(13 + static_cast<size_t>(i));
        // A zero byte is skipped and does not end the name: 'A', 0, 'B' gives "AB".
        if (c != 0)
            name += static_cast<char>(c);
    }
    return text + QuotedName(name);
}

// "M": the logger's own record.
std::string LoggerLine(const cDataset& d) {
    // Rounded to whole units; the sum wraps as a 16-bit word.
    const int sum = static_cast<int16_t>(static_cast<uint16_t>(d.Word(17) + 5));
    // The 5 added above makes the division by 10 round: 234 gives 239 / 10 = 23, while 235 gives
    // 240 / 10 = 24.
    std::string text = kTagLogger;
    text +=
        RenderFields(kLoggerRecordLayout, {d.Word(8), d.Byte(10), d.Byte(13), d.Byte(14),
                                           d.Byte(15) * 10, d.Byte(16) * 10, d.Word(21), sum / 10});
    return text + "\r\n";
}

}  // namespace

bool WriteData(const std::string& dataset, cDataSink& out) {
    const cDataset d(dataset);
    const int kind = d.Byte(4);
    // Other kinds write nothing yet count as success, so a download goes on past them; false is
    // kept for a failed write.
    if (kind != 'F' && kind != 'D' && kind != 'M')
        return true;
    std::string line = LoggerLinePrefix(UtcDateTime(LoggerRecordTime(d)));
    if (kind == 'F') {
        line += FluoLine(d);
    } else if (kind == 'D') {
        line += DeviceLine(d);
    } else {
        line += LoggerLine(d);
    }
    return out.Write(line);
}

// Without a registered file this returns false, which the download handles like a failed write.
bool WriteData(const std::string& dataset) {
    return krxfile && WriteData(dataset, *krxfile);
}

eHeaderResult WriteHeader(const std::string& dataset, cDataSink& out) {
    const cDataset d(dataset);
    // Only an 'M' dataset carries the device list; the check comes before any output, so a refused
    // dataset leaves the file as it was.
    if (d.Byte(4) != 'M')
        return eHeaderResult::NotDeviceList;
    const std::string prefix = LoggerLinePrefix(UtcDateTime(LoggerRecordTime(d)));
    // Zero devices is valid: no line is written and the result is Written.
    const int n = d.Byte(35);
    for (int i = 0; i < n; ++i) {
        // Entries are three bytes long from byte 41, number first and then the id: entry 2 takes
        // bytes 47, 48 and 49. Each is written as "device added" with an empty name and the time
        // of this one dataset.
        const size_t e = 41 + 3 * static_cast<size_t>(i);
        const std::string line =
            prefix + kTagDevice +
            RenderFields(kLoggerDeviceLayout, {d.Byte(e), d.Byte(e + 1) * 256 + d.Byte(e + 2), 1}) +
            QuotedName("");
        if (!out.Write(line))
            return eHeaderResult::WriteFailed;
    }
    return eHeaderResult::Written;
}

eHeaderResult WriteHeader(const std::string& dataset) {
    if (!krxfile)
        return eHeaderResult::WriteFailed;
    return WriteHeader(dataset, *krxfile);
}
