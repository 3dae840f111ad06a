/*
 * Writes each log line with a local-time prefix to the file set by setLogFile, or to standard
 * error when none is set. The time is read and formatted before the mutex is taken; only the
 * choice of file, the write and the flush happen under it, so each line goes out whole.
 */
#include "engine/log.h"

#include <chrono>
#include <mutex>

#include "engine/timeval.h"

namespace tarnvell {

namespace {
std::mutex logMu;
std::FILE* logOut = nullptr;
}  // namespace

void setLogFile(std::FILE* f) {
  std::lock_guard<std::mutex> l(logMu);
  logOut = f;
}

void logLine(const std::string& message) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const LocalTime t = toLocal(Time::fromUnixNanos(ns.count()));
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.date.year,
                t.date.month, t.date.day, t.hour, t.minute, t.second);
  std::string line = prefix + message + "\n";
  std::lock_guard<std::mutex> l(logMu);
  // The file is chosen under the mutex, so a concurrent setLogFile takes effect between whole
  // lines.
  std::FILE* out = logOut ? logOut : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace tarnvell
