/*
 * Runs the bus's exchange of commands and answers over one serial port. The constructor chooses
 * and opens the port and sets its speed; from then on BusPollJob repeats TryBusPollJob, which
 * sends one framed command and collects the answer, and the echo, scan and address jobs build on
 * that. Without a port, the polling jobs end in a timeout. All pauses go through the clock passed
 * in, which has to outlive the object.
 */
#include "protocol/scomproc.h"

#include "common/diagnostics.h"
#include "protocol/adapter_table.h"
#include "protocol/frame_codecs.h"
#include "transport/port_ranges.h"

namespace {

void FrameInto(std::string& frame, int address, const std::string& command) {
    frame.clear();
    // Five characters beyond the command: two address digits, two checksum digits and the carriage
    // return.
    frame.reserve(command.size() + 5);
    frame += itoh(address);
    frame += command;
    // The checksum is worked out before its digits are appended, so it covers the address and the
    // command only.
    frame += itoh(CalcChk(frame));
    frame += '\r';
}

}  // namespace

std::string BuildFrame(int address, const std::string& command) {
    std::string frame;
    FrameInto(frame, address, command);
    return frame;
}

bool IsValidAnswer(const std::string& answer) {
    // Two address digits, two checksum digits and the terminator are the least; the test also
    // keeps size() - 3 below from wrapping around.
    if (answer.size() < 5)
        return false;
    // In an answer of 10 characters the first 7 are summed and compared with the digits at 7 and
    // 8. The last character is not looked at here; TryBusPollJob has found it to be the carriage
    // return.
    return CalcChk(std::string_view(answer).substr(0, answer.size() - 3)) ==
           htoui(answer.substr(answer.size() - 3, 2));
}

cSimpleComProc::cSimpleComProc(int portNumber, int defaultBaud, cClock& clock) : clock_(clock) {
    // A port given by number is the only one tried: if it does not open, there is no search, and
    // problem_ keeps the port's own reason.
    if (portNumber >= 0) {
        TryAdopt(portNumber, defaultBaud, false);
        return;
    }
    // Automatic search: the first FTDI adapter the table knows, else the first
    // serial port that opens.
    diag::Note("searching: first a USB adapter whose description the adapter table knows");
    const sPortRange& usb = PortRange(ePortKind::kUsb);
    for (int n = usb.first; n <= usb.last; ++n) {
        if (TryAdopt(n, defaultBaud, true))
            return;
    }
    diag::Note("searching: no known USB adapter; now the first serial port that opens");
    const sPortRange& serial = PortRange(ePortKind::kSerial);
    for (int n = serial.first; n <= serial.last; ++n) {
        if (TryAdopt(n, defaultBaud, false))
            return;
    }
    // Replaces the reason the last failed port left in problem_ with a summary of the whole
    // search.
    problem_ = "no channel found: no USB adapter with a known description";
    if (!passedOver_.empty())
        problem_ += " (" + passedOver_ + ")";
    problem_ += ", and no serial port opens";
}

cSimpleComProc::~cSimpleComProc() = default;

// Opens the port into a local pointer and moves it to port_ only once it is accepted, so a refused
// port is destroyed on return and the object stays without one.
bool cSimpleComProc::TryAdopt(int portNumber, int defaultBaud, bool requireKnownAdapter) {
    auto port = std::make_unique<cComPort>();
    if (!port->Open(portNumber)) {
        problem_ = port->Problem();
        return false;
    }
    const std::string description = port->GetDescription();
    const std::string usbName = "usb" + itos(portNumber - PortRange(ePortKind::kUsb).first);
    const std::string name = usbName + " \"" + diag::Visible(description) + "\"";
    // 0 serves as the mark for an unknown description, which works because no row of the table has
    // speed 0.
    if (requireKnownAdapter &&
        !(port->HasDescription() && GetDeviceBaudrate(description, 0) != 0)) {
        diag::Notef("%s: passed over: not a description the adapter table knows (-c %s takes it)",
                    name.c_str(), usbName.c_str());
        if (passedOver_.empty())
            passedOver_ = name + " passed over: -c " + usbName + " takes it";
        // Opened only to read its description: it goes back as it was.
        port->RestoreLineOnClose();
        return false;
    }
    if (requireKnownAdapter)
        diag::Notef("%s: taken: the adapter table knows its description", name.c_str());
    // Drops the reason left by a port tried earlier in the search.
    problem_.clear();
    port_ = std::move(port);
    open_ = true;
    const int baud = GetDeviceBaudrate(description, defaultBaud);
    if (port_->HasDescription() && GetDeviceBaudrate(description, 0) != 0)
        diag::Notef("line speed %d bit/s, as the adapter table gives for \"%s\"", baud,
                    diag::Visible(description).c_str());
    else
        diag::Notef("line speed %d bit/s, the default", baud);
    port_->SetBaudrate(baud);
    return true;
}

int cSimpleComProc::GetDeviceBaudrate(const std::string& description, int defaultBaud) {
    const sAdapterRow* row = FindAdapter(description);
    return row ? row->baud : defaultBaud;
}

