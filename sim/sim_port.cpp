/*
 * Connects the tool's port interface to a simulated bus through a link that is fed and drained at
 * the clock's current time. The scoped object installs a port factory that calls its own Create,
 * which looks the number up among the attached ones.
 */
#include "sim_port.h"

#include <utility>

namespace sim {

cSimPort::cSimPort(int portNumber, cBus& bus, cClock& clock, sPortInfo info)
    : cPhysicalComPort(portNumber), link_(bus), clock_(clock), info_(std::move(info)) {
    SetOpen(true);
}

std::string cSimPort::ReadBuffer() {
    return link_.TakeReady(clock_.NowMs());
}

void cSimPort::SendBuffer(const std::string& data) {
    link_.Receive(data, clock_.NowMs());
}

cScopedPorts::cScopedPorts(cClock& clock)
    : clock_(clock),
      previous_(SetPortFactory([this](int portNumber) { return Create(portNumber); })) {}

cScopedPorts::~cScopedPorts() {
    // The installed factory holds this object's address, so it must go now. Nested scopes have to
    // end in reverse order, as each puts back the factory it found.
    SetPortFactory(std::move(previous_));
}

void cScopedPorts::Attach(int portNumber, cBus& bus, sPortInfo info) {
    // Attaching a number again starts its open count at 0 and forgets its rate.
    attached_[portNumber] = sAttached{&bus, std::move(info), 0, nullptr};
}

int cScopedPorts::OpenCount(int portNumber) const {
    const auto it = attached_.find(portNumber);
    return it == attached_.end() ? 0 : it->second.opens;
}

int cScopedPorts::Baudrate(int portNumber) const {
    const auto it = attached_.find(portNumber);
    return it == attached_.end() || !it->second.baud ? 0 : *it->second.baud;
}

std::unique_ptr<cPhysicalComPort> cScopedPorts::Create(int portNumber) {
    const auto it = attached_.find(portNumber);
    if (it == attached_.end())
        return nullptr;
    auto port = std::make_unique<cSimPort>(portNumber, *it->second.bus, clock_, it->second.info);
    ++it->second.opens;
    it->second.baud = port->SharedBaudrate();
    return port;
}

}  // namespace sim
