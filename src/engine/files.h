// Whole-file reading and crash-safe replacing of files. Thread-compatible.
#pragma once

#include <string>

#include "engine/status.h"

namespace tarnvell {

// Reads the whole file; the error text names the path and the system's reason.
Status readWholeFile(const std::string& path, std::string* out);
// Writes content to tmpPath (created with mode, or truncated), flushes it to the disk and
// renames it over path, so that a crash or power loss leaves the old file or the new one.
Status replaceFile(const std::string& path, const std::string& tmpPath, const std::string& content,
                   unsigned mode);
// Creates the directory and any missing parents with permission bits 0755.
Status makeDirs(const std::string& dir);

}  // namespace tarnvell
