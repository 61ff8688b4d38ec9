#include "app/command_line.h"

#include <cctype>

#include "app/settings.h"
#include "common/console.h"
#include "protocol/frame_codecs.h"
#include "transport/port_ranges.h"

namespace {

using Args = std::vector<std::string>;

struct sOption {
    const char* name;
    int arguments;  // how many following arguments the option takes
    void (*apply)(sRunOptions& o, const Args& a);
};

// Marks the command line malformed; the first fault is the one reported.
void Refuse(sRunOptions& o, const std::string& why) {
    o.cmdValid = false;
    if (o.cmdProblem.empty())
        o.cmdProblem = why;
}

void AddCommand(sRunOptions& o, const std::string& command, int slow) {
    o.cmdCommands.push_back(command);
    o.cmdCommandSlow.push_back(slow);
}

void SetFirmwareFile(sRunOptions& o, const std::string& file, bool speedup) {
    // A second firmware file makes the command line malformed; it is not kept.
    if (!o.cmdFirmwareFile.empty()) {
        Refuse(o, std::string(speedup ? "-ff" : "-f") + " " + file +
                      ": one firmware file per run, and " + o.cmdFirmwareFile + " came first");
        return;
    }
    o.cmdFirmwareFile = file;
    if (speedup)
        o.speedup = true;
}

// `-c net` and `-c rfc2217` take the host as one more argument; that is handled
// in the pass.
const sOption kOptions[] = {
    {"-h", 0, [](sRunOptions& o, const Args&) { o.cmdHelp = true; }},
    {"--help", 0, [](sRunOptions& o, const Args&) { o.cmdHelp = true; }},
    {"-V", 0, [](sRunOptions& o, const Args&) { o.cmdVersion = true; }},
    {"--version", 0, [](sRunOptions& o, const Args&) { o.cmdVersion = true; }},
    {"-c", 1,
     [](sRunOptions& o, const Args& a) {
         o.cmdPort = a[0];
         o.cmdPortFrom = "-c";
     }},
    {"-a", 1,
     [](sRunOptions& o, const Args& a) {
         o.cmdDeviceAddress = a[0];
         o.cmdDeviceAddressFrom = "-a";
     }},
    {"-n", 1, [](sRunOptions& o, const Args& a) { o.cmdNewAddress = a[0]; }},
    {"-x", 1, [](sRunOptions& o, const Args& a) { o.cmdDravik = a[0]; }},
    {"-q", 0, [](sRunOptions& o, const Args&) { o.quiet = true; }},
    {"-v", 0, [](sRunOptions& o, const Args&) { o.verbose = true; }},
    {"-b", 0, [](sRunOptions& o, const Args&) { o.cmdBusScan = true; }},
    {"-b+", 0,
     [](sRunOptions& o, const Args&) {
         o.cmdBusScan = true;
         o.cmdBusScanAll = true;
     }},
    {"-C", 0,
     [](sRunOptions& o, const Args&) {
         o.cmdPortList = true;
         o.cmdBusScan = false;
     }},
    {"-bd", 1, [](sRunOptions& o, const Args& a) { o.forceBaudrate = ParseAtoi(a[0]); }},
    {"-p", 1, [](sRunOptions& o, const Args& a) { AddCommand(o, a[0], 0); }},
    {"-ps", 1, [](sRunOptions& o, const Args& a) { AddCommand(o, a[0], 1); }},
    {"-pc", 2,
     [](sRunOptions& o, const Args& a) {
         const int value = ::stoi(a[1]);
         AddCommand(o, "C" + a[0] + itoh(value & 0xff), 0);
     }},
    {"-pi", 2,
     [](sRunOptions& o, const Args& a) {
         const int value = ::stoi(a[1]);
         AddCommand(o, "I" + a[0] + itoh((value >> 8) & 0xff) + itoh(value & 0xff), 0);
     }},
    {"-pr", 1, [](sRunOptions& o, const Args& a) { o.cmdCommandTries = ParseAtoi(a[0]); }},
    {"-dbg", 0, [](sRunOptions& o, const Args&) { o.cmdDebugCommands = true; }},
    {"-co", 1, [](sRunOptions& o, const Args& a) { o.cmdComment = a[0]; }},
    {"-db", 0, [](sRunOptions& o, const Args&) { o.cmdSensorList = true; }},
    {"-da", 1, [](sRunOptions& o, const Args& a) { o.cmdSensorAddress = a[0]; }},
    {"-ds", 1,
     [](sRunOptions& o, const Args& a) {
         o.cmdSerial = a[0];
         o.cmdWriteSerial = true;
     }},
    {"-di", 0, [](sRunOptions& o, const Args&) { o.cmdSensorIgnoreType = true; }},
    {"-l", 0, [](sRunOptions& o, const Args&) { o.cmdFileList = true; }},
    {"-I", 0, [](sRunOptions& o, const Args&) { o.cmdDeviceInfo = true; }},
    {"-d", 1,
     [](sRunOptions& o, const Args& a) {
         o.cmdDownloadName = a[0];
         o.cmdDownload = true;
     }},
    {"-f", 1, [](sRunOptions& o, const Args& a) { SetFirmwareFile(o, a[0], false); }},
    {"-ff", 1, [](sRunOptions& o, const Args& a) { SetFirmwareFile(o, a[0], true); }},
    {"-all", 0, [](sRunOptions& o, const Args&) { o.cmdUpdateAll = true; }},
};

const sOption* FindOption(const std::string& name) {
    for (const sOption& option : kOptions) {
        if (name == option.name)
            return &option;
    }
    return nullptr;
}

// The channel words that take the host as one more argument.
bool TakesHost(const std::string& cmdPort) {
    return cmdPort == PortRange(ePortKind::kNet).word ||
           cmdPort == PortRange(ePortKind::kRfc2217).word;
}

bool TakeVariable(const EnvLookup& env, const char* name, std::string& target) {
    const char* value = env(name);
    if (!value)
        return false;
    target = value;
    console::Print(std::string("using ") + value + " from " + name + "\n");
    return true;
}

// A number in the address form that must lie in first..last; `from` names
// where it was given.
void CheckRange(sRunOptions& o, const std::string& from, const std::string& text, int first,
                int last, const char* what) {
    if (text.empty())
        return;
    int value = 0;
    if (ParseAddressFormInRange(text, value) && value >= first && value <= last)
        return;
    Refuse(o, from + " " + text + ": " + what + " (" + itos(first) + ".." + itos(last) + ")");
}

void CheckNumberRanges(sRunOptions& o) {
    CheckRange(o, o.cmdDeviceAddressFrom, o.cmdDeviceAddress, 0, 255, "not a bus address");
    CheckRange(o, "-n", o.cmdNewAddress, 0, 255, "not a bus address");
    // 1..255 name a port; 0 selects every sensor of a firmware file's type and
    // 256 asks for the search. Beyond, the number would wrap onto a port.
    CheckRange(o, "-da", o.cmdSensorAddress, 0, 256, "not a sensor port");
    CheckRange(o, "-x", o.cmdDravik, 0, 255, "not a byte value");
}

// Whether stoi reads a number from `text`: minus signs, then a digit.
bool ReadsAsNumber(const std::string& text) {
    const size_t i = text.find_first_not_of('-');
    return i != std::string::npos && text[i] >= '0' && text[i] <= '9';
}

// A channel text names a serial port ("com..."), an adapter ("usb..."), a
// network device or remote serial port ("net...", "rfc2217...") or a port
// number.
// Any other text (a typo such as "cmo3") would be read as 0, the first serial
// port, which may well be another bus: it is refused instead.
void CheckChannelText(sRunOptions& o) {
    const std::string& text = o.cmdPort;
    if (text.empty() || ReadsAsNumber(text))
        return;
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (ePortKind kind : {ePortKind::kSerial, ePortKind::kUsb, ePortKind::kNet, ePortKind::kRfc2217}) {
        const std::string word = PortRange(kind).word;
        if (lower.compare(0, word.size(), word) == 0)
            return;
    }
    Refuse(o, (o.cmdPortFrom.empty() ? std::string("-c") : o.cmdPortFrom) + " " + text +
                  ": not a channel (comN, usbN, net HOST, rfc2217 HOST or a port number)");
}

std::string MissingValue(const std::string& option) {
    if (option == "-pc" || option == "-pi")
        return option + " needs a name and a value";
    return option + " needs a value";
}

}  // namespace

