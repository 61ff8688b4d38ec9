// The data-logger branch of "-d": 32-bit ring indices, the logger's own
// dataset command with a three-stage retry, a percentage while it runs.
#pragma once

#include <cstdint>
#include <string>

#include "common/outcome.h"

class cSimpleComProc;

// Downloads file `fileId` (two hexadecimal digits) of the logger at `address`;
// `startTime` (seconds since 1970) and `revision` come from the identity
// check. Always ends the run: 0 when complete, 1 on any failure.
cOutcome DownloadLoggerFile(cSimpleComProc& proc, int address, const std::string& fileId,
                            int64_t startTime, int revision);
