// What an update of a measurements database reads again: new and changed
// recordings, and unchanged ones of the same device whose records overlap a
// changed or vanished one in time.
#include <gtest/gtest.h>

#include "export/measurements_db.h"

namespace {

// A manifest recording of station "s": device folder, file number, start,
// and its SHA-256.
sArchivedRecording Recording(const std::string& device, int file, const std::string& sha) {
    sArchivedRecording r;
    r.row.key.station = "s";
    r.row.key.deviceType = device == "L" ? 8 : 3;
    r.row.key.deviceNumber = 1;
    r.row.key.fileNumber = file;
    r.row.key.startTime = 1000 * file;
    r.row.sha256 = sha;
    r.device = device;
    return r;
}

sStoredRecording Stored(int64_t id, const sArchivedRecording& r, int64_t first, int64_t last) {
    sStoredRecording s;
    s.id = id;
    s.key = r.row.key;
    s.device = r.device;
    s.sha256 = r.row.sha256;
    s.records = last >= first ? last - first + 1 : 0;
    s.first = first;
    s.last = last;
    return s;
}

TEST(MeasurementsPlan, ReadsNewChangedAndOverlappingRecordingsOnly) {
    // Device K: file 1 (times 10..20), 2 (15..30), 3 (40..50); device L: file 4
    // (15..30), another device whose times overlap K's.
    const std::vector<sArchivedRecording> before = {Recording("K", 1, "a"), Recording("K", 2, "b"),
                                                    Recording("K", 3, "c"), Recording("L", 4, "d")};
    const std::vector<sStoredRecording> stored = {
        Stored(1, before[0], 10, 20), Stored(2, before[1], 15, 30), Stored(3, before[2], 40, 50),
        Stored(4, before[3], 15, 30)};
    const struct {
        const char* what;
        std::vector<sArchivedRecording> now;
        std::vector<bool> read;
        std::vector<int64_t> redo, removed;
    } kCases[] = {
        {"nothing changed", before, {false, false, false, false}, {}, {}},
        {"a new recording", {before[0], before[1], before[2], before[3], Recording("K", 5, "e")},
         {false, false, false, false, true}, {}, {}},
        {"file 1 changed: file 2 overlaps it",
         {Recording("K", 1, "x"), before[1], before[2], before[3]},
         {true, true, false, false}, {1, 2}, {}},
        {"file 3 changed: nothing overlaps it",
         {before[0], before[1], Recording("K", 3, "x"), before[3]},
         {false, false, true, false}, {3}, {}},
        {"file 2 left the manifest: file 1 overlapped it",
         {before[0], before[2], before[3]}, {true, false, false}, {2, 1}, {2}},
    };
    for (const auto& c : kCases) {
        const sMeasurementsPlan plan = PlanMeasurementsUpdate(c.now, stored);
        EXPECT_EQ(plan.read, c.read) << c.what;
        EXPECT_EQ(plan.redo, c.redo) << c.what;
        EXPECT_EQ(plan.removed, c.removed) << c.what;
    }
}

}  // namespace
