/*
 * Plays a simulated device's bootloader: it answers identity requests, keeps written pages in
 * memory and shows the faults its setup asks for. Handle passes each command to Application or
 * Bootloader, depending on running_; the entry command sets that flag through Enter, and "E"
 * clears it. Bootloader leaves erases and pages to Write, which fills flash_ and order_.
 * ParseBootloaderKey works apart from this and only fills in a setup, before a behaviour is made
 * from it.
 */
#include "bootloader_behaviour.h"

#include <cstdlib>
#include <utility>

#include "protocol/frame_codecs.h"
#include "text.h"

namespace sim {
namespace {

constexpr int kBootAddress = 255;
// The header starts lineRate_ at the same value, written out there, so both must change together.
constexpr int kStandardRate = 19200;
constexpr int kFastRate = 230400;

// Digit values from 0 to 15 never set the sign bit, so a single -1 decides. An empty text passes.
bool AllHex(std::string_view text) {
    // A character that is no digit reads as -1 and leaves `bad` negative.
    int bad = 0;
    for (const char c : text) bad |= HexDigitValue(c);
    return bad >= 0;
}

bool AtBootAddress(eBootloaderKind kind) {
    return kind != eBootloaderKind::kCrypted;
}

}  // namespace

cBootloaderBehaviour::cBootloaderBehaviour(sBootloaderSetup setup, std::function<int()> hostRate)
    : setup_(setup), hostRate_(std::move(hostRate)) {}

std::string cBootloaderBehaviour::State() const {
    switch (setup_.kind) {
        case eBootloaderKind::kCrypted255:
            return "01";
        case eBootloaderKind::kCrypted:
            return "02";
        case eBootloaderKind::kUncrypted:
            break;
    }
    return "00";
}

cBehaviour::eResult cBootloaderBehaviour::Handle(cDevice& device, const std::string& command,
                                                 std::string& payload) {
    // A wrong-address acknowledgement is one answer only.
    if (restoreAnswerFrom_) {
        // Put back at the next command, not straight after the answer: the bus reads answerFrom
        // only once Handle has returned.
        device.Data().faults.answerFrom = *restoreAnswerFrom_;
        restoreAnswerFrom_.reset();
    }
    const int host = hostRate_ ? hostRate_() : 0;
    // A host rate of 0 means unknown and skips the check. Otherwise a host still at the old rate
    // after an accepted switch gets silence.
    if (host != 0 && host != lineRate_)
        return eResult::kSilent;  // garbled at the wrong rate
    if (appAddress_ < 0)
        appAddress_ = device.Address();
    return running_ ? Bootloader(device, command, payload) : Application(device, command);
}

// The application knows the entry command: "PP" on devices with a sub device
// type, "P" on the others and for the uncrypted bootloader.
cBehaviour::eResult cBootloaderBehaviour::Application(cDevice& device, const std::string& command) {
    const bool uncrypted = setup_.kind == eBootloaderKind::kUncrypted;
    // A negative subType means the device has none. A crypted device with subType 3 enters on "PP"
    // and takes "P" as not its own.
    const std::string entry = !uncrypted && device.Data().subType >= 0 ? "PP" : "P";
    if (command != entry)
        return eResult::kNotMine;
    if (!setup_.noEntry)
        Enter(device);
    return eResult::kSilent;  // resets into the bootloader
}

// Call it only while the application runs: it saves the present address before moving, and a
// second call at 255 would save 255 and lose the way back.
void cBootloaderBehaviour::Enter(cDevice& device) {
    running_ = true;
    appAddress_ = device.Address();
    if (AtBootAddress(setup_.kind))
        device.Data().address = kBootAddress;
    // The uncrypted bootloader still answers its identity at the
    // application's address: that is how a device already in it is known.
    if (setup_.kind == eBootloaderKind::kUncrypted && appAddress_ != kBootAddress)
        device.Data().alsoAt = appAddress_;
}

cBehaviour::eResult cBootloaderBehaviour::Bootloader(cDevice& device, const std::string& command,
                                                     std::string& payload) {
    sDeviceData& data = device.Data();
    const bool uncrypted = setup_.kind == eBootloaderKind::kUncrypted;
    if (command == "V" || (uncrypted && command == "V0000")) {
        // Type 0x70 with the kCrypted255 bootloader gives "V7001", type then state; the uncrypted
        // one reports type 0.
        payload = "V" + itoh(uncrypted ? 0 : data.type) + State();
        return eResult::kAnswer;
    }
    if (command == "VV" && !uncrypted && data.subType >= 0) {
        payload = "VV" + itoh(data.type) + itoh(data.subType) + State();
        return eResult::kAnswer;
    }
    if (command == "E") {
        if (setup_.noRestart)
            return eResult::kSilent;
        // Undoes Enter and any rate switch, so the application is back at its old address and at
        // 19200. The written flash stays.
        running_ = false;
        ++restarts_;
        data.address = appAddress_;
        data.alsoAt = -1;
        lineRate_ = kStandardRate;
        return eResult::kSilent;
    }
    // The digits are the new rate in hexadecimal: 0x38400 is 230400 and 0x4b00 is 19200.
    if ((command == "TR00038400" || command == "TR00004b00") && !uncrypted) {
        if (setup_.baudSwitch == eBaudSwitch::kRefused)
            return eResult::kSilent;
        // Only kAccepted changes the rate; kDeaf goes on to the same acknowledgement without
        // switching.
        if (setup_.baudSwitch == eBaudSwitch::kAccepted)
            lineRate_ = command == "TR00038400" ? kFastRate : kStandardRate;
        payload.clear();
        return eResult::kAnswer;
    }
    // Two letters and 64 hex digits, so 66 characters carry the 32-byte record.
    if (command.size() == 66 && command.compare(0, 2, "WW") == 0 && !uncrypted) {
        std::string record;
        if (!FromHex(std::string_view(command).substr(2), record) || setup_.infoFails)
            return eResult::kSilent;
        info_ = record;
        payload.clear();
        return eResult::kAnswer;
    }
    // The page number here, the data in Write: each digit is read once.
    if (command.size() >= 5 && command[0] == 'P' && AllHex(std::string_view(command).substr(1, 4)))
        return Write(device, command, payload);
    return eResult::kSilent;  // the bootloader knows nothing else
}

// "P" with a four-digit page number: "7fff" or "ffff" erase (with the firmware
// revision or the erase block), any other number is a page and its data.
cBehaviour::eResult cBootloaderBehaviour::Write(cDevice& device, const std::string& command,
                                                std::string& payload) {
    const bool uncrypted = setup_.kind == eBootloaderKind::kUncrypted;
    // "P0102" gives 0x01 << 8 | 0x02, which is page 258.
    const int page = (HexByteAt(command, 1) << 8) | HexByteAt(command, 3);
    std::string data;
    if (!FromHex(std::string_view(command).substr(5), data))
        return eResult::kSilent;
    payload = "P";
    if (page == 0x7fff || page == 0xffff) {
        // The data length tells a proper erase: none for the uncrypted kind, 1 byte with 7fff or
        // 16 with ffff for the crypted ones. Both numbers end in this branch, so they are never
        // stored as pages and the page faults do not touch them.
        const bool fits = uncrypted ? page == 0x7fff && data.empty()
                                    : (page == 0x7fff && data.size() == 1) ||
                                          (page == 0xffff && data.size() == 16);
        if (!fits || setup_.eraseFails)
            return eResult::kSilent;
        flash_.clear();
        order_.clear();
        ++erases_;
        return eResult::kAnswer;
    }
    if (data.empty() || page == setup_.failPage)
        return eResult::kSilent;
    // Only this page moves the count: tries 1 and 2 are silent, 3 is acknowledged, 4 and 5 are
    // silent again. Silent tries store nothing.
    if (page == setup_.thirdTryPage && ++triesOfThirdTryPage_ % 3 != 0)
        return eResult::kSilent;
    // A repeated page replaces its bytes here but is added to order_ again: pages 1, 1, 2 leave
    // two entries in flash_ and three in order_.
    flash_[page] = std::move(data);
    order_.push_back(page);
    if (page == setup_.wrongAddressPage) {
        // The page is stored all the same; only the sender looks wrong. The old setting is saved
        // first, for Handle to restore. A device at 255 answers from 256 & 0xff, which is 0.
        restoreAnswerFrom_ = device.Data().faults.answerFrom;
        device.Data().faults.answerFrom = (device.Address() + 1) & 0xff;
    }
    return eResult::kAnswer;
}

std::shared_ptr<cBootloaderBehaviour> AddBootloader(cDevice& device, const sBootloaderSetup& setup,
                                                    std::function<int()> hostRate) {
    auto behaviour = std::make_shared<cBootloaderBehaviour>(setup, std::move(hostRate));
    device.AddBehaviour(behaviour);
    // The constructor is given no device, so a bootloader that already runs is entered here.
    if (setup.running)
        behaviour->Enter(device);
    return behaviour;
}

bool ParseBootloaderKey(const std::string& key, const std::string& value, sBootloaderSetup& setup,
                        std::string& error) {
    auto number = [&](int& out) {
        char* end = nullptr;
        const long parsed = std::strtol(value.c_str(), &end, 0);
        // Base 0 reads "0x10" as 16 and "010" as 8. An empty value needs its own test, since
        // strtol then also stops at the terminator. Overflow returns an extreme long and fails the
        // range, and -1, which means no page, is refused.
        if (value.empty() || *end != '\0' || parsed < 0 || parsed > 0xffff) {
            error = "\"" + value + "\" is not a page number from 0 to 65535";
            return false;
        }
        out = static_cast<int>(parsed);
        return true;
    };
    auto flag = [&](bool& out) {
        if (value == "yes" || value == "true" || value == "on" || value == "1") {
            out = true;
            return true;
        }
        if (value == "no" || value == "false" || value == "off" || value == "0") {
            out = false;
            return true;
        }
        error = "\"" + value + "\" is not yes or no";
        return false;
    };
    if (key == "bootloader") {
        if (value == "crypted255") {
            setup.kind = eBootloaderKind::kCrypted255;
        } else if (value == "crypted") {
            setup.kind = eBootloaderKind::kCrypted;
        } else if (value == "uncrypted") {
            setup.kind = eBootloaderKind::kUncrypted;
        } else {
            error = "expected crypted255, crypted or uncrypted";
            return false;
        }
        return true;
    }
    if (key == "bootloader_running")
        return flag(setup.running);
    if (key == "bootloader_no_entry")
        return flag(setup.noEntry);
    if (key == "bootloader_erase_fails")
        return flag(setup.eraseFails);
    if (key == "bootloader_fail_page")
        return number(setup.failPage);
    if (key == "bootloader_third_try_page")
        return number(setup.thirdTryPage);
    if (key == "bootloader_wrong_address_page")
        return number(setup.wrongAddressPage);
    if (key == "bootloader_info_fails")
        return flag(setup.infoFails);
    if (key == "bootloader_no_restart")
        return flag(setup.noRestart);
    if (key == "bootloader_baud_switch") {
        if (value == "accepted") {
            setup.baudSwitch = eBaudSwitch::kAccepted;
        } else if (value == "refused") {
            setup.baudSwitch = eBaudSwitch::kRefused;
        } else if (value == "deaf") {
            setup.baudSwitch = eBaudSwitch::kDeaf;
        } else {
            error = "expected accepted, refused or deaf";
            return false;
        }
        return true;
    }
    error = "unknown key";
    return false;
}

}  // namespace sim
