// Datasets of the water instrument family: one line per "F" record.
#include "data/data_format.h"
#include "data/data_writers.h"
#include "data/dataset.h"
#include "data/record_fields.h"

namespace {

std::string WaterLine(const cDataset& d) {
    const auto [fluoF, fluoFm, par, etrFactor, computed] = ReadFluoMeasurement(d);
    // This family has no invalid marker for the temperature.
    std::string text = kTagFluo;
    // Byte 30 chooses the last value: 0 gives 50 and anything else gives 0.
    text += RenderFields(
        kWaterFluoLayout,
        {d.Word(8), d.Byte(4), fluoF, fluoFm, par, YieldValue(computed), EtrValue(computed),
         d.Word(16), etrFactor, d.Word(21), d.Byte(20), d.Byte(19), d.Byte(30) == 0 ? 50 : 0});
    return text + CurveList(d, 31, 32);
}

}  // namespace

// Datasets of another kind write nothing and still count as success, so false from here means that
// the write failed.
bool WriteDataWater(const std::string& dataset, cDataSink& out, cWriterState& state) {
    const cDataset d(dataset);
    if (d.Byte(5) != 'F')
        return true;
    const cDateTime time = UtcDateTime(InstrumentRecordTime(d));
    std::string text;
    if (!state.FirstDataSetWritten) {
        text = ChartStartLine(time);
        // Set before the write is tried, so a failed write does not bring the start line a second
        // time.
        state.FirstDataSetWritten = true;
    }
    text += InstrumentLinePrefix(time) + WaterLine(d);
    return out.Write(text);
}

// Without an open krxfile the answer is false for a dataset of any kind.
bool WriteDataWater(const std::string& dataset) {
    return krxfile && WriteDataWater(dataset, *krxfile, gWriterState);
}
