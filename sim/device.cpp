/*
 * Turns a command text into an answer payload or into silence. Answer tries the free commands,
 * then the added behaviours in order, then the standard commands, and last the default answer; the
 * first to take the command ends the search. Behaviours are handed the device itself, so they can
 * change its data while answering, and the next command sees the change.
 */
#include "device.h"

#include <utility>

#include "protocol/frame_codecs.h"
#include "text.h"

namespace sim {

sDeviceData DeviceData(int address, int type, int revision) {
    sDeviceData data;
    data.address = address;
    data.type = type;
    data.revision = revision;
    return data;
}
namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

cDevice::cDevice(sDeviceData data) : data_(std::move(data)) {
    // Moving leaves null pointers behind in the data's list, hence the clear. AddBehaviour skips
    // null entries, so Answer can call each behaviour unchecked.
    for (auto& behaviour : data_.behaviours) AddBehaviour(std::move(behaviour));
    data_.behaviours.clear();
}

void cDevice::AddBehaviour(std::shared_ptr<cBehaviour> behaviour) {
    if (behaviour)
        behaviours_.push_back(std::move(behaviour));
}

std::optional<std::string> cDevice::Answer(const std::string& command) {
    const auto free = data_.commands.find(command);
    if (free != data_.commands.end())
        return free->second;

    // The behaviours added, then the standard commands; the first that takes
    // the command decides.
    cStandardBehaviour standard;
    std::string payload;
    // Those there when the command came; indexed, as a behaviour could add one.
    const size_t count = behaviours_.size();
    // The extra round at i == count is the standard behaviour: with two added ones, rounds 0 and 1
    // ask them and round 2 asks it.
    for (size_t i = 0; i <= count; ++i) {
        cBehaviour* behaviour = i < count ? behaviours_[i].get() : &standard;
        switch (behaviour->Handle(*this, command, payload)) {
            case cBehaviour::eResult::kAnswer:
                return payload;
            case cBehaviour::eResult::kSilent:
                return std::nullopt;
            case cBehaviour::eResult::kNotMine:
                break;
        }
    }
    return data_.defaultAnswer;
}

cBehaviour::eResult cStandardBehaviour::Handle(cDevice& device, const std::string& command,
                                               std::string& payload) {
    sDeviceData& data = device.Data();
    if (command == "V") {
        payload = "V" + itoh(data.type) + itoh(data.revision);
        return eResult::kAnswer;
    }
    if (command == "VV") {
        // Silent rather than not mine: otherwise the default answer, if set, would go out for a
        // command this device leaves unanswered.
        if (data.subType < 0)
            return eResult::kSilent;
        payload = "VV" + itoh(data.type) + itoh(data.subType) + itoh(data.bootState);
        return eResult::kAnswer;
    }
    if (command.size() == 3 && command[0] == '!' && IsHexDigit(command[1]) &&
        IsHexDigit(command[2])) {
        // Moves, then confirms from the new address with an empty payload.
        data.address = HexByteAt(command, 1);
        payload.clear();
        return eResult::kAnswer;
    }
    if (!command.empty() && command[0] == 'Z') {
        std::string bytes;
        // Decoded into a local first, so that bad hex leaves the previous comment in place.
        if (!FromHex(command.substr(1), bytes))
            return eResult::kSilent;
        data.comment = bytes;
        payload = "Z";
        return eResult::kAnswer;
    }
    if (command == "WR") {
        if (!data.firmwareRecord)
            return eResult::kSilent;
        payload = "WR" + ToHex(*data.firmwareRecord);
        return eResult::kAnswer;
    }
    return eResult::kNotMine;
}

}  // namespace sim