void ReadEnvironment(const EnvLookup& env, sRunOptions& options) {
    if (TakeVariable(env, "TESSARK_ADDR", options.cmdDeviceAddress))
        options.cmdDeviceAddressFrom = "TESSARK_ADDR";
    if (TakeVariable(env, "TESSARK_PORT", options.cmdPort))
        options.cmdPortFrom = "TESSARK_PORT";
    console::Flush();
}

void ParseCommandLine(const std::vector<std::string>& args, sRunOptions& options) {
    options.argumentCount = args.size();
    size_t i = 0;
    while (i < args.size()) {
        const std::string& name = args[i++];
        const sOption* option = FindOption(name);
        if (!option) {
            Refuse(
                options,
                (name.compare(0, 1, "-") == 0 ? "unknown option " : "unexpected argument ") + name);
            continue;
        }
        const size_t needed = static_cast<size_t>(option->arguments);
        if (args.size() - i < needed) {
            // The option's argument is missing: nothing is stored, and nothing
            // is left to parse.
            Refuse(options, MissingValue(name));
            break;
        }
        const Args values(args.begin() + static_cast<long>(i),
                          args.begin() + static_cast<long>(i + needed));
        i += needed;
        option->apply(options, values);
        if (std::string(option->name) == "-c" && TakesHost(options.cmdPort)) {
            options.comtimeout = 25;
            if (i >= args.size()) {
                Refuse(options, "-c " + options.cmdPort + " needs a host");
                break;
            }
            options.cmdNetHost = args[i++];
        }
    }
    // TESSARK_PORT holds a network device or a remote serial port as one
    // text: "net HOST[:PORT]", "rfc2217 HOST[:PORT]".
    for (ePortKind kind : {ePortKind::kNet, ePortKind::kRfc2217}) {
        const std::string word = std::string(PortRange(kind).word) + " ";
        if (options.cmdPort.compare(0, word.size(), word) != 0)
            continue;
        options.cmdNetHost = options.cmdPort.substr(word.size());
        options.cmdNetHost.erase(0, options.cmdNetHost.find_first_not_of(' '));
        options.cmdPort = PortRange(kind).word;
        options.comtimeout = 25;
    }
    CheckChannelText(options);
    CheckNumberRanges(options);
}

