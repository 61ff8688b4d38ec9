// The port numbering: one int names every channel, by ranges of one kind each.
// Everything that turns a number into a kind, a kind into numbers, or a
// channel into its name or listing line asks this table.
#pragma once

#include <string>

enum class ePortKind { kSerial, kUsb, kNet, kRfc2217 };

struct sPortRange {
    ePortKind kind;
    int first;
    int last;
    // What the facade's GetPortName shows; the serial kind adds the COM number.
    const char* portName;
    // The channel word on the command line: "com", "usb", "net", "rfc2217".
    const char* word;

    bool Holds(int portNumber) const { return portNumber >= first && portNumber <= last; }
    // The index of `portNumber` within the range: the COM number - 1, the
    // adapter index, the network device.
    int Index(int portNumber) const { return portNumber - first; }
};

// The range of one kind.
const sPortRange& PortRange(ePortKind kind);

// The range that holds `portNumber`; null for a number that names no channel.
const sPortRange* FindPortRange(int portNumber);

// Whether `portNumber` is of `kind`.
bool IsPortOf(ePortKind kind, int portNumber);
