#include "app/std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/console.h"

bool EnsureStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is the one just found closed.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0)
                close(opened);
            return false;
        }
    }
    return true;
}

bool ReportFailedOutput() {
    console::Flush();
    int error = 0;
    if (!console::OutputFailed(&error))
        return false;
    // Standard output is gone: this is the one thing the tool writes to
    // standard error.
    const std::string line =
        std::string("vondrel: error writing standard output: ") + std::strerror(error) + "\n";
    const ssize_t ignored = write(2, line.data(), line.size());
    (void)ignored;
    return true;
}
