/*
 * Keeps one line of state per running station and redraws them as a block on standard error with
 * terminal escape sequences. Add, Update and Done change the state, and Draw puts it on the
 * screen. `drawn_` holds the number of lines now on the screen, and both Draw and Clear go up by
 * that number to find the block's top. Other output in between must therefore be preceded by
 * Clear.
 */
#include "collect/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// Writes past stdio in a loop, as write may take just a part; on an error the rest of the text is
// dropped.
void Put(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = write(STDERR_FILENO, text.data() + at, text.size() - at);
        if (n <= 0)
            return;
        at += static_cast<size_t>(n);
    }
}

// "datasets" as the total of "done/total datasets" wants it.
const char* Word(uint64_t total) {
    return total == 1 ? "dataset" : "datasets";
}

}  // namespace

std::string Counted(long long n, const std::string& word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

void cProgressDisplay::Add(const std::string& station) {
    if (!enabled_)
        return;
    sLine line;
    line.station = station;
    lines_.push_back(line);
}

void cProgressDisplay::Update(const std::string& station, const std::string& file, uint64_t done,
                              uint64_t total) {
    for (sLine& line : lines_) {
        if (line.station != station)
            continue;
        // A new file name restarts the clock and the base of the rate, so datasets already counted
        // at the first update do not raise it.
        if (line.file != file) {
            line.file = file;
            line.firstDone = done;
            line.fileStarted = std::chrono::steady_clock::now();
        }
        line.done = done;
        line.total = total;
    }
}

void cProgressDisplay::Done(const std::string& station) {
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].station == station) {
            // Clear goes first, while `drawn_` still matches the screen. It also sets it to 0,
            // which lets the next Draw through without the 100 ms wait.
            Clear();
            lines_.erase(lines_.begin() + static_cast<long>(i));
            return;
        }
    }
}

std::string cProgressDisplay::Text(const sLine& line) const {
    if (line.file.empty())
        return line.station + ": reading the bus";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - line.fileStarted).count();
    // With 1000 done at the first update and 1250 of 2250 five seconds later, the rate is 50/s and
    // 20 s are left. In the first 0.2 s no rate is shown, as it would be erratic.
    const double rate =
        seconds > 0.2 ? static_cast<double>(line.done - line.firstDone) / seconds : 0.0;
    char text[256];
    if (rate > 0) {
        std::snprintf(text, sizeof text, "%s: %s %llu/%llu %s, %.1f/s, %.0f s left",
                      line.station.c_str(), line.file.c_str(),
                      static_cast<unsigned long long>(line.done),
                      static_cast<unsigned long long>(line.total), Word(line.total), rate,
                      static_cast<double>(line.total - std::min(line.total, line.done)) / rate);
    } else {
        std::snprintf(text, sizeof text, "%s: %s %llu/%llu %s", line.station.c_str(),
                      line.file.c_str(), static_cast<unsigned long long>(line.done),
                      static_cast<unsigned long long>(line.total), Word(line.total));
    }
    return text;
}

void cProgressDisplay::Clear() {
    if (!enabled_ || drawn_ == 0)
        return;
    // Back to the first line drawn, and everything below it goes.
    Put("\033[" + std::to_string(drawn_) + "F\033[J");
    drawn_ = 0;
}

void cProgressDisplay::Draw() {
    if (!enabled_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ > 0 && now - lastDraw_ < std::chrono::milliseconds(100))
        return;
    lastDraw_ = now;
    std::string text;
    if (drawn_ > 0)
        text = "\033[" + std::to_string(drawn_) + "F";
    // Each line is cut to 200 bytes, and the rest of its row is erased, so a shorter text leaves
    // nothing of a longer one. The final erase below does the same for whole lines.
    for (const sLine& line : lines_) text += Text(line).substr(0, 200) + "\033[K\n";
    text += "\033[J";
    Put(text);
    drawn_ = static_cast<int>(lines_.size());
}
