/*
 * Writes a sensor image in 64-byte pages to sensors that are reached through a host device.
 * UploadSensorFile reads the file and hands its bytes to UploadSensorBytes, which checks the size
 * and runs one cSensorUpload. Run first learns the sensor type per port, then takes the selected
 * ports one by one through bootloader entry, page writes and application start. The bootloader's
 * version sets format_, on which the header length, the width of page numbers, the preamble and
 * the number of attempts depend, so entry has to come before the writes. failed_ gathers failures
 * across sensors for the result.
 */
#include "firmware/sensor_upload.h"

#include <vector>

#include "common/console.h"
#include "common/diagnostics.h"
#include "firmware/binfile.h"
#include "firmware/controllers.h"
#include "protocol/scomproc.h"
#include "protocol/frame_codecs.h"
#include "protocol/sensor_answers.h"

namespace {

const int kQueryPolls = 10;
const int kQueryTries = 3;
const int kWritePolls = 25;
const int kAttempts = 10;      // bootloader entry, application start
const int kPageAttempts = 10;  // one page in the first two formats
const size_t kPageBytes = 64;
const size_t kEraseBlockAt = 16;
const size_t kEraseBlockBytes = 16;
const size_t kShortHeader = 16;
const size_t kLongHeader = 32;
// Pages that a one-byte page number reaches, and two-byte ones: 0xffff is the
// erase preamble's.
const int kOneBytePages = static_cast<int>(PagesAddressable(1, 0x10000));
const int kTwoBytePages = static_cast<int>(PagesAddressable(2, 0xffff));
const uint8_t kAllSensors = 0xff;
// "QV" versions: a running bootloader reports at most 12, a running
// application at least 10 (so 10 to 12 pass for either).
const int kLastBootloaderVersion = 12;
const int kFirstApplicationVersion = 10;

// Integer division: 32 bytes, the shortest file accepted, give 64 / 64 = 1 page, and
// kMaxFileBytes, 4194271, gives 4194303 / 64 = 65535, the most that two-byte numbers reach. One
// byte more would make 65536.
int PageCount(size_t fileBytes) {
    return static_cast<int>((fileBytes + 32) / kPageBytes);
}

// The largest file whose pages all have a number.
const size_t kMaxFileBytes = kPageBytes * (kTwoBytePages + 1) - 33;

// The status byte of a page answer, at positions 3 and 4; -1 when the answer
// does not hold two hex digits there.
int PageStatus(const std::string& answer) {
    // The -1 differs from the 0 that WritePage wants, so a garbled answer counts as a failed
    // write.
    if (answer.size() < 8 || HexDigitValue(answer[3]) < 0 || HexDigitValue(answer[4]) < 0)
        return -1;
    return HexByteAt(answer, 3);
}

// One update run behind one host. It holds references to the channel and the file bytes, so both
// must outlive it. The constructor reads byte 4 of the file, so the caller must have checked the
// length first, as UploadSensorBytes does.
class cSensorUpload {
  public:
    cSensorUpload(cSimpleComProc& proc, int host, const std::string& file, uint8_t selection,
                  bool ignoreType)
        : proc_(proc),
          host_(host),
          file_(file),
          selection_(selection),
          ignoreType_(ignoreType),
          fileType_(static_cast<unsigned char>(file[4])),
          pageCount_(PageCount(file.size())) {}

    int Run();

  private:
    // kNextSensor is returned even after a failed sensor, with failed_ set; kEndUpdate makes Run
    // return -1 at once.
    enum class eNext { kNextSensor, kEndUpdate };

    void ReadSensorTable();
    bool IsSelected(int port) const;
    void Announce();
    eNext UpdateSensor(int port);
    bool EnterBootloader(const std::string& port);
    bool WritePreamble(const std::string& port);
    eNext WritePages(const std::string& port);
    bool WritePage(const std::string& command);
    void StartApplication(const std::string& port);
    bool IsVersion(const std::string& port, int low, int high, int& version);
    void PageCommand(const std::string& port, int page, std::string& command) const;

    // Drops the answer and the job's result. Callers that must know the effect of "QB" or "QE" ask
    // for the version with IsVersion.
    void Send(const std::string& command) {
        std::string answer;
        proc_.TryBusPollJob(host_, command, answer, kWritePolls);
    }
    void Line(const std::string& text) {
        console::Print(text + "\n");
        console::Flush();
    }

