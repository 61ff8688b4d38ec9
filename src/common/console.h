// The tool's one way out: everything the tool prints goes through here to
// standard output. Nothing is ever written to standard error.
#pragma once

#include <string>

namespace console {

// Where output goes. The default writes to standard output; tests install their
// own to capture what a job prints.
class cSink {
  public:
    virtual ~cSink() = default;
    virtual void Write(const char* data, size_t size) = 0;
    virtual void Flush() = 0;
    // Whether a person watches the output on a terminal.
    virtual bool IsTerminal() const { return false; }
};

// Installs `sink` (nullptr restores standard output). Returns the previous one.
cSink* SetSink(cSink* sink);

void Print(const std::string& text);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Flush();

// True once writing standard output has failed (a full disk, say); `error`
// then holds the errno of the first failure. The run ends with exit code 1.
bool OutputFailed(int* error = nullptr);

// Bytes a device sent, as they are printed: unchanged into a pipe or a file,
// since scripts read them; on a terminal in the visible form of diag::Visible
// (printable ASCII as is, "\\", "\r", "\n", "\t", "\xHH" for the rest), so
// that a device cannot move the cursor, recolour or clear the user's screen.
std::string DeviceText(const std::string& bytes);

// Collects output in memory for as long as it lives.
class cCapture : public cSink {
  public:
    cCapture() : previous_(SetSink(this)) {}
    ~cCapture() override { SetSink(previous_); }
    cCapture(const cCapture&) = delete;
    cCapture& operator=(const cCapture&) = delete;

    void Write(const char* data, size_t size) override { text_.append(data, size); }
    void Flush() override { ++flushes_; }
    bool IsTerminal() const override { return terminal_; }
    // Makes the capture stand for a terminal (default: a file).
    void SetTerminal(bool terminal) { terminal_ = terminal; }
    const std::string& Text() const { return text_; }
    int Flushes() const { return flushes_; }
    void Clear() { text_.clear(); }

  private:
    cSink* previous_;
    std::string text_;
    int flushes_ = 0;
    bool terminal_ = false;
};

}  // namespace console

// One message line: the text and a line end, then a flush. The level (-1 error,
// 0 step, 100 last phase, else a percentage) changes nothing. Returns 0.
int WriteMsg(const std::string& text, int level);
