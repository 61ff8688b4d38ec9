#include "common/console.h"

#include <cstdarg>
#include <cstdio>

#include "common/text_printf.h"

namespace console {
namespace {

class cStdoutSink : public cSink {
  public:
    void Write(const char* data, size_t size) override { std::fwrite(data, 1, size, stdout); }
    void Flush() override { std::fflush(stdout); }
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

}  // namespace console

int WriteMsg(const std::string& text, int /*level*/) {
    console::Print(text);
    console::Print("\n");
    console::Flush();
    return 0;
}
