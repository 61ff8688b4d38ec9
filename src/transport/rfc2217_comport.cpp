#include "transport/rfc2217_comport.h"

#include <gensio/gensio.h>
#include <gensio/gensio_err.h>
#include <gensio/gensio_os_funcs_public.h>
#include <gensio/sergensio.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <list>

#include "common/diagnostics.h"
#include "transport/port_ranges.h"

std::vector<std::string> cRfc2217ComPort::hosts_;
std::vector<int> cRfc2217ComPort::ports_;

namespace {

using Clock = std::chrono::steady_clock;

// The library's own messages go where the tool's reasons go: to standard
// error with -v, nowhere otherwise.
void LibraryLog(gensio_os_funcs*, gensio_log_levels, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    diag::Notef("gensio: %s", text);
}

// The library's event loop, made once for the process and kept to its end.
gensio_os_funcs* Os() {
    static gensio_os_funcs* os = [] {
        gensio_os_funcs* made = nullptr;
        if (gensio_default_os_hnd(0, &made) != 0)
            return static_cast<gensio_os_funcs*>(nullptr);
        gensio_os_funcs_set_vlog(made, LibraryLog);
        return made;
    }();
    return os;
}

// A host name goes into the library's connection text; anything that could
// read as more than a name is refused.
bool PlainHostName(const std::string& host) {
    if (host.empty() || host.size() > 253)
        return false;
    for (char c : host) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '-' && c != '_')
            return false;
    }
    return true;
}

int Event(gensio*, void* user, int event, int err, unsigned char* buf, gensiods* buflen,
          const char* const*) {
    auto* port = static_cast<cRfc2217ComPort*>(user);
    if (event != GENSIO_EVENT_READ)
        return GE_NOTSUP;
    if (err != 0) {
        port->Lost(err);
        return 0;
    }
    if (buf != nullptr && buflen != nullptr)
        port->Received(buf, *buflen);
    return 0;
}

// The outcome of one asynchronous step: open, close or a line setting. The
// library keeps its address until it calls back, which may be long after the
// wait for it has ended (a bridge that confirms late or never, a connection
// freed while a step is pending). So each step lives in a process-wide list
// from the request until its answer, and whoever comes last - the waiter or
// the callback - takes it out.
struct sDone {
    bool done = false;
    int err = 0;
    unsigned int value = 0;
    bool abandoned = false;
};

std::list<sDone>& PendingSteps() {
    static std::list<sDone> steps;
    return steps;
}

void Forget(const sDone* step) {
    std::list<sDone>& steps = PendingSteps();
    for (auto it = steps.begin(); it != steps.end(); ++it) {
        if (&*it == step) {
            steps.erase(it);
            return;
        }
    }
}

// One pending step as its waiter holds it.
class cPendingStep {
  public:
    cPendingStep() : step_(&PendingSteps().emplace_back()) {}
    ~cPendingStep() {
        if (step_->done)
            Forget(step_);
        else
            step_->abandoned = true;
    }
    cPendingStep(const cPendingStep&) = delete;
    cPendingStep& operator=(const cPendingStep&) = delete;

    // What the library is given; valid until its callback has run.
    void* Data() const { return step_; }
    const sDone& Step() const { return *step_; }
    // The library has refused the request: it will never call back.
    void NeverAnswered() { step_->done = true; }

  private:
    sDone* step_;
};

void Finish(void* data, int err, unsigned int value) {
    auto* step = static_cast<sDone*>(data);
    step->err = err;
    step->value = value;
    step->done = true;
    if (step->abandoned)
        Forget(step);
}

void OpenDone(gensio*, int err, void* data) {
    Finish(data, err, 0);
}

void CloseDone(gensio*, void* data) {
    Finish(data, 0, 0);
}

void SettingDone(sergensio*, int err, unsigned int value, void* data) {
    Finish(data, err, value);
}

// Runs the library's events until `done` or `timeoutMs` have passed.
void WaitFor(const sDone& done, int timeoutMs) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done.done) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return;
        gensio_time wait{left / 1000, static_cast<int32_t>((left % 1000) * 1000000)};
        gensio_os_funcs_service(Os(), &wait);
    }
}

}  // namespace

void cRfc2217ComPort::AddDevice(const std::string& host, int port) {
    hosts_.push_back(host);
    ports_.push_back(port);
}

void cRfc2217ComPort::ForgetDevices() {
    hosts_.clear();
    ports_.clear();
}

std::string cRfc2217ComPort::DeviceText(int index) {
    if (index < 0 || static_cast<size_t>(index) >= hosts_.size())
        return std::string();
    return hosts_[static_cast<size_t>(index)] + ":" + std::to_string(ports_[static_cast<size_t>(index)]);
}

