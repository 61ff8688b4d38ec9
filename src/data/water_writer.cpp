// Datasets of the water instrument family: one line per "F" record.
#include "data/data_format.h"
#include "data/data_writers.h"
#include "data/dataset.h"

namespace {

std::string WaterLine(const cDataset& d) {
    std::string text = kTagFluo;
    text += IntField(d.Word(8));
    text += SmallAField(d.Byte(4));
    const int fluoF = d.Word(10);
    const int fluoFm = d.Word(12);
    const int par = d.Word(14);
    const int etrFactor = d.Byte(18);
    text += IntField(fluoF) + IntField(fluoFm) + IntField(par);
    text += YieldEtrFields(fluoF, fluoFm, par, etrFactor);
    // This family has no invalid marker for the temperature.
    text += " " + Tenths(d.Word(16), 3) + ";";
    text += EtrFactorField(etrFactor) + "0; ";
    text += "Spec: 3; Depth: " + Tenths(d.Word(21), 3) + "; Ubat: " + Tenths(d.Byte(20), 2) +
            StringPrintf("; PmGain: %02d; ", d.Byte(19));
    text += d.Byte(30) == 0 ? "SG; 50;" : "SG;  0;";
    return text + CurveList(d, 31, 32);
}

}  // namespace

bool WriteDataWater(const std::string& dataset, cDataSink& out, cWriterState& state) {
    const cDataset d(dataset);
    if (d.Byte(5) != 'F')
        return true;
    const cDateTime time = UtcDateTime(InstrumentRecordTime(d));
    std::string text;
    if (!state.FirstDataSetWritten) {
        text = ChartStartLine(time);
        state.FirstDataSetWritten = true;
    }
    text += InstrumentLinePrefix(time) + WaterLine(d);
    return out.Write(text);
}

bool WriteDataWater(const std::string& dataset) {
    return krxfile && WriteDataWater(dataset, *krxfile, gWriterState);
}
