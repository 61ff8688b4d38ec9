/*
 * Has pictures drawn in a forked child, reached over a Unix stream socket. Draw sends the encoded
 * path and figure as one message and waits for one reply, a code character with a text behind it,
 * while Serve in the child receives, decodes, draws and answers. Encode and Decode must handle the
 * same fields in the same order, because nothing in the bytes tells one field from another. When
 * the child ends instead of answering, Draw reaps it through Stop, and the next Draw forks a new
 * one.
 */
#include "report/drawing_process.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "report/files.h"

namespace {

// A request: the picture's path and its figure; a reply: a code and a
// message. Both sides are this program, so numbers go as their bytes.
enum eReply : char { kDrawn = '1', kFailed = '0', kEnded = '2' };

// Appends to one byte string: numbers as their memory, texts and vectors behind a 64-bit count
// that cReader needs to find their end.
class cWriter {
  public:
    template <typename T>
    void Raw(const T& value) {
        static_assert(std::is_trivially_copyable<T>::value, "bytes as they are");
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    template <typename T>
    void Items(const std::vector<T>& items) {
        Raw(static_cast<uint64_t>(items.size()));
        static_assert(std::is_trivially_copyable<T>::value, "bytes as they are");
        if (!items.empty())
            bytes.append(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(T));
    }
    void Text(const std::string& text) {
        Raw(static_cast<uint64_t>(text.size()));
        bytes += text;
    }
    std::string bytes;
};

// Reads back what cWriter wrote. The first read past the end clears ok_ for good, and later reads
// give zeros or empty values, so Decode need not check after each field. The bytes are held by
// reference and must outlive the reader.
class cReader {
  public:
    explicit cReader(const std::string& bytes) : bytes_(bytes) {}
    template <typename T>
    T Raw() {
        T value{};
        // Take has already moved at_ past the value, so the copy starts sizeof value before it.
        if (Take(sizeof value))
            std::memcpy(&value, bytes_.data() + at_ - sizeof value, sizeof value);
        return value;
    }
    template <typename T>
    std::vector<T> Items() {
        const uint64_t n = Raw<uint64_t>();
        std::vector<T> items;
        // Dividing avoids the overflow that n * sizeof(T) could have: with 40 bytes left and items
        // of 16 bytes, n may be 2 at most. The test also comes before resize, so a wrong count
        // cannot ask for huge memory.
        if (!ok_ || n > (bytes_.size() - at_) / sizeof(T)) {
            ok_ = false;
            return items;
        }
        items.resize(n);
        if (n > 0)  // an empty vector's data() may be null
            std::memcpy(items.data(), bytes_.data() + at_, n * sizeof(T));
        at_ += n * sizeof(T);
        return items;
    }
    std::string Text() {
        const uint64_t n = Raw<uint64_t>();
        return Take(n) ? bytes_.substr(at_ - n, n) : std::string();
    }
    bool Good() const { return ok_; }                        // nothing missing so far
    bool Ok() const { return ok_ && at_ == bytes_.size(); }  // all read, nothing left

