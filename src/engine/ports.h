// What the engine needs of the world around it, as narrow interfaces so that tests can put a
// scratch hosts file, a clock they advance and recording effects in place of the real ones.
// The production implementations live in src/system/ and src/app/.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/data.h"
#include "engine/status.h"

namespace tarnvell {

// The hosts-file blocker. Called only with the engine's mutex held.
class Blocker {
 public:
  virtual ~Blocker() = default;
  // Afterwards the hosts file holds exactly one block, for these hosts, at its end.
  virtual Status Apply(const std::vector<std::string>& hosts) = 0;
  // Afterwards the hosts file holds no block.
  virtual Status Remove() = 0;
};

// Monotonic instants and the wall clock. The local zone is the process's (TZ).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::nanoseconds monotonic() = 0;
  virtual Time now() = 0;
};

// The system clock.
class SystemClock : public Clock {
 public:
  std::chrono::nanoseconds monotonic() override;
  Time now() override;
};

// Slow work the engine starts and never waits for. Each function receives copies only and must
// never call back into the engine.
struct Effects {
  // Kills every process whose name or executable path contains one of the keywords.
  std::function<void(std::vector<std::string> keywords)> killGames;
  // Posts one push message to the phone; may take up to its time limit.
  std::function<Status(const Settings& settings, const std::string& message)> sendPhone;
  // Starts a task of its own. The default starts a detached thread.
  std::function<void(std::function<void()>)> go;
};

}  // namespace tarnvell
