// The game sweep: sends the kill signal to every process whose name or executable path contains
// a game keyword. The operating system's process table sits behind ProcessLister, so the
// matching is the same on every system and a test can drive it with a table of its own. A sweep
// keeps nothing between runs; sweeps may run side by side on several threads.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tarnvell {

// What a sweep needs of the process table. Any query about one process may fail: the process
// may have ended since the listing, or belong to someone the caller may not inspect.
class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  // Replaces pids with the identifier of every running process; false when listing fails.
  virtual bool listPids(std::vector<pid_t>& pids) = 0;
  // Replaces out with the process's name as the system reports it; false when unreadable.
  virtual bool name(pid_t pid, std::string& out) = 0;
  // Replaces out with the full path of the process's executable file; false when unreadable.
  virtual bool path(pid_t pid, std::string& out) = 0;
  // Sends the process the kill signal; false when the signal could not be sent.
  virtual bool kill(pid_t pid) = 0;
  // The identifier of the calling process.
  virtual pid_t ownPid() = 0;
};

// The computer's own process table: /proc on Linux, libproc on macOS.
std::unique_ptr<ProcessLister> newSystemProcessLister();

// One sweep over the lister's processes. Every process but the caller's own whose name or
// executable path, lowered, contains one of the keywords receives the kill signal once.
// Keywords are expected in lower case. Unreadable facts count as empty text; failures are
// ignored. An empty keyword list does nothing, not even a listing.
void sweepGames(ProcessLister& lister, const std::vector<std::string>& keywords);

// One sweep over the computer's processes, as above. Fits Effects::killGames.
void killGames(std::vector<std::string> keywords);

}  // namespace tarnvell
