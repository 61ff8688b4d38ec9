#include "app/run.h"

#include "app/port_selection.h"
#include "app/settings.h"
#include "common/console.h"
#include "common/diagnostics.h"
#include "data/download.h"
#include "data/file_catalogue.h"
#include "firmware/dravik.h"
#include "firmware/update_dispatch.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"
#include "services/config_commands.h"
#include "services/device_info.h"
#include "services/sensor_bus.h"

namespace {

// "-da": the typed number (0..256, as the command line has checked) minus 1;
// 255 without one. So 0 gives -1, whose low byte selects every sensor of a
// firmware file's type, and 256 gives 255, the search.
int SensorAddressFrom(const std::string& text) {
    return text.empty() ? 255 : ParseAddressForm(text) - 1;
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, const EnvLookup& env, cClock& clock) {
    ResetSettings();
    sRunOptions options;
    ReadEnvironment(env, options);
    ParseCommandLine(args, options);
    ApplySettings(options);
    diag::SetEnabled(gVerbose);

    if (!options.cmdValid || options.cmdHelp) {
        PrintHelp(options.argumentCount);
        if (!options.cmdValid)
            diag::Reason(options.cmdProblem);
        return options.cmdValid ? 0 : 1;
    }
    if (options.cmdVersion) {
        PrintVersion();
        return 0;
    }
    if (!options.cmdNewAddress.empty() && !options.cmdCommands.empty()) {
        WriteMsg(
            "It's not really recommended to change the address and issue commands in one "
            "command line!",
            -1);
        return 1;
    }
    if (options.cmdPortList) {
        ListChannels(options, clock);
        return 0;
    }
    int code = RunJobSequence(options, clock).ExitCode();
    // The jobs time out on a channel that has gone; the run still failed.
    if (gComProc && gComProc->ChannelLost()) {
        diag::Reason("the channel was lost: " + gComProc->LostReason());
        code = 1;
    }
    return code;
}

cOutcome RunJobSequence(const sRunOptions& options, cClock& clock) {
    const cOutcome opened = OpenChannel(options, clock);
    if (opened.EndsRun())
        return opened;
    cSimpleComProc& proc = *gComProc;

    if (options.cmdBusScan)
        ListBus(proc, options.cmdBusScanAll);
    ResolveAddress(proc, options);
    if (!cmdDravik.empty())
        DravikChar = static_cast<uint8_t>(ParseAddressForm(cmdDravik) & 0xff);

    if (!options.cmdComment.empty())
        WriteDeviceComment(proc, gAddress, options.cmdComment);
    if (options.cmdSensorList) {
        const cOutcome listed = ListSensors(proc, gAddress);
        if (listed.EndsRun())
            return listed;
    }
    // The file listing, the device information and the download exclude one
    // another, in that order of precedence; only the listing goes on.
    if (options.cmdFileList) {
        const cOutcome listed = ListFiles(proc, gAddress, options.cmdDownloadName);
        if (listed.EndsRun())
            return listed;
    } else if (options.cmdDeviceInfo) {
        return ShowDeviceInfo(proc, gAddress);
    } else if (options.cmdDownload) {
        return DownloadFile(proc, gAddress, options.cmdDownloadName);
    }

    if (!options.cmdNewAddress.empty())
        ChangeDeviceAddress(proc, gAddress, options.cmdNewAddress);
    if (!options.cmdCommands.empty()) {
        ExecuteCommands(proc, gAddress,
                        {options.cmdCommands, options.cmdCommandSlow, options.cmdCommandTries,
                         options.cmdDebugCommands});
    }
    SensorAddress = SensorAddressFrom(options.cmdSensorAddress);
    if (options.cmdWriteSerial) {
        const cOutcome written =
            WriteSensorSerial(proc, gAddress, SensorAddress, options.cmdSerial);
        if (written.EndsRun())
            return written;
    }

    int exitCode = 0;
    if (!options.cmdFirmwareFile.empty()) {
        const eUpdateResult update =
            UpdateFirmware({proc, comtimeout, Speedup},
                           {options.cmdFirmwareFile, options.cmdUpdateAll, gAddress,
                            static_cast<uint8_t>(SensorAddress & 0xff), cmdSensorIgnoreType});
        if (update == eUpdateResult::kNoBinfile)
            return cOutcome::Exit(1);
        // A failed update still gets the wake byte, and then ends the run with 1.
        if (update == eUpdateResult::kFailed)
            exitCode = 1;
    }

    if (!cmdDravik.empty())
        CloseWithDravikChar(proc, DravikChar);
    return cOutcome::Exit(exitCode);
}
