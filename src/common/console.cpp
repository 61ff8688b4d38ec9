/*
 * Passes all printed text to one current sink, which is standard output until SetSink installs
 * another. Write failures are remembered in the standard output sink and not returned by Print, so
 * a caller asks OutputFailed afterwards, best after a Flush, because buffered text may fail only
 * then.
 */
#include "common/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "common/diagnostics.h"
#include "common/text_printf.h"

namespace console {
namespace {

class cStdoutSink : public cSink {
  public:
    void Write(const char* data, size_t size) override {
        if (std::fwrite(data, 1, size, stdout) != size)
            Failed();
    }
    void Flush() override {
        // The stream's error flag stays set, so an earlier failed write is noticed even when this
        // flush succeeds.
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            Failed();
    }
    bool IsTerminal() const override {
        if (terminal_ < 0)
            terminal_ = isatty(fileno(stdout)) ? 1 : 0;
        return terminal_ == 1;
    }
    bool HasFailed(int* error) const {
        if (error)
            *error = error_;
        return failed_;
    }

  private:
    void Failed() {
        // Later failures leave the first errno in place.
        if (!failed_)
            error_ = errno;
        failed_ = true;
    }

    mutable int terminal_ = -1;  // not asked yet
    bool failed_ = false;
    int error_ = 0;
};

cStdoutSink gStdout;
cSink* gSink = &gStdout;

}  // namespace

cSink* SetSink(cSink* sink) {
    cSink* previous = gSink;
    gSink = sink ? sink : &gStdout;
    return previous;
}

void Print(const std::string& text) {
    gSink->Write(text.data(), text.size());
}

void Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Print(StringVPrintf(format, args));
    va_end(args);
}

void Flush() {
    gSink->Flush();
}

bool OutputFailed(int* error) {
    // Asks the standard output sink even while another one is installed.
    return gStdout.HasFailed(error);
}

std::string DeviceText(const std::string& bytes) {
    return gSink->IsTerminal() ? diag::Visible(bytes) : bytes;
}

}  // namespace console

int WriteMsg(const std::string& text, int /*level*/) {
    console::Print(text);
    console::Print("\n");
    console::Flush();
    return 0;
}
