/*
 * Turns the recordings named in an archive's manifest into one CSV or JSON table. The manifest is
 * read first, and its recordings are then narrowed by the selection, split into devices and merged
 * by cDeviceRecords. Rows gather in a string the caller owns, and the flush callback runs after
 * each row so that the caller can empty it; with no rows the header is left there unflushed.
 * Unreadable lines and files are reported and change the exit code, but the export goes on.
 */
#include "export/archive_export.h"

#include <sys/stat.h>

#include <cstdio>

const char* const kArchiveColumns[4] = {"station", "device", "file", "file_number"};

int ReadArchiveManifest(const std::string& dir, std::vector<sArchivedRecording>& recordings) {
    cManifestReader manifest;
    std::string error;
    // Recordings runs only on a manifest that opened; either step leaves its reason in error.
    if (manifest.Open(dir, kManifestWaitMs, error) != cManifestReader::eOpen::kOpen ||
        !manifest.Recordings(recordings, error)) {
        std::fprintf(stderr, "vondrel-export: %s\n", error.c_str());
        return kArchiveExportNoManifest;
    }
    return kArchiveExportOk;
}

std::vector<std::string> ArchiveFiles(const std::string& dir,
                                      const std::vector<sArchivedRecording>& recordings) {
    std::vector<std::string> files = {dir + "/manifest.sqlite"};
    for (const sArchivedRecording& r : recordings) files.push_back(dir + "/" + r.row.path);
    return files;
}

std::string SameFileAs(const std::string& out, const std::vector<std::string>& files) {
    struct stat o {};
    // A path that stat cannot resolve, such as an output file yet to be created, matches nothing.
    if (::stat(out.c_str(), &o) != 0)
        return "";
    for (const std::string& name : files) {
        struct stat i {};
        // stat follows symbolic links, and hard links share device and inode, so another name of
        // the same file is found too.
        if (::stat(name.c_str(), &i) == 0 && i.st_dev == o.st_dev && i.st_ino == o.st_ino)
            return name;
    }
    return "";
}

void ForEachDevice(const std::vector<const sArchivedRecording*>& recordings,
                   const std::function<void(std::vector<const sArchivedRecording*>)>& each) {
    size_t begin = 0;
    // Runs one step past the end so that the last group is handed over as well: for devices A, A,
    // B the calls come at i = 2 with entries 0 and 1, and at i = 3 with entry 2. Only neighbours
    // are compared, so the list must already be grouped by station and device.
    for (size_t i = 1; i <= recordings.size(); ++i) {
        if (i < recordings.size() &&
            recordings[i]->row.key.station == recordings[begin]->row.key.station &&
            recordings[i]->device == recordings[begin]->device)
            continue;
        if (i > begin)
            each(std::vector<const sArchivedRecording*>(recordings.begin() + begin,
                                                        recordings.begin() + i));
        begin = i;
    }
}

int ExportArchiveTable(const std::string& dir, const std::vector<sArchivedRecording>& all,
                       const sArchiveSelection& selection, eExportFormat format, std::string& out,
                       const std::function<void()>& flush) {
    const std::vector<const sArchivedRecording*> chosen = SelectRecordings(all, selection);

    const cRecordExport table(format);
    if (format == eExportFormat::Csv) {
        for (const char* name : kArchiveColumns) {
            out += name;
            out += ',';
        }
    }
    table.AppendHeader(out);
    bool clean = true;
    std::string row;
    const auto report = [](const std::string& problem) {
        std::fprintf(stderr, "%s\n", problem.c_str());
    };
    ForEachDevice(chosen, [&](std::vector<const sArchivedRecording*> device) {
        cDeviceRecords records(dir, std::move(device), report);
        while (records.Next()) {
            const int64_t t = records.Seconds();
            // Recordings were chosen whole and with some slack, so each record still has to be
            // held against the period.
            if ((selection.hasSince && t < selection.since) ||
                (selection.hasUntil && t > selection.until))
                continue;
            const sArchivedRecording& r = records.Recording();
            const std::string number = std::to_string(r.row.key.fileNumber);
            if (format == eExportFormat::Csv) {
                AppendCsvField(out, r.row.key.station);
                out += ',';
                AppendCsvField(out, r.device);
                out += ',';
                AppendCsvField(out, r.file);
                out += ',';
                out += number;
                out += ',';
                table.AppendRow(records.Reader(), r.row.path, out);
            } else {
                row.clear();
                table.AppendRow(records.Reader(), r.row.path, row);
                // Too short to hold an object, and row[1] is read below.
                if (row.size() < 2)
                    continue;
                out += "{\"station\":";
                AppendJsonString(out, r.row.key.station);
                out += ",\"device\":";
                AppendJsonString(out, r.device);
                out += ",\"file\":";
                AppendJsonString(out, r.file);
                out += ",\"file_number\":";
                out += number;
                // An empty object "{}" adds no fields, so a comma here would be left dangling.
                if (row[1] != '}')
                    out += ',';
                // Drops the row's own opening brace: {"a":1} ends up as
                // {"station":...,"file_number":7,"a":1}.
                out.append(row, 1, std::string::npos);
            }
            flush();
        }
        clean = records.Clean() && clean;
    });
    return clean ? kArchiveExportOk : kArchiveExportBadLines;
}
