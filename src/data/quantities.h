// What the columns of the record layouts measure: one table, used to name and
// describe the columns of an export and the axes of a plot.
#pragma once

#include <string_view>

// How a column's values are typed outside the data file.
enum class eColumnType { Integer, Number, Text, IntegerList };

struct cQuantity {
    const char* column;    // the record field's column name
    const char* quantity;  // what it is, for a person: "Temperature"
    const char* unit;      // "°C"; "" for a plain number; "device units" when unknown
    eColumnType type;
    bool plotted;  // a measured quantity that a plot draws over time
};

// The row of a record column; nullptr for a column the table does not know.
const cQuantity* QuantityOf(std::string_view column);
