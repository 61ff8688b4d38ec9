#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "transport/uart_rate.h"

namespace sim {

// One byte stream to a host with its own link on the bus and the answer bytes
// that the descriptor has not taken yet.
struct cServer::sStream {
    sStream(int descriptor, bool isSocket, cBus& bus)
        : fd(descriptor), socket(isSocket), link(bus) {}
    int fd;
    bool socket;
    cLink link;
    std::string out;
    bool writable = true;  // false while nobody holds the other side
};

// A pseudo-terminal. The simulator keeps a descriptor of the terminal side open
// itself, so that the controller side never sees a hang-up when the tool closes
// its side, and watches the node for opens and closes. It counts who holds
// the node: when the last holder closes it, it drops what that holder left
// unread and lifts its exclusive mode, so that the next run finds a clean
// line, as with a real port. Another program that opens and closes the node
// meanwhile (a probe, a refused second run) changes nothing for the holder.
struct cServer::sPty {
    sPty(int master, cBus& bus) : stream(master, false, bus) {}
    sStream stream;
    int terminal = -1;
    int watch = -1;
    std::string name;  // com<N>
    std::string linkPath;
    std::string terminalPath;
    long lineRate = 0;  // the rate last logged
    int holders = 0;    // opens of the terminal side not yet closed, ours not counted
};

namespace {

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

void CloseFd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads what the descriptor has, without waiting. False at end of stream or on
// an error other than "nothing now".
bool ReadAvailable(int fd, std::string& bytes) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        // EIO: the terminal side is not open right now; nothing to read.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EIO;
    }
}

}  // namespace

cServer::cServer(cBus& bus, cClock& clock) : bus_(bus), clock_(clock) {}

cServer::~cServer() {
    for (auto& pty : ptys_) {
        // Only our own link is removed; somebody may have replaced it since.
        char target[PATH_MAX] = {};
        const ssize_t n = readlink(pty->linkPath.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == pty->terminalPath) {
            unlink(pty->linkPath.c_str());
        }
        CloseFd(pty->watch);
        CloseFd(pty->terminal);
        CloseFd(pty->stream.fd);
    }
    for (auto& client : clients_) CloseFd(client->fd);
    CloseFd(listenFd_);
}

bool cServer::AddPty(const std::string& dir, int comNumber, std::string& linkPath,
                     std::string& error) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = Errno("cannot create " + dir);
        return false;
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        error = Errno("posix_openpt");
        return false;
    }
    auto pty = std::make_unique<sPty>(master, bus_);
    pty->name = "com" + std::to_string(comNumber);
    pty->linkPath = dir + "/" + pty->name;
    char name[PATH_MAX] = {};
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name)) {
        error = Errno("pseudo-terminal setup");
        CloseFd(pty->stream.fd);
        return false;
    }
    pty->terminalPath = name;
    pty->terminal = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios mode{};
    if (pty->terminal < 0 || tcgetattr(pty->terminal, &mode) != 0) {
        error = Errno("cannot open " + pty->terminalPath);
        CloseFd(pty->terminal);
        CloseFd(pty->stream.fd);
        return false;
    }
    cfmakeraw(&mode);
    mode.c_cflag |= CLOCAL | CREAD;
    tcsetattr(pty->terminal, TCSANOW, &mode);
    SetNonBlocking(master);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    pty->stream.writable = false;

    // Without inotify the line simply stays as the tool leaves it.
    pty->watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (pty->watch >= 0 &&
        inotify_add_watch(pty->watch, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        CloseFd(pty->watch);
    }
    if (pty->watch < 0)
        pty->stream.writable = true;

    struct stat existing {};
    if (lstat(pty->linkPath.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            error = pty->linkPath + " exists and is not a symbolic link";
            CloseFd(pty->watch);
            CloseFd(pty->terminal);
            CloseFd(pty->stream.fd);
            return false;
        }
        unlink(pty->linkPath.c_str());
    }
    if (symlink(name, pty->linkPath.c_str()) != 0) {
        error = Errno("cannot link " + pty->linkPath);
        CloseFd(pty->watch);
        CloseFd(pty->terminal);
        CloseFd(pty->stream.fd);
        return false;
    }
    linkPath = pty->linkPath;
    ptys_.push_back(std::move(pty));
    return true;
}

bool cServer::AddTcp(int port, int& boundPort, std::string& error) {
    if (listenFd_ >= 0) {
        error = "already listening";
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = Errno("socket");
        return false;
    }
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = Errno("cannot listen on 127.0.0.1:" + std::to_string(port));
        close(fd);
        return false;
    }
    listenFd_ = fd;
    boundPort = ntohs(address.sin_port);
    return true;
}

void cServer::Flush(sStream& stream, int64_t nowMs) {
    stream.link.Expire(nowMs);
    // A flood is taken only as fast as the line takes it.
    const std::string ready =
        stream.link.TakeReady(nowMs, stream.out.empty() ? kFloodReadBytes : 0);
    // Answers to a closed line are lost, as on a real port.
    if (!stream.writable)
        return;
    stream.out += ready;
    while (!stream.out.empty()) {
        const ssize_t written =
            stream.socket ? send(stream.fd, stream.out.data(), stream.out.size(), MSG_NOSIGNAL)
                          : write(stream.fd, stream.out.data(), stream.out.size());
        if (written > 0) {
            stream.out.erase(0, static_cast<size_t>(written));
            // A flooding device never runs dry: as fast as the line takes it.
            if (stream.out.empty())
                stream.out = stream.link.TakeReady(nowMs);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            // EAGAIN: poll says when to go on. Any other error: the reader went
            // away; the bytes are lost.
            if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                stream.out.clear();
            return;
        }
    }
}

