// What identifies a recording file to the tool: the id that -l shows and -d
// takes, and the name of the data file it is stored under.
#pragma once

#include <string>

// The file id of a -d text: its leading decimal digits (0 when there are
// none), low 8 bits.
int FileIdFromText(const std::string& cmdDownloadName);

// The two hexadecimal digits that the commands carry for a file id (0..255).
std::string FileIdDigits(int fileId);

// "W24-0007.KRX": the letter, the device number modulo 100 in two digits, the
// file number in at least four.
std::string DataFileName(char letter, int deviceNumber, int fileNumber);
