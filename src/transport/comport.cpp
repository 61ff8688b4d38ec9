/*
 * Picks the kind of port behind a port number and passes bytes between it and its user. Open asks
 * the replaced factory, or CreatePhysicalPort when none is set, and takes over the new port only
 * if it came back open. The other methods forward to the held port and give empty or default
 * results while there is none. Reads go through a buffer that limits each hand-over, and traffic
 * in both directions is logged when diagnostics are on.
 */
#include "transport/comport.h"

#include <cstdlib>

#include "common/diagnostics.h"
#include "common/number_text.h"
#include "common/text_printf.h"
#include "transport/ftdi_comport.h"
#include "transport/ftdi_sio_comport.h"
#include "transport/net_comport.h"
#include "transport/port_ranges.h"
#include "transport/rfc2217_comport.h"
#include "transport/uart_comport.h"

namespace {

// USB adapters through FTDI's library when it loads, else through the kernel's
// driver. TESSARK_FTDI set to "d2xx" or "kernel" takes only that one.
std::unique_ptr<cPhysicalComPort> CreateUsbPort(int portNumber) {
    const char* choice = std::getenv("TESSARK_FTDI");
    const std::string backend = choice != nullptr ? choice : "";
    cFtdiDllWrapper& library = cFtdiDllWrapper::GetInstance();
    // "d2xx" takes the library even when it did not load; the port then stays closed and reports
    // why. Any value other than the two known ones acts as if the variable were not set.
    const bool throughLibrary = backend == "d2xx" || (backend != "kernel" && library.IsAvailable());
    // Said once: the automatic search asks for a hundred adapters.
    static bool told = false;
    if (!told) {
        told = true;
        if (throughLibrary)
            diag::Notef("USB adapters: through the FTDI library%s",
                        library.IsAvailable() ? "" : (" (" + library.Problem() + ")").c_str());
        else
            diag::Notef("USB adapters: through the kernel's ftdi_sio driver (%s)",
                        backend == "kernel" ? "TESSARK_FTDI=kernel" : library.Problem().c_str());
    }
    if (throughLibrary)
        return std::make_unique<cFtdiComPort>(portNumber);
    return std::make_unique<cFtdiSioComPort>(portNumber);
}

// Built on first use, so a factory can be set even while other static objects are being
// initialised. An empty function means the standard factory.
PortFactory& ActiveFactory() {
    static PortFactory factory;
    return factory;
}

}  // namespace

std::unique_ptr<cPhysicalComPort> CreatePhysicalPort(int portNumber) {
    const sPortRange* range = FindPortRange(portNumber);
    if (!range)
        return nullptr;
    switch (range->kind) {
        case ePortKind::kSerial:
            return std::make_unique<cUartComPort>(portNumber);
        case ePortKind::kUsb:
            return CreateUsbPort(portNumber);
        case ePortKind::kNet:
            return std::make_unique<cNetComPort>(portNumber);
        case ePortKind::kRfc2217:
            return std::make_unique<cRfc2217ComPort>(portNumber);
    }
    return nullptr;
}

PortFactory SetPortFactory(PortFactory factory) {
    // A moved-from std::function is in an unspecified state, so the new value must be assigned
    // right after. The old one goes back to the caller, who can set it again later.
    PortFactory previous = std::move(ActiveFactory());
    ActiveFactory() = std::move(factory);
    return previous;
}

bool cComPort::Open(int portNumber) {
    const PortFactory& factory = ActiveFactory();
    std::unique_ptr<cPhysicalComPort> port =
        factory ? factory(portNumber) : CreatePhysicalPort(portNumber);
    problem_.clear();
    if (port) {
        // A port that came back closed is destroyed when Open returns, so its reason is copied
        // into `problem_`. A port that gives no reason gets a general text, which keeps Problem()
        // from being empty after a failure.
        if (port->IsOpen())
            port_ = std::move(port);
        else
            problem_ = port->Problem().empty() ? "channel " + itos(portNumber) + ": does not open"
                                               : port->Problem();
        portNumber_ = portNumber;
    } else {
        problem_ = "channel " + itos(portNumber) + ": no kind of port has this number";
        diag::Note(problem_);
    }
    return port_ != nullptr;
}

void cComPort::SetBaudrate(int baud) {
    if (port_)
        port_->SetBaudrate(baud);
}

std::string cComPort::ReadBuffer() {
    if (!port_)
        return std::string();
    // The port is asked again only once the held bytes are used up; reading earlier would
    // overwrite them. If a port hands over 10000 bytes, three calls return 4096, 4096 and 1808.
    if (held_.empty())
        held_ = port_->ReadBuffer();
    std::string data;
    if (held_.size() <= kMaxReadBytes) {
        data.swap(held_);
    } else {
        data = held_.substr(0, kMaxReadBytes);
        held_.erase(0, kMaxReadBytes);
    }
    if (!data.empty() && diag::Enabled())
        diag::Notef("%7ld ms  <- %s", diag::ElapsedMs(), diag::Visible(data).c_str());
    return data;
}

bool cComPort::SendBuffer(const std::string& data) {
    if (!port_)
        return false;
    // Logged before the port gets the data, so a send that then fails still appears in the log.
    if (diag::Enabled())
        diag::Notef("%7ld ms  -> %s", diag::ElapsedMs(), diag::Visible(data).c_str());
    port_->SendBuffer(data);
    // Asked straight after the send, because the flag speaks only of the last one. True means that
    // no failure was reported; ports that cannot tell also end up here as true.
    return !port_->SendFailed();
}

std::string cComPort::GetDescription() {
    return port_ ? port_->GetDescription() : std::string();
}

bool cComPort::HasDescription() {
    return port_ ? port_->HasDescription() : false;
}

std::string cComPort::GetSerial() {
    return port_ ? port_->GetSerial() : std::string();
}

int cComPort::GetComPortNumber() {
    return port_ ? port_->GetComPortNumber() : -1;
}

void cComPort::RestoreLineOnClose() {
    if (port_)
        port_->RestoreLineOnClose();
}

std::string cComPort::GetPortName() const {
    if (!port_)
        return std::string();
    const sPortRange* range = FindPortRange(portNumber_);
    if (!range)
        return std::string();
    // Only serial ports carry a number, counted from 1: index 0 of the range is shown as 1. The
    // other kinds show the bare name of their range.
    if (range->kind == ePortKind::kSerial)
        return range->portName + itos(range->Index(portNumber_) + 1);
    return range->portName;
}
