// The first steps of a run: the channel, the bus listing, the device address;
// and the channel listing, which replaces them.
#pragma once

#include <string>
#include <vector>

#include "app/command_line.h"
#include "common/outcome.h"

class cClock;
class cSimpleComProc;

// The port number a port text names: comN, usbN, net, rfc2217, a bare number; -1 (the
// automatic search) for an empty text or "com" without a number. A number
// past the int range, or one that leaves it when the offset of its kind is
// added, gives a number that opens no channel.
int PortNumberFromText(const std::string& cmdPort);

// "-c net HOST[:PORT]": registers the network device that the first number of
// its range reaches; the TCP port is 10001 unless a colon follows the host.
void RegisterNetworkHost(const std::string& cmdNetHost);

// "-c rfc2217 HOST[:PORT]": registers the remote serial port that the first
// number of its range reaches; the TCP port as for "-c net".
void RegisterRemoteSerialHost(const std::string& cmdNetHost);

// A channel given as one text, as a station file or TESSARK_PORT holds it:
// "net HOST[:PORT]" and "rfc2217 HOST[:PORT]" split into the port text and
// the host; any other text is the port text alone, with no host.
void SplitChannelText(const std::string& channel, std::string& cmdPort, std::string& cmdNetHost);

// The port number of `cmdPort`, after registering the host of a network or
// remote serial port.
int RegisterChannel(const std::string& cmdPort, const std::string& cmdNetHost);

// Opens the channel into gComProc and reports it. Ends the run with exit code 1
// when no channel opens.
cOutcome OpenChannel(const sRunOptions& options, cClock& clock);

// "-b"/"-b+": the devices that answer, with their type and revision.
void ListBus(cSimpleComProc& proc, bool allAddresses);

// Settles gAddress: the automatic address query for the adapters that call
// for it, then the address given on the command line or in the environment.
void ResolveAddress(cSimpleComProc& proc, const sRunOptions& options);

// "-C": every channel that opens, optionally with the devices on it.
void ListChannels(const sRunOptions& options, cClock& clock);
