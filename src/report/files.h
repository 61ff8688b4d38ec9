// Files that a reader never sees half-written: each is written under a
// temporary name in its own folder and renamed onto its name.
#pragma once

#include <string>

// Writes `content` to `path` through ".tmp-PID-NAME" beside it and a rename.
// False, with `error`, when any step fails; `path` is then as it was.
bool WriteAtomically(const std::string& path, const std::string& content, std::string& error);

// Creates `dir` and its parents when missing, readable by everyone.
bool MakeFolders(const std::string& dir, std::string& error);

// Removes the temporary files (".tmp-PID-...": those of WriteAtomically and
// of the drawing of pictures) of writers that are no longer running.
void RemoveAbandonedTemporaries(const std::string& dir);

// The path from folder `from` to `to`, both absolute: "../../archive/x".
std::string RelativePath(const std::string& from, const std::string& to);
