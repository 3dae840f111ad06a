// Recording stand-ins for the engine's blocker and effects, and a helper that builds an engine
// on a scratch data directory with a fake clock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/fakes.h"

namespace tarnvell::testing {

// A blocker that remembers the block it holds and can be told to fail.
class RecordingBlocker : public Blocker {
 public:
  Status Apply(const std::vector<std::string>& hosts) override {
    std::lock_guard<std::mutex> l(mu);
    ++applies;
    if (failApply) return Status::Error("open /etc/hosts: permission denied");
    blocked = hosts;
    hasBlock = true;
    return Status::OK();
  }
  Status Remove() override {
    std::lock_guard<std::mutex> l(mu);
    ++removes;
    if (failRemove) return Status::Error("open /etc/hosts: permission denied");
    blocked.clear();
    hasBlock = false;
    return Status::OK();
  }

  std::mutex mu;
  bool failApply = false;
  bool failRemove = false;
  bool hasBlock = false;
  std::vector<std::string> blocked;
  int applies = 0;
  int removes = 0;
};

// Effects that record every sweep and message; tasks run on threads the test can wait for.
struct RecordingEffects {
  struct Message {
    Settings settings;
    std::string text;
  };
  std::mutex mu;
  std::vector<std::vector<std::string>> sweeps;
  std::vector<Message> messages;
  Status sendResult;
  Tasks tasks;

  Effects effects() {
    Effects fx;
    fx.killGames = [this](std::vector<std::string> k) {
      std::lock_guard<std::mutex> l(mu);
      sweeps.push_back(std::move(k));
    };
    fx.sendPhone = [this](const Settings& s, const std::string& m) {
      std::lock_guard<std::mutex> l(mu);
      messages.push_back({s, m});
      return sendResult;
    };
    fx.go = [this](std::function<void()> fn) { tasks.go(std::move(fn)); };
    return fx;
  }
  std::vector<std::string> texts() {
    tasks.wait();
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.text);
    return out;
  }
  size_t sweepCount() {
    tasks.wait();
    std::lock_guard<std::mutex> l(mu);
    return sweeps.size();
  }
};

// 2026-03-04 10:00:00 UTC, a Wednesday.
inline Time testEpoch() { return Time{1772618400, 0}; }

// The instant of a local date and time of day in the process's zone (TZ). On a day that
// daylight saving shortens or lengthens, hours count from midnight.
inline Time local(const Date& d, int h, int m, int s = 0) {
  return localMidnight(d).plusSeconds(h * 3600 + m * 60 + s);
}

// Sets TZ for the test process and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz);
  ~ScopedTZ();

 private:
  std::string old_;
  bool had_ = false;
};

// Sets (or with nullptr unsets) an environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace tarnvell::testing
