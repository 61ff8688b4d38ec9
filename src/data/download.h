// "-d": one recording file of an instrument or data logger into a data file in
// the current directory.
#pragma once

#include <string>

#include "common/outcome.h"

class cSimpleComProc;

// Asks the device for its identity and downloads the file whose catalogue id
// `cmdDownloadName` gives (decimal): the water and second instrument families
// here, data loggers through DownloadLoggerFile. Always ends the run: exit code
// 0 after a complete download, 1 on any failure, with what was written kept.
cOutcome DownloadFile(cSimpleComProc& proc, int address, const std::string& cmdDownloadName);
