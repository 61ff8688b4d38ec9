/*
 * Carries bytes between a host and the simulated devices, with the time passed in by the caller.
 * cLink gathers incoming bytes into frames and hands each to cBus::HandleFrame, which checks it,
 * finds the addressed devices and has SendAnswer turn their payloads into timed chunks, with the
 * faults applied. The link keeps those chunks sorted by time until TakeReady collects them, and
 * NextEventMs tells when something next falls due. The frame, addressee and answer buffers are
 * reused from call to call, so each use starts by resetting them.
 */
#include "bus.h"

#include <algorithm>
#include <cctype>

#include "common/number_text.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"
#include "text.h"

namespace sim {
namespace {

bool IsHexDigit(char c) {
    return HexDigitValue(c) >= 0;
}

// Reads `bytes` into `frame`, reusing its buffers.
void ParseFrame(const std::string& bytes, int64_t nowMs, sFrame& frame) {
    // The frame still holds the fields of the last one, so they are reset before the first return.
    frame.timeMs = nowMs;
    frame.bytes = bytes;
    frame.valid = false;
    frame.address = -1;
    frame.command.clear();
    // Address (2), command (any), checksum (2), terminator.
    if (bytes.size() < 5 || bytes.back() != '\r')
        return;
    // "01V" with two checksum digits and the terminator is 6 bytes: the body is 3 long and the
    // checksum sits at 3 and 4. The shortest frame, 5 bytes, has an empty command, as the address
    // query does.
    const size_t bodyLength = bytes.size() - 3;
    if (!IsHexDigit(bytes[0]) || !IsHexDigit(bytes[1]) || !IsHexDigit(bytes[bodyLength]) ||
        !IsHexDigit(bytes[bodyLength + 1])) {
        return;
    }
    if (CalcChk(std::string_view(bytes).substr(0, bodyLength)) != HexByteAt(bytes, bodyLength))
        return;
    frame.valid = true;
    frame.address = HexByteAt(bytes, 0);
    frame.command.assign(bytes, 2, bodyLength - 2);
}

// Flipping the lowest bit always gives a different checksum: 3a becomes 3b. Both faults together
// still flip it once.
std::string ChecksumDigits(const std::string& body, const sFaults& faults, bool garble) {
    int checksum = CalcChk(body);
    if (faults.badChecksum || garble)
        checksum ^= 0x01;
    std::string digits = itoh(checksum);
    if (faults.upperChecksum) {
        for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return digits;
}

}  // namespace

std::string LogForm(const std::string& bytes) {
    if (!bytes.empty() && bytes.back() == '\r')
        return Escape(bytes.substr(0, bytes.size() - 1));
    return Escape(bytes);
}

cDevice& cBus::AddDevice(sDeviceData data) {
    // Held by pointer, so references handed out here stay valid as more devices are added.
    devices_.push_back(std::make_unique<cDevice>(std::move(data)));
    return *devices_.back();
}

// Matches the main address only, not alsoAt. The first device added wins, and null means none
// matched.
cDevice* cBus::Device(int address) {
    for (const auto& device : devices_) {
        if (device->Address() == address)
            return device.get();
    }
    return nullptr;
}

void cBus::SetKeepHistory(bool keep) {
    keepHistory_ = keep;
    if (!keep)
        ClearLogs();
}

void cBus::ClearLogs() {
    raw_.clear();
    frames_.clear();
    for (const auto& device : devices_) device->ClearReceived();
}

void cBus::Log(const std::string& line) {
    if (log_)
        log_(line);
}

void cBus::Addressees(const sFrame& frame, std::vector<cDevice*>& result) {
    result.clear();
    if (frame.address == kQueryAddress && frame.command.empty()) {
        // The flagged devices answer the address query; without flags, the
        // device with the lowest address does.
        cDevice* lowest = nullptr;
        for (const auto& device : devices_) {
            if (device->Data().answersQuery)
                result.push_back(device.get());
            // With devices 5 and 1 and no flags, 1 answers; of equal addresses the first added
            // wins.
            if (!lowest || device->Address() < lowest->Address())
                lowest = device.get();
        }
        if (result.empty() && lowest)
            result.push_back(lowest);
        return;
    }
    for (const auto& device : devices_) {
        if (device->Address() == frame.address || device->Data().alsoAt == frame.address)
            result.push_back(device.get());
    }
}

void cBus::HandleFrame(const std::string& bytes, int64_t nowMs, std::vector<sChunk>& answers) {
    sFrame& frame = frame_;
    ParseFrame(bytes, nowMs, frame);
    if (keepHistory_) {
        frames_.push_back(frame);
        KeepNewest(frames_, kHistoryEntries);
    }
    // The log lines are made only when somebody reads them.
    if (!frame.valid) {
        if (log_)
            Log("<- " + LogForm(bytes) + " (not a valid frame, ignored)");
        return;
    }
    if (log_)
        Log("<- " + LogForm(bytes));
    // Collected first: an address change moves a device while we go.
    const bool wrongRate = busRate_ > 0 && hostRate_ != busRate_;
    Addressees(frame, addressees_);
    for (cDevice* device : addressees_) {
        // Devices with the bootloader flag skip this check, as cBootloaderBehaviour can compare
        // rates for itself and may run at another rate than the bus.
        if (wrongRate && !device->Data().bootloader) {
            Log("   (garbled for " + itoh(device->Address()) + ": sent at " +
                std::to_string(hostRate_) + " bit/s, the bus runs at " + std::to_string(busRate_) +
                ")");
            continue;
        }
        if (keepHistory_)
            device->NoteReceived(frame.command);
        std::optional<std::string> payload;
        if (frame.address == kQueryAddress && frame.command.empty()) {
            payload = itoh(device->Address());
        } else {
            payload = device->Answer(frame.command);
        }
        if (payload)
            SendAnswer(*device, *payload, nowMs, answers, frame.address);
    }
}

// The faults are tried in a fixed order: a silent device uses up no skipped answers, and a skipped
// answer uses up no bad checksum.
void cBus::SendAnswer(cDevice& device, const std::string& payload, int64_t nowMs,
                      std::vector<sChunk>& answers, int addressed) {
    sFaults& faults = device.Data().faults;
    if (faults.silent)
        return;
    if (faults.skipAnswers > 0) {
        --faults.skipAnswers;
        return;
    }
    if (!faults.flood.empty()) {
        Log("-> " + Escape(faults.flood) + " (over and over, without end)");
        answers.push_back(
            sChunk{nowMs + latencyMs_ + std::max(faults.delayMs, 0), faults.flood, true});
        return;
    }
    const bool garble = faults.badChecksumAnswers > 0;
    if (garble)
        --faults.badChecksumAnswers;
    std::string bytes;
    // Raw bytes go out as given, with no address, checksum, terminator or trailing bytes added.
    if (faults.rawAnswer) {
        bytes = *faults.rawAnswer;
    } else {
        // A device answers from the address it was asked at (its second one
        // included); the address query from its own.
        const int own = addressed == kQueryAddress || addressed != device.Data().alsoAt
                            ? device.Address()
                            : addressed;
        // Address() is read after the command has run, so a device that has moved answers from its
        // new address unless answerFrom is set.
        const int from = faults.answerFrom >= 0 ? faults.answerFrom : own;
        const std::string body = itoh(from) + payload;
        bytes = body + ChecksumDigits(body, faults, garble) + "\r" + faults.trailing;
    }
    // Also keeps the clamp below valid, which needs an upper bound of at least 1.
    if (bytes.empty())
        return;
    if (log_)
        Log("-> " + LogForm(bytes));

    // Pieces one poll apart, so that each lands in a read of its own.
    const size_t pieces =
        std::clamp<size_t>(static_cast<size_t>(std::max(faults.split, 1)), 1, bytes.size());
    const int64_t start = nowMs + latencyMs_ + std::max(faults.delayMs, 0);
    size_t offset = 0;
    for (size_t i = 0; i < pieces; ++i) {
        // Scaled from the whole length, so the last piece ends at the last byte: 10 bytes in 3
        // pieces end at 3, 6 and 10.
        const size_t end = bytes.size() * (i + 1) / pieces;
        answers.push_back(sChunk{start + static_cast<int64_t>(i) * kPollPauseMs,
                                 bytes.substr(offset, end - offset)});
        offset = end;
    }
}

void cLink::Receive(const std::string& bytes, int64_t nowMs) {
    if (bytes.empty())
        return;
    bus_.NoteRaw(bytes);
    // Must come before lastInputMs_ moves, or the pause would measure 0 and an old fragment would
    // join the new bytes.
    Expire(nowMs);
    lastInputMs_ = nowMs;
    std::vector<sChunk>& answers = answers_;
    answers.clear();
    // A piece at a time: up to the next carriage return, which ends a frame,
    // and dropped whenever it grows past kMaxFrameBytes before that.
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t end = bytes.find('\r', pos);
        const size_t stop = end == std::string::npos ? bytes.size() : end;
        while (pos < stop) {
            // partial_ holds at most kMaxFrameBytes here, so take is at least 1 and the loop moves
            // on. The one byte extra is what tips it over the limit; the rest of the line then
            // starts a new fragment.
            const size_t take = std::min(kMaxFrameBytes + 1 - partial_.size(), stop - pos);
            partial_.append(bytes, pos, take);
            pos += take;
            if (partial_.size() > kMaxFrameBytes)
                DropPartial("too long");
        }
        if (end != std::string::npos) {
            partial_ += '\r';
            bus_.HandleFrame(partial_, nowMs, answers);
            partial_.clear();
            pos = end + 1;
        }
    }
    for (auto& chunk : answers) {
        if (chunk.endless) {
            if (flood_.empty()) {  // a flood already going goes on
                flood_ = std::move(chunk.bytes);
                floodNext_ = 0;
                floodFromMs_ = chunk.readyAtMs;
                floodStarted_ = false;
            }
            continue;
        }
        int64_t readyAtMs = chunk.readyAtMs;
        if (lineRate_ > 0) {
            // Answers queue on the line at ten bits a byte. At 19200, 12 bytes ready at 1000 ms
            // take 6250 us and end at 1006250 us, rounded up to 1007 ms so that nothing arrives
            // before its last bit.
            const int64_t startUs = std::max(chunk.readyAtMs * 1000, lineFreeUs_);
            lineFreeUs_ =
                startUs + static_cast<int64_t>(chunk.bytes.size()) * 10 * 1000000 / lineRate_;
            readyAtMs = (lineFreeUs_ + 999) / 1000;
        }
        // After the pieces of equal or earlier time.
        const auto at =
            std::upper_bound(pending_.begin(), pending_.end(), readyAtMs,
                             [](int64_t time, const std::pair<int64_t, std::string>& piece) {
                                 return time < piece.first;
                             });
        // TakeReady and NextEventMs rely on this order, and different device delays can produce
        // chunks out of it.
        pending_.emplace(at, readyAtMs, std::move(chunk.bytes));
    }
    answers.clear();
}

std::string cLink::TakeReady(int64_t nowMs, size_t floodBytes) {
    std::string out;
    size_t ready = 0;
    while (ready < pending_.size() && pending_[ready].first <= nowMs) {
        out += pending_[ready].second;
        ++ready;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ready));
    if (Flooding(nowMs)) {
        floodStarted_ = true;
        out.reserve(out.size() + floodBytes);
        for (size_t i = 0; i < floodBytes; ++i) {
            out += flood_[floodNext_];
            // The position outlives the call: "abc" taken 4 bytes at a time gives "abca", then
            // "bcab". Flooding is false for an empty flood_, so the divisor is never 0.
            floodNext_ = (floodNext_ + 1) % flood_.size();
        }
    }
    return out;
}

