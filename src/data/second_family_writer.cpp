// Datasets of the second instrument family: one line per "F" record, and the
// markers that bracket the records of a light curve.
#include "data/data_format.h"
#include "data/data_writers.h"
#include "data/dataset.h"
#include "data/record_fields.h"

namespace {

// Bits 0-4 of a mode byte give the measurement mode; 3 and 4 take light curves.
bool IsCurveMode(uint8_t mode) {
    return mode % 32 == 3 || mode % 32 == 4;
}
// Bit 7 marks the first record of a light curve.
bool StartsCurve(uint8_t mode) {
    return (mode & 0x80) != 0;
}

std::string IsraelLine(const cDataset& d) {
    // The invalid marker is negative, so it makes yield and rate invalid.
    const auto [fluoF, fluoFm, par, etrFactor, computed] = ReadFluoMeasurement(d);
    std::string text = (d.Byte(28) & 0x01) ? kTagFluoSmallO : kTagFluo;
    text += RenderFields(
        kSecondFluoLayout,
        {d.Word(8), d.Byte(4), cFieldValue::WordOrMissing(fluoF),
         cFieldValue::WordOrMissing(fluoFm), cFieldValue::WordOrMissing(par), YieldValue(computed),
         EtrValue(computed), cFieldValue::WordOrMissing(d.Word(16)), etrFactor,
         cFieldValue::WordOrMissing(d.Word(19)), cFieldValue::WordOrMissing(d.Word(21)),
         cFieldValue::WordOrMissing(d.Word(23)), cFieldValue::WordOrMissing(d.Word(25)),
         d.Byte(30) == 0 ? 50 : 0});
    return text + CurveList(d, 31, 32);
}

}  // namespace

bool WriteDataIsrael(const std::string& dataset, uint8_t last, cDataSink& out,
                     cWriterState& state) {
    const cDataset d(dataset);
    // The writes of this call, in file order; the state moves on before any of
    // them is tried, so it never depends on the file.
    std::string endMarker, startMarker, record;
    if (d.Byte(5) == 'F') {
        const uint32_t recordTime = d.Count32(0);
        const cDateTime time = UtcDateTime(recordTime);
        if (!state.FirstDataSetWritten) {
            record = ChartStartLine(time);
            state.FirstDataSetWritten = true;
        }
        record += InstrumentLinePrefix(time) + IsraelLine(d);

        state.ThisDataset = static_cast<uint8_t>(d.Byte(29));
        if (IsCurveMode(state.LastDataset) &&
            (state.ThisDataset == 0 || StartsCurve(state.ThisDataset))) {
            endMarker = LightCurveEndLine(UtcDateTime(state.LastTs));
        }
        if (StartsCurve(state.ThisDataset) && IsCurveMode(state.ThisDataset)) {
            startMarker = LightCurveStartLine(time);
        }
        state.LastDataset = state.ThisDataset;
        state.LastTs = recordTime;
    }
    for (const std::string* text : {&endMarker, &startMarker, &record}) {
        if (!text->empty() && !out.Write(*text))
            return false;
    }
    return last != 1 || WriteClosingMarker(out, state);
}

bool WriteClosingMarker(cDataSink& out, const cWriterState& state) {
    // A curve left open by the final "F" record is closed at that record's
    // time, which LastTs holds also when the final dataset is of another kind.
    if (!IsCurveMode(state.ThisDataset))
        return true;
    return out.Write(LightCurveEndLine(UtcDateTime(state.LastTs)));
}

bool WriteDataIsrael(const std::string& dataset, uint8_t last) {
    return krxfile && WriteDataIsrael(dataset, last, *krxfile, gWriterState);
}
