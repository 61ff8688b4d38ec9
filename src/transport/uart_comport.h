// Serial ports COM1..COM200 (port numbers 0..199) on Linux.
//
// Port n opens $TESSARK_COMDIR/com<n+1> when that variable is set, otherwise
// /dev/ttyS*, /dev/ttyUSB* or /dev/ttyACM* by range. The port is held
// exclusively, raw 8N1 at 19200 bit/s, and reads never block.
#pragma once

#include "transport/comport.h"
#include "transport/uart_rate.h"

class cUartComPort : public cPhysicalComPort {
  public:
    explicit cUartComPort(int portNumber);
    ~cUartComPort() override;

    // Any rate the driver takes, standard or not; a rate it refuses, or
    // replaces with a clearly different one, leaves the old rate in force.
    // Also sets 8 data bits, no parity, one stop bit.
    void SetBaudrate(int baud) override;
    std::string ReadBuffer() override;
    // Waits while the driver's queue is full; gives up when the device fails or
    // takes nothing for several seconds. Then waits, within a bound, until the
    // driver's queue is empty, so the bytes have left when it returns.
    void SendBuffer(const std::string& data) override;
    // The node's terminal settings as found at open, and whether it was held
    // exclusive, are put back when the port closes.
    void RestoreLineOnClose() override { restoreOnClose_ = true; }

    // The device node that port `portNumber` uses; empty when none.
    static std::string DevicePath(int portNumber);

  protected:
    // Opens the node at `devicePath` (nothing for an empty path) in the same
    // way, for ports that find their node by other means than the number.
    cUartComPort(int portNumber, const std::string& devicePath);
    int Descriptor() const { return fd_; }

  private:
    int fd_ = -1;
    uart::sSavedLine found_;      // the line settings before this port changed them
    bool foundExclusive_ = false;  // someone had made the node exclusive already
    bool restoreOnClose_ = false;
    std::string path_;
};
