// vondrel: talks to the instruments, loggers and sensor heads on a serial bus.
#include <wx/debug.h>
#include <wx/init.h>
#include <wx/log.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run.h"
#include "app/settings.h"
#include "app/std_streams.h"
#include "protocol/clock.h"
#include "protocol/scomproc.h"

int main(int argc, char** argv) {
    // Before anything is opened: a port must never become standard output.
    if (!EnsureStandardStreams())
        return 1;
    // A reader that goes away (`| head`, a viewer that quits) must not end the
    // run half-way through a download or a firmware update: a write to a
    // closed pipe then fails like any other write to standard output, the job
    // finishes, and the run ends with exit code 1 and the line on standard error.
    std::signal(SIGPIPE, SIG_IGN);
    // The library's assertion messages would go to standard error: none here.
    wxSetAssertHandler(nullptr);
    wxInitialize();
    int code = 1;
    {
        // Nothing of the library's own logging may reach standard error.
        wxLogNull noLogging;
        const std::vector<std::string> args(argv + 1, argv + argc);
        code = RunProgram(
            args, [](const char* name) { return std::getenv(name); }, SystemClock());
        // The channel goes before the library it may depend on.
        gComProc.reset();
    }
    wxUninitialize();
    if (ReportFailedOutput())
        code = 1;
    return code;
}
