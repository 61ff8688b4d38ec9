// Serves a bus to other processes in real time: pseudo-terminals linked as
// com<N> in a folder (for TESSARK_COMDIR) and a TCP listener on loopback. One
// thread, one poll() over every descriptor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "protocol/clock.h"

namespace sim {

class cServer {
  public:
    explicit cServer(cBus& bus, cClock& clock = SystemClock());
    // Closes everything and removes the links it made.
    ~cServer();
    cServer(const cServer&) = delete;
    cServer& operator=(const cServer&) = delete;

    // Opens a pseudo-terminal in raw mode and links `dir`/com<comNumber> to it
    // (the folder is created when missing; an old link there is replaced).
    // Sets `linkPath`; false with a message in `error`.
    bool AddPty(const std::string& dir, int comNumber, std::string& linkPath, std::string& error);
    // Line time on the pseudo-terminals (on by default): each answer is held
    // back for its time on the wire at the line rate the tool set on its side.
    void SetLineTime(bool on) { lineTime_ = on; }
    // Listens on 127.0.0.1 at `port`, any free port for 0; sets `boundPort`.
    bool AddTcp(int port, int& boundPort, std::string& error);

    // Waits at most `maxWaitMs` (-1: as long as needed) for input, a due answer
    // or `stopFd` becoming readable, and handles what came. False when `stopFd`
    // is readable.
    bool Step(int maxWaitMs, int stopFd = -1);
    // Steps until `stopFd` becomes readable.
    void Run(int stopFd);

  private:
    struct sStream;
    struct sPty;
    void Flush(sStream& stream, int64_t nowMs);
    void ReadPty(sPty& pty, int64_t nowMs);
    void WatchPty(sPty& pty);
    void Accept();
    bool ReadClient(sStream& client, int64_t nowMs);
    int TimeoutMs(int maxWaitMs, int64_t nowMs) const;

    cBus& bus_;
    cClock& clock_;
    std::vector<std::unique_ptr<sPty>> ptys_;
    int listenFd_ = -1;
    std::vector<std::unique_ptr<sStream>> clients_;
    bool lineTime_ = true;
};

}  // namespace sim