cRfc2217ComPort::cRfc2217ComPort(int portNumber) : cPhysicalComPort(portNumber) {
    const sPortRange& range = PortRange(ePortKind::kRfc2217);
    if (!range.Holds(portNumber))
        return;
    const int device = range.Index(portNumber);
    if (static_cast<size_t>(device) >= hosts_.size()) {
        Fail("remote serial port " + std::to_string(device) +
             ": none registered (-c rfc2217 HOST[:PORT])");
        return;
    }
    const std::string& host = hosts_[static_cast<size_t>(device)];
    const int port = ports_[static_cast<size_t>(device)];
    where_ = "remote serial port " + DeviceText(device);
    if (!PlainHostName(host) || port < 0 || port > 65535) {
        Fail(where_ + ": " + (!PlainHostName(host) ? "not a host name" : "no such TCP port"));
        return;
    }
    if (Os() == nullptr) {
        Fail(where_ + ": the Telnet library cannot start");
        return;
    }
    // nodelay: each command frame goes out at once, not held back to fill a
    // segment while the bus waits for it.
    const std::string text =
        "telnet(rfc2217),tcp(nodelay)," + host + "," + std::to_string(port);
    const int made = str_to_gensio(text.c_str(), Os(), Event, this, &io_);
    if (made != 0) {
        Fail(where_ + ": " + gensio_err_to_str(made));
        io_ = nullptr;
        return;
    }
    cPendingStep opening;
    const int started = gensio_open(io_, OpenDone, opening.Data());
    if (started == 0)
        WaitFor(opening.Step(), kConnectTimeoutMs);
    else
        opening.NeverAnswered();
    const sDone& opened = opening.Step();
    if (started != 0 || !opened.done || opened.err != 0) {
        Fail(where_ + ": " +
             (started != 0    ? gensio_err_to_str(started)
              : !opened.done  ? "no connection within 5 s"
                              : gensio_err_to_str(opened.err)));
        // The library finishes an open it has begun before it lets go.
        gensio_free(io_);
        io_ = nullptr;
        return;
    }
    gensio_set_read_callback_enable(io_, true);
    diag::Notef("%s: connected", where_.c_str());
    // The bridge answers every setting with the value now in force; one that
    // does not answer has not agreed to the com-port option.
    int value = 0;
    if (!Setting("data bits", 8, value) || value != 8 || !Setting("parity", SERGENSIO_PARITY_NONE, value) ||
        value != static_cast<int>(SERGENSIO_PARITY_NONE) || !Setting("stop bits", 1, value) ||
        value != 1 || !Setting("line speed", kOpenBaud, value) || value != kOpenBaud) {
        Fail(where_ + ": the bridge does not set the line to 8N1 at " +
             std::to_string(kOpenBaud) + " bit/s (no com-port option?)",
             !broken_);
        return;
    }
    lineRate_ = kOpenBaud;
    SetOpen(true);
}

cRfc2217ComPort::~cRfc2217ComPort() {
    if (io_ == nullptr)
        return;
    if (!broken_) {
        cPendingStep closing;
        if (gensio_close(io_, CloseDone, closing.Data()) == 0)
            WaitFor(closing.Step(), 1000);
        else
            closing.NeverAnswered();
    }
    // Whatever the library still finishes after this, it no longer reads
    // into this port.
    gensio_set_read_callback_enable(io_, false);
    gensio_free(io_);
}

