/*
 * Answers questions about port numbers from one constant table, searched row by row.
 */
#include "transport/port_ranges.h"

#include <iterator>

namespace {

constexpr sPortRange kPortRanges[] = {
    {ePortKind::kSerial, 0, 199, "COM", "com"},
    {ePortKind::kUsb, 200, 299, "USB", "usb"},
    {ePortKind::kNet, 300, 399, "NET", "net"},
    {ePortKind::kRfc2217, 400, 499, "RFC2217", "rfc2217"},
};

}  // namespace

const sPortRange& PortRange(ePortKind kind) {
    for (const sPortRange& range : kPortRanges) {
        if (range.kind == kind)
            return range;
    }
    return kPortRanges[0];  // every kind has its row
}

// The rows do not overlap, so the first match is the only one: 250 finds the usb row, while -1 and
// 500 give null.
const sPortRange* FindPortRange(int portNumber) {
    for (const sPortRange& range : kPortRanges) {
        if (range.Holds(portNumber))
            return &range;
    }
    return nullptr;
}

bool IsPortOf(ePortKind kind, int portNumber) {
    return PortRange(kind).Holds(portNumber);
}
