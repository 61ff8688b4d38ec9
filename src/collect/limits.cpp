/*
 * Works out whether a given number of station processes fits this user's limits on open files and
 * processes, and raises the soft open-file limit where the hard one allows it. ReserveLimits tests
 * files first, then processes, and stops at the first shortage with a message. The tasks already
 * running are summed from /proc, threads included. A limit that cannot be read, or that is
 * unlimited, passes.
 */
#include "collect/limits.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

// Tasks (processes and their threads) that run under the real user id `uid`,
// which is what the process limit counts.
long TasksOf(uid_t uid) {
    long tasks = 0;
    DIR* proc = opendir("/proc");
    // Without /proc the sum is 0, so ReserveLimits takes the whole limit as free.
    if (!proc)
        return 0;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        std::string key;
        long realUid = -1;
        long threads = 0;
        while (status >> key) {
            if (key == "Uid:")
                status >> realUid;
            else if (key == "Threads:")
                status >> threads;
            // Drops the rest of the line, so that the next `key` is a line's first word; of the
            // ids after Uid: just the first, the real one, is read.
            status.ignore(1 << 12, '\n');
        }
        if (realUid == static_cast<long>(uid))
            tasks += threads;
    }
    closedir(proc);
    return tasks;
}

}  // namespace

int OpenFilesNeeded(int stations) {
    // A station's pipe, plus the write end of the next one while it forks.
    return 16 + stations + 1;
}

bool ReserveLimits(int stations, std::string& problem) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t needed = static_cast<rlim_t>(OpenFilesNeeded(stations));
        if (files.rlim_cur < needed) {
            if (files.rlim_max == RLIM_INFINITY || files.rlim_max >= needed) {
                files.rlim_cur = needed;
                setrlimit(RLIMIT_NOFILE, &files);
            }
            // Read back, since setrlimit may have failed: the test and the message use the limit
            // in force. For 4 stations `needed` is 21.
            getrlimit(RLIMIT_NOFILE, &files);
            if (files.rlim_cur < needed) {
                problem = std::to_string(stations) + " stations at once need " +
                          std::to_string(needed) + " open files, and the limit is " +
                          std::to_string(files.rlim_cur) +
                          " (raise it with ulimit -n or LimitNOFILE=, or give -j a smaller "
                          "number)";
                return false;
            }
        }
    }
    rlimit processes{};
    // Root is left out, as the kernel does not hold it to this limit.
    if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY &&
        getuid() != 0) {
        // Signed, because more tasks than the limit allows may already run; the message then says
        // 0.
        const long free = static_cast<long>(processes.rlim_cur) - TasksOf(getuid());
        if (free < stations) {
            problem = std::to_string(stations) + " stations at once need " +
                      std::to_string(stations) + " processes, and this user may start " +
                      std::to_string(free < 0 ? 0 : free) + " more (limit " +
                      std::to_string(processes.rlim_cur) +
                      "; raise it with ulimit -u or LimitNPROC=, or give -j a smaller number)";
            return false;
        }
    }
    return true;
}
