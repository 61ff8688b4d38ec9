// The simulator as a port of the tool, in the same process: what the tool sends
// reaches the bus at the clock's current time, and a read returns the answer
// pieces whose time has come. With a cVirtualClock a whole exchange runs
// without real waiting.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "protocol/clock.h"
#include "transport/comport.h"

namespace sim {

// What the port reports about its adapter, so that a test can stand in for a
// serial port or for an FTDI adapter with a description and serial number.
struct sPortInfo {
    std::string description;
    std::string serial;
    bool hasDescription = false;
    int comPortNumber = -1;
};

class cSimPort : public cPhysicalComPort {
  public:
    cSimPort(int portNumber, cBus& bus, cClock& clock, sPortInfo info = sPortInfo());

    void SetBaudrate(int baud) override { *baud_ = baud; }
    std::string ReadBuffer() override;
    void SendBuffer(const std::string& data) override;
    std::string GetDescription() override { return info_.description; }
    std::string GetSerial() override { return info_.serial; }
    bool HasDescription() override { return info_.hasDescription; }
    int GetComPortNumber() override { return info_.comPortNumber; }

    // The last rate set; 0 before the first. The shared form outlives the port.
    int Baudrate() const { return *baud_; }
    std::shared_ptr<const int> SharedBaudrate() const { return baud_; }

  private:
    cLink link_;
    cClock& clock_;
    sPortInfo info_;
    std::shared_ptr<int> baud_ = std::make_shared<int>(0);
};

// Puts simulated buses behind port numbers for as long as it lives: while it
// does, cComPort::Open of an attached number gets a cSimPort on that bus, and of
// any other number a port that does not open. Restores the previous port
// factory when it goes.
class cScopedPorts {
  public:
    explicit cScopedPorts(cClock& clock);
    ~cScopedPorts();
    cScopedPorts(const cScopedPorts&) = delete;
    cScopedPorts& operator=(const cScopedPorts&) = delete;

    void Attach(int portNumber, cBus& bus, sPortInfo info = sPortInfo());
    // How many ports were created for `portNumber` so far.
    int OpenCount(int portNumber) const;
    // The last baud rate set on the latest port created for `portNumber`, also
    // after the tool released it; 0 when none was set.
    int Baudrate(int portNumber) const;

  private:
    struct sAttached {
        cBus* bus;
        sPortInfo info;
        int opens = 0;
        std::shared_ptr<const int> baud;
    };
    std::unique_ptr<cPhysicalComPort> Create(int portNumber);

    cClock& clock_;
    std::map<int, sAttached> attached_;
    PortFactory previous_;
};

}  // namespace sim
