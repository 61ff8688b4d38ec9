/*
 * Reads the manifest's rows in one go, moves each into the output with the two names cut from its
 * paths, then sorts the result in memory.
 */
#include "archive/manifest_reader.h"

#include <algorithm>

#include "archive/archive.h"

bool cManifestReader::Recordings(std::vector<sArchivedRecording>& out, std::string& error) {
    out.clear();
    std::vector<sRecordingRow> rows;
    if (!manifest_.ReadRows("", rows, error))
        return false;
    out.reserve(rows.size());
    for (sRecordingRow& row : rows) {
        sArchivedRecording r;
        const std::string folder =
            DeviceFolder(row.key.station, row.key.deviceType, row.key.deviceNumber);
        // Without a '/', npos + 1 wraps to 0 and the whole string is kept; the same holds for the
        // file name.
        r.device = folder.substr(folder.find('/') + 1);
        r.file = row.path.substr(row.path.rfind('/') + 1);
        // Moved last, since both names are taken from the row's fields.
        r.row = std::move(row);
        out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end(), [](const sArchivedRecording& a, const sArchivedRecording& b) {
        if (a.row.key.station != b.row.key.station)
            return a.row.key.station < b.row.key.station;
        if (a.device != b.device)
            return a.device < b.device;
        if (a.row.key.startTime != b.row.key.startTime)
            return a.row.key.startTime < b.row.key.startTime;
        return a.row.key.fileNumber < b.row.key.fileNumber;
    });
    return true;
}
