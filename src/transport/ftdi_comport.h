// USB adapters driven through FTDI's D2XX library: port numbers 200..299 are
// the devices of the library's list, 200 the first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/comport.h"
#include "transport/ftdi_dll.h"

class cFtdiComPort : public cPhysicalComPort {
  public:
    // Opens device portNumber-200 at 19200 bit/s, lowers its latency timer
    // when the library can, and bounds the library's reads and writes in
    // time; closed when the library is unavailable or the device does not
    // open or refuses the rate.
    explicit cFtdiComPort(int portNumber);
    ~cFtdiComPort() override;

    // A rate the adapter refuses leaves the old one in force (said with -v).
    void SetBaudrate(int baud) override;
    std::string ReadBuffer() override;
    // A write the library does not take whole, in its time or at all, prints
    // "FTDI write failed" and fails the exchange (SendFailed).
    void SendBuffer(const std::string& data) override;
    bool SendFailed() const override { return sendFailed_; }
    // Asked of the library on every call; empty when it cannot tell.
    std::string GetDescription() override;
    std::string GetSerial() override;
    bool HasDescription() override { return true; }
    int GetComPortNumber() override;

  private:
    // The buffers the library writes the texts into.
    static constexpr size_t kInfoBufferSize = 256;
    bool ReadDeviceInfo(std::string& serial, std::string& description);
    // "usbN": the adapter as -c names it, in reasons.
    std::string AdapterName() const;
    // Sets the library's time-outs so that a write of `bytes` has time enough
    // at the line speed in force; false when the library refuses.
    bool BoundWrites(size_t bytes);

    FtHandle handle_ = nullptr;
    uint32_t baud_ = 0;            // the line speed the adapter took last
    uint32_t writeTimeoutMs_ = 0;  // the write time-out set; 0: none yet
    bool sendFailed_ = false;
};
