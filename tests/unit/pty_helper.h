// Pseudo-terminals for tests that need a real terminal device: the slave side
// stands in for a serial port's node, the master side for the device at the far
// end of the line. Also a temporary TESSARK_COMDIR folder to link ports to them.
//
// Header only, so that any test can use it without build changes. It does not
// include <termios.h>, so a test may inspect lines through <asm/termbits.h>.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

class cPty {
  public:
    cPty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            return;
        char name[128];
        if (::ptsname_r(master_, name, sizeof name) != 0)
            return;
        slavePath_ = name;
        // Held for the pair's whole life: reads on the master fail (EIO) while
        // no slave is open, and the test can inspect the line through it. It is
        // opened before any port, so the port's exclusive mode does not shut it out.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    ~cPty() {
        CloseMaster();
        if (slave_ >= 0)
            ::close(slave_);
    }
    cPty(const cPty&) = delete;
    cPty& operator=(const cPty&) = delete;

    bool Ok() const { return master_ >= 0 && slave_ >= 0; }
    const std::string& SlavePath() const { return slavePath_; }
    int Master() const { return master_; }
    // The test's own descriptor of the slave side, for ioctl and the like.
    int Slave() const { return slave_; }

    // Hangs the line up: the slave side sees the far end gone.
    void CloseMaster() {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

    // Writes every byte to the master side. False on a failure, or when
    // nothing could be written for `timeoutMs`.
    bool WriteMaster(const std::string& data, int timeoutMs = 2000) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t count = ::write(master_, data.data() + done, data.size() - done);
            if (count > 0) {
                done += static_cast<size_t>(count);
            } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            } else if (!Wait(master_, POLLOUT, timeoutMs)) {
                return false;
            }
        }
        return true;
    }

    // Reads from the master side until `count` bytes have come, or nothing has
    // come for `timeoutMs`; returns what came.
    std::string ReadMaster(size_t count, int timeoutMs = 2000) {
        std::string received;
        char chunk[4096];
        while (received.size() < count) {
            const ssize_t got = ::read(master_, chunk, sizeof chunk);
            if (got > 0) {
                received.append(chunk, static_cast<size_t>(got));
            } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            } else if (!Wait(master_, POLLIN, timeoutMs)) {
                break;
            }
        }
        return received;
    }

    // Waits until the slave side holds at least `count` unread bytes (bytes
    // written to the master reach it a moment later); returns the count held.
    int WaitSlaveInput(int count, int timeoutMs = 2000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int held = 0;
        while (::ioctl(slave_, FIONREAD, &held) == 0 && held < count &&
               std::chrono::steady_clock::now() < deadline) {
            ::usleep(1000);
        }
        return held;
    }

  private:
    static bool Wait(int fd, short events, int timeoutMs) {
        pollfd entry{};
        entry.fd = fd;
        entry.events = events;
        return ::poll(&entry, 1, timeoutMs) > 0;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

// A temporary folder set as TESSARK_COMDIR for as long as it lives; the old
// value (or its absence) comes back afterwards.
class cComDir {
  public:
    cComDir() {
        const char* old = std::getenv("TESSARK_COMDIR");
        hadOld_ = old != nullptr;
        if (hadOld_)
            old_ = old;
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vondrel-comdir-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
        ::setenv("TESSARK_COMDIR", path_.c_str(), 1);
    }
    ~cComDir() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
        if (hadOld_) {
            ::setenv("TESSARK_COMDIR", old_.c_str(), 1);
        } else {
            ::unsetenv("TESSARK_COMDIR");
        }
    }
    cComDir(const cComDir&) = delete;
    cComDir& operator=(const cComDir&) = delete;

    const std::string& Path() const { return path_; }
    // The node of port number `portNumber` (COM<n+1>): "<folder>/com<n+1>".
    std::string Node(int portNumber) const {
        return path_ + "/com" + std::to_string(portNumber + 1);
    }
    // Makes port `portNumber` a link to `target`.
    bool Link(int portNumber, const std::string& target) const {
        return ::symlink(target.c_str(), Node(portNumber).c_str()) == 0;
    }

  private:
    std::string path_;
    std::string old_;
    bool hadOld_ = false;
};
