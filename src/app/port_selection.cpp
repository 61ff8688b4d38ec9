#include "app/port_selection.h"

#include <cctype>
#include <limits>

#include "app/settings.h"
#include "common/console.h"
#include "common/diagnostics.h"
#include "protocol/adapter_table.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"
#include "protocol/device_identity.h"
#include "transport/net_comport.h"
#include "transport/port_ranges.h"
#include "transport/rfc2217_comport.h"

namespace {

const int kDefaultBaud = 19200;

// A port number outside every range, and not negative either (that asks for
// the automatic search): it opens no channel.
constexpr int kNoChannel = std::numeric_limits<int>::max();

// The number of `text` plus `offset`; kNoChannel when the number or the sum
// leaves the int range, where a wrapped value could name a real channel.
int OffsetPortNumber(const std::string& text, int offset) {
    int value = 0;
    int sum = 0;
    if (!StoiInRange(text, value) || __builtin_add_overflow(value, offset, &sum))
        return kNoChannel;
    return sum;
}

std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void PrintListingRows(cSimpleComProc& proc, const std::vector<int>& addresses) {
    for (int address : addresses) {
        std::string answer;
        // A device whose answer is too short to hold type and revision gets no
        // row, as one that does not answer again.
        if (proc.BusPollJob(address, "V", answer, 10, 3) == kJobOk && HoldsIdentity(answer)) {
            const sIdentity id = DecodeIdentity(answer);
            const std::string digits = console::DeviceText(answer.substr(3, 4));
            console::Printf("%3d %-20s %3d (0x%s) \n", address, DeviceName(id.type).c_str(),
                            id.revision, digits.c_str());
        }
        console::Flush();
    }
}

// What a scan found: `emptyText` when nothing answered, else `header` and a
// row per device.
void PrintScan(cSimpleComProc& proc, const std::vector<int>& found, const char* emptyText,
               const char* header) {
    if (found.empty()) {
        console::Print(emptyText);
        console::Flush();
        return;
    }
    console::Print(header);
    PrintListingRows(proc, found);
}

bool CallsForAddressQuery(const std::string& description) {
    const sAdapterRow* row = FindAdapter(description);
    return row && row->addressQuery;
}

// The host and TCP port of "HOST[:PORT]": `defaultPort` without a colon; -1,
// which no port accepts, for a number past the int range (it would wrap
// around to some other port).
void SplitHostPort(const std::string& text, int defaultPort, std::string& host, int& port) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        host = text;
        port = defaultPort;
        return;
    }
    host = text.substr(0, colon);
    if (!StoiInRange(text.substr(colon + 1), port))
        port = -1;
}

void ListOneChannel(int n, cSimpleComProc& proc, const sRunOptions& options) {
    const sPortRange* range = FindPortRange(n);
    const bool usb = range && range->kind == ePortKind::kUsb;
    if (!options.cmdBusScan) {
        if (usb) {
            std::string line = range->word + itos(range->Index(n)) + " \"" +
                               console::DeviceText(proc.GetDeviceDescription()) + "\" \"" +
                               console::DeviceText(proc.GetDeviceSerial()) + "\"";
            const int com = proc.GetComPortNumber();
            if (com != -1)
                line += " (com" + itos(com) + ")";
            console::Print(line + "\n");
        } else if (range && range->kind == ePortKind::kRfc2217) {
            console::Print(std::string(range->word) + " " +
                           cRfc2217ComPort::DeviceText(range->Index(n)) + "\n");
        } else {
            console::Print(LowerCase(proc.GetPortName()) + "\n");
        }
        console::Flush();
        return;
    }
    WriteMsg("opened port: " +
                 (usb ? console::DeviceText(proc.GetDeviceDescription()) : proc.GetPortName()),
             0);
    if (ForceBaudrate != 0) {
        diag::Notef("line speed %d bit/s, as -bd asks", ForceBaudrate);
        proc.SetBaudrate(ForceBaudrate);
    }
    console::Flush();
    PrintScan(proc, proc.FindKrxs(), "no devices found\n\n", "adr type                 rev  \n");
}

}  // namespace

int PortNumberFromText(const std::string& cmdPort) {
    const std::string prefix = LowerCase(cmdPort.substr(0, 3));
    const std::string rest = cmdPort.size() > 3 ? cmdPort.substr(3) : std::string();
    const sPortRange& serial = PortRange(ePortKind::kSerial);
    const sPortRange& usb = PortRange(ePortKind::kUsb);
    if (prefix == serial.word)
        return OffsetPortNumber(rest, serial.first - 1);
    if (prefix == usb.word)
        return OffsetPortNumber(rest, usb.first);
    for (ePortKind kind : {ePortKind::kNet, ePortKind::kRfc2217}) {
        if (cmdPort == PortRange(kind).word)
            return PortRange(kind).first;
    }
    if (!cmdPort.empty())
        return OffsetPortNumber(cmdPort, 0);
    return -1;
}

