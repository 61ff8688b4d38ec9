// The command line and the two environment variables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// What one run was asked to do. Filled by ReadEnvironment and
// ParseCommandLine; ApplySettings copies the program-wide part into the
// globals of settings.h.
struct sRunOptions {
    bool cmdValid = true;
    // Why the command line is malformed: the first fault found, for the
    // standard-error line; empty while it is well formed.
    std::string cmdProblem;
    bool cmdHelp = false;
    bool cmdVersion = false;
    std::string cmdPort;
    std::string cmdNetHost;
    std::string cmdPortFrom;  // "-c" or "TESSARK_PORT"
    std::string cmdDeviceAddress;
    std::string cmdDeviceAddressFrom;  // "-a" or "TESSARK_ADDR"
    std::string cmdNewAddress;
    std::string cmdSensorAddress;
    std::string cmdSerial;
    bool cmdWriteSerial = false;
    std::string cmdComment;
    bool cmdDownload = false;
    std::string cmdDownloadName;
    std::string cmdFirmwareFile;
    std::vector<std::string> cmdCommands;
    std::vector<int> cmdCommandSlow;
    int cmdCommandTries = 3;
    bool cmdDebugCommands = false;
    bool cmdUpdateAll = false;
    bool cmdBusScan = false;
    bool cmdBusScanAll = false;
    bool cmdPortList = false;
    bool cmdSensorList = false;
    bool cmdFileList = false;
    bool cmdDeviceInfo = false;

    // Program-wide settings taken from the command line.
    bool quiet = false;
    bool verbose = false;
    uint8_t comtimeout = 5;
    int forceBaudrate = 0;
    bool speedup = false;
    std::string cmdDravik;
    bool cmdSensorIgnoreType = false;

    size_t argumentCount = 0;  // arguments after the program name
};

// Looks up an environment variable; null when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// An environment of the given variables only, for runs in the same process
// (tests, fuzzing). `values` must outlive the lookup.
EnvLookup EnvironmentOf(const std::map<std::string, std::string>& values);

// TESSARK_ADDR and TESSARK_PORT: each one that is set is taken and announced
// with a "using ..." line.
void ReadEnvironment(const EnvLookup& env, sRunOptions& options);

// The arguments after the program name, left to right. Bus addresses (-a,
// -n, TESSARK_ADDR) and the byte of -x outside 0..255, and a sensor port
// (-da) outside 1..255, make the command line malformed: on the wire each
// would be cut to its low byte and reach another device.
void ParseCommandLine(const std::vector<std::string>& args, sRunOptions& options);

void ApplySettings(const sRunOptions& options);

void PrintHelp(size_t argumentCount);
void PrintVersion();