bool cRfc2217ComPort::Setting(const char* what, int value, int& confirmed) {
    confirmed = 0;
    if (io_ == nullptr || broken_)
        return false;
    sergensio* sio = gensio_to_sergensio(io_);
    if (sio == nullptr) {
        diag::Notef("%s: no line control on this connection", where_.c_str());
        return false;
    }
    cPendingStep pending;
    const unsigned int asked = static_cast<unsigned int>(value);
    int started = GE_NOTSUP;
    const std::string name = what;
    if (name == "line speed")
        started = sergensio_baud(sio, asked, SettingDone, pending.Data());
    else if (name == "data bits")
        started = sergensio_datasize(sio, asked, SettingDone, pending.Data());
    else if (name == "parity")
        started = sergensio_parity(sio, asked, SettingDone, pending.Data());
    else if (name == "stop bits")
        started = sergensio_stopbits(sio, asked, SettingDone, pending.Data());
    if (started != 0)
        pending.NeverAnswered();
    if (started == GE_NOTSUP) {
        diag::Notef("%s: %s %d: the bridge has not agreed to the com-port option", where_.c_str(),
                    what, value);
        return false;
    }
    if (started != 0) {
        diag::Notef("%s: %s %d: %s", where_.c_str(), what, value, gensio_err_to_str(started));
        return false;
    }
    WaitFor(pending.Step(), kSettingTimeoutMs);
    const sDone& done = pending.Step();
    if (!done.done) {
        diag::Notef("%s: %s %d: the bridge did not answer within %d s (no com-port option?)",
                    where_.c_str(), what, value, kSettingTimeoutMs / 1000);
        // Once open, a bridge that leaves a setting unanswered leaves the line
        // in a state nobody knows: nothing more is sent over it.
        if (IsOpen()) {
            const std::string why = std::string(what) + " " + std::to_string(value) +
                                    " not confirmed within " +
                                    std::to_string(kSettingTimeoutMs / 1000) + " s";
            MarkLost(where_ + ": " + why);
            GiveUp(why);
        }
        return false;
    }
    if (done.err == GE_NOTSUP) {
        diag::Notef("%s: %s %d: the bridge has not agreed to the com-port option", where_.c_str(),
                    what, value);
        return false;
    }
    if (done.err != 0) {
        diag::Notef("%s: %s %d: %s", where_.c_str(), what, value, gensio_err_to_str(done.err));
        return false;
    }
    confirmed = static_cast<int>(done.value);
    if (confirmed != value)
        diag::Notef("%s: %s %d asked, the bridge has %d", where_.c_str(), what, value, confirmed);
    return true;
}

void cRfc2217ComPort::SetBaudrate(int baud) {
    if (!IsOpen() || broken_ || baud <= 0)
        return;
    int confirmed = 0;
    if (Setting("line speed", baud, confirmed) && confirmed == baud) {
        lineRate_ = baud;
        diag::Notef("%s: line speed %d bit/s", where_.c_str(), baud);
        return;
    }
    diag::Notef("%s: line speed %d bit/s refused; %d stays", where_.c_str(), baud, lineRate_);
    // A bridge that answered with another rate has switched to it.
    if (confirmed > 0)
        lineRate_ = confirmed;
}

void cRfc2217ComPort::Service(int waitMs) {
    gensio_time wait{waitMs / 1000, static_cast<int32_t>((waitMs % 1000) * 1000000)};
    gensio_os_funcs_service(Os(), &wait);
}

std::string cRfc2217ComPort::ReadBuffer() {
    if (!IsOpen())
        return std::string();
    // Everything the library can hand over now; a peer that sends without end
    // still gives at most kMaxReadBytes a read.
    for (int round = 0; round < 16 && received_.size() < kMaxReadBytes && !broken_; ++round) {
        const size_t before = received_.size();
        Service(0);
        if (received_.size() == before)
            break;
    }
    std::string data;
    if (received_.size() <= kMaxReadBytes) {
        data.swap(received_);
    } else {
        data = received_.substr(0, kMaxReadBytes);
        received_.erase(0, kMaxReadBytes);
    }
    return data;
}

void cRfc2217ComPort::SendBuffer(const std::string& data) {
    if (!IsOpen() || broken_)
        return;
    size_t sent = 0;
    Clock::time_point lastProgress = Clock::now();
    while (sent < data.size() && !broken_) {
        gensiods count = 0;
        const int err = gensio_write(io_, &count, data.data() + sent, data.size() - sent, nullptr);
        if (err != 0) {
            const std::string why = std::string("the connection has failed: ") + gensio_err_to_str(err);
            MarkLost(where_ + ": " + why);
            GiveUp(why);
            return;
        }
        sent += count;
        if (count > 0)
            lastProgress = Clock::now();
        else if (Clock::now() - lastProgress > std::chrono::milliseconds(kSendStallMs)) {
            GiveUp("the bridge has taken nothing for too long");
            return;
        }
        // Lets the library move what it holds onto the connection.
        Service(sent < data.size() ? 10 : 0);
    }
}

void cRfc2217ComPort::Received(const unsigned char* bytes, size_t count) {
    received_.append(reinterpret_cast<const char*>(bytes), count);
}

void cRfc2217ComPort::Lost(int error) {
    if (broken_)
        return;
    const std::string why = error == GE_REMCLOSE ? std::string("the bridge has closed the connection")
                                                 : std::string("the connection has failed: ") +
                                                       gensio_err_to_str(error);
    MarkLost(where_ + ": " + why);
    GiveUp(why);
}

void cRfc2217ComPort::Fail(const std::string& why, bool note) {
    if (note)
        diag::Note(why);
    SetProblem(why);
}

void cRfc2217ComPort::GiveUp(const std::string& why) {
    diag::Notef("%s: %s; nothing more goes out or comes in", where_.c_str(), why.c_str());
    broken_ = true;
    if (io_ != nullptr)
        gensio_set_read_callback_enable(io_, false);
}
