// One run of the tool, from the environment and command line to the exit code.
#pragma once

#include <string>
#include <vector>

#include "app/command_line.h"
#include "common/outcome.h"

class cClock;

// The arguments after the program name; returns the exit code.
int RunProgram(const std::vector<std::string>& args, const EnvLookup& env, cClock& clock);

// The requested jobs, in their fixed order, on the channel the first step opens.
cOutcome RunJobSequence(const sRunOptions& options, cClock& clock);
