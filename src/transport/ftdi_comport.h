// USB adapters driven through FTDI's D2XX library: port numbers 200..299 are
// the devices of the library's list, 200 the first.
#pragma once

#include "transport/comport.h"
#include "transport/ftdi_dll.h"

class cFtdiComPort : public cPhysicalComPort {
  public:
    // Opens device portNumber-200 at 19200 bit/s and lowers its latency timer
    // when the library can; closed when the library is unavailable or the
    // device does not open or refuses the rate.
    explicit cFtdiComPort(int portNumber);
    ~cFtdiComPort() override;

    void SetBaudrate(int baud) override;
    std::string ReadBuffer() override;
    // A write the library does not take whole prints "FTDI write failed".
    void SendBuffer(const std::string& data) override;
    // Asked of the library on every call; empty when it cannot tell.
    std::string GetDescription() override;
    std::string GetSerial() override;
    bool HasDescription() override { return true; }
    int GetComPortNumber() override;

  private:
    // The buffers the library writes the texts into.
    static constexpr size_t kInfoBufferSize = 256;
    bool ReadDeviceInfo(std::string& serial, std::string& description);

    FtHandle handle_ = nullptr;
};
