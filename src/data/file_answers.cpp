/*
 * Small stateless helpers that turn user text and device answers into ids, payloads, numbers and
 * names; only the error exit prints.
 */
#include "data/file_answers.h"

#include "common/console.h"
#include "common/text_printf.h"
#include "protocol/frame_codecs.h"

std::string FileIdDigits(const std::string& cmdDownloadName) {
    return itoh(::stoi(cmdDownloadName) & 0xff);
}

std::string AnswerBody(const std::string& answer) {
    // The length test keeps size() - 3 from wrapping around on a shorter answer.
    return answer.size() >= 3 ? answer.substr(0, answer.size() - 3) : std::string();
}

uint32_t BodyNumber(const std::string& body, size_t pos, size_t digits) {
    uint32_t value = 0;
    // Each digit shifts in four bits: "1A" gives 1, then 26.
    for (size_t i = 0; i < digits && i < 8; ++i)
        value = (value << 4) | static_cast<uint32_t>(HexDigitAt(body, pos + i));
    return value;
}

std::string DataFileName(char letter, int deviceNumber, int fileNumber) {
    // Devices 24 and 124 both give 24 here.
    return StringPrintf("%c%02d-%04d.KRX", letter, deviceNumber % 100, fileNumber);
}

cOutcome FileErrorExit() {
    console::Print("File Error!\n\n");
    console::Flush();
    return cOutcome::Exit(1);
}
