/*
 * Turns the -d text into a file id of 0..255 (300 becomes 44) and builds the two names made from
 * numbers.
 */
#include "data/file_identity.h"

#include "common/text_printf.h"
#include "protocol/tools.h"

int FileIdFromText(const std::string& cmdDownloadName) {
    return ::stoi(cmdDownloadName) & 0xff;
}

std::string FileIdDigits(int fileId) {
    return itoh(fileId & 0xff);
}

std::string DataFileName(char letter, int deviceNumber, int fileNumber) {
    return StringPrintf("%c%02d-%04d.KRX", letter, deviceNumber % 100, fileNumber);
}
