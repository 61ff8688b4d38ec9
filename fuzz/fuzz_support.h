// What the fuzz targets share: cutting the fuzzer's bytes into pieces, and a
// whole tool run in process against a simulated bus in virtual time, with its
// output made and dropped.
#pragma once

#include <wx/init.h>
#include <wx/log.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/run.h"
#include "app/settings.h"
#include "common/console.h"
#include "common/diagnostics.h"
#include "memory_file.h"
#include "protocol/clock.h"
#include "protocol/scomproc.h"
#include "sim/bus.h"
#include "sim/sim_port.h"

namespace fuzz {

// Reads the fuzzer's bytes front to back (in place: the pieces are copies, the
// input is not); past the end everything is empty or 0.
class cInput {
  public:
    cInput(const uint8_t* data, size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

    bool Empty() const { return pos_ >= text_.size(); }
    uint8_t Byte() { return Empty() ? 0 : static_cast<uint8_t>(text_[pos_++]); }
    // The next `n` bytes (fewer at the end).
    std::string Take(size_t n) { return std::string(TakeView(n)); }
    // A piece whose length is the next byte.
    std::string Piece() { return Take(Byte()); }
    // Everything up to the next NUL (which is skipped), or to the end.
    std::string UpToNul() {
        const size_t start = std::min(pos_, text_.size());
        size_t end = text_.find('\0', start);
        if (end == std::string_view::npos)
            end = text_.size();
        pos_ = end + 1;
        return std::string(text_.substr(start, end - start));
    }
    std::string Rest() { return Take(text_.size()); }
    // The rest without a copy: valid while the fuzzer's bytes are.
    std::string_view RestView() { return TakeView(text_.size()); }

  private:
    std::string_view TakeView(size_t n) {
        const std::string_view piece = text_.substr(std::min(pos_, text_.size()), n);
        pos_ += piece.size();
        return piece;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// The wxWidgets base library, once per process, with its logging silenced.
inline void InitialiseOnce() {
    static wxInitializer initializer;
    static wxLogNull quiet;
}

// Standard output and standard error while it lives: every line is made as a
// run makes it, so the code that writes them is fuzzed too, and then dropped
// (kept, they would only grow with every input).
class cDropOutput : public console::cSink, public diag::cSink {
  public:
    cDropOutput()
        : previousOutput_(console::SetSink(this)), previousDiag_(diag::SetSink(this)),
          wasEnabled_(diag::Enabled()) {}
    ~cDropOutput() override {
        console::SetSink(previousOutput_);
        diag::SetSink(previousDiag_);
        diag::SetEnabled(wasEnabled_);
    }
    cDropOutput(const cDropOutput&) = delete;
    cDropOutput& operator=(const cDropOutput&) = delete;

    void Write(const char*, size_t) override {}
    void Flush() override {}
    void Line(const std::string&) override {}

  private:
    console::cSink* previousOutput_;
    diag::cSink* previousDiag_;
    bool wasEnabled_;
};

// Runs the tool with `args` and `env` against `bus` behind COM1, in virtual
// time; returns the exit code. Output and the standard-error lines are made
// and dropped.
inline int RunTool(sim::cBus& bus, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
    // Nobody reads the bus's histories after a run: kept, they would cost
    // time with every frame and not serve the input.
    bus.SetKeepHistory(false);
    cVirtualClock clock;
    sim::cScopedPorts ports(clock);
    ports.Attach(0, bus);
    cDropOutput output;
    const int code = RunProgram(args, EnvironmentOf(env), clock);
    gComProc.reset();
    return code;
}

}  // namespace fuzz
