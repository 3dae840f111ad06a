// Test doubles for the engine's collaborators: a clock the test advances, a scratch folder,
// and effects that record what the engine started.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ports.h"

namespace tarnvell::testing {

// A clock that moves only when the test says so. Starts at the given wall time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time wall) : wall_(wall) {}
  std::chrono::nanoseconds monotonic() override {
    std::lock_guard<std::mutex> l(mu_);
    return mono_;
  }
  Time now() override {
    std::lock_guard<std::mutex> l(mu_);
    return wall_;
  }
  // Moves both clocks on by the given seconds.
  void advance(double seconds) {
    std::lock_guard<std::mutex> l(mu_);
    mono_ += std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    wall_ = wall_.plusSeconds(seconds);
  }
  void setWall(Time t) {
    std::lock_guard<std::mutex> l(mu_);
    wall_ = t;
  }

 private:
  std::mutex mu_;
  std::chrono::nanoseconds mono_{1000000000000};
  Time wall_;
};

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// Tasks on real threads that the test can wait for.
class Tasks {
 public:
  ~Tasks() { wait(); }
  void go(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    threads_.emplace_back(std::move(fn));
  }
  void wait() {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> l(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnvell::testing
