/*
 * Asks a device on the bus what it is and turns numeric type and controller codes into names.
 * AskIdentity sends the query through cSimpleComProc, checks the length and the command letter of
 * what came back, and only then decodes it, since decoding alone cannot tell a missing digit from
 * a 0. The names come from constant tables, so the lookups keep no state.
 */
#include "protocol/device_identity.h"

#include "protocol/frame_codecs.h"
#include "protocol/scomproc.h"

namespace {

// "aaVttrr": address, "V", type and revision digits.
const size_t kIdentityEnd = 7;

struct sName {
    int code;
    const char* name;
};

// clang-format off
const sName kDeviceNames[] = {
    {0x00, "uncrypted MSP"},
    {0x01, "Quorvantix-100"},
    {0x02, "Quorvantix-200"},
    {0x03, "Sorbel-KRX"},
    {0x04, "Sorbel-KRX/W"},
    {0x05, "Tolva-KRX/II"},
    {0x06, "Sorbel-KRX/S"},
    {0x07, "Quorvantix-300"},
    {0x08, "Quorvantix-400"},
    {0x09, "Quorvantix-500"},
    {0x0A, "Quorvantix-600"},
    {0x0B, "Ostrel Leaf Meter"},
    {0x0C, "Ostrel Leaf Meter II"},
    {0x0D, "Quorvantix Key Unit"},
    {0x0E, "Ostrel Micro"},
    {0x11, "Quorvantix-700"},
    {0x1B, "Ostrel Leaf Meter"},
    {0x1E, "Ostrel Micro"},
    {0x40, "Pellan Array"},
    {0x41, "Pellan Array Max"},
    {0x42, "Pellan Array Mini"},
    {0x50, "Vessa Flow"},
    {0x51, "Vessa Flow II"},
    {0x70, "Drellin"},
    {0x71, "Drellin blue"},
    {0x72, "Drellin red"},
    {0x73, "Drellin green"},
    {0x81, "Quorvantix Mini"},
    {0x83, "Wetter Interface"},
    {0x84, "Dali/Schalti"},
    {0x86, "Quorvantix Field"},
    {0x88, "Tarvo-LG"},
    {0xD0, "Busrohling (MSP)"},
    {0xF0, "Modem (GPRS)"},
    {0xF1, "Modem (Iridium)"},
    {0xF5, "ftdi32"},
};
// clang-format on

// clang-format off
const sName kMcuNames[] = {
    {0, "unknown"},
    {1, "TI MSP430F1611"},
    {2, "Atmel mega128x"},
    {7, "TI MSP430F1612"},
    {8, "Atmel xmega128a1"},
    {9, "Atmel xmega256a1"},
    {10, "Atmel xmega384a1"},
    {11, "Atmel xmega128a3"},
    {12, "Atmel xmega256a3(u)"},
    {13, "Atmel xmega32a4(u)"},
    {14, "Atmel xmega128a4(u)"},
    {129, "Sensor uncrypted"},
    {130, "Sensor crypted"},
};
// clang-format on

template <size_t N>
const char* Lookup(const sName (&table)[N], int code) {
    for (const sName& entry : table) {
        if (entry.code == code)
            return entry.name;
    }
    // The codes have gaps, so a miss is a normal result; each caller puts its own fallback text in
    // place of the null.
    return nullptr;
}

}  // namespace

std::string DeviceName(int code) {
    const char* name = Lookup(kDeviceNames, code);
    return name ? name : "";
}

std::string McuName(int code) {
    const char* name = Lookup(kMcuNames, code);
    return name ? name : "-";
}

bool HoldsIdentity(const std::string& answer) {
    // The 3 are two checksum digits and the carriage return, so the shortest identity has 10
    // characters.
    return answer.size() >= kIdentityEnd + 3;
}

sIdentity DecodeIdentity(const std::string& answer) {
    // For "05V0312..." this gives type 3 and revision 0x12, which is 18.
    return {HexByteAt(answer, 3), HexByteAt(answer, 5)};
}

// The outputs are written only on kJobOk; after a failure they hold what they held before.
int AskIdentity(cSimpleComProc& proc, int address, int polls, int tries, std::string& typeText,
                sIdentity& identity) {
    std::string answer;
    const int result = proc.BusPollJob(address, "V", answer, polls, tries);
    if (result != kJobOk)
        return result;
    // The length test comes first, so that answer[2] exists. With `polls` 0 the job succeeds with
    // an empty answer, which is turned down here.
    if (!HoldsIdentity(answer) || answer[2] != 'V')
        return kJobBadAnswer;
    // The type digits as received, where a character that is not a hex digit still shows; in
    // `identity` it counts as 0.
    typeText = answer.substr(3, 2);
    identity = DecodeIdentity(answer);
    return kJobOk;
}
