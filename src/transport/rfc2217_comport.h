// Remote serial ports: a Telnet connection to a serial device server or
// ser2net that speaks the Com Port Control Option (RFC 2217), so that the line
// settings travel over the connection. From the bus protocol's side it is a
// serial port: 8N1 at 19200 bit/s after opening, and SetBaudrate reaches the
// remote line.
//
// The Telnet side (option negotiation, the com-port subnegotiations, doubling
// the byte 0xFF in data) is gensio's telnet(rfc2217) client, driven from the
// one thread of the tool: every call services the library's events without
// waiting, except the open and a line-setting change, which wait for the
// bridge's answer within a bound.
//
// The devices are registered process-wide, like the network devices; the
// first number of the kind's range reaches device 0.
#pragma once

#include <string>
#include <vector>

#include "transport/comport.h"

struct gensio;

class cRfc2217ComPort : public cPhysicalComPort {
  public:
    // How long the connection and the negotiation of the option may take.
    static constexpr int kConnectTimeoutMs = 5000;
    // How long the bridge may take to confirm a line setting.
    static constexpr int kSettingTimeoutMs = 3000;
    // A send the connection takes nothing of for this long gives it up.
    static constexpr int kSendStallMs = 5000;
    // The line speed set at open.
    static constexpr int kOpenBaud = 19200;

    // Connects to device `portNumber` - first of the range, agrees on the
    // com-port option and sets the line to 8N1 at kOpenBaud. Closed when the
    // number names no registered device, the connection fails, or the bridge
    // refuses the option or a setting; -v says which.
    explicit cRfc2217ComPort(int portNumber);
    ~cRfc2217ComPort() override;

    static void AddDevice(const std::string& host, int port);
    // Empties the list; for tests that run the tool several times in one
    // process.
    static void ForgetDevices();
    // "HOST:PORT" of device `index`; empty for an unregistered one.
    static std::string DeviceText(int index);

    // Asks the bridge for `baud` bit/s with 8N1. A rate the bridge does not
    // confirm leaves the old one in force (-v says so).
    void SetBaudrate(int baud) override;
    // What has arrived, Telnet commands taken out, up to kMaxReadBytes; the
    // rest comes with the next read. Nothing once the connection has ended.
    std::string ReadBuffer() override;
    // Every byte goes out as data, whatever its value.
    void SendBuffer(const std::string& data) override;

    // The rate the bridge last confirmed; 0 before any.
    int LineRate() const { return lineRate_; }

    // Called from the library's callbacks.
    void Received(const unsigned char* bytes, size_t count);
    void Lost(int error);

  private:
    struct sSetting;
    bool Setting(const char* what, int value, int& confirmed);
    void Service(int waitMs);
    // The port does not open: `why` becomes its reason, said at once with -v
    // unless `note` is false (the connection went away and said so already).
    void Fail(const std::string& why, bool note = true);
    void GiveUp(const std::string& why);

    gensio* io_ = nullptr;
    std::string where_;
    std::string received_;
    bool broken_ = false;
    int lineRate_ = 0;

    static std::vector<std::string> hosts_;
    static std::vector<int> ports_;
};
