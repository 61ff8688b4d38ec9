// Writing a device's comment and bus address, and free commands typed on the
// command line. None of them ends the run.
#pragma once

#include <string>
#include <vector>

class cSimpleComProc;

// The "Z" command for `comment`: its bytes as hex digits, filled with zero
// bytes to 20; a longer comment is sent whole.
std::string CommentCommand(const std::string& comment);

void WriteDeviceComment(cSimpleComProc& proc, int address, const std::string& comment);

// Moves the device at `address` to the address `newAddress` names (address
// form). The run keeps talking to the old address.
void ChangeDeviceAddress(cSimpleComProc& proc, int address, const std::string& newAddress);

struct sFreeCommands {
    std::vector<std::string> commands;
    std::vector<int> slow;  // 1: wait 120 polls for the answer instead of 10
    int tries = 3;
    bool debug = false;  // echo each command before it is sent
};

// Sends each command in turn and prints each answer's payload, or its error.
void ExecuteCommands(cSimpleComProc& proc, int address, const sFreeCommands& free);
