/*
 * Writes, reads and tidies files that other processes may be reading meanwhile. WriteAtomically
 * fills a temporary file and renames it onto the target; given a cReplacedFiles, it runs that last
 * step inside Replace, which queues the old file's descriptor for the closer threads. mutex_
 * guards the queue open_ and the flag done_, and wake_ announces a change to either. MakeFolders
 * and RelativePath work on the parts of a path that Segments yields.
 */
#include "report/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/temporary_path.h"

namespace {

// Discards go to the disk side by side.
constexpr int kClosers = 2;
// Files held open at most: the writer's own files need descriptors too, so
// beyond this the writer closes the file itself.
constexpr size_t kMostHeld = 64;

// Works on the text alone and follows no symbolic links: "/a//b/../c/" gives "a" and "c". A ".."
// with nothing before it is dropped.
std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

}  // namespace

cReplacedFiles::cReplacedFiles() {
    // The threads start in the body, when all the members they use have been constructed.
    for (int i = 0; i < kClosers; ++i) closers_.emplace_back([this] { Close(); });
}

cReplacedFiles::~cReplacedFiles() {
    {
        // Set under the lock, so that no closer can miss it between testing its condition and
        // going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : closers_) t.join();
}

bool cReplacedFiles::Replace(const std::string& path, const std::function<bool()>& step) {
    // A missing file gives -1, which Release ignores. O_NOFOLLOW refuses a symbolic link, since a
    // rename replaces the link and not its target; O_NONBLOCK keeps a FIFO from blocking the open.
    const int old = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    const bool done = step();
    // Release makes calls that may change errno, and WriteAtomically builds its message from it.
    const int reason = errno;
    Release(old);
    errno = reason;
    return done;
}

void cReplacedFiles::Release(int fd) {
    if (fd < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_.size() < kMostHeld) {
            open_.push_back(fd);
            // Marks the descriptor as handed over. One that found the queue full is closed below,
            // outside the lock, so the closers need not wait for it.
            fd = -1;
        }
    }
    if (fd >= 0)
        close(fd);
    else
        wake_.notify_one();
}

void cReplacedFiles::Close() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return done_ || !open_.empty(); });
        // done_ alone does not end a thread: the queue is emptied first, so the destructor's join
        // leaves no descriptor open.
        if (open_.empty())
            return;  // done, and nothing left
        const int fd = open_.front();
        open_.pop_front();
        // The close may wait for the disk; without the lock, the other closer and Release go on
        // meanwhile.
        lock.unlock();
        close(fd);
        lock.lock();
    }
}

bool WriteAtomically(const std::string& path, const std::string& content, std::string& error,
                     cReplacedFiles* replaced) {
    const std::string temporary = TemporaryPath(path, getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = temporary + ": " + std::strerror(errno);
            close(fd);
            unlink(temporary.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The mode is the one the file had (or 0644), whatever the umask: the
    // site is read by a web server that runs as another user.
    struct stat st {};
    // The old file's mode has to be read before the rename puts the new file in its place.
    fchmod(fd, stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
    // close can report a write error that came late. In that case the rename is not tried and the
    // old file stays.
    const auto put = [&] { return close(fd) == 0 && rename(temporary.c_str(), path.c_str()) == 0; };
    if (!(replaced ? replaced->Replace(path, put) : put())) {
        error = path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string ReadWholeFile(const std::string& path) {
    std::string content;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return content;
    struct stat st {};
    // Only a regular file has a size to read by; a folder or a pipe gives an empty text.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Reads up to the size found here, so what is appended meanwhile is left out.
        content.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = read(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        content.resize(done);  // shorter when it shrank while being read
    }
    close(fd);
    return content;
}

bool MakeFolders(const std::string& dir, std::string& error) {
    // "/a/b" creates "/a" and then "/a/b"; "a/b" creates "./a" and then "./a/b".
    std::string path = dir[0] == '/' ? "" : ".";
    for (const std::string& part : Segments(dir)) {
        path += "/" + part;
        if (mkdir(path.c_str(), 0755) == 0) {
            // Readable by a web server of another user, whatever the umask.
            chmod(path.c_str(), 0755);
        } else if (errno != EEXIST) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st {};
    // mkdir reports EEXIST for a plain file of that name too, so the result is checked as a
    // folder.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = dir + ": no folder";
        return false;
    }
    return true;
}

void RemoveAbandonedTemporaries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent* e = readdir(d)) {
        // Only this system's own: the folder may be shared with other
        // programs (the metrics beside other exporters' files).
        const std::string name = e->d_name;
        const long pid = TemporaryWriter(name);
        // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone proves it
        // gone; a refusal for lack of permission means that it runs under another user, and its
        // file stays.
        if (pid == 0 || pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        unlink((dir + "/" + name).c_str());
    }
    closedir(d);
}

std::string RelativePath(const std::string& from, const std::string& to) {
    const std::vector<std::string> a = Segments(from);
    const std::vector<std::string> b = Segments(to);
    size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
    // From "/site/a/b" to "/site/x" one part is common: two steps up and then "x" give "../../x".
    // Equal folders give ".".
    std::string path;
    for (size_t i = common; i < a.size(); ++i) path += "../";
    for (size_t i = common; i < b.size(); ++i) path += b[i] + "/";
    if (!path.empty())
        path.pop_back();
    return path.empty() ? "." : path;
}
