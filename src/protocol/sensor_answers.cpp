/*
 * Reads sensor answers by fixed character positions: the echo at 2, the fields from 6 on, the
 * checksum left out by PayloadEnd. Both parsers check echo and length before they read a field.
 */
#include "protocol/sensor_answers.h"

#include "protocol/frame_codecs.h"

namespace {

const size_t kSerialBytes = 10;

// The answer's text between the address and the checksum ends here.
size_t PayloadEnd(const std::string& answer) {
    // The last 3 characters are two checksum digits and "\r"; the test for 5 keeps the subtraction
    // from wrapping.
    return answer.size() < 5 ? 0 : answer.size() - 3;
}

bool HasEcho(const std::string& answer, const char* echo) {
    return PayloadEnd(answer) >= 4 && answer.compare(2, 2, echo) == 0;
}

}  // namespace

bool issensordevice(const std::string& hostType) {
    static const char* const kHostTypes[] = {"02", "05", "06", "07", "08", "09", "0a", "13"};
    for (const char* type : kHostTypes) {
        if (hostType == type)
            return true;
    }
    return false;
}

bool ParseSensorSummary(const std::string& answer, sSensorSummary& summary) {
    if (!HasEcho(answer, "QQ") || PayloadEnd(answer) < 12)
        return false;
    summary.hostType = answer.substr(6, 2);
    summary.portCount = HexByteAt(answer, 10);
    return true;
}

bool ParseSensorPort(const std::string& answer, sSensorPort& port) {
    const size_t end = PayloadEnd(answer);
    if (!HasEcho(answer, "QI") || end < 8)
        return false;
    // Clears the caller's old serial, which the loop below only appends to.
    port = sSensorPort();
    port.connected = answer.compare(6, 2, "00") != 0;
    if (!port.connected)
        return true;
    if (end < 12)
        return false;
    port.revision = HexByteAt(answer, 8);
    port.typeText = answer.substr(10, 2);
    port.type = HexByteAt(answer, 10);
    // With end at 16 it reads the digits at 12 and 14, then stops, since 18 is past the end.
    for (size_t i = 0; i < kSerialBytes && 12 + 2 * i + 2 <= end; ++i) {
        const int byte = HexByteAt(answer, 12 + 2 * i);
        if (byte == 0)
            break;
        port.serial += static_cast<char>(byte);
    }
    return true;
}