void cServer::WatchPty(sPty& pty) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(pty.watch, buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            if (event.mask & IN_OPEN) {
                ++pty.holders;
                pty.stream.writable = true;
                bus_.Log("-- " + pty.name + " opened" +
                         (pty.holders > 1 ? " (" + std::to_string(pty.holders) + " holders)"
                                          : std::string()));
            }
            if ((event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && pty.holders > 1) {
                --pty.holders;
                bus_.Log("-- " + pty.name + " let go by one holder, " +
                         std::to_string(pty.holders) + " still there");
            } else if (event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                pty.holders = 0;
                ioctl(pty.terminal, TIOCNXCL);
                tcflush(pty.terminal, TCIFLUSH);
                pty.stream.link.Reset();
                pty.stream.out.clear();
                pty.stream.writable = false;
                bus_.Log("-- " + pty.name + " closed");
            }
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
    }
}

void cServer::ReadPty(sPty& pty, int64_t nowMs) {
    std::string bytes;
    ReadAvailable(pty.stream.fd, bytes);
    // The rate the tool set on its side of the terminal, as it is now.
    const long rate = uart::RateInForce(pty.terminal);
    pty.stream.link.SetLineRate(lineTime_ ? rate : 0);
    bus_.SetHostRate(rate);
    if (bus_.BusRate() > 0 && rate != pty.lineRate) {
        bus_.Log("-- " + pty.name + " line at " + std::to_string(rate) + " bit/s");
        pty.lineRate = rate;
    }
    pty.stream.link.Receive(bytes, nowMs);
}

void cServer::Accept() {
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        clients_.push_back(std::make_unique<sStream>(fd, true, bus_));
        bus_.Log("-- tcp client connected");
    }
}

bool cServer::ReadClient(sStream& client, int64_t nowMs) {
    std::string bytes;
    const bool open = ReadAvailable(client.fd, bytes);
    // A TCP client has no line of its own: it runs at the bus's rate.
    bus_.SetHostRate(bus_.BusRate());
    client.link.Receive(bytes, nowMs);
    return open;
}

int cServer::TimeoutMs(int maxWaitMs, int64_t nowMs) const {
    int64_t timeout = maxWaitMs;
    auto consider = [&](const sStream& stream) {
        const std::optional<int64_t> next = stream.link.NextEventMs();
        if (!next)
            return;
        const int64_t wait = std::max<int64_t>(*next - nowMs, 0);
        if (timeout < 0 || wait < timeout)
            timeout = wait;
    };
    for (const auto& pty : ptys_) consider(pty->stream);
    for (const auto& client : clients_) consider(*client);
    return static_cast<int>(std::min<int64_t>(timeout, INT_MAX));
}

bool cServer::Step(int maxWaitMs, int stopFd) {
    int64_t now = clock_.NowMs();
    for (auto& pty : ptys_) Flush(pty->stream, now);
    for (auto& client : clients_) Flush(*client, now);

    std::vector<pollfd> fds;
    auto add = [&fds](int fd, const std::string& out) {
        fds.push_back(pollfd{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0});
    };
    if (stopFd >= 0)
        add(stopFd, std::string());
    for (const auto& pty : ptys_) {
        add(pty->stream.fd, pty->stream.out);
        if (pty->watch >= 0)
            add(pty->watch, std::string());
    }
    if (listenFd_ >= 0)
        add(listenFd_, std::string());
    for (const auto& client : clients_) add(client->fd, client->out);

    if (poll(fds.data(), fds.size(), TimeoutMs(maxWaitMs, now)) < 0)
        return true;
    now = clock_.NowMs();
    size_t i = 0;
    if (stopFd >= 0 && (fds[i++].revents & POLLIN))
        return false;
    for (auto& pty : ptys_) {
        const short masterEvents = fds[i++].revents;
        // Opens and closes first: a close drops only what came before it.
        if (pty->watch >= 0 && fds[i++].revents)
            WatchPty(*pty);
        if (masterEvents & POLLIN)
            ReadPty(*pty, now);
    }
    if (listenFd_ >= 0 && (fds[i++].revents & POLLIN))
        Accept();
    // Clients accepted just now come last and have no entry in fds yet.
    const size_t polled = fds.size() - i;
    std::vector<bool> gone(clients_.size(), false);
    for (size_t c = 0; c < polled; ++c) {
        const short events = fds[i + c].revents;
        if ((events & (POLLIN | POLLHUP | POLLERR)) && !ReadClient(*clients_[c], now)) {
            gone[c] = true;
        }
    }
    // A device whose line hangs up drops every TCP client.
    for (const auto& device : bus_.Devices()) {
        if (!device->Data().faults.hangUp)
            continue;
        device->Data().faults.hangUp = false;
        gone.assign(clients_.size(), true);
        bus_.Log("-- the line hangs up");
    }
    for (size_t c = clients_.size(); c-- > 0;) {
        if (!gone[c])
            continue;
        clients_[c]->link.Reset();
        CloseFd(clients_[c]->fd);
        clients_.erase(clients_.begin() + static_cast<long>(c));
        bus_.Log("-- tcp client disconnected");
    }
    for (auto& pty : ptys_) Flush(pty->stream, now);
    for (auto& client : clients_) Flush(*client, now);
    return true;
}

void cServer::Run(int stopFd) {
    while (Step(-1, stopFd)) {
    }
}

}  // namespace sim
