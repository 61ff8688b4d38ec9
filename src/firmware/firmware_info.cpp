/*
 * Prints the firmware information block, and decides whether an image may go out as a mass update.
 * GetFirmwareData checks from coarse to fine: raw size, container layout, header marks,
 * controller, then length and page count. A failing check prints its line and returns -1 before
 * multidev and multisubdev are touched, so those two keep their earlier values unless the whole
 * chain passes.
 */
#include "firmware/firmware_info.h"

#include <ctime>

#include "common/console.h"
#include "common/diagnostics.h"
#include "firmware/binfile.h"
#include "services/identity.h"

uint8_t multidev = 0;
uint8_t multisubdev = 0;

void PrintFirmwareInfo(const sFirmwareInfo& info) {
    const time_t build = static_cast<time_t>(info.buildTime);
    struct tm utc {};
    // The build time counts seconds since 1970 and is shown in UTC, whatever the host's time zone:
    // 86400 prints as 1970-01-02 00:00:00.
    gmtime_r(&build, &utc);
    console::Printf("Controller          : %s\n", McuName(info.controller).c_str());
    console::Printf("Device Type         : %s (0x%02x)\n", DeviceName(info.deviceType).c_str(),
                    info.deviceType);
    console::Printf("Sub Device Type     : 0x%02x\n", info.subType);
    console::Printf("Firmware Size       : %d byte (%d pages)\n", static_cast<int>(info.dataLength),
                    static_cast<int>(info.pages));
    console::Printf("Firmware Revision   : %d (0x%02x)\n", info.revision, info.revision);
    console::Printf("Build Date          : %04d-%02d-%02d %02d:%02d:%02d\n", utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    console::Printf("SVN                 : %d\n\n", info.svn);
    console::Flush();
}

int GetFirmwareData(const std::string& binfile) {
    std::string file;
    if (!ReadBinfile(binfile, file)) {
        WriteMsg("ERROR: failed to open binfile", -1);
        diag::Reason(binfile + ": " + diag::WhyUnreadable(binfile, kMaxBinfileSize));
        return -1;
    }
    if (file.size() == kRawImageSize) {
        WriteMsg("error: mass-update only supported on xmega mcus", -1);
        return -1;
    }
    if (LayoutOf(file) == eBinLayout::kContainer) {
        WriteMsg("error: multicbi-files not supported for mass-update", -1);
        return -1;
    }
    // Either mark alone passes.
    if ((file.size() < 1 || file[0] != 'F') && (file.size() < 2 || file[1] != 'W')) {
        WriteMsg("error: invalid binfile", -1);
        return -1;
    }
    const sImageHeader header = ReadHeader(file);
    if (!IsXmega(header.controller)) {
        WriteMsg("error: mass-update only supported on xmega mcus", -1);
        return -1;
    }
    const sImageGeometry geometry = GeometryOf(header.controller, file.size());
    if (file.size() < geometry.headerLength || geometry.pages == 0) {
        WriteMsg("error: binfile too short", -1);
        return -1;
    }
    console::Print("\n");
    PrintFirmwareInfo({header.controller, header.deviceType, header.subType, geometry.dataLength,
                       geometry.pages, header.revision, header.buildTime, header.svn});
    // Set after the last check. MassUpdate compares each device's answer with these two; a header
    // value above 255 would keep only its low byte here.
    multidev = static_cast<uint8_t>(header.deviceType);
    multisubdev = static_cast<uint8_t>(header.subType);
    return 0;
}