    cSimpleComProc& proc_;
    const int host_;
    const std::string& file_;
    const uint8_t selection_;
    const bool ignoreType_;
    // Header byte 4, taken as unsigned so that types from 0x80 on do not turn negative and miss
    // the port's type.
    const int fileType_;
    const int pageCount_;
    std::vector<int> types_;  // sensor type per port; 0: no sensor
    int format_ = 1;
    bool failed_ = false;
};

int cSensorUpload::Run() {
    ReadSensorTable();
    // Settled before the first command that changes the sensors, so a run that ends here has not
    // disabled them.
    bool match = false;
    for (int port = 0; port < static_cast<int>(types_.size()); ++port) match |= IsSelected(port);
    if (selection_ != kAllSensors && ignoreType_)
        match = true;
    if (!match) {
        WriteMsg("ERROR: no matching sensor connected", -1);
        return -1;
    }
    Announce();
    Line("Disabling Sensors");
    Send("QX0000");
    for (int port = 0; port < static_cast<int>(types_.size()); ++port) {
        if (IsSelected(port) && UpdateSensor(port) == eNext::kEndUpdate)
            return -1;
    }
    if (selection_ == kAllSensors)
        console::Print("\n");
    Line("Enabling Sensors");
    Send("QX0001");
    return failed_ ? -1 : 0;
}

// One entry per port the host reports, however many that are.
void cSensorUpload::ReadSensorTable() {
    std::string answer;
    sSensorSummary summary;
    if (proc_.BusPollJob(host_, "QQ", answer, kQueryPolls, kQueryTries) != kJobOk ||
        !ParseSensorSummary(answer, summary) || !issensordevice(summary.hostType)) {
        return;
    }
    // Ports start as 0, no sensor; a port whose "QI" fails, does not parse or reports nothing
    // connected stays so.
    types_.assign(static_cast<size_t>(summary.portCount), 0);
    for (int port = 0; port < summary.portCount; ++port) {
        sSensorPort sensor;
        if (proc_.BusPollJob(host_, "QI" + itoh(port), answer, kQueryPolls, kQueryTries) ==
                kJobOk &&
            ParseSensorPort(answer, sensor) && sensor.connected) {
            types_[static_cast<size_t>(port)] = sensor.type;
        }
    }
}

// A port without a sensor is never taken for a sensor of the file's type.
bool cSensorUpload::IsSelected(int port) const {
    const int type = types_[static_cast<size_t>(port)];
    const bool typeMatches = type != 0 && type == fileType_;
    if (selection_ == kAllSensors)
        return typeMatches;
    return port == selection_ && (typeMatches || ignoreType_);
}

void cSensorUpload::Announce() {
    if (selection_ == kAllSensors) {
        console::Print("Updating Sensor(s): ");
        for (int port = 0; port < static_cast<int>(types_.size()); ++port) {
            if (IsSelected(port))
                console::Printf("%i ", port + 1);
        }
        console::Print("\n");
    } else {
        // Ports count from 0 inside and from 1 on the console: port 0 is shown as sensor 1.
        console::Printf("Updating Sensor: %i\n", selection_ + 1);
    }
    console::Flush();
}

cSensorUpload::eNext cSensorUpload::UpdateSensor(int number) {
    const std::string port = itoh(number);
    if (selection_ == kAllSensors)
        console::Printf("\nUpdating Sensor %i\n", number + 1);
    Line("Entering Bootloader-Mode");
    if (!EnterBootloader(port)) {
        console::Printf("\nERROR: Failed entering Bootloader-Mode skipping Sensor %i\n\n",
                        number + 1);
        console::Flush();
        failed_ = true;
        return eNext::kNextSensor;
    }
    // 256 pages, numbered 0 to 255, still pass; a file of 16416 bytes is the smallest refused
    // here, with 16448 / 64 = 257 pages.
    if (format_ == 1 && pageCount_ > kOneBytePages) {
        // Page numbers from 256 on cannot be sent to this bootloader: nothing
        // is written, and the sensor goes back to its application.
        console::Printf(
            "\nERROR: binfile has %i pages, this bootloader takes at most %i, "
            "skipping Sensor %i\n\n",
            pageCount_, kOneBytePages, number + 1);
        console::Flush();
        failed_ = true;
    } else {
        if (format_ == 3 && !WritePreamble(port)) {
            Line("\nERROR: Failed writing Pages\n");
            return eNext::kEndUpdate;
        }
        if (WritePages(port) == eNext::kEndUpdate)
            return eNext::kEndUpdate;
    }
    StartApplication(port);
    return eNext::kNextSensor;
}

bool cSensorUpload::EnterBootloader(const std::string& port) {
    // Asks before it commands, so a sensor already in its bootloader gets no "QB". Otherwise each
    // failed check is followed by one "QB", up to ten.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int version = 0;
        if (IsVersion(port, 0, kLastBootloaderVersion, version)) {
            if (version <= 5)
                format_ = 1;
            else if (version == 6)
                format_ = 2;
            else if (version == 7)
                format_ = 3;
            return true;
        }
        Send("QB" + port);
    }
    return false;
}

