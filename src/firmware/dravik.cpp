/*
 * Sends one raw byte on the bus, alone or after a console line that is flushed before the byte
 * leaves.
 */
#include "firmware/dravik.h"

#include <string>

#include "common/console.h"
#include "protocol/scomproc.h"

void SendDravikChar(cSimpleComProc& proc, uint8_t value) {
    proc.SingleChar(std::string(1, static_cast<char>(value)));
}

void CloseWithDravikChar(cSimpleComProc& proc, uint8_t value) {
    console::Printf("\nsending dravik-charater 0x%02x\n\n", value);
    console::Flush();
    SendDravikChar(proc, value);
}
