/*
 * Turns notes and failure reasons into prefixed lines and hands them to one process-wide sink,
 * standard error unless another is installed. Notes pass only while the flag is set, reasons
 * regardless of it. The printf-style variants format first and then go through the plain-text
 * ones, so the prefix and the escaping are applied in one place. The flag and the sink pointer are
 * plain globals without a lock.
 */
#include "common/diagnostics.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "common/text_printf.h"

namespace diag {
namespace {

class cStderrSink : public cSink {
  public:
    void Line(const std::string& line) override {
        std::fputs(line.c_str(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
};

cStderrSink gStderr;
cSink* gSink = &gStderr;
bool gEnabled = false;

}  // namespace

void SetEnabled(bool enabled) {
    gEnabled = enabled;
}

bool Enabled() {
    return gEnabled;
}

// The sink is borrowed, not owned: it must outlive its time as the installed one.
cSink* SetSink(cSink* sink) {
    cSink* previous = gSink;
    gSink = sink ? sink : &gStderr;
    return previous;
}

void Note(const std::string& text) {
    if (gEnabled)
        gSink->Line("vondrel: " + text);
}

void Notef(const char* format, ...) {
    // Tested before formatting, so a disabled note costs no formatting work.
    if (!gEnabled)
        return;
    va_list args;
    va_start(args, format);
    const std::string text = StringVPrintf(format, args);
    va_end(args);
    Note(text);
}

void Reason(const std::string& text) {
    // Names typed by the user or found on disk may hold any byte: control
    // bytes are shown as \xHH so the reason stays one line, other bytes
    // (UTF-8 names) as they are.
    std::string line = "vondrel: ";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and wrongly pass the
        // test for control bytes.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            line += StringPrintf("\\x%02x", byte);
        else
            line += c;
    }
    gSink->Line(line);
}

void Reasonf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = StringVPrintf(format, args);
    va_end(args);
    Reason(text);
}

std::string Visible(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Doubled so that a backslash followed by "n" in the input stays distinct from an escaped
        // line feed.
        if (c == '\\')
            text += "\\\\";
        else if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\t')
            text += "\\t";
        else if (byte < 0x20 || byte >= 0x7f)
            text += StringPrintf("\\x%02x", byte);
        else
            text += c;
    }
    return text;
}

long ElapsedMs() {
    using Clock = std::chrono::steady_clock;
    // Set by the first call, which therefore gives about 0.
    static const Clock::time_point start = Clock::now();
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace diag
