#include "firmware/bootloader_upload.h"

#include <ctime>

#include "common/console.h"
#include "common/diagnostics.h"
#include "firmware/binfile.h"
#include "firmware/controllers.h"
#include "firmware/firmware_info.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"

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

// The page command into `command`: "P", the page number in four digits, and
// the `size` bytes of `image` from `offset` (see AppendPageHex) in hexadecimal.
// Made in place: a page goes out with every step of the loop.
void PageCommand(size_t page, const std::string& image, size_t offset, size_t size,
                 std::string& command) {
    command.clear();
    command.reserve(5 + 2 * size);
    command += 'P';
    command += itoh(static_cast<int>(page >> 8));
    command += itoh(static_cast<int>(page & 0xff));
    AppendPageHex(command, image, offset, size);
}

std::string Number(size_t value) {
    return itos(static_cast<long>(value));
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

    int Update();
    bool BootloaderWaitsAt255(std::string& answer);
    void ReturnToBusRate();
    bool Restart(int bootAddress);

    // The procedure of the controller's row, step by step.
    int Procedure();
    void SwitchToFastRate();
    bool Erase();
    size_t LoopPages() const;
    bool WritePages();
    bool Close();
    bool WriteInfoRecord();
    void RestoreRate();
    int Start();
    bool Echo(const std::string& command, const sJobSize& job);
    int BootAddress() const { return row_->atEntryAddress ? gAddressBoot : kBootAddress; }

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
    const sController* row_ = nullptr;
    bool raisedRate_ = false;  // the line runs at the fast rate for this upload
    bool pageSent_ = false;    // the flash holds pages of this upload

    int deviceType_ = 0;
    int subType_ = kNoSubType;
    std::string state_;  // bootloader state of the identity answer
};

int cUpload::Run(const std::string& binfile, uint8_t noInfo) {
    console::Print("\n");
    console::Flush();
    image_ = binfile;
    programmingTime_ = ProgrammingTime();
    const eBinLayout layout = LayoutOf(image_);
    raw_ = layout == eBinLayout::kRaw;
    container_ = layout == eBinLayout::kContainer;

    if (!Identify())
        return Fail("ERROR: V-command failed");
    if (raw_) {
        header_.controller = kMcuMsp1611;
        row_ = ControllerOf(kMcuMsp1611, true);
        geometry_ = GeometryOf(kMcuMsp1611, image_.size(), true);
        return Update();
    }
    if (!SelectImage())
        return -1;
    if (noInfo == 0) {
        PrintFirmwareInfo({header_.controller, deviceType_, subType_, geometry_.dataLength,
                           geometry_.pages, header_.revision, header_.buildTime, header_.svn});
    }
    return Update();
}

// From the bootloader entry on. A bootloader that already waits at 255 (a
// device whose update broke off) would take the pages meant for this device:
// nothing is sent then. Updating the device at 255 itself is how such a
// device is recovered. A raw image to a device that reported its own
// uncrypted bootloader goes to 255 on purpose: what waits there is that
// device.
//
// Characters 5-6 of a "V" answer are the bootloader state while a bootloader
// runs and the revision while an application does; nothing in the answer
// tells the two apart, so an application at 255 of revision 00 or 01 is
// refused as well. The line says what answered, so that such a device can be
// recognised and moved.
int cUpload::Update() {
    const bool ownBootloader = raw_ && state_ == kStateUncrypted;
    std::string waiting;
    if (address_ != kBootAddress && !ownBootloader && BootloaderWaitsAt255(waiting)) {
        return Fail("ERROR: a device waits in its bootloader at address 255 (V answer: type 0x" +
                    console::DeviceText(Part(waiting, 3, 2)) + ", state or revision " +
                    console::DeviceText(StateOf(waiting)) +
                    "), update or restart it first");
    }
    if (!(raw_ ? EnterUncryptedBootloader() : EnterCryptedBootloader())) {
        // A refused file leaves no device in its bootloader.
        Restart(kBootAddress);
        return -1;
    }
    const int result = Procedure();
    if (result != 0 && raisedRate_)
        ReturnToBusRate();
    if (result != 0 && !pageSent_)
        Restart(BootAddress());
    return result;
}

