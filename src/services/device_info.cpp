/*
 * Asks a device for its identity with "V", then for its firmware record with "WR", and prints both
 * as one report. Only the identity decides the exit code; a record that is absent, short or blank
 * just leaves its lines out. The record helpers count in record bytes, which kRecordStart and a
 * factor of two turn into positions in the answer text.
 */
#include "services/device_info.h"

#include <ctime>
#include <string>

#include "common/console.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"
#include "protocol/device_identity.h"

namespace {

const int kPolls = 25;
const int kTries = 3;
const size_t kRecordBytes = 32;
const size_t kRecordStart = 4;  // "aaWR" comes first

// Reads four bytes, highest first: the digits "00000100" give 256. Byte 4 of the record starts at
// character 12 of the answer.
uint32_t RecordWord32(const std::string& answer, size_t byte) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value =
            (value << 8) | static_cast<uint32_t>(HexByteAt(answer, kRecordStart + 2 * (byte + i)));
    }
    return value;
}

void PrintTime(const char* label, uint32_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm utc {};
    // Broken down as UTC, so the report does not depend on the time zone of the machine; 0 seconds
    // prints as 1970-01-01 00:00:00.
    gmtime_r(&t, &utc);
    console::Printf("%s: %04d-%02d-%02d %02d:%02d:%02d\n", label, utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// A record answer must carry all 64 digits before its checksum; a shorter one
// would have the checksum and terminator read as record data.
bool HasWholeRecord(const std::string& answer) {
    // 4 characters of head, 64 digits and 3 of checksum and terminator make 71 the shortest length
    // accepted.
    return answer.size() >= kRecordStart + 2 * kRecordBytes + 3 && answer.compare(2, 2, "WR") == 0;
}

bool IsBlank(const std::string& answer) {
    for (size_t i = 0; i < kRecordBytes; ++i) {
        if (HexByteAt(answer, kRecordStart + 2 * i) != 0xff)
            return false;
    }
    return true;
}

const char* ToolName(int code) {
    switch (code) {
        case 1:
            return "tessark";
        case 2:
            return "vondrel";
        case 3:
            return "saltrewin";
        default:
            return nullptr;
    }
}

}  // namespace

cOutcome ShowDeviceInfo(cSimpleComProc& proc, int address) {
    std::string answer;
    if (proc.BusPollJob(address, "V", answer, kPolls, kTries) != kJobOk || answer[2] != 'V' ||
        !HoldsIdentity(answer)) {
        WriteMsg("error: failed", -1);
        return cOutcome::Exit(1);
    }
    const sIdentity id = DecodeIdentity(answer);
    console::Print("\n");
    console::Printf("device type         : %s (0x%02x)\n", DeviceName(id.type).c_str(), id.type);
    console::Printf("firmware rev        : %i (0x%02x)\n", id.revision, id.revision);

    // The length test has to stand before IsBlank, which reads all 32 bytes without checking the
    // size itself.
    if (proc.BusPollJob(address, "WR", answer, kPolls, kTries) != kJobOk ||
        !HasWholeRecord(answer) || IsBlank(answer)) {
        console::Flush();
        return cOutcome::Exit(0);
    }
    const uint32_t buildTime = RecordWord32(answer, 0);
    const uint32_t programmingTime = RecordWord32(answer, 4);
    // Bytes 8 and 9 of the record, high byte first: the digits "0102" give 258.
    const int buildNumber =
        HexByteAt(answer, kRecordStart + 16) * 256 + HexByteAt(answer, kRecordStart + 18);
    const int tool = HexByteAt(answer, kRecordStart + 20);

    PrintTime("firmware build time ", buildTime);
    console::Printf("build/svn           : %i\n", buildNumber);
    PrintTime("programming time    ", programmingTime);
    // A code without a name drops the whole line instead of printing a number.
    if (const char* name = ToolName(tool))
        console::Printf("programming tool    : %s\n", name);
    console::Flush();
    return cOutcome::Exit(0);
}
