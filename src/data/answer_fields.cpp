/*
 * Cuts protocol answers into their parts and writes ring indices as hexadecimal text; an answer
 * too short for a cut or a test gives an empty string or false.
 */
#include "data/answer_fields.h"

#include "protocol/tools.h"

std::string AnswerBody(const std::string& answer) {
    return answer.size() >= 3 ? answer.substr(0, answer.size() - 3) : std::string();
}

bool Echoes(const std::string& answer, const char* letters) {
    return answer.size() >= 4 && answer.compare(2, 2, letters) == 0;
}

uint32_t BodyNumber(const std::string& body, size_t pos, size_t digits) {
    uint32_t value = 0;
    // Eight digits fill the 32 bits; more would shift the first ones out.
    for (size_t i = 0; i < digits && i < 8; ++i)
        value = (value << 4) | static_cast<uint32_t>(HexDigitAt(body, pos + i));
    return value;
}

std::string IndexDigits(uint32_t index, size_t bytes) {
    std::string digits;
    for (size_t i = bytes; i-- > 0;)
        digits += itoh(static_cast<int>((index >> (8 * i)) & 0xff));
    return digits;
}