std::string cSimpleComProc::GetPortName() const {
    return open_ ? port_->GetPortName() : std::string();
}

std::string cSimpleComProc::GetDeviceDescription() const {
    return open_ ? port_->GetDescription() : std::string();
}

std::string cSimpleComProc::GetDeviceSerial() const {
    return open_ ? port_->GetSerial() : std::string();
}

int cSimpleComProc::GetComPortNumber() const {
    return open_ ? port_->GetComPortNumber() : -1;
}

void cSimpleComProc::SetBaudrate(int baud) {
    if (port_)
        port_->SetBaudrate(baud);
}

void cSimpleComProc::RestoreLineOnClose() {
    if (port_)
        port_->RestoreLineOnClose();
}

int cSimpleComProc::TryBusPollJob(int address, const std::string& command, std::string& answer,
                                  int polls) {
    if (!port_)
        return kJobTimeout;
    // Pending input is not cleared: it becomes the start of this answer. A
    // frame that did not go out whole gets no answer: this try has failed.
    FrameInto(frame_, address, command);
    if (!port_->SendBuffer(frame_))
        return kJobTimeout;
    // No answer is wanted, so sending is all there is to do; `answer` stays as it was.
    if (polls == 0)
        return kJobOk;
    std::string received;
    bool overgrown = false;  // more than kMaxAnswerBytes came: garbage
    for (int i = 0; i < polls; ++i) {
        clock_.SleepMs(kPollPauseMs);
        // An answer may arrive in pieces over several polls, so they are joined until the text
        // ends in a carriage return.
        received += port_->ReadBuffer();
        if (received.size() > kMaxAnswerBytes) {
            overgrown = true;
            // That byte is enough to notice the closing carriage return, at which the try ends as
            // a bad answer; the buffer stays small however much garbage comes.
            received.erase(0, received.size() - 1);  // only the last byte still counts
        }
        if (!received.empty() && received.back() == '\r') {
            if (overgrown || !IsValidAnswer(received))
                return kJobBadAnswer;
            answer = received;
            return kJobOk;
        }
        // A channel gone for good brings nothing more: no use waiting out
        // this try's polls. Every try is still made, as the port counts them.
        if (port_->Lost())
            break;
    }
    return kJobTimeout;
}

// Only a timeout leads to another try; a bad answer ends the job at once. With 2 polls and 2 tries
// a silent address costs up to 4 pauses of kPollPauseMs. After a failure `answer` is empty.
int cSimpleComProc::BusPollJob(int address, const std::string& command, std::string& answer,
                               int polls, int tries) {
    for (int t = 0; t < tries; ++t) {
        std::string received;
        const int result = TryBusPollJob(address, command, received, polls);
        if (result == kJobOk) {
            answer = received;
            return kJobOk;
        }
        if (result == kJobBadAnswer) {
            answer.clear();
            return kJobBadAnswer;
        }
    }
    answer.clear();
    return kJobTimeout;
}

int cSimpleComProc::BusEchoJob(int address, const std::string& command, const std::string& expected,
                               int polls, int tries) {
    std::string received;
    const int result = BusPollJob(address, command, received, polls, tries);
    if (result != kJobOk)
        return result;
    // Compares the whole frame, address and checksum included. With `polls` 0 nothing is received,
    // so the result is kJobBadAnswer.
    return received == BuildFrame(address, expected) ? kJobOk : kJobBadAnswer;
}

// Sends the text bare, without address or checksum, and discards what arrives within one pause,
// which would otherwise become the start of the next answer. The result is kJobOk in every case
// and says nothing about delivery.
int cSimpleComProc::SingleChar(const std::string& text) {
    if (!port_)
        return kJobOk;
    port_->SendBuffer(text);
    clock_.SleepMs(kPollPauseMs);
    port_->ReadBuffer();
    return kJobOk;
}

// Lists the addresses that give a valid answer to "V"; one whose answer is damaged is left out
// like a silent one.
std::vector<int> cSimpleComProc::Scan(int first, int last, bool include255) {
    std::vector<int> found;
    std::string answer;
    for (int address = first; address <= last; ++address) {
        if (BusPollJob(address, "V", answer, 2, 2) == kJobOk)
            found.push_back(address);
    }
    if (include255 && BusPollJob(255, "V", answer, 2, 2) == kJobOk)
        found.push_back(255);
    return found;
}

std::vector<int> cSimpleComProc::FindKrxs() {
    return Scan(0, 32, true);
}

std::vector<int> cSimpleComProc::FindKrxsExt() {
    // The range already holds 255, so it is not asked for again, which could list it twice.
    return Scan(0, 255, false);
}

int cSimpleComProc::ChangeAddress(int address, int newAddress, int polls, int tries) {
    std::string answer;
    const int result = BusPollJob(address, "!" + itoh(newAddress), answer, polls, tries);
    if (result != kJobOk)
        return result;
    // The device has to confirm under its new address with an empty command: for address 18 "!12"
    // is sent, and "12" with checksum and carriage return must come back.
    return answer == BuildFrame(newAddress, "") ? kJobOk : kJobBadAnswer;
}
