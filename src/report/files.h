// Files that a reader never sees half-written: each is written under a
// temporary name in its own folder and renamed onto its name.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The files that a writer replaces, closed in the background. A file's blocks
// are freed when its last name and its last descriptor are gone, and on a file
// system that discards what it frees (ext4 mounted with "discard") that waits
// for the disk, milliseconds a file, in the call that dropped it: the rename
// that replaced it. The old file is held open across the step that replaces
// or removes it and then handed over; threads of their own close it, so the
// waiting overlaps the writer's work instead of adding to it.
class cReplacedFiles {
  public:
    cReplacedFiles();
    ~cReplacedFiles();  // returns when every file handed over is closed
    cReplacedFiles(const cReplacedFiles&) = delete;
    cReplacedFiles& operator=(const cReplacedFiles&) = delete;

    // Runs `step`, which replaces or removes the file under `path`, with
    // that file held open; what `step` returns, errno as it left it. The
    // file is closed in the background, or at once when many are waiting
    // already (the writer needs descriptors of its own).
    bool Replace(const std::string& path, const std::function<bool()>& step);

  private:
    void Release(int fd);
    void Close();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int> open_;
    bool done_ = false;
    std::vector<std::thread> closers_;
};

// Writes `content` to `path` through its TemporaryPath and a rename.
// False, with `error`, when any step fails; `path` is then as it was. With
// `replaced`, the file that stood under `path` is closed in the background.
bool WriteAtomically(const std::string& path, const std::string& content, std::string& error,
                     cReplacedFiles* replaced = nullptr);

// The whole of a file; empty when it is missing or cannot be read.
std::string ReadWholeFile(const std::string& path);

// Creates `dir` and its parents when missing, readable by everyone.
bool MakeFolders(const std::string& dir, std::string& error);

// Removes this system's temporary files (see TemporaryPath: those of
// WriteAtomically and of the drawing of pictures) whose writers are no longer
// running; other programs' files stay, whatever their names.
void RemoveAbandonedTemporaries(const std::string& dir);

// The path from folder `from` to `to`, both absolute: "../../archive/x".
std::string RelativePath(const std::string& from, const std::string& to);
