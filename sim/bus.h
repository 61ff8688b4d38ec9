// The virtual bus: devices at addresses, fed with the bytes a host sends and the
// time they arrive, answering with pieces of bytes that each become readable at
// a given time. Transport-agnostic: the in-process port, the pseudo-terminal
// and the TCP endpoint each hold a cLink on one shared cBus.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device.h"

namespace sim {

// Address of the address query: the empty command sent here is answered by the
// devices flagged for it with their own address.
constexpr int kQueryAddress = 254;
// Time from the end of a command frame to the first byte of the answer.
constexpr int kDefaultLatencyMs = 5;
// Unterminated input that pauses this long is line noise (a wake byte, say) and
// is dropped before the next bytes are read as a frame.
constexpr int kStaleInputMs = 20;
// Unterminated input longer than this is dropped.
constexpr size_t kMaxFrameBytes = 4096;
// What a flooding device has sent by the time a read looks: as much as a
// fast link holds, far more than a read of the tool takes.
constexpr size_t kFloodReadBytes = 65536;

// A piece of answer bytes and the time from which a read sees it.
struct sChunk {
    int64_t readyAtMs;
    std::string bytes;
    bool endless = false;  // the bytes repeat without end (a flood)
};

// A terminated frame as it arrived, whether or not anybody answered it.
struct sFrame {
    int64_t timeMs = 0;
    std::string bytes;    // terminator included
    bool valid = false;   // hex address and checksum digits, checksum matches
    int address = -1;     // when valid
    std::string command;  // when valid: the text between address and checksum
};

class cBus {
  public:
    using LogFunction = std::function<void(const std::string& line)>;

    cDevice& AddDevice(sDeviceData data);
    const std::vector<std::unique_ptr<cDevice>>& Devices() const { return devices_; }
    // The first device at `address`, or null.
    cDevice* Device(int address);

    void SetLatencyMs(int ms) { latencyMs_ = ms; }

    // The rate the bus runs at; 0 (the default): rates are not looked at. When
    // set, a frame that the host sent at another rate (SetHostRate) reaches
    // only devices with a bootloader, which judge the rate themselves (a
    // bootloader may have switched to a faster one); the others hear garbage.
    void SetBusRate(long bitsPerSecond) { busRate_ = bitsPerSecond; }
    long BusRate() const { return busRate_; }
    // The rate the host's frames are sent at, as its link last saw it.
    void SetHostRate(long bitsPerSecond) { hostRate_ = bitsPerSecond; }
    long HostRate() const { return hostRate_; }
    int LatencyMs() const { return latencyMs_; }

    // Receives one terminated frame (the "\r" included) at `nowMs` and adds the
    // answers it causes to `answers`.
    void HandleFrame(const std::string& frame, int64_t nowMs, std::vector<sChunk>& answers);

    // Every byte received on any link, in order: also bytes that never became a
    // frame, such as a single wake byte. The newest kHistoryBytes at least.
    const std::string& RawLog() const { return raw_; }
    void NoteRaw(const std::string& bytes) {
        if (!keepHistory_)
            return;
        raw_ += bytes;
        KeepNewest(raw_, kHistoryBytes);
    }
    // Every terminated frame received, in order; the newest kHistoryEntries
    // at least.
    const std::vector<sFrame>& Frames() const { return frames_; }
    void ClearLogs();
    // Whether the bus keeps the histories above and each device's received
    // commands (the default). A bus nobody asks about afterwards (a long run,
    // a fuzz input) leaves them empty instead of growing them with every frame.
    void SetKeepHistory(bool keep);
    bool KeepsHistory() const { return keepHistory_; }

    // Receives one line per exchange: "<- " and the frame received, "-> " and the
    // answer sent, control bytes escaped and the final "\r" left out.
    void SetLog(LogFunction log) { log_ = std::move(log); }
    void Log(const std::string& line);

  private:
    void Addressees(const sFrame& frame, std::vector<cDevice*>& result);
    void SendAnswer(cDevice& device, const std::string& payload, int64_t nowMs,
                    std::vector<sChunk>& answers, int addressed);

    std::vector<std::unique_ptr<cDevice>> devices_;
    int latencyMs_ = kDefaultLatencyMs;
    long busRate_ = 0;
    long hostRate_ = 0;
    std::string raw_;
    std::vector<sFrame> frames_;
    bool keepHistory_ = true;
    LogFunction log_;
    // Scratch of HandleFrame, kept so that its buffers are reused frame after frame.
    sFrame frame_;
    std::vector<cDevice*> addressees_;
};

// One host connection to the bus: cuts the incoming bytes into frames and holds
// the answer pieces until their time has come.
class cLink {
  public:
    explicit cLink(cBus& bus) : bus_(bus) {}

    void Receive(const std::string& bytes, int64_t nowMs);
    // The answer bytes readable at `nowMs`, in order; removes them. While a
    // device floods the line, `floodBytes` more of its stream follow.
    std::string TakeReady(int64_t nowMs, size_t floodBytes = kFloodReadBytes);
    // Whether a device floods the line at `nowMs`: reads never run dry.
    bool Flooding(int64_t nowMs) const;
    // The next time something happens by itself: an answer piece becomes
    // readable or unterminated input goes stale. No value when nothing waits.
    std::optional<int64_t> NextEventMs() const;
    // Drops unterminated input that has gone stale by `nowMs`.
    void Expire(int64_t nowMs);
    // Forgets pending input and answers, and ends a flood (the host went away).
    // Unterminated input is logged as dropped, as when it goes stale.
    void Reset();
    // Line time: every answer piece is held back for its time on the wire at
    // `bitsPerSecond` (10 bits a byte: start, 8 data, stop), after the pieces
    // before it. 0 or less: answers take no time on the wire.
    void SetLineRate(long bitsPerSecond) { lineRate_ = bitsPerSecond; }

    cBus& Bus() { return bus_; }

  private:
    void DropPartial(const char* why);

    cBus& bus_;
    std::string partial_;
    int64_t lastInputMs_ = 0;
    // Answer pieces by the time they become readable; equal times keep their order.
    std::vector<std::pair<int64_t, std::string>> pending_;
    std::vector<sChunk> answers_;  // scratch of Receive
    std::string flood_;            // the repeating bytes of a flood; empty: none
    size_t floodNext_ = 0;
    int64_t floodFromMs_ = 0;
    bool floodStarted_ = false;
    long lineRate_ = 0;
    int64_t lineFreeUs_ = 0;  // when the answers on the wire have all arrived
};

// The log form of bytes: escaped, without a final carriage return.
std::string LogForm(const std::string& bytes);

}  // namespace sim
