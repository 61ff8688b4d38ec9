/*
 * Prints the fields and whole lines of data files. Callers join a line prefix and fields into
 * records, while the marker, version and device functions give complete lines ending in "\r\n".
 * CalcYieldEtr computes in whole numbers and flags what is valid, and YieldEtrFields turns these
 * flags into numbers or dashes. The reader in data_file_reader.cpp rebuilds version and device
 * lines with these functions and compares them exactly, so a change to their text makes it refuse
 * files written before.
 */
#include "data/data_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

std::string InstrumentLinePrefix(const cDateTime& t) {
    return StringPrintf("%04d-%02d-%02d; %02d:%02d:%02d; ", t.year, t.month, t.day, t.hour,
                        t.minute, t.second);
}

std::string LoggerLinePrefix(const cDateTime& t) {
    // %02d is a least width, so the year 2024 still prints with four digits.
    return StringPrintf("%02d-%02d-%02d; %02d:%02d:%02d; ", t.year, t.month, t.day, t.hour,
                        t.minute, t.second);
}

std::string IntField(int value) {
    return StringPrintf(" %5d;", value);
}

std::string SmallAField(int value) {
    return StringPrintf(" %02d; A;", value);
}

// The sign is put in front by hand, because -5 / 10 is 0 and would lose it: -5 gives "-0.5".
// `width` covers the part before the point only, and long long holds the magnitude of the smallest
// int.
std::string Tenths(int value, int width) {
    const long long magnitude = std::llabs(static_cast<long long>(value));
    const std::string whole = (value < 0 ? "-" : "") + std::to_string(magnitude / 10);
    return StringPrintf("%*s.%1lld", width, whole.c_str(), magnitude % 10);
}

std::string EtrFactorField(int etrFactor) {
    return StringPrintf(" %1d.%02d; ", etrFactor / 100, etrFactor % 100);
}

cYieldEtr CalcYieldEtr(int16_t fluoF, int16_t fluoFm, int16_t par, uint8_t etrFactor) {
    cYieldEtr v;
    // The lower bound on fluoFm also rules out a division by zero.
    if (!(fluoFm >= 50 && fluoF >= 10 && fluoF < fluoFm))
        return v;
    v.yieldValid = true;
    // Thousandths, rounded: 300 and 1000 give 3000, then 300, so the yield is 700. It can reach
    // 1000 when fluoF is tiny beside fluoFm.
    v.yield = 1000 - ((fluoF * 10000 / fluoFm) + 5) / 10;
    if (par >= 0) {
        v.etrValid = true;
        // The product can pass 8 * 10^9, too much for 32 bits. With par 100, yield 700 and factor
        // 84 it is 5880000, which gives 294, printed as 29.4.
        const int64_t product = int64_t{par} * v.yield * etrFactor;
        v.etr = (product / 2 + 5000) / 10000;
    }
    return v;
}

std::string YieldEtrFields(const cYieldEtr& v) {
    std::string text;
    if (!v.yieldValid) {
        text = kDashYield;
    } else if (v.yield >= 1000) {
        // The format below would print 1000 as "0.1000".
        text = " 1.000;";
    } else {
        text = StringPrintf(" 0.%03d;", v.yield);
    }
    if (!v.etrValid)
        return text + kDashWide;
    return text + StringPrintf(" %4lld.%01lld;", static_cast<long long>(v.etr / 10),
                               static_cast<long long>(v.etr % 10));
}

sFluoMeasurement ReadFluoMeasurement(const cDataset& d) {
    sFluoMeasurement m{d.Word(10), d.Word(12), d.Word(14), d.Byte(18), {}};
    // A word above 32767 turns negative in the cast, so it fails the tests in CalcYieldEtr and
    // prints as dashes.
    m.computed = CalcYieldEtr(static_cast<int16_t>(m.fluoF), static_cast<int16_t>(m.fluoFm),
                              static_cast<int16_t>(m.par), static_cast<uint8_t>(m.etrFactor));
    return m;
}

std::string YieldEtrFields(int fluoF, int fluoFm, int par, int etrFactor) {
    return YieldEtrFields(CalcYieldEtr(static_cast<int16_t>(fluoF), static_cast<int16_t>(fluoFm),
                                       static_cast<int16_t>(par), static_cast<uint8_t>(etrFactor)));
}

std::string CurveList(const cDataset& data, size_t countByte, size_t firstValueByte) {
    const int n = data.Byte(countByte);
    if (n == 0)
        return "\r\n";
    std::string text;
    for (int i = 0; i < n; ++i) {
        // The remainder keeps each value to four digits, the most the reader takes. The last one
        // ends the line without a semicolon, as the reader demands.
        const int value = data.Word(firstValueByte + 2 * static_cast<size_t>(i)) % 10000;
        text += StringPrintf(i + 1 < n ? " %04d;" : " %04d\r\n", value);
    }
    return text;
}

std::string PrintableText(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; this way they pass unchanged.
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            c = '?';
    }
    return out;
}

std::string ChartStartLine(const cDateTime& t) {
    return StringPrintf("%02d-%02d-%02d; %02d:%02d:%02d; SCHS;\"Chart Start\"\r\n", t.year, t.month,
                        t.day, t.hour, t.minute, t.second);
}

std::string LightCurveStartLine(const cDateTime& t) {
    return InstrumentLinePrefix(t) + "SLCS;\"Light Curve start\"\r\n";
}

std::string LightCurveEndLine(const cDateTime& t) {
    return InstrumentLinePrefix(t) + "SLCE;\"Light Curve end\"\r\n";
}

std::string InstrumentVersionLine(const cDateTime& t) {
    return StringPrintf(
        "%02d-%02d-%02d; %02d:%02d:%02d; V; QV579; Quorvantix (rev 579) data file\r\n", t.year,
        t.month, t.day, t.hour, t.minute, t.second);
}

std::string LoggerVersionLine(const cDateTime& t, int revision) {
    return StringPrintf(
        "%02d-%02d-%02d; %02d:%02d:%02d; V; TLG%02i; Tarvo-LG (rev %02i) data file\r\n", t.year,
        t.month, t.day, t.hour, t.minute, t.second, revision, revision);
}

const char* DeviceModelWord(eDeviceModel model) {
    switch (model) {
        case eDeviceModel::DrellinBlue:
            return "Drellin-Blue";
        case eDeviceModel::DrellinRed:
            return "Drellin-Red";
        case eDeviceModel::DrellinGreen:
            return "Drellin-Green";
        case eDeviceModel::SorbelKrx:
            return "Sorbel-KRX";
        case eDeviceModel::TolvaKrxII:
            return "Tolva-KRX/II";
    }
    // Reached only by a value outside the enumeration.
    return "";
}

std::string InstrumentDeviceLine(const cDateTime& t, eDeviceModel model, int number,
                                 const std::string& id, const std::string& name) {
    const std::string shownId = PrintableText(id.substr(0, 4));
    // The name ends at its first NUL or after 20 characters; without a NUL, find gives npos and
    // the min picks 20. Cutting and replacing a name already printed changes nothing, which lets
    // ParseDevice rebuild the line from its own text.
    const std::string shownName =
        PrintableText(name.substr(0, std::min(name.find('\0'), size_t{20})));
    return StringPrintf("%02d-%02d-%02d; %02d:%02d:%02d; D;   %3d; ", t.year, t.month, t.day,
                        t.hour, t.minute, t.second, number) +
           shownId + "; Device: " + DeviceModelWord(model) + "; \"" + shownName + "\"\r\n";
}
