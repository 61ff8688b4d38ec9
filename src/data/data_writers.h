// The record writers: each turns one dataset text (256 hexadecimal digits) into
// data-file lines and appends them to a sink. They build a line in memory and
// append it with one write; a failed write makes them return false, and the
// download that called them should stop with an error.
//
// Every writer comes in two forms: one over an explicit sink (and state), and
// one over the program-wide krxfile and gWriterState that the download driver
// uses. The latter fails when no data file is open.
#pragma once

#include <cstdint>
#include <string>

#include "data/data_sink.h"

// What the instrument writers remember between the datasets of one download.
struct cWriterState {
    // The chart-start marker has been written (water and second family).
    bool FirstDataSetWritten = false;
    // Mode byte of the current and of the previous "F" record (second family).
    uint8_t ThisDataset = 0;
    uint8_t LastDataset = 0;
    // Record time of the previous "F" record (second family).
    uint32_t LastTs = 0;
};

// The state of this run's download; it starts empty and a run downloads once.
extern cWriterState gWriterState;

// ---- Data logger ----

enum class eHeaderResult {
    Written,        // every device line is in the file (none for an empty list)
    NotDeviceList,  // the dataset is not an "M" record: nothing written; the
                    // caller prints "error" and ends the run with exit code 1
    WriteFailed,    // a line could not be written; later lines were not tried
};

// The device lines of a logger file, from the device list in its first dataset:
// one line (one write) per device, all with that dataset's time.
eHeaderResult WriteHeader(const std::string& dataset, cDataSink& out);
eHeaderResult WriteHeader(const std::string& dataset);

// One logger dataset ("F", "D" or "M") as one line; other kinds write nothing
// and succeed.
bool WriteData(const std::string& dataset, cDataSink& out);
bool WriteData(const std::string& dataset);

// ---- Water family ----

// One "F" dataset as one line, preceded in the same write by the chart-start
// marker when it is the run's first record. Other kinds write nothing.
bool WriteDataWater(const std::string& dataset, cDataSink& out, cWriterState& state);
bool WriteDataWater(const std::string& dataset);

// ---- Second family ----

// One "F" dataset as one line, with the light-curve markers around it; `last`
// is 1 for the download's final dataset. Writes, in this order and each on its
// own: the end marker of the previous curve, the start marker of a new curve,
// the record line (after the chart-start marker on the run's first record),
// and after the final dataset the end marker of a curve still open. A dataset
// of another kind writes no record but still closes an open curve when it is
// the final one.
bool WriteDataIsrael(const std::string& dataset, uint8_t last, cDataSink& out, cWriterState& state);
bool WriteDataIsrael(const std::string& dataset, uint8_t last);
// The end marker that closes a curve still open after the final dataset (mode
// 3 or 4 in the last "F" record), at that record's time; nothing otherwise.
// WriteDataIsrael with last = 1 is the call with last = 0 followed by this.
bool WriteClosingMarker(cDataSink& out, const cWriterState& state);
