// Network devices (port numbers 300..399): a TCP connection to a bridge that
// passes bytes between the connection and the bus, such as a serial device
// server or ser2net in front of a serial port.
//
// The devices are registered process-wide; port number 300 + i reaches device
// i. The line speed is the bridge's business, so SetBaudrate does nothing.
// Needs the wxWidgets library initialised (wxInitialize), and is used from the
// main thread only.
#pragma once

#include <wx/socket.h>

#include <string>
#include <vector>

#include "transport/comport.h"

class cNetComPort : public cPhysicalComPort, public wxSocketClient {
  public:
    // The usual TCP port of serial device servers.
    static constexpr int kDefaultTcpPort = 10001;
    // How long a connect may take before the bridge counts as unreachable.
    static constexpr int kConnectTimeoutS = 5;
    // A send that hands the socket nothing for this long gives the connection up.
    static constexpr int kSendStallMs = 5000;

    // Connects to network device portNumber - 300 and waits for the outcome;
    // the port stays closed for an unregistered number, a name that does not
    // resolve, a TCP port outside 0..65535, or a connect that is refused or
    // does not complete within kConnectTimeoutS.
    explicit cNetComPort(int portNumber);
    ~cNetComPort() override;

    // Appends a device: the first one added is port number 300, the next 301.
    static void AddNetworkDevice(const std::string& host, int port);
    // Empties the list. The tool never does; tests that run it several times
    // in one process start each run afresh.
    static void ForgetNetworkDevices();

    void SetBaudrate(int /*baud*/) override {}
    // What has arrived, read in 128-byte pieces without waiting, up to
    // kMaxReadBytes (the rest comes with the next read). Nothing once the
    // connection has ended.
    std::string ReadBuffer() override;
    // Hands every byte to the socket, waiting while its buffer is full. A
    // connection that fails, or takes nothing for kSendStallMs, is given up:
    // later sends and reads do nothing.
    void SendBuffer(const std::string& data) override;

    // The registered devices: host name or dotted address, and TCP port.
    static std::vector<std::string> m_Hostnames;
    static std::vector<int> m_NetPorts;

  private:
    // The port stays closed: says why with -v, and keeps it as the problem.
    void Fail(const std::string& why);
    // Ends the connection; `lost` when it has failed rather than stalled.
    void GiveUp(const char* why, bool lost);

    std::string where_;  // host:port, once known
    bool broken_ = false;
    bool toldClosed_ = false;
};
