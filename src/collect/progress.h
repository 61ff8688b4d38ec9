// The progress of every running station on standard error, one line each,
// redrawn in place; nothing at all when standard error is not a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// "1 file", "2 files": a number and the word that agrees with it.
std::string Counted(long long n, const std::string& word);

class cProgressDisplay {
  public:
    explicit cProgressDisplay(bool enabled) : enabled_(enabled) {}
    bool Enabled() const { return enabled_; }

    void Add(const std::string& station);
    // Datasets `done` of `total` of `file`.
    void Update(const std::string& station, const std::string& file, uint64_t done, uint64_t total);
    void Done(const std::string& station);
    // Removes the lines from the screen (before other output).
    void Clear();
    // Draws the lines, at most ten times a second.
    void Draw();

  private:
    struct sLine {
        std::string station;
        std::string file;
        uint64_t done = 0;
        uint64_t total = 0;
        uint64_t firstDone = 0;
        std::chrono::steady_clock::time_point fileStarted;
    };
    std::string Text(const sLine& line) const;

    bool enabled_;
    std::vector<sLine> lines_;
    int drawn_ = 0;
    std::chrono::steady_clock::time_point lastDraw_;
};
