// A file in memory (memfd) that the fuzz targets fill with each input: the
// code under test opens, stats and reads it like any regular file, by its
// descriptor or by its path, and nothing touches the disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

class cMemoryFile {
  public:
    explicit cMemoryFile(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {}
    ~cMemoryFile() {
        if (fd_ >= 0)
            close(fd_);
    }
    cMemoryFile(const cMemoryFile&) = delete;
    cMemoryFile& operator=(const cMemoryFile&) = delete;

    // Makes the file hold exactly `size` bytes from `data`, with the
    // descriptor's offset at its start; returns the descriptor, -1 on failure.
    // Written over the last content, then cut to length: the file keeps its
    // pages from one input to the next.
    int Fill(const void* data, size_t size) {
        if (fd_ < 0)
            return -1;
        const char* bytes = static_cast<const char*>(data);
        size_t written = 0;
        while (written < size) {
            const ssize_t n = pwrite(fd_, bytes + written, size - written, written);
            if (n <= 0)
                return -1;
            written += static_cast<size_t>(n);
        }
        if (ftruncate(fd_, static_cast<off_t>(size)) != 0)
            return -1;
        return lseek(fd_, 0, SEEK_SET) == 0 ? fd_ : -1;
    }
    int Fill(std::string_view text) { return Fill(text.data(), text.size()); }

    // A path that opens the file anew, as a program given a file name would.
    std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  private:
    int fd_;
};

}  // namespace fuzz