// "QV" answered with the version mark and a version from `low` to `high`.
bool cSensorUpload::IsVersion(const std::string& port, int low, int high, int& version) {
    std::string answer;
    // The length test has to come before the others: compare throws when its start lies past the
    // end, and the version is read from position 10.
    if (proc_.BusPollJob(host_, "QV" + port, answer, kQueryPolls, kQueryTries) != kJobOk ||
        answer.size() < 15 || answer.compare(6, 2, "56") != 0) {
        return false;
    }
    version = HexByteAt(answer, 10);
    return version >= low && version <= high;
}

bool cSensorUpload::WritePreamble(const std::string& port) {
    // Header bytes 16 to 31, filled with zeros to a full page. The minimum file length guarantees
    // that they exist. The number ffff is the one left out of kTwoBytePages, so no data page can
    // be sent under it.
    std::string block = file_.substr(kEraseBlockAt, kEraseBlockBytes);
    block.resize(kPageBytes, '\0');
    const std::string command = "QPP" + port + "ffff" + HexText(block);
    return WritePage(command + "00");
}

// A page counts as written only when the job came back and the status in its answer is zero. One
// call may already try the job kQueryTries times; the attempts in WritePages come on top.
bool cSensorUpload::WritePage(const std::string& command) {
    std::string answer;
    return proc_.BusPollJob(host_, command, answer, kQueryPolls, kQueryTries) == kJobOk &&
           PageStatus(answer) == 0;
}

cSensorUpload::eNext cSensorUpload::WritePages(const std::string& port) {
    // One command buffer for every page: made in place, a page at a time.
    std::string command;
    for (int page = 0; page < pageCount_; ++page) {
        if (page % 10 == 0)
            WriteMsg("Writing Page " + std::to_string(page), 0);
        PageCommand(port, page, command);
        // Format 3 gets a single call per page, and its failure ends the whole update. In the
        // other formats a page gets up to ten calls, and after a failed page the loop goes on with
        // the next one.
        const int attempts = format_ == 3 ? 1 : kPageAttempts;
        bool written = false;
        for (int attempt = 0; attempt < attempts && !written; ++attempt)
            written = WritePage(command);
        if (written)
            continue;
        console::Printf("\nERROR: Failed writing Page %i\n\n", page);
        console::Flush();
        failed_ = true;
        if (format_ == 3)
            return eNext::kEndUpdate;
    }
    return eNext::kNextSensor;
}

// "QE" goes out once before the first check and again after each failed one, so up to eleven
// times. The lower bound of 10 turns down the answer of a bootloader of version 0 to 9 that still
// runs.
void cSensorUpload::StartApplication(const std::string& port) {
    Line("Executing Main Application");
    Send("QE" + port);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int version = 0;
        if (IsVersion(port, kFirstApplicationVersion, 255, version))
            return;
        Send("QE" + port);
    }
    Line("\nERROR: Failed executing Main Application!\n");
    failed_ = true;
}

void cSensorUpload::PageCommand(const std::string& port, int page, std::string& command) const {
    // Page data starts after the header: page 2 begins at 16 + 128 = 144 in formats 1 and 2, at 32
    // + 128 = 160 in format 3.
    const size_t header = format_ == 3 ? kLongHeader : kShortHeader;
    command.clear();
    command.reserve(9 + port.size() + 2 * kPageBytes);
    if (format_ == 1) {
        command += "QP";
        command += port;
        command += itoh(page);
    } else {
        command += "QPP";
        command += port;
        // High byte first: page 300 is 0x012c and goes out as 0x01, then 0x2c.
        command += itoh(page >> 8);
        command += itoh(page & 0xff);
    }
    AppendPageHex(command, file_, header + kPageBytes * static_cast<size_t>(page), kPageBytes);
    command += "00";
}

}  // namespace

int UploadSensorFile(cSimpleComProc& proc, int hostAddress, const std::string& binfile,
                     uint8_t selection, bool ignoreType) {
    std::string file;
    std::string why;
    if (!ReadBinfile(binfile, file, why)) {
        WriteMsg("error: failed to open binfile", -1);
        diag::Reason(binfile + ": " + why);
        return -1;
    }
    return UploadSensorBytes(proc, hostAddress, file, selection, ignoreType);
}

int UploadSensorBytes(cSimpleComProc& proc, int hostAddress, const std::string& file,
                      uint8_t selection, bool ignoreType) {
    // Shorter than the longer header: no page to write, and no erase block.
    // Longer than page numbers reach: no bootloader could take it.
    if (file.size() > kMaxFileBytes || file.size() < kLongHeader) {
        WriteMsg("error: invalid binfile", -1);
        return -1;
    }
    return cSensorUpload(proc, hostAddress, file, selection, ignoreType).Run();
}
