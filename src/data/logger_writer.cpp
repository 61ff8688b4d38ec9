// Logger datasets: the device list at the top of a file and one line per record.
#include <cstdint>

#include "data/data_format.h"
#include "data/data_writers.h"
#include "data/dataset.h"

namespace {

// Temperature and other signed words in tenths, with the wide dash field.
std::string TenthsOrDash(int value) {
    if (value == kInvalidWord)
        return kDashWide;
    return " " + Tenths(value, 3) + ";";
}

// "F": a fluorescence measurement.
std::string FluoLine(const cDataset& d) {
    const int subKind = d.Byte(5);
    std::string text = (subKind == 'o' || subKind == 'O') ? kTagFluoO : kTagFluo;
    text += IntField(d.Word(8));
    text += SmallAField(d.Byte(10));
    const int fluoF = d.Word(13);
    const int fluoFm = d.Word(15);
    const int par = d.Word(17);
    const int etrFactor = d.Byte(24);
    text += IntField(fluoF) + IntField(fluoFm) + IntField(par);
    text += YieldEtrFields(fluoF, fluoFm, par, etrFactor);
    text += TenthsOrDash(d.Word(19));
    text += EtrFactorField(etrFactor);
    if (d.Byte(11) == 0x11)
        text += "Spec:1; AirHum:  " + Tenths(d.Word(6), 3) + "; ";
    text += "SG; 50;";
    return text + CurveList(d, 25, 26);
}

// "D": a device was connected to or removed from the logger.
std::string DeviceLine(const cDataset& d) {
    std::string text = kTagDevice;
    text += StringPrintf(" %02d;", d.Byte(10));
    text += StringPrintf(" %02x%02x;", d.Byte(9), d.Byte(8));
    text += d.Byte(11) != 0 ? " device added; \"" : " device removed; \"";
    const int n = d.Byte(12);
    std::string name;
    for (int i = 0; i < n; ++i) {
        const int c = d.Byte(13 + static_cast<size_t>(i));
        if (c != 0)
            name += static_cast<char>(c);
    }
    return text + PrintableText(name) + "\"\r\n";
}

// "M": the logger's own record.
std::string LoggerLine(const cDataset& d) {
    std::string text = kTagLogger;
    text += IntField(d.Word(8));
    text += SmallAField(d.Byte(10));
    text += StringPrintf("  %02d.%01d;", d.Byte(13) / 10, d.Byte(13) % 10);
    text += StringPrintf("  %02d.%01d;", d.Byte(14) / 10, d.Byte(14) % 10);
    text += IntField(d.Byte(15) * 10);
    text += IntField(d.Byte(16) * 10);
    text += "  " + Tenths(d.Word(21), 3) + ";";
    // Rounded to whole units; the sum wraps as a 16-bit word.
    const int sum = static_cast<int16_t>(static_cast<uint16_t>(d.Word(17) + 5));
    text += StringPrintf("   %3d;", sum / 10);
    return text + "\r\n";
}

}  // namespace

bool WriteData(const std::string& dataset, cDataSink& out) {
    const cDataset d(dataset);
    const int kind = d.Byte(4);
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

bool WriteData(const std::string& dataset) {
    return krxfile && WriteData(dataset, *krxfile);
}

eHeaderResult WriteHeader(const std::string& dataset, cDataSink& out) {
    const cDataset d(dataset);
    if (d.Byte(4) != 'M')
        return eHeaderResult::NotDeviceList;
    const std::string prefix = LoggerLinePrefix(UtcDateTime(LoggerRecordTime(d)));
    const int n = d.Byte(35);
    for (int i = 0; i < n; ++i) {
        const size_t e = 41 + 3 * static_cast<size_t>(i);
        const std::string line = prefix + kTagDevice + StringPrintf(" %02d;", d.Byte(e)) +
                                 StringPrintf(" %02x%02x;", d.Byte(e + 1), d.Byte(e + 2)) +
                                 " device added; \"\"\r\n";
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
