// What the picture of a device's last days needs of each of its recordings,
// kept between drawings so that a recording that did not change is not read
// again: per plotted quantity, its values reduced to the lowest and highest
// of each slot of kExtractSlot seconds (slots on a grid fixed in time, so a
// recording's extract does not depend on the period drawn), where its line
// breaks, and the spacing of its points (the drawing's gap rule needs the
// median spacing of the whole period).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "export/archive_records.h"

// Seconds per slot: a 7-day picture a thousand pixels wide has about 700 s per
// pixel column, so a slot never spans more than a column.
constexpr int64_t kExtractSlot = 504;

struct sExtractSlot {
    int32_t at;         // seconds after the extract's base: the slot's first point
    int32_t gapBefore;  // seconds since the point before, in this recording; 0: the first
    int32_t widest;     // the largest spacing between the slot's own points
    float lo, hi;
};

struct sExtractSeries {
    int column = 0;  // the export column of the quantity
    int64_t first = 0, last = 0;
    std::map<int64_t, int64_t> spacings;  // spacing in seconds (more than 0): how often
    std::vector<sExtractSlot> slots;
};

struct sRecordingExtract {
    int64_t records = 0;          // every record, light-curve steps too
    int64_t firstRecord = 0, lastRecord = 0;
    bool utc = false, logger = false;  // the clocks of the records drawn
    bool clean = true;                  // every line read
    // False when the slots cannot stand for the records (a time or value out
    // of their range): the picture is then drawn from the records.
    bool fits = true;
    int64_t base = 0;
    std::vector<sExtractSeries> series;  // by export column
};

// Extracts by recording (path, checksum and size), read from and written to
// a file of its own by the caller.
class cExtractCache {
  public:
    // False (and empty) when `bytes` is not an extract file of this version.
    bool Parse(const std::string& bytes);
    // The extracts used since Parse, as a file.
    std::string Serialize() const;

    static std::string KeyOf(const sArchivedRecording& r);
    const sRecordingExtract* Find(const std::string& key);
    void Put(const std::string& key, sRecordingExtract extract);

  private:
    std::map<std::string, sRecordingExtract> kept_, used_;
};
