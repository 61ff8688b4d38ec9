/*
 * Appends text to a file descriptor or to a list in memory. The file sink holds at most one
 * descriptor: Open closes the earlier one first, and the errno of a failed call stays readable
 * until another failure replaces it.
 */
#include "data/data_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

cDataSink* krxfile = nullptr;

cFileDataSink::~cFileDataSink() {
    Close();
}

bool cFileDataSink::Open(const std::string& path) {
    Close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd_ < 0)
        error_ = errno;
    return fd_ >= 0;
}

bool cFileDataSink::Close() {
    if (fd_ < 0)
        return true;
    const int result = ::close(fd_);
    // Forgotten even when close fails, so that the destructor does not close a number the system
    // may have given out again.
    fd_ = -1;
    if (result != 0)
        error_ = errno;
    return result == 0;
}

bool cFileDataSink::Write(const std::string& text) {
    if (fd_ < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so a full disk is reported.
            error_ = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool cMemoryDataSink::Write(const std::string& text) {
    if (writes_.size() >= failAfter_)
        return false;
    writes_.push_back(text);
    return true;
}

std::string cMemoryDataSink::Text() const {
    std::string all;
    for (const std::string& w : writes_) all += w;
    return all;
}
