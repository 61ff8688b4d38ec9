// vondrel-export --archive: the records of every recording an archive's
// manifest holds as one table, with the station, the device (its folder name
// in the archive), the file's name and number before the columns of the
// per-file export; sorted by station, device and record time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "archive/manifest_reader.h"
#include "export/archive_records.h"
#include "export/record_export.h"

// Exit codes of an archive export.
constexpr int kArchiveExportOk = 0;
constexpr int kArchiveExportBadLines = 1;  // a line or file could not be read; the rest was written
constexpr int kArchiveExportNoManifest = 2;  // the manifest is missing, locked or foreign

// How long a manifest that a collector is writing may keep the reader waiting.
constexpr int kManifestWaitMs = 5000;

// Opens the manifest of `dir` and reads its recordings; on failure says why on
// standard error and returns kArchiveExportNoManifest.
int ReadArchiveManifest(const std::string& dir, std::vector<sArchivedRecording>& recordings);

// The files of an archive an export reads: the manifest and every recording.
// An export never writes over one of them.
std::vector<std::string> ArchiveFiles(const std::string& dir,
                                      const std::vector<sArchivedRecording>& recordings);
// The one of `files` that is the file `out` (through any path or link), or "".
std::string SameFileAs(const std::string& out, const std::vector<std::string>& files);

// The columns an archive export puts before those of the per-file export.
extern const char* const kArchiveColumns[4];

// Writes the table of the recordings of `dir` (as ReadArchiveManifest gave
// them) in `format` to `out`, handing over what it holds to `flush` whenever
// it has grown. Problems go to standard error.
int ExportArchiveTable(const std::string& dir, const std::vector<sArchivedRecording>& all,
                       const sArchiveSelection& selection,
                       eExportFormat format, std::string& out,
                       const std::function<void()>& flush);

// Runs `each` over the selected recordings one device at a time, in order.
void ForEachDevice(const std::vector<const sArchivedRecording*>& recordings,
                   const std::function<void(std::vector<const sArchivedRecording*>)>& each);
