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
};

// Installs `sink` (nullptr restores standard output). Returns the previous one.
cSink* SetSink(cSink* sink);

void Print(const std::string& text);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Flush();

// Collects output in memory for as long as it lives.
class cCapture : public cSink {
  public:
    cCapture() : previous_(SetSink(this)) {}
    ~cCapture() override { SetSink(previous_); }
    cCapture(const cCapture&) = delete;
    cCapture& operator=(const cCapture&) = delete;

    void Write(const char* data, size_t size) override { text_.append(data, size); }
    void Flush() override { ++flushes_; }
    const std::string& Text() const { return text_; }
    int Flushes() const { return flushes_; }
    void Clear() { text_.clear(); }

  private:
    cSink* previous_;
    std::string text_;
    int flushes_ = 0;
};

}  // namespace console

// One message line: the text and a line end, then a flush. The level (-1 error,
// 0 step, 100 last phase, else a percentage) changes nothing. Returns 0.
int WriteMsg(const std::string& text, int level);
