#include "firmware/bootloader_upload.h"

#include <ctime>

#include "common/console.h"
#include "common/diagnostics.h"
#include "firmware/binfile.h"
#include "firmware/firmware_info.h"
#include "protocol/scomproc.h"
#include "protocol/tools.h"

int gAddressBoot = 255;

namespace {

constexpr int kBootAddress = 255;
constexpr int kStandardBaud = 19200;
constexpr int kFastBaud = 230400;
constexpr int kNoSubType = 0xff;

// Bootloader states reported in the identity answer.
const char* const kStateUncrypted = "00";
const char* const kStateCrypted255 = "01";

// `count` characters of `text` from `pos`; fewer, or none, past its end.
std::string Part(const std::string& text, size_t pos, size_t count) {
    return pos < text.size() ? text.substr(pos, count) : std::string();
}

bool IsVAnswer(const std::string& answer) {
    return Part(answer, 2, 1) == "V";
}

// Positions 5-6 of an identity answer: the bootloader state while a bootloader
// runs, the firmware revision while the application does.
std::string StateOf(const std::string& answer) {
    return Part(answer, 5, 2);
}

std::string PageCommand(int page, const std::string& data) {
    return "P" + itoh(page >> 8) + itoh(page & 0xff) + HexText(data);
}

// Local wall-clock time read as if it were standard time, in seconds.
uint32_t ProgrammingTime() {
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    local.tm_isdst = 0;
    return static_cast<uint32_t>(mktime(&local));
}

void PutBigEndian(std::string& bytes, size_t offset, uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes[offset + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
}

class cUpload {
  public:
    cUpload(const sUploadChannel& channel, int address)
        : proc_(channel.proc),
          comtimeout_(channel.comtimeout),
          speedup_(channel.speedup),
          address_(address) {}

    int Run(const std::string& binfile, uint8_t noInfo);
    bool ErrorLine() const { return errorLine_; }

  private:
    int Fail(const std::string& line) {
        Error(line);
        return -1;
    }
    void Error(const std::string& line) {
        errorLine_ = true;
        WriteMsg(line, -1);
    }
    bool Identify();
    bool SelectImage();
    bool EnterCryptedBootloader();
    bool EnterUncryptedBootloader();
    int Procedure();
    int Xmega();
    void SwitchToFastRate();
    int Msp(int vectorPage);
    int Raw();
    int Mega();
    bool StartApplication(int bootAddress, int appAddress, int attempts, bool identityAnswer,
                          const std::string& bootState);

    cSimpleComProc& proc_;
    uint8_t comtimeout_;
    bool& speedup_;
    int address_;
    bool errorLine_ = false;

    std::string image_;  // the file, or its selected section
    bool raw_ = false;
    bool container_ = false;
    uint32_t programmingTime_ = 0;
    sImageHeader header_;
    sImageGeometry geometry_;

    int deviceType_ = 0;
    int subType_ = kNoSubType;
    std::string state_;  // bootloader state of the identity answer
};

int cUpload::Run(const std::string& binfile, uint8_t noInfo) {
    console::Print("\n");
    console::Flush();
    if (!ReadBinfile(binfile, image_)) {
        diag::Reason(binfile + ": " + diag::WhyUnreadable(binfile, kMaxBinfileSize));
        return Fail("ERROR: failed to open binfile");
    }
    programmingTime_ = ProgrammingTime();
    const eBinLayout layout = LayoutOf(image_);
    raw_ = layout == eBinLayout::kRaw;
    container_ = layout == eBinLayout::kContainer;

    if (!Identify())
        return Fail("ERROR: V-command failed");
    if (raw_) {
        header_.controller = kMcuMsp1611;
        return EnterUncryptedBootloader() ? Procedure() : -1;
    }
    if (!SelectImage())
        return -1;
    if (noInfo == 0) {
        PrintFirmwareInfo({header_.controller, deviceType_, subType_, geometry_.dataLength,
                           geometry_.pages, header_.revision, header_.buildTime, header_.svn});
    }
    return EnterCryptedBootloader() ? Procedure() : -1;
}

bool cUpload::Identify() {
    std::string answer;
    if (proc_.BusPollJob(address_, "VV", answer, 25, 5) == kJobOk && Part(answer, 2, 2) == "VV") {
        deviceType_ = HexByteAt(answer, 4);
        subType_ = HexByteAt(answer, 6);
        state_ = Part(answer, 8, 2);
        return true;
    }
    if (proc_.BusPollJob(address_, "V", answer, 25, 5) != kJobOk || !IsVAnswer(answer))
        return false;
    deviceType_ = HexByteAt(answer, 3);
    subType_ = kNoSubType;
    state_ = StateOf(answer);
    return true;
}

// The checks of a file with header, all made before anything that changes the
// device's state is sent.
bool cUpload::SelectImage() {
    if (deviceType_ == 0)
        Error("ERROR: uncrypted bootloader installed, use uncrypted binfile");
    if (container_) {
        bool found = false;
        std::string section;
        if (!FindSection(image_, deviceType_, subType_, found, section)) {
            Fail("ERROR: binfile section runs past the end of the file");
            return false;
        }
        if (!found) {
            Fail("ERROR: file does not contain firmware for this device");
            return false;
        }
        image_.swap(section);
    }
    // A header of 16 bytes at least holds every field read below.
    if (image_.size() < 16) {
        Fail("ERROR: binfile too short");
        return false;
    }
    header_ = ReadHeader(image_);
    if (header_.deviceType != deviceType_) {
        Fail("ERROR: DevType does not match");
        return false;
    }
    if (header_.subType != subType_) {
        Fail("ERROR: SubDevType does not match");
        return false;
    }
    geometry_ = GeometryOf(header_.controller, image_.size());
    if (!geometry_.known) {
        Fail("ERROR: no bootloader procedure for controller code " + itos(header_.controller));
        return false;
    }
    if (image_.size() < geometry_.headerLength || geometry_.pages == 0) {
        Fail("ERROR: binfile too short");
        return false;
    }
    return true;
}

bool cUpload::EnterCryptedBootloader() {
    WriteMsg("enter bootloader mode", 0);
    const std::string enter = subType_ == kNoSubType ? "P" : "PP";
    std::string answer;
    std::string ignored;
    for (int attempt = 0; attempt < 20; ++attempt) {
        proc_.TryBusPollJob(address_, enter, ignored, 25);
        if (proc_.BusPollJob(kBootAddress, "V", answer, 10, 3) == kJobOk && IsVAnswer(answer) &&
            StateOf(answer) == kStateCrypted255) {
            gAddressBoot = kBootAddress;
            return true;
        }
        if (proc_.BusPollJob(address_, "V", answer, 10, 3) == kJobOk && IsVAnswer(answer) &&
            (StateOf(answer) == "02" || StateOf(answer) == "03")) {
            gAddressBoot = address_;
            return true;
        }
    }
    Fail(StateOf(answer) == kStateUncrypted
             ? "ERROR: uncrypted bootloader installed, use uncrypted binfile"
             : "ERROR: not able to enter bootloader mode");
    return false;
}

bool cUpload::EnterUncryptedBootloader() {
    if (state_ == kStateUncrypted)
        return true;
    WriteMsg("enter bootloader mode", 0);
    std::string answer;
    std::string ignored;
    for (int attempt = 0; attempt < 3; ++attempt) {
        proc_.TryBusPollJob(address_, "P", ignored, 10);
        if (proc_.BusPollJob(kBootAddress, "V0000", answer, 10, 3) == kJobOk && IsVAnswer(answer) &&
            StateOf(answer) == kStateUncrypted) {
            return true;
        }
    }
    Fail(StateOf(answer) != kStateUncrypted
             ? "ERROR: crypted bootloader installed, use crypted binfile"
             : "ERROR: not able to enter bootloader mode");
    return false;
}

int cUpload::Procedure() {
    if (raw_)
        return Raw();
    switch (header_.controller) {
        case kMcuMsp1611:
            return Msp(0x017f);
        case kMcuMsp1612:
            return Msp(0x01b5);
        case kMcuMega128:
            return Mega();
        default:
            return Xmega();  // the only other codes that pass SelectImage
    }
}

void cUpload::SwitchToFastRate() {
    if (!speedup_ || cSimpleComProc::GetDeviceBaudrate(proc_.GetDeviceDescription(),
                                                       kStandardBaud) != kStandardBaud) {
        speedup_ = false;
        return;
    }
    std::string answer;
    if (proc_.BusPollJob(address_, "TR00038400", answer, 10, 3) != kJobOk) {
        speedup_ = false;
    } else {
        proc_.SetBaudrate(kFastBaud);
        if (proc_.BusPollJob(address_, "V", answer, 10, 3) != kJobOk || !IsVAnswer(answer)) {
            proc_.SetBaudrate(kStandardBaud);
            speedup_ = false;
        }
    }
    WriteMsg(
        speedup_ ? "baudrate changed to 230400 baud" : "changing baudrate failed, using 19200 baud",
        0);
}

int cUpload::Xmega() {
    SwitchToFastRate();
    WriteMsg("erasing flash memory", 0);
    if (proc_.BusEchoJob(gAddressBoot, "Pffff" + HexText(image_.substr(16, 16)), "P", 200, 3) !=
        kJobOk) {
        return Fail("ERROR: erasing of flash memory failed");
    }
    const size_t pages = geometry_.pages;
    for (size_t c = 0; c < pages; ++c) {
        if (c % 10 == 0)
            WriteMsg("write page " + itos(static_cast<long>(c)), static_cast<int>(c * 100 / pages));
        const std::string command =
            PageCommand(static_cast<int>(c), PageBytes(image_, 32 + c * 128, 128));
        if (proc_.BusEchoJob(gAddressBoot, command, "P", 25, 1) != kJobOk)
            return Fail("ERROR: writing of page " + itos(static_cast<long>(c + 1)) + " failed!");
    }

    WriteMsg("writing info", 100);
    std::string record(32, '\0');
    PutBigEndian(record, 0, header_.buildTime, 4);
    PutBigEndian(record, 4, programmingTime_, 4);
    PutBigEndian(record, 8, static_cast<uint32_t>(header_.svn), 2);
    record[10] = 1;  // programming tool: this program
    if (proc_.BusEchoJob(gAddressBoot, "WW" + HexText(record), "", 25, 1) != kJobOk)
        return Fail("ERROR: writing of info failed!");

    std::string answer;
    if (speedup_) {
        WriteMsg("restoring baudrate", 0);
        if (proc_.BusPollJob(address_, "TR00004b00", answer, 10, 3) == kJobOk)
            proc_.SetBaudrate(kStandardBaud);
    }

    WriteMsg("execute main application", 100);
    console::Flush();
    if (StartApplication(gAddressBoot, address_, 10, true, kStateCrypted255))
        return 0;
    return Fail("ERROR: failed to execute main application or address problem");
}

// Controllers 1 and 7 with header: the last data page is the vector page,
// written last under its own number.
int cUpload::Msp(int vectorPage) {
    WriteMsg("erasing flash memory", 0);
    if (proc_.BusEchoJob(kBootAddress, "P7fff" + itoh(header_.revision), "P", 200, 3) != kJobOk)
        return Fail("error: erasing of flash memory failed");
    const size_t pages = geometry_.pages;
    for (size_t c = 0; c + 1 < pages; ++c) {
        if (c % 10 == 0)
            WriteMsg("write page " + itos(static_cast<long>(c)), static_cast<int>(c * 100 / pages));
        const std::string command =
            PageCommand(static_cast<int>(c), PageBytes(image_, 16 + c * 128, 128));
        if (proc_.BusEchoJob(kBootAddress, command, "P", comtimeout_, 1) != kJobOk)
            return Fail("error: writing of page " + itos(static_cast<long>(c + 1)) + " failed!");
    }
    WriteMsg("write reset vectors", 100);
    const std::string vectors =
        PageCommand(vectorPage, PageBytes(image_, 16 + (pages - 1) * 128, 128));
    if (proc_.BusEchoJob(kBootAddress, vectors, "P", 10, 3) != kJobOk)
        return Fail("error: writing of reset vectors failed!");

    WriteMsg("execute main application", 100);
    if (StartApplication(kBootAddress, address_, 3, true, kStateCrypted255))
        return 0;
    return Fail("error: failed to execute main application or address problem");
}

// The raw image: pages up to the last one (of 0 to 363) that holds data, then
// the vector page.
int cUpload::Raw() {
    int last = 0;
    for (int page = kRawLastDataPage; page > 0 && last == 0; --page) {
        if (image_.find_first_not_of('\0', page * kRawPageSize) < (page + 1) * kRawPageSize)
            last = page;
    }
    WriteMsg("erasing flash memory", 0);
    if (proc_.BusEchoJob(kBootAddress, "P7fff", "P", 200, 3) != kJobOk)
        return Fail("error: erasing of flash memory failed");
    WriteMsg(itos(last + 1) + " pages to write", 0);
    for (int c = 0; c <= last; ++c) {
        if (c % 10 == 0)
            WriteMsg("write page " + itos(c), last > 0 ? c * 100 / last : 0);
        const std::string command = PageCommand(c, image_.substr(c * kRawPageSize, kRawPageSize));
        if (proc_.BusEchoJob(kBootAddress, command, "P", 10, 3) != kJobOk)
            return Fail("error: writing of page " + itos(c) + " failed!");
    }
    WriteMsg("write reset vectors", 100);
    const std::string vectors = PageCommand(0x017f, image_.substr(kRawVectorOffset, kRawPageSize));
    if (proc_.BusEchoJob(kBootAddress, vectors, "P", 10, 3) != kJobOk)
        return Fail("error: writing of reset vectors failed!");

    WriteMsg("execute main application", 100);
    if (StartApplication(kBootAddress, address_, 3, false, kStateUncrypted))
        return 0;
    return Fail("error: failed to execute main application or address problem");
}

// Controller 2: data page k goes out as page k+1, the last data page last as
// page 0; the restarted application answers at address 0.
int cUpload::Mega() {
    WriteMsg("Erase Flash Memory", 0);
    if (proc_.BusEchoJob(kBootAddress, "P7fff" + itoh(header_.revision), "P", 200, 3) != kJobOk)
        return Fail("ERROR: erasing of flash memory failed");
    const size_t pages = geometry_.pages;
    WriteMsg(itos(static_cast<long>(pages)) + " pages to write", 0);
    for (size_t k = 0; k + 1 < pages; ++k) {
        if (k % 10 == 0) {
            WriteMsg("Write page " + itos(static_cast<long>(k + 1)),
                     static_cast<int>(k * 100 / pages));
        }
        const std::string command =
            PageCommand(static_cast<int>(k + 1), PageBytes(image_, 16 + k * 256, 256));
        if (proc_.BusEchoJob(kBootAddress, command, "P", comtimeout_, 1) != kJobOk)
            return Fail("Writing of page " + itos(static_cast<long>(k)) + " failed!");
    }
    WriteMsg("Write page 0", 100);
    const std::string closing = PageCommand(0, PageBytes(image_, 16 + (pages - 1) * 256, 256));
    if (proc_.BusEchoJob(kBootAddress, closing, "P", comtimeout_, 1) != kJobOk)
        return Fail("Writing of page 0 failed!");

    WriteMsg("Execute main application", 100);
    if (!StartApplication(kBootAddress, 0, 3, false, kStateUncrypted))
        Error("Failed to execute main application");
    return 0;
}

// Restarts the application: "E" to the bootloader at `bootAddress`, then "V"
// to `appAddress`, up to `attempts` times. True once an answer (an identity
// answer, with `identityAnswer`) no longer shows the bootloader's `bootState`.
bool cUpload::StartApplication(int bootAddress, int appAddress, int attempts, bool identityAnswer,
                               const std::string& bootState) {
    std::string answer;
    std::string ignored;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        proc_.TryBusPollJob(bootAddress, "E", ignored, 10);
        if (proc_.BusPollJob(appAddress, "V", answer, 10, 3) == kJobOk &&
            (!identityAnswer || IsVAnswer(answer)) && StateOf(answer) != bootState) {
            return true;
        }
    }
    return false;
}

}  // namespace

int UploadFile(const sUploadChannel& channel, int address, const std::string& binfile,
               uint8_t noInfo, bool* errorLine) {
    cUpload upload(channel, address);
    const int result = upload.Run(binfile, noInfo);
    if (errorLine)
        *errorLine = upload.ErrorLine();
    return result;
}
