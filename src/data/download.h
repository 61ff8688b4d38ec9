// "-d": one recording file of an instrument or data logger into a data file in
// the current directory, with what the user reads while it runs. The download
// itself is the engine's (data/download_engine.h); this is its front.
#pragma once

#include <string>

#include "common/outcome.h"

class cSimpleComProc;
struct sRecordingDevice;

// Asks the device for its identity and downloads the file whose catalogue id
// `cmdDownloadName` gives (decimal): the water and second instrument families
// here, data loggers through DownloadLoggerFile. Always ends the run: exit code
// 0 after a complete download, 1 on any failure, with what was written kept.
cOutcome DownloadFile(cSimpleComProc& proc, int address, const std::string& cmdDownloadName);

// The data-logger branch: the number of datasets first, then a percentage
// while it runs. `device` is a logger that IdentifyRecordingDevice found.
cOutcome DownloadLoggerFile(cSimpleComProc& proc, const sRecordingDevice& device, int fileId);
