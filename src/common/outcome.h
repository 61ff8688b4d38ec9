// What a job tells the run: go on with the next step, or end with an exit code.
#pragma once

class cOutcome {
  public:
    static cOutcome Continue() { return cOutcome(false, 0); }
    static cOutcome Exit(int code) { return cOutcome(true, code); }

    bool EndsRun() const { return ends_; }
    int ExitCode() const { return code_; }

  private:
    cOutcome(bool ends, int code) : ends_(ends), code_(code) {}
    bool ends_;
    int code_;
};
