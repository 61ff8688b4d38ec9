/*
 * Finds what is known about a USB adapter by comparing its product description with the rows of a
 * constant table, one after the other. The comparison is exact, case and punctuation included, so
 * each spelling needs a row of its own. The row returned is static data: it stays valid for the
 * whole run and is not the caller's to free.
 */
#include "protocol/adapter_table.h"

#include <iterator>

namespace {

// Searched in this order. Rows 12 and 17 are two spellings of one product with
// different line speeds.
// clang-format off
const sAdapterRow kAdapters[] = {
    {"Quorvantix USB/Serial", 115200, false},
    {"QUORVANTIX-USB-SERIAL", 230400, false},
    {"Sorbel-KRX USB/Serial", 230400, false},
    {"SORBEL-KRX-USB-SERIAL", 230400, true},
    {"Tolva-KRX USB/Serial", 230400, false},
    {"TOLVA-KRX-USB-SERIAL", 230400, true},
    {"Drellin USB/Serial", 230400, true},
    {"DRELLIN-USB-SERIAL", 230400, true},
    {"Tarvo-LG USB/Serial", 230400, false},
    {"TARVO-LG-USB-SERIAL", 230400, false},
    {"Sensor-Bus Interface", 230400, false},
    {"Leafclip USB/Serial", 230400, true},
    {"Pump Ctrl USB/Serial", 230400, true},
    {"Bus Interface 230k", 230400, false},
    {"Bus Interface 19k", 19200, false},
    {"Modem USB/Serial", 19200, false},
    {"LEAFCLIP-USB-SERIAL", 19200, false},
    {"Spectrometer USB/Serial", 230400, false},
};
// clang-format on

}  // namespace

const sAdapterRow* FindAdapter(const std::string& description) {
    for (const sAdapterRow& row : kAdapters) {
        // Compares whole contents: "Tolva-KRX USB/Serial" finds its row, but the same text with a
        // trailing space finds none.
        if (description == row.description)
            return &row;
    }
    return nullptr;
}
