// The process-wide logger. Every line begins with the local date and time
// ("2026/12/15 14:03:09 "), then the message and a line feed. It writes to standard error
// until setLogFile sends it elsewhere. There are no levels. Thread-safe.
#pragma once

#include <cstdio>
#include <string>

namespace tarnvell {

void logLine(const std::string& message);
// Sends the log to this file (opened by the caller for appending); nullptr means stderr.
void setLogFile(std::FILE* f);

}  // namespace tarnvell
