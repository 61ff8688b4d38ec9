// The temporaries of this system's writers: a file is written under a
// temporary name beside its own and renamed onto it.
#pragma once

#include <string>

// ".vondrel-tmp-PID-NAME.part" beside `path` (whose last segment is NAME),
// for the writer of process `pid`. The prefix is this system's own, so a
// writer that clears what dead writers left takes only these from a folder it
// shares (node_exporter's textfile folder); the name never ends as NAME does,
// so a reader of "*.prom" there never reads a half-written one.
std::string TemporaryPath(const std::string& path, long pid);

// The process id of the writer in a temporary's file name; 0 when `name` is
// not the name of one of this system's temporaries.
long TemporaryWriter(const std::string& name);
