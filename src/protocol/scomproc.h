// The bus protocol: one channel to the bus and the request/answer jobs on it.
//
// A command frame is itoh(address) + command + itoh(CalcChk(both)) + "\r"; the
// answer comes back in the same shape. Every job sends first, then polls: a
// 25 ms pause on the clock and one non-blocking read, up to `polls` times.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/clock.h"
#include "transport/comport.h"

// Job results.
enum : int { kJobOk = 0, kJobTimeout = 1, kJobBadAnswer = 2 };

// The pause before every read of a poll.
constexpr int kPollPauseMs = 25;

// The most an answer may hold, far above the longest answer of any command (a
// record catalogue of a few thousand characters). Bytes beyond it are garbage:
// the exchange goes on as if they were still there, without keeping them, so
// a later terminator makes a bad answer and a stream that never ends one runs
// into the time-out.
constexpr size_t kMaxAnswerBytes = 16384;

// The whole frame for `command` to `address`, terminator included.
std::string BuildFrame(int address, const std::string& command);

// A complete answer (ends in "\r") is valid when it has at least 5 characters
// and its checksum digits match.
bool IsValidAnswer(const std::string& answer);

class cSimpleComProc {
  public:
    // Opens port `portNumber`, or searches for one when it is negative; the
    // line speed follows the adapter table, `defaultBaud` otherwise.
    cSimpleComProc(int portNumber, int defaultBaud, cClock& clock = SystemClock());
    ~cSimpleComProc();
    cSimpleComProc(const cSimpleComProc&) = delete;
    cSimpleComProc& operator=(const cSimpleComProc&) = delete;

    bool IsOpen() const { return open_; }
    // Why no channel opened: the port's own reason, or what the automatic
    // search found; empty for an open channel.
    const std::string& Problem() const { return problem_; }
    // The open channel has gone during the run (see cPhysicalComPort::Lost).
    bool ChannelLost() const { return port_ && port_->Lost(); }
    std::string LostReason() const { return port_ ? port_->LostReason() : std::string(); }

    static int GetDeviceBaudrate(const std::string& description, int defaultBaud);

    std::string GetPortName() const;
    std::string GetDeviceDescription() const;
    std::string GetDeviceSerial() const;
    int GetComPortNumber() const;
    void SetBaudrate(int baud);
    // The channel's line settings go back to what they were before it opened,
    // when it closes (a channel listed, not used).
    void RestoreLineOnClose();

    int TryBusPollJob(int address, const std::string& command, std::string& answer, int polls);
    int BusPollJob(int address, const std::string& command, std::string& answer, int polls,
                   int tries);
    int BusEchoJob(int address, const std::string& command, const std::string& expected, int polls,
                   int tries);
    // Sends `text` unframed, pauses once and discards what came back.
    int SingleChar(const std::string& text);

    // Addresses that answer "V": 0..32 and 255, or all of 0..255.
    std::vector<int> FindKrxs();
    std::vector<int> FindKrxsExt();

    // Moves the device at `address` to `newAddress`; it must confirm from there.
    int ChangeAddress(int address, int newAddress, int polls, int tries);

    cClock& Clock() { return clock_; }

  private:
    bool TryAdopt(int portNumber, int defaultBaud, bool requireKnownAdapter);
    std::vector<int> Scan(int first, int last, bool include255);

    bool open_ = false;
    std::string problem_;
    std::string passedOver_;  // the first adapter the search did not take
    std::unique_ptr<cComPort> port_;
    cClock& clock_;
    std::string frame_;  // the frame being sent, its buffer reused frame after frame
};