void RegisterNetworkHost(const std::string& cmdNetHost) {
    std::string host;
    int port = -1;
    SplitHostPort(cmdNetHost, cNetComPort::kDefaultTcpPort, host, port);
    cNetComPort::AddNetworkDevice(host, port);
}

void RegisterRemoteSerialHost(const std::string& cmdNetHost) {
    std::string host;
    int port = -1;
    SplitHostPort(cmdNetHost, cNetComPort::kDefaultTcpPort, host, port);
    cRfc2217ComPort::AddDevice(host, port);
}

void SplitChannelText(const std::string& channel, std::string& cmdPort, std::string& cmdNetHost) {
    cmdPort = channel;
    cmdNetHost.clear();
    for (ePortKind kind : {ePortKind::kNet, ePortKind::kRfc2217}) {
        const std::string word = std::string(PortRange(kind).word) + " ";
        if (channel.compare(0, word.size(), word) != 0)
            continue;
        cmdPort = PortRange(kind).word;
        cmdNetHost = channel.substr(word.size());
        cmdNetHost.erase(0, cmdNetHost.find_first_not_of(' '));
    }
}

int RegisterChannel(const std::string& cmdPort, const std::string& cmdNetHost) {
    if (cmdPort == PortRange(ePortKind::kNet).word)
        RegisterNetworkHost(cmdNetHost);
    if (cmdPort == PortRange(ePortKind::kRfc2217).word)
        RegisterRemoteSerialHost(cmdNetHost);
    return PortNumberFromText(cmdPort);
}

cOutcome OpenChannel(const sRunOptions& options, cClock& clock) {
    const int number = RegisterChannel(options.cmdPort, options.cmdNetHost);
    gComProc = std::make_unique<cSimpleComProc>(number, kDefaultBaud, clock);
    if (!gComProc->IsOpen()) {
        WriteMsg("Unable to open communication channel", -1);
        diag::Reason(gComProc->Problem());
        return cOutcome::Exit(1);
    }
    if (ForceBaudrate != 0) {
        diag::Notef("line speed %d bit/s, as -bd asks", ForceBaudrate);
        gComProc->SetBaudrate(ForceBaudrate);
        // A bridge that left the new rate unconfirmed has lost the channel.
        if (gComProc->ChannelLost())
            return cOutcome::Exit(1);
    }
    if (!gQuiet) {
        WriteMsg("Opened port: " + gComProc->GetPortName(), 0);
        const std::string description = gComProc->GetDeviceDescription();
        if (!description.empty())
            WriteMsg("Device description: " + console::DeviceText(description), 0);
    }
    return cOutcome::Continue();
}

void ListBus(cSimpleComProc& proc, bool allAddresses) {
    PrintScan(proc, allAddresses ? proc.FindKrxsExt() : proc.FindKrxs(), "No devices found\n",
              "\nadr type                 rev  \n");
}

void ResolveAddress(cSimpleComProc& proc, const sRunOptions& options) {
    if (!options.cmdBusScan && options.cmdDeviceAddress.empty() &&
        CallsForAddressQuery(proc.GetDeviceDescription())) {
        std::string answer;
        if (proc.BusPollJob(254, "", answer, 10, 3) == kJobOk) {
            gAddress = HexByteAt(answer, 2);
            if (!gQuiet)
                WriteMsg("Device Address: " + itos(gAddress), 0);
        }
    }
    if (!options.cmdDeviceAddress.empty())
        gAddress = ParseBusAddress(options.cmdDeviceAddress);
}

void ListChannels(const sRunOptions& options, cClock& clock) {
    console::Print("\n");
    console::Flush();
    auto probe = [&](int n) {
        gComProc = std::make_unique<cSimpleComProc>(n, kDefaultBaud, clock);
        if (gComProc->IsOpen()) {
            // Opened only to see that it opens: the modem or console that uses
            // the port finds it as it was. A scanned channel was used on the
            // bus and stays as the scan left it.
            if (!options.cmdBusScan)
                gComProc->RestoreLineOnClose();
            ListOneChannel(n, *gComProc, options);
        }
        gComProc.reset();
    };
    for (ePortKind kind : {ePortKind::kUsb, ePortKind::kSerial}) {
        const sPortRange& range = PortRange(kind);
        for (int n = range.first; n <= range.last; ++n) probe(n);
    }
    // A remote serial port given with -c is listed after the local ones.
    if (options.cmdPort == PortRange(ePortKind::kRfc2217).word) {
        RegisterRemoteSerialHost(options.cmdNetHost);
        probe(PortRange(ePortKind::kRfc2217).first);
    }
    console::Print("\n");
    console::Flush();
}
