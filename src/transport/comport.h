// The channel as a byte pipe: one abstract port, one facade that picks the
// implementation from the port number.
//
// Port numbers: the ranges of transport/port_ranges.h, one per kind of port.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// The most bytes one ReadBuffer hands over. A device that streams without pause
// cannot keep a read going or fill memory; what is left stays for the next read.
constexpr size_t kMaxReadBytes = 4096;

class cPhysicalComPort {
  public:
    explicit cPhysicalComPort(int portNumber) : portNumber_(portNumber) {}
    virtual ~cPhysicalComPort() = default;
    cPhysicalComPort(const cPhysicalComPort&) = delete;
    cPhysicalComPort& operator=(const cPhysicalComPort&) = delete;

    virtual void SetBaudrate(int baud) = 0;
    // The bytes received since the last call, possibly none. Never waits, and
    // should take no more than kMaxReadBytes at a time.
    virtual std::string ReadBuffer() = 0;
    // Hands every byte of `data` to the device.
    virtual void SendBuffer(const std::string& data) = 0;
    // Whether the last SendBuffer failed to hand every byte over: the
    // exchange it began has then failed. Ports that cannot tell say false.
    virtual bool SendFailed() const { return false; }
    virtual std::string GetDescription() { return std::string(); }
    virtual std::string GetSerial() { return std::string(); }
    virtual bool HasDescription() { return false; }
    virtual int GetComPortNumber() { return -1; }
    // For a port opened only to see that it opens: when it closes, the device
    // gets back the line settings it had before (another program's modem or
    // console uses them). Ports without such settings ignore it.
    virtual void RestoreLineOnClose() {}

    bool IsOpen() const { return open_; }
    int PortNumber() const { return portNumber_; }

    // Why the port did not open, in a person's words ("/dev/ttyS8: No such
    // file or directory"); empty for an open port.
    const std::string& Problem() const { return problem_; }
    // Whether the channel has gone for good during the run (end of stream, the
    // device removed, the adapter failing), and why. Reads and sends still
    // return at once; the exchanges then time out.
    bool Lost() const { return !lostReason_.empty(); }
    const std::string& LostReason() const { return lostReason_; }

  protected:
    void SetOpen(bool open) { open_ = open; }
    void SetProblem(const std::string& why) { problem_ = why; }
    // The first reason counts.
    void MarkLost(const std::string& why) {
        if (lostReason_.empty())
            lostReason_ = why;
    }

  private:
    int portNumber_;
    bool open_ = false;
    std::string problem_;
    std::string lostReason_;
};

// Creates the physical port for a port number; the result may be closed, or
// null when no implementation serves the number.
using PortFactory = std::function<std::unique_ptr<cPhysicalComPort>(int portNumber)>;

// The factory by port-number range: serial, FTDI, network, remote serial.
std::unique_ptr<cPhysicalComPort> CreatePhysicalPort(int portNumber);

// Replaces the factory that cComPort::Open uses (an empty function restores the
// standard one). Tests put simulated ports behind real port numbers this way.
PortFactory SetPortFactory(PortFactory factory);

class cComPort {
  public:
    cComPort() = default;
    virtual ~cComPort() = default;
    cComPort(const cComPort&) = delete;
    cComPort& operator=(const cComPort&) = delete;

    // Opens the port `portNumber` names; true when an open port is held.
    bool Open(int portNumber);

    void SetBaudrate(int baud);
    // At most kMaxReadBytes, in arrival order; a port that hands over more
    // keeps the rest here for the following reads.
    std::string ReadBuffer();
    // False when no port is held or the port did not take every byte.
    bool SendBuffer(const std::string& data);
    std::string GetDescription();
    bool HasDescription();
    std::string GetSerial();
    int GetComPortNumber();
    void RestoreLineOnClose();
    // "COM<n+1>", "USB", "NET" or "RFC2217"; empty when no port is held.
    std::string GetPortName() const;

    // Why the last Open failed; empty after one that succeeded.
    const std::string& Problem() const { return problem_; }
    bool Lost() const { return port_ && port_->Lost(); }
    std::string LostReason() const { return port_ ? port_->LostReason() : std::string(); }

  private:
    std::unique_ptr<cPhysicalComPort> port_;
    std::string problem_;
    int portNumber_ = -1;
    std::string held_;  // read from the port, not yet handed over
};
