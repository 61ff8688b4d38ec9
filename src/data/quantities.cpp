#include "data/quantities.h"

namespace {

// The units follow from the record formats: counts of the detector, PAR and
// rate in micromoles of photons, temperature in degrees Celsius, and so on.
// The oxygen, conductivity, auxiliary and logger channel values are printed as
// the device reports them; the data file does not name their units.
const cQuantity kQuantities[] = {
    {"number", "Record number", "", eColumnType::Integer, false},
    {"a", "Small number", "", eColumnType::Integer, false},
    {"fluo_f", "Fluorescence F", "counts", eColumnType::Integer, true},
    {"fluo_fm", "Maximal fluorescence Fm", "counts", eColumnType::Integer, true},
    {"par_umol_m2_s", "PAR", "µmol m⁻² s⁻¹", eColumnType::Integer, true},
    {"yield", "Yield (Fm-F)/Fm", "", eColumnType::Number, true},
    {"etr_umol_m2_s", "ETR", "µmol m⁻² s⁻¹", eColumnType::Number, true},
    {"temperature_c", "Temperature", "°C", eColumnType::Number, true},
    {"etr_factor", "ETR factor", "", eColumnType::Number, false},
    {"air_humidity_pct", "Air humidity", "%", eColumnType::Number, true},
    {"oxygen", "Oxygen", "device units", eColumnType::Number, true},
    {"ph", "pH", "", eColumnType::Number, true},
    {"conductivity", "Conductivity", "device units", eColumnType::Integer, true},
    {"aux", "Auxiliary input", "device units", eColumnType::Integer, true},
    {"depth", "Depth", "m", eColumnType::Number, true},
    {"ubat_v", "Battery", "V", eColumnType::Number, true},
    {"pm_gain", "Detector gain", "", eColumnType::Integer, false},
    {"sg", "SG", "", eColumnType::Integer, false},
    {"curve", "Curve list", "", eColumnType::IntegerList, false},
    {"head_number", "Head number", "", eColumnType::Integer, false},
    {"head_id", "Head id", "", eColumnType::Text, false},
    {"head_event", "Head event", "", eColumnType::Text, false},
    {"head_name", "Head name", "", eColumnType::Text, false},
    {"channel1", "Channel 1", "device units", eColumnType::Number, true},
    {"channel2", "Channel 2", "device units", eColumnType::Number, true},
    {"channel3", "Channel 3", "device units", eColumnType::Integer, true},
    {"channel4", "Channel 4", "device units", eColumnType::Integer, true},
    {"channel5", "Channel 5", "device units", eColumnType::Number, true},
    {"channel6", "Channel 6", "device units", eColumnType::Integer, true},
};

}  // namespace

const cQuantity* QuantityOf(std::string_view column) {
    for (const cQuantity& q : kQuantities)
        if (column == q.column)
            return &q;
    return nullptr;
}
