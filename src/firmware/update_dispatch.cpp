/*
 * Chooses how a firmware file reaches its devices and turns the outcome into one result.
 * UpdateFirmware tests for a sensor image first, so updateAll has no effect on such a file.
 * MassUpdate asks addresses 0 to 32 one after the other and uploads to a match before it asks the
 * next address. Matches compares against the globals multidev and multisubdev, which must hold the
 * image's types before MassUpdate runs.
 */
#include "firmware/update_dispatch.h"

#include <array>

#include "common/console.h"
#include "common/diagnostics.h"
#include "firmware/binfile.h"
#include "firmware/firmware_info.h"
#include "firmware/sensor_upload.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"

namespace {

constexpr int kLastMassAddress = 32;

// kMatching holds only during the upload, whose result replaces it; the summary prints the last
// two states.
enum eMassStatus : int { kNotMatching = 0, kMatching = 1, kUpdated = 2, kUpdateFailed = 3 };

// Sensor images carry their controller code in header byte 2; a raw image has
// no header, whatever its byte 2 holds.
bool IsSensorFile(const std::string& file) {
    return LayoutOf(file) == eBinLayout::kSingle && file.size() > 2 &&
           IsSensorController(static_cast<uint8_t>(file[2]));
}

// Answer positions 4 and 5 carry the device type, 6 and 7 the sub type, in hex: with "0b02" there,
// multidev 11 and multisubdev 2 match. The length test keeps both reads inside the string.
bool Matches(const std::string& answer) {
    return answer.size() >= 8 && answer.compare(2, 2, "VV") == 0 &&
           HexByteAt(answer, 4) == multidev && HexByteAt(answer, 6) == multisubdev;
}

}  // namespace

bool MassUpdate(const sUploadChannel& channel, const std::string& binfile) {
    std::array<int, kLastMassAddress + 1> status{};
    int matching = 0;
    bool errorLines = false;
    for (int address = 0; address <= kLastMassAddress; ++address) {
        status[address] = kNotMatching;
        std::string answer;
        // One try with two polls: an address that does not answer is passed over and is no
        // failure.
        if (channel.proc.BusPollJob(address, "VV", answer, 2, 1) != kJobOk || !Matches(answer))
            continue;
        ++matching;
        status[address] = kMatching;
        console::Printf("Updating #%d\n", address);
        console::Flush();
        bool errorLine = false;
        status[address] =
            UploadFile(channel, address, binfile, 1, &errorLine) == 0 ? kUpdated : kUpdateFailed;
        // An error line counts toward the exit code, as in a single update.
        errorLines |= errorLine;
    }
    if (matching == 0) {
        WriteMsg("\nno matching devices found", 0);
        return true;
    }
    bool allUpdated = true;
    console::Print("\n");
    for (int address = 0; address <= kLastMassAddress; ++address) {
        if (status[address] == kUpdated) {
            console::Printf("#%d successfully updated\n", address);
        } else if (status[address] == kUpdateFailed) {
            console::Printf("#%d Update failed\n", address);
            allUpdated = false;
        }
    }
    console::Print("\n");
    console::Flush();
    // A device can be listed as updated and still make this false: UploadFile returns 0 for a
    // controller-2 device that does not confirm its restart, but reports the error line.
    return allUpdated && !errorLines;
}

eUpdateResult UpdateFirmware(const sUploadChannel& channel, const sUpdateRequest& request) {
    // The file is read here, once: the checks and every upload of the run
    // work on these bytes.
    std::string file;
    std::string why;
    if (!ReadBinfile(request.binfile, file, why)) {
        WriteMsg("ERROR: failed to open binfile", -1);
        diag::Reason(request.binfile + ": " + why);
        return eUpdateResult::kNoBinfile;
    }
    if (IsSensorFile(file)) {
        const int result = UploadSensorBytes(channel.proc, request.address, file,
                                             request.sensorSelection, request.sensorIgnoreType);
        return result == 0 ? eUpdateResult::kDone : eUpdateResult::kFailed;
    }
    if (request.updateAll) {
        if (GetFirmwareData(file) != 0)
            return eUpdateResult::kFailed;
        return MassUpdate(channel, file) ? eUpdateResult::kDone : eUpdateResult::kFailed;
    }
    bool errorLine = false;
    const int result = UploadFile(channel, request.address, file, 0, &errorLine);
    return result == 0 && !errorLine ? eUpdateResult::kDone : eUpdateResult::kFailed;
}