// A bootloader's identity answer at 255: "V" and the state of an uncrypted
// bootloader or a crypted one that answers there. `answer` is what came.
bool cUpload::BootloaderWaitsAt255(std::string& answer) {
    return proc_.BusPollJob(kBootAddress, "V", answer, 10, 3) == kJobOk && IsVAnswer(answer) &&
           (StateOf(answer) == kStateUncrypted || StateOf(answer) == kStateCrypted255);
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
    row_ = ControllerOf(header_.controller);
    geometry_ = GeometryOf(header_.controller, image_.size());
    if (!row_) {
        Fail("ERROR: no bootloader procedure for controller code " + itos(header_.controller));
        return false;
    }
    if (image_.size() < geometry_.headerLength || geometry_.pages == 0) {
        Fail("ERROR: binfile too short");
        return false;
    }
    // More pages than the page numbers (or the flash) reach would be written
    // over the first ones after the erase.
    if (geometry_.pages > geometry_.maxPages) {
        Fail("ERROR: binfile has " + Number(geometry_.pages) +
             " pages, this bootloader takes at most " + Number(geometry_.maxPages));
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

// Erase, the page loop, the closing page or record, and the restart, as the
// controller's row describes them.
int cUpload::Procedure() {
    if (row_->fastRate)
        SwitchToFastRate();
    if (!Erase() || !WritePages() || !Close())
        return -1;
    if (row_->fastRate)
        RestoreRate();
    return Start();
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
    raisedRate_ = speedup_;
    WriteMsg(
        speedup_ ? "baudrate changed to 230400 baud" : "changing baudrate failed, using 19200 baud",
        0);
}

void cUpload::RestoreRate() {
    if (!speedup_)
        return;
    WriteMsg("restoring baudrate", 0);
    std::string answer;
    if (proc_.BusPollJob(address_, "TR00004b00", answer, 10, 3) == kJobOk) {
        proc_.SetBaudrate(kStandardBaud);
        raisedRate_ = false;
    }
}

// After a failed upload at the raised rate: the device is asked once to
// return to the bus's rate, and the channel returns to it whatever the device
// answered. The later devices of the run are written at the bus's rate.
void cUpload::ReturnToBusRate() {
    std::string answer;
    proc_.BusPollJob(address_, "TR00004b00", answer, 10, 1);
    proc_.SetBaudrate(kStandardBaud);
    raisedRate_ = false;
    speedup_ = false;
}

bool cUpload::Echo(const std::string& command, const sJobSize& job) {
    const int polls = job.polls == kComtimeoutPolls ? comtimeout_ : job.polls;
    return proc_.BusEchoJob(BootAddress(), command, "P", polls, job.tries) == kJobOk;
}

bool cUpload::Erase() {
    const sEraseRow& erase = row_->erase;
    WriteMsg(erase.line, 0);
    std::string command = "P7fff";
    if (erase.command == eEraseCommand::kRevision)
        command += itoh(header_.revision);
    else if (erase.command == eEraseCommand::kEraseBlock)
        command = "Pffff" + HexText(image_.substr(16, 16));
    if (!Echo(command, {200, 3})) {
        Fail(erase.failure);
        return false;
    }
    if (erase.countLine != eCountLine::kNone) {
        const size_t count =
            erase.countLine == eCountLine::kLoopPages ? LoopPages() : geometry_.pages;
        WriteMsg(Number(count) + " pages to write", 0);
    }
    return true;
}

// The pages of the loop: every page, or all but the last when that one
// closes the upload; of a raw image, the pages up to the last one (of 0 to
// 363) that holds data.
size_t cUpload::LoopPages() const {
    if (row_->page.rawPages) {
        for (size_t page = kRawLastDataPage; page > 0; --page) {
            if (image_.find_first_not_of('\0', page * kRawPageSize) < (page + 1) * kRawPageSize)
                return page + 1;
        }
        return 1;
    }
    return row_->closing.kind == eClosing::kPage ? geometry_.pages - 1 : geometry_.pages;
}

bool cUpload::WritePages() {
    const sPageRow& row = row_->page;
    const size_t loop = LoopPages();
    const size_t base = row.progressOverLastPage ? loop - 1 : geometry_.pages;
    std::string command;
    for (size_t i = 0; i < loop; ++i) {
        const size_t number = i + static_cast<size_t>(row.numberOffset);
        if (i % 10 == 0)
            WriteMsg(row.progressLine + Number(number),
                     base > 0 ? static_cast<int>(i * 100 / base) : 0);
        PageCommand(number, image_, geometry_.headerLength + i * geometry_.pageSize,
                    geometry_.pageSize, command);
        pageSent_ = true;
        if (!Echo(command, row.job)) {
            Fail(row.failure + Number(number + static_cast<size_t>(row.failureNumberOffset)) +
                 " failed!");
            return false;
        }
    }
    return true;
}

bool cUpload::Close() {
    const sClosingRow& closing = row_->closing;
    WriteMsg(closing.line, 100);
    pageSent_ = true;
    if (closing.kind == eClosing::kInfoRecord)
        return WriteInfoRecord();
    const size_t last = geometry_.headerLength + (geometry_.pages - 1) * geometry_.pageSize;
    std::string command;
    PageCommand(static_cast<size_t>(closing.number), image_, last, geometry_.pageSize, command);
    if (!Echo(command, closing.job)) {
        Fail(closing.failure);
        return false;
    }
    return true;
}

bool cUpload::WriteInfoRecord() {
    std::string record(32, '\0');
    PutBigEndian(record, 0, header_.buildTime, 4);
    PutBigEndian(record, 4, programmingTime_, 4);
    PutBigEndian(record, 8, static_cast<uint32_t>(header_.svn), 2);
    record[10] = 1;  // programming tool: this program
    const sJobSize& job = row_->closing.job;
    if (proc_.BusEchoJob(BootAddress(), "WW" + HexText(record), "", job.polls, job.tries) !=
        kJobOk) {
        Fail(row_->closing.failure);
        return false;
    }
    return true;
}

int cUpload::Start() {
    const sStartRow& start = row_->start;
    WriteMsg(start.line, 100);
    console::Flush();
    if (Restart(BootAddress()))
        return 0;
    if (!start.failureFails) {
        Error(start.failure);
        return 0;
    }
    return Fail(start.failure);
}

// The row's start step without its lines: "E" to the bootloader at
// `bootAddress`, then "V" to the application, up to the row's number of
// attempts. True once an answer (an identity answer, where the row asks for
// one) no longer shows the bootloader's state.
bool cUpload::Restart(int bootAddress) {
    const sStartRow& start = row_->start;
    const int appAddress = start.atAddressZero ? 0 : address_;
    std::string answer;
    std::string ignored;
    for (int attempt = 0; attempt < start.attempts; ++attempt) {
        proc_.TryBusPollJob(bootAddress, "E", ignored, 10);
        if (proc_.BusPollJob(appAddress, "V", answer, 10, 3) == kJobOk &&
            (!start.identityAnswer || IsVAnswer(answer)) && StateOf(answer) != start.bootState) {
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