bool cLink::Flooding(int64_t nowMs) const {
    return !flood_.empty() && nowMs >= floodFromMs_;
}

// The earliest of the first waiting piece, a flood yet to start and the moment a fragment goes
// stale; empty when none of them is due.
std::optional<int64_t> cLink::NextEventMs() const {
    std::optional<int64_t> next;
    if (!pending_.empty())
        next = pending_.front().first;
    // Only its start: a flood that runs keeps the line busy by itself.
    if (!flood_.empty() && !floodStarted_ && (!next || floodFromMs_ < *next))
        next = floodFromMs_;
    if (!partial_.empty()) {
        // The same instant from which Expire drops the fragment, so a caller that wakes then is
        // not too early.
        const int64_t stale = lastInputMs_ + kStaleInputMs;
        if (!next || stale < *next)
            next = stale;
    }
    return next;
}

void cLink::Expire(int64_t nowMs) {
    if (!partial_.empty() && nowMs - lastInputMs_ >= kStaleInputMs)
        DropPartial("unframed");
}

void cLink::Reset() {
    if (!partial_.empty())
        DropPartial("unframed");
    pending_.clear();
    flood_.clear();
    // Otherwise the next answer would queue behind bytes that were just thrown away.
    lineFreeUs_ = 0;
}

void cLink::DropPartial(const char* why) {
    bus_.Log("<- " + LogForm(partial_) + " (" + why + ", dropped)");
    partial_.clear();
}

}  // namespace sim
