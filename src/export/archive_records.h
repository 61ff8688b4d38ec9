// The records of an archive as one stream: the recordings the manifest holds,
// chosen by station, device and period before any file is opened, read device
// by device in record time, each record once.
//
// Two records are the same record when they come from the same station and
// device, carry the same date and time, the same tag, the same field values
// as printed and the same curve or name, and stand at the same place among
// the identical lines of their recording at that second. The first of them in
// (start time, file number) order of the recordings is kept; the others are
// left out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/manifest_reader.h"
#include "data/data_file_reader.h"

// What to take from an archive. Empty lists take everything; devices are
// named in any case.
struct sArchiveSelection {
    std::vector<std::string> stations;
    std::vector<std::string> devices;  // device folder names: "Sorbel-KRX-2024"
    bool hasSince = false, hasUntil = false;
    int64_t since = 0, until = 0;  // seconds since 1970, both included
};

// "2024-05-01", "2024-05-01T11:45", "2024-05-01T11:45:10" or with a blank for
// the "T": a time in UTC; after a time, an offset from UTC may end it ("Z",
// "+02:00", "+0200", "+02", "-05:30"): the time is then read in that offset.
// A date alone as the end of a period means the end of that day, a time to
// the minute the end of that minute. False for any other text; for a text of
// these forms that names no date or time of the calendar (2023-02-29,
// 2024-04-31, month 13, hour 24, an offset of 24 hours) `noSuchTime` then
// says what is wrong ("no such date (February 2023 has 28 days)"); it stays as
// it was for a text of another form.
bool ParseSelectionTime(const std::string& text, bool periodEnd, int64_t& seconds,
                        std::string* noSuchTime = nullptr);

// "YYYY-MM-DDTHH:MM:SS" (the data-file reader's time) as seconds since 1970,
// read as UTC; false when it is not such a time.
bool RecordSeconds(const char* time, int64_t& seconds);

// How far the time of a record may stand from the times the manifest holds
// (the recording's start from the device's catalogue, the collection time
// from the computer's clock): an hour for a device clock that has drifted,
// and 14 more for a data logger, whose records carry its local time.
int64_t ClockSlack(int deviceType);

// The recordings that can hold a selected record, in manifest order. A
// recording starts at its catalogue start time and ends at the latest when it
// was last collected: a recording holds nothing measured after it came home.
std::vector<const sArchivedRecording*> SelectRecordings(
    const std::vector<sArchivedRecording>& all, const sArchiveSelection& selection);

// Keys met within one second of records, each with a number: what the
// de-duplication looks records up in. Clear forgets them all at once and the
// room stays for the next second, so a record costs no allocation; the room
// grows only as far as the most records that share a second.
class cSecondKeys {
  public:
    // The number kept with `key`; a key met for the first time gets `value`
    // and `added` set.
    int64_t& Find(uint64_t key, int64_t value, bool& added);
    void Clear();
    size_t Size() const { return used_; }

  private:
    struct sSlot {
        uint64_t key = 0;
        int64_t value = 0;
        uint32_t round = 0;  // the slot is taken when it is the table's round
    };
    void Grow();

    std::vector<sSlot> slots_;
    uint32_t round_ = 1;
    size_t used_ = 0;
};

// The records of the recordings of one device, merged in record time. A
// recording is opened when the stream reaches its start, so only recordings
// that overlap are open at once.
class cDeviceRecords {
  public:
    // `recordings`: of one station and device, by start time. `report` gets
    // every problem as "FILE:LINE: reason" or "FILE: reason".
    cDeviceRecords(const std::string& dir, std::vector<const sArchivedRecording*> recordings,
                   std::function<void(const std::string&)> report);
    ~cDeviceRecords();
    cDeviceRecords(const cDeviceRecords&) = delete;
    cDeviceRecords& operator=(const cDeviceRecords&) = delete;

    // `each` sees every line of every recording read that parsed, records
    // or not, in file order, with the recording's index in the list given.
    void WatchLines(std::function<void(size_t, const cDataFileReader&)> each) {
        watch_ = std::move(each);
    }

    // The next record. False at the end.
    bool Next();
    const cDataFileReader& Reader() const;
    const sArchivedRecording& Recording() const;
    size_t RecordingIndex() const;  // in the list given
    // The record's time as seconds since 1970: UTC where the file gives UTC,
    // else the device's clock.
    int64_t Seconds() const;
    // What makes this record the same as another (see above).
    uint64_t Key() const;

    // After the end: per recording given, its records (duplicates included)
    // and the first and last record time; 0 records when it had none.
    struct sExtent {
        int64_t records = 0;
        int64_t first = 0, last = 0;
    };
    const std::vector<sExtent>& Extents() const { return extents_; }
    // Whether every line of every file was read without a problem.
    bool Clean() const { return clean_; }

  private:
    struct cSource;
    bool Advance(cSource& source);
    void OpenNext();

    std::string dir_;
    std::vector<const sArchivedRecording*> recordings_;
    std::function<void(const std::string&)> report_;
    std::function<void(size_t, const cDataFileReader&)> watch_;
    std::vector<std::unique_ptr<cSource>> open_;
    size_t next_ = 0;
    cSource* current_ = nullptr;
    bool advanceCurrent_ = false;
    std::vector<sExtent> extents_;
    bool clean_ = true;
    // The records given out at the latest second, with their recording.
    int64_t keptSecond_ = INT64_MIN;
    cSecondKeys kept_;
};
