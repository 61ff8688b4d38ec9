// The three standard streams of the process, seen to before anything else.
#pragma once

// Opens /dev/null on each of standard input, output and error that the caller
// left closed, so that no file or port the tool opens later takes its number
// and receives the tool's output. False when that cannot be done.
bool EnsureStandardStreams();

// When writing standard output has failed, says so on standard error in one
// short line and returns true: the run then ends with exit code 1.
bool ReportFailedOutput();