  private:
    bool Take(uint64_t n) {
        // at_ never passes the size, so this subtraction cannot wrap, whereas at_ + n could.
        if (!ok_ || n > bytes_.size() - at_)
            return ok_ = false;
        at_ += n;
        return true;
    }
    const std::string& bytes_;
    size_t at_ = 0;
    bool ok_ = true;
};

std::string Encode(const std::string& path, const cFigure& f) {
    cWriter w;
    w.Text(path);
    w.Text(f.title);
    w.Text(f.subtitle);
    w.Text(f.clock);
    w.Raw(f.from);
    w.Raw(f.to);
    w.Raw(f.width);
    w.Raw(f.height);
    w.Raw(static_cast<uint64_t>(f.panels.size()));
    for (const cTimePanel& p : f.panels) {
        w.Text(p.quantity);
        w.Text(p.unit);
        w.Raw(static_cast<uint64_t>(p.series.size()));
        for (const cNamedSeries& s : p.series) {
            w.Text(s.name);
            w.Raw(s.breaksGiven);
            w.Items(s.points);
        }
    }
    w.Raw(static_cast<uint64_t>(f.curves.size()));
    for (const cCurvePanel& c : f.curves) {
        w.Text(c.title);
        w.Items(c.steps);
        w.Items(c.fitPar);
        w.Items(c.fitEtr);
        w.Text(c.fitText);
    }
    // A member of a local object is not moved on return by itself; without std::move the whole
    // request would be copied.
    return std::move(w.bytes);
}

// Panels and curves are appended to `f`, so it must come in empty. On false, `path` and `f` may be
// partly filled.
bool Decode(const std::string& bytes, std::string& path, cFigure& f) {
    cReader r(bytes);
    path = r.Text();
    f.title = r.Text();
    f.subtitle = r.Text();
    f.clock = r.Text();
    f.from = r.Raw<double>();
    f.to = r.Raw<double>();
    f.width = r.Raw<int>();
    f.height = r.Raw<int>();
    // Good() ends the loop at the first missing byte, however large the count read was.
    for (uint64_t n = r.Raw<uint64_t>(); n > 0 && r.Good(); --n) {
        cTimePanel p;
        p.quantity = r.Text();
        p.unit = r.Text();
        for (uint64_t k = r.Raw<uint64_t>(); k > 0 && r.Good(); --k) {
            cNamedSeries s;
            s.name = r.Text();
            s.breaksGiven = r.Raw<bool>();
            s.points = r.Items<cPoint>();
            p.series.push_back(std::move(s));
        }
        f.panels.push_back(std::move(p));
    }
    for (uint64_t n = r.Raw<uint64_t>(); n > 0 && r.Good(); --n) {
        cCurvePanel c;
        c.title = r.Text();
        c.steps = r.Items<cCurveStep>();
        c.fitPar = r.Items<double>();
        c.fitEtr = r.Items<double>();
        c.fitText = r.Text();
        f.curves.push_back(std::move(c));
    }
    // Bytes left over fail too: they mean that the two sides disagree about the fields.
    return r.Ok();
}

// A message: its length, then its bytes. send, not write: an ended child's
// socket gives an error, not SIGPIPE.
bool Send(int fd, const std::string& message) {
    // A reply of just "1" travels as 9 bytes, eight for the length and one for the character.
    const uint64_t size = message.size();
    const std::string bytes =
        std::string(reinterpret_cast<const char*>(&size), sizeof size) + message;
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A stream socket may deliver a message in pieces, so this reads on until `size` bytes are there.
// A read of 0 means the other side has closed, which is a failure even halfway through.
bool ReadExactly(int fd, char* into, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::read(fd, into + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Receive(int fd, std::string& message) {
    uint64_t size = 0;
    // A length above 2^40 is refused before resize tries to allocate it.
    if (!ReadExactly(fd, reinterpret_cast<char*>(&size), sizeof size) || size > (1ull << 40))
        return false;
    message.resize(size);
    return ReadExactly(fd, message.data(), message.size());
}

// Global because EndChild is handed only the message and has no other way to the socket.
int gReplies = -1;  // the child's end of the socket

// PLplot's fatal error in the child: said to the writer, then the end.
[[noreturn]] void EndChild(const char* message) {
    Send(gReplies, std::string(1, kEnded) + "PLplot: " + message);
    ::_exit(1);
}

// The child: draws what it is sent until its socket closes. It leaves through
// _exit, never exit: no exit handlers, no second flush of what the writer's
// buffers held at the fork.
[[noreturn]] void Serve(int fd) {
    gReplies = fd;
    SetDrawingFatalStop(EndChild);
    std::string request, path, error;
    // Receive fails once the writer closes its end, which is the child's normal way out.
    while (Receive(fd, request)) {
        // A new figure for every request, since Decode appends to it.
        cFigure figure;
        error.clear();
        bool drawn = false;
        if (Decode(request, path, figure))
            drawn = DrawFigure(figure, path, error);
        else
            error = "the drawing process got a garbled figure";
        if (!Send(fd, std::string(1, drawn ? kDrawn : kFailed) + error))
            break;
    }
    ::_exit(0);
}

}  // namespace

cDrawingProcess::~cDrawingProcess() {
    Stop();
}

void cDrawingProcess::Start() {
    if (child_ > 0)
        return;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        startError_ = std::string("no socket for the drawing: ") + std::strerror(errno);
        return;
    }
    // Each side closes the end it does not use. If the parent kept fds[1], a dead child would
    // bring no end of stream and Receive would wait forever; if the child kept fds[0], it would
    // never see Stop close the socket.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // Serve does not return, so the child never runs the parent's code below.
        Serve(fds[1]);
    }
    ::close(fds[1]);
    if (child < 0) {
        startError_ = std::string("no process for the drawing: ") + std::strerror(errno);
        ::close(fds[0]);
        return;
    }
    child_ = child;
    socket_ = fds[0];
    startError_.clear();
}

// Closing the socket comes first: it makes the child's Receive fail and the child leave. Waiting
// before that would block both sides. Without a child it returns an empty text.
std::string cDrawingProcess::Stop() {
    if (child_ <= 0)
        return "";
    ::close(socket_);
    socket_ = -1;
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(child_, &status, 0)) < 0 && errno == EINTR) {
    }
    child_ = -1;
    // `status` is filled only when waitpid returned the child.
    if (ended > 0 && WIFSIGNALED(status))
        return "the drawing process ended by signal " + std::to_string(WTERMSIG(status));
    return "the drawing process ended";
}

bool cDrawingProcess::Draw(const cFigure& figure, const std::string& path, std::string& error) {
    Start();
    if (child_ <= 0) {
        error = startError_;
        return false;
    }
    std::string reply;
    if (Send(socket_, Encode(path, figure)) && Receive(socket_, reply) && !reply.empty() &&
        reply[0] == kDrawn)
        return true;
    // After kFailed the child is still serving and is kept for the next picture. Only a reply with
    // another code, or none, leads on to Stop.
    if (!reply.empty() && reply[0] == kFailed) {
        error = reply.substr(1);
        return false;
    }
    // The child ended: PLplot's fatal error (said in the reply), or a crash
    // that left its temporary beside the picture.
    const std::string ended = Stop();
    // A reply of "2PLplot: ..." gives its text without the code; with no reply, Stop's account is
    // the error.
    error = reply.size() > 1 ? reply.substr(1) : ended;
    const size_t slash = path.rfind('/');
    // Stop must have reaped the child by now: a process not yet waited for still answers kill(pid,
    // 0), and its temporary would be kept as one in use.
    RemoveAbandonedTemporaries(slash == std::string::npos ? "." : path.substr(0, slash));
    return false;
}
