// The service runtime: `program` builds the engine from the data directory, serves the API on
// 127.0.0.1:47615 and drives the engine's clock once a second. `run` keeps it in the
// foreground; `service` runs it under the system's service manager until SIGTERM or SIGINT.
// Start and Stop are called from one thread, one after the other.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/server.h"
#include "engine/engine.h"
#include "engine/status.h"

namespace tarnvell {

inline constexpr const char* kVersion = "0.6.1";
inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr int kListenPort = 47615;
inline constexpr const char* kInterfaceURL = "http://127.0.0.1:47615/";

// TARNVELL_DATA when set and not empty, else the system's data directory for the service.
std::string defaultDataDir();

class Program {
 public:
  Program();
  ~Program();
  // Builds the hosts blocker and the engine, then starts the server and the clock. Does not
  // wait for the listener: a port that is taken shows only as "http: ..." in the log.
  Status Start();
  // Ends the clock and gives the server three seconds to finish its requests. Saves nothing
  // and leaves the hosts block in place; the next start resumes a running lock.
  Status Stop();

  Engine* engine() { return engine_.get(); }

 private:
  void clockLoop();

  std::shared_ptr<Blocker> hosts_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Engine> engine_;  // a request still running after Stop keeps it
  std::unique_ptr<Server> srv_;
  std::thread clockThread_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
};

// The `run` command: never returns unless the start fails (then 1).
int runCommand();
// The `service` command: returns the exit status.
int runService();

}  // namespace tarnvell
