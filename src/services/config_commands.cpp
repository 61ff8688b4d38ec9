/*
 * Sends a device its comment, a new bus address or a list of free commands, one bus job at a time,
 * and reports on the console. The functions share only the poll and try counts below. None returns
 * a result, so a failed job shows up as printed text alone and the caller carries on.
 */
#include "services/config_commands.h"

#include "common/console.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"

namespace {

const int kPolls = 10;
const int kSlowPolls = 120;
const int kTries = 3;
const size_t kCommentBytes = 20;

}  // namespace

// For "AB" this gives "Z4142" and then eighteen "00" pairs, 41 characters in all.
std::string CommentCommand(const std::string& comment) {
    std::string command = "Z";
    for (unsigned char c : comment) command += itoh(c);
    for (size_t i = comment.size(); i < kCommentBytes; ++i) command += "00";
    return command;
}

void WriteDeviceComment(cSimpleComProc& proc, int address, const std::string& comment) {
    std::string answer;
    if (proc.BusPollJob(address, CommentCommand(comment), answer, kPolls, kTries) == kJobOk) {
        console::Print("Device Comment written: " + comment + "\n");
    } else {
        WriteMsg("ERROR: Writing of Device Comment failed", -1);
    }
    console::Flush();
}

void ChangeDeviceAddress(cSimpleComProc& proc, int address, const std::string& newAddress) {
    const int result = proc.ChangeAddress(address, ParseBusAddress(newAddress), kPolls, kTries);
    if (result == kJobOk)
        return;
    console::Print(std::string("ERROR: Changing of address failed: ") +
                   (result == kJobBadAnswer ? "Bad answer" : "Timeout") + "\n");
    console::Flush();
}

void ExecuteCommands(cSimpleComProc& proc, int address, const sFreeCommands& free) {
    for (size_t i = 0; i < free.commands.size(); ++i) {
        const std::string& command = free.commands[i];
        if (free.debug)
            console::Print("DEBUG: Execute command <" + command + ">\n");
        // The list of slow marks may be shorter than the list of commands; a command without a
        // mark waits the usual 10 polls.
        const bool slow = i < free.slow.size() && free.slow[i] == 1;
        std::string answer;
        const int result =
            proc.BusPollJob(address, command, answer, slow ? kSlowPolls : kPolls, free.tries);
        if (result == kJobOk) {
            // Drops the two address digits in front and the three characters of checksum and
            // terminator behind: of a 12-character answer, the 7 from position 2 are printed.
            console::Print(console::DeviceText(answer.substr(2, answer.size() - 5)));
        } else {
            console::Print("ERROR: " + command +
                           (result == kJobTimeout ? ": Timeout\n" : ": Bad checksum\n"));
        }
        console::Flush();
    }
}
