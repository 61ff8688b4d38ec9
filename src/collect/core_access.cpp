#include "collect/core_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>

#include "common/console.h"
#include "data/download.h"
#include "data/file_answers.h"
#include "data/file_catalogue.h"
#include "protocol/tools.h"
#include "protocol/clock.h"
#include "protocol/scomproc.h"
#include "services/identity.h"

namespace {

class cInterruptibleClock : public cClock {
  public:
    void SleepMs(int ms) override {
        if (!abort_)
            SystemClock().SleepMs(ms);
    }
    int64_t NowMs() override { return SystemClock().NowMs(); }
    int64_t EpochSeconds() override { return SystemClock().EpochSeconds(); }
    bool abort_ = false;
};

cInterruptibleClock& Clock() {
    static cInterruptibleClock clock;
    return clock;
}

// Keeps what a job prints, and sees each dataset start as it is announced.
class cWatchingSink : public console::cSink {
  public:
    explicit cWatchingSink(std::function<void()> onDataset) : onDataset_(std::move(onDataset)) {}
    void Write(const char* data, size_t size) override {
        const std::string piece(data, size);
        text_ += piece;
        // An instrument download announces "reading N", a logger " NN%\r".
        if (onDataset_ && (piece.compare(0, 8, "reading ") == 0 ||
                           (!piece.empty() && piece.back() == '\r')))
            onDataset_();
    }
    void Flush() override {}
    const std::string& Text() const { return text_; }

  private:
    std::function<void()> onDataset_;
    std::string text_;
};

// The last line of a job's output that reports a failure.
std::string FailureLine(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "error") == 0 || line.compare(0, 5, "File ") == 0 ||
            line.compare(0, 11, "downloading") == 0)
            found = line;
    }
    return found.empty() ? "failed" : found;
}

bool IsSlotType(int type) {
    return (type >= 0x03 && type <= 0x06) || (type >= 0x70 && type <= 0x73);
}

}  // namespace

cClock& CollectorClock() { return Clock(); }

bool IdentifyDevice(cSimpleComProc& proc, int address, int& type) {
    std::string answer;
    if (proc.BusPollJob(address, "V", answer, 10, 3) != kJobOk || answer.size() < 3 ||
        answer[2] != 'V' || !HoldsIdentity(answer))
        return false;
    // The core compares the type as the two lower-case digits devices send.
    const std::string text = answer.substr(3, 2);
    type = DecodeIdentity(answer).type;
    if (text != itoh(type))
        type = -1;
    return true;
}

bool KeepsFiles(int type) { return type == 0x88 || IsSlotType(type); }

bool ReadCatalogue(cSimpleComProc& proc, int address, int type, sCollectDevice& device,
                   std::string& reason) {
    device.address = address;
    device.type = type;
    device.entries.clear();
    std::string listing;
    {
        cWatchingSink capture(nullptr);
        console::cSink* previous = console::SetSink(&capture);
        const cOutcome outcome = ListFiles(proc, address, "");
        console::SetSink(previous);
        listing = capture.Text();
        if (outcome.EndsRun()) {
            reason = "catalogue: " + FailureLine(listing);
            return false;
        }
    }
    // The full device number: the listing shows its last two digits only.
    std::string answer;
    const bool slots = IsSlotType(type);
    if (proc.BusPollJob(address, slots ? "MS" : "ML00", answer, slots ? 5 : 100, slots ? 3 : 5) !=
            kJobOk ||
        answer.size() < 4 || answer.compare(2, 2, slots ? "MS" : "ML") != 0) {
        reason = "catalogue: error: failed";
        return false;
    }
    device.deviceNumber = static_cast<int>(BodyNumber(AnswerBody(answer), slots ? 8 : 4, 4));

    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        int id = 0;
        std::tm t{};
        long long size = 0;
        char name[64] = {0};
        if (std::sscanf(line.c_str(), "%d %d-%d-%d %d:%d:%d %lld %63s", &id, &t.tm_year,
                        &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &size,
                        name) != 9)
            continue;
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        sCollectEntry e;
        e.id = id;
        e.startTime = static_cast<int64_t>(timegm(&t));
        e.size = size;
        e.complete = line.find(" (partial)") == std::string::npos;
        e.name = name;
        // The download writes "D" where the listing shows "W" for these.
        if (type == 0x04 || type == 0x05 || type == 0x06)
            e.name[0] = 'D';
        const size_t dash = e.name.find('-');
        if (dash != std::string::npos)
            e.fileNumber = std::atoi(e.name.c_str() + dash + 1);
        device.entries.push_back(e);
    }
    return true;
}

bool DownloadEntry(cSimpleComProc& proc, int address, const sCollectEntry& entry,
                   const std::string& folder, std::string& staged, const ProgressFn& progress,
                   const std::function<bool()>& stopRequested, std::string& reason) {
    staged.clear();
    const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || chdir(folder.c_str()) != 0) {
        if (here >= 0)
            close(here);
        reason = "staging folder cannot be entered";
        return false;
    }
    uint64_t done = 0;
    bool stopped = false;
    const uint64_t total = entry.size > 0 ? static_cast<uint64_t>(entry.size) : 0;
    cWatchingSink capture([&]() {
        if (stopRequested && stopRequested()) {
            stopped = true;
            Clock().abort_ = true;
        }
        if (progress)
            progress(done, total);
        ++done;
    });
    console::cSink* previous = console::SetSink(&capture);
    const cOutcome outcome = DownloadFile(proc, address, std::to_string(entry.id));
    console::SetSink(previous);
    Clock().abort_ = false;
    if (fchdir(here) != 0) {
        // The staging folder is given as an absolute path; nothing relies
        // on the old working folder.
    }
    close(here);
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.')
                staged = folder + "/" + e->d_name;
        }
        closedir(d);
    }
    if (stopped) {
        reason = "interrupted";
        return false;
    }
    if (outcome.ExitCode() != 0) {
        reason = FailureLine(capture.Text());
        return false;
    }
    if (staged.empty()) {
        reason = "no data file was written";
        return false;
    }
    if (progress)
        progress(total, total);
    return true;
}
