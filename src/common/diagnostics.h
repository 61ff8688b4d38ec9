// Standard error. With -v: what the tool did and why, for a person finding
// out why a channel did not open or a device did not answer. With or without
// -v: one line that gives the reason of a failure that has one. Standard
// output is the same either way, and a run that succeeds without -v leaves
// standard error empty.
#pragma once

#include <cstddef>
#include <string>

namespace diag {

// Where diagnostic lines go. The default writes to standard error; tests
// install their own.
class cSink {
  public:
    virtual ~cSink() = default;
    virtual void Line(const std::string& line) = 0;
};

void SetEnabled(bool enabled);
bool Enabled();
// Installs `sink` (nullptr restores standard error); returns the previous one.
cSink* SetSink(cSink* sink);

// One line, "vondrel: " and the text, when enabled.
void Note(const std::string& text);
void Notef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The reason of a failure, "vondrel: " and the text, with or without -v; one
// line whatever the text holds (control bytes read as \xHH).
void Reason(const std::string& text);
void Reasonf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Bytes as a person can read them: printable ASCII as it is, a backslash as
// "\\", other bytes as "\r", "\n", "\t" or "\xHH".
std::string Visible(const std::string& bytes);

// Milliseconds since the first diagnostic of the process, for frame times.
long ElapsedMs();

// Collects the lines in memory for as long as it lives, and turns -v on
// (a run sets -v its own way).
class cCapture : public cSink {
  public:
    cCapture() : previous_(SetSink(this)), wasEnabled_(Enabled()) { SetEnabled(true); }
    ~cCapture() override {
        SetSink(previous_);
        SetEnabled(wasEnabled_);
    }
    cCapture(const cCapture&) = delete;
    cCapture& operator=(const cCapture&) = delete;

    void Line(const std::string& line) override { text_ += line + "\n"; }
    const std::string& Text() const { return text_; }

  private:
    cSink* previous_;
    bool wasEnabled_;
    std::string text_;
};

}  // namespace diag