void ApplySettings(const sRunOptions& options) {
    gQuiet = options.quiet;
    gVerbose = options.verbose;
    comtimeout = options.comtimeout;
    ForceBaudrate = options.forceBaudrate;
    Speedup = options.speedup;
    cmdDravik = options.cmdDravik;
    cmdSensorIgnoreType = options.cmdSensorIgnoreType;
}

void PrintHelp(size_t argumentCount) {
    console::Print(
        "\n"
        "Parameters:\n\n"
        "-h       display help and exit\n"
        "-V       print version and exit\n"
        "-c xxx   port (com1, usb0, ..., default is first valid usb device or com port)\n"
        "-a xxx   device address (default: 1)\n"
        "-b       find bus devices [0..30]\n"
        "-b+      find bus devices [0..255]\n"
        "-n xxx   change address\n"
        "-f file  upload file using the bootloader\n\n"
        "-l       list available files\n"
        "-d xxx   download file xxx\n\n");
    if (argumentCount > 1)
        console::Print("Help may not be used together with other parameters\n");
    console::Flush();
}

void PrintVersion() {
    console::Printf("\nvondrel");
    console::Printf(" %s\n\n", " 1.4.24 (2025-03-02) (PRELIMINARY)");
    console::Flush();
}

EnvLookup EnvironmentOf(const std::map<std::string, std::string>& values) {
    return [&values](const char* name) -> const char* {
        auto it = values.find(name);
        return it == values.end() ? nullptr : it->second.c_str();
    };
}
