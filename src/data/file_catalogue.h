// "-l": the recording files a device holds, one line per file with the id that
// -d takes, the start time, the size and the name a download gives the file.
#pragma once

#include <string>

#include "common/outcome.h"

class cSimpleComProc;

// Data loggers and satellite modems send their whole catalogue at once ("ML");
// instruments report its size ("MS") and one slot at a time ("MI"), listed
// newest first. `cmdDownloadName` (the text of -d, may be empty) gives the
// list parameter of "ML". Continues the run after a listing; ends it with
// exit code 1 when the device fails or keeps no catalogue.
cOutcome ListFiles(cSimpleComProc& proc, int address, const std::string& cmdDownloadName);
