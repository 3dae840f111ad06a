// One game sweep over a full process table, beside pgrep -f run as a whole program over the same
// table. Starts 500 sleeping processes first so that the table is at least that large, and
// ends them all before it exits. The keyword matches none of them, so nothing is killed.
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "system/exec.h"
#include "system/games.h"

extern char** environ;

namespace {

constexpr int kSleepers = 500;
constexpr int kRuns = 31;
const char* const kKeyword = "zzqxgame";

// Sleeping children in one process group of their own; all killed and reaped on destruction.
class Sleepers {
 public:
  explicit Sleepers(int n) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    char arg0[] = "sleep";
    char secs[] = "600";
    char* argv[] = {arg0, secs, nullptr};
    for (int i = 0; i < n; ++i) {
      posix_spawnattr_setpgroup(&attr, pids_.empty() ? 0 : pids_.front());
      pid_t pid = 0;
      const int rc = posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, environ);
      if (rc != 0) {
        fprintf(stderr, "posix_spawn: %s\n", strerror(rc));
        break;
      }
      pids_.push_back(pid);
    }
    posix_spawnattr_destroy(&attr);
  }
  ~Sleepers() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

template <typename F>
double millis(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace tarnvell;
  Sleepers sleepers(kSleepers);
  std::vector<pid_t> pids;
  newSystemProcessLister()->listPids(pids);
  fprintf(stderr, "games: %zu sleepers started, %zu processes listed\n", sleepers.size(),
          pids.size());

  const std::vector<std::string> keywords = {kKeyword};
  const std::vector<std::string> pgrep = {"pgrep", "-f", kKeyword};
  // Warm-up; pgrep finds nothing and so ends with status 1.
  killGames(keywords);
  const Status first = runProgram(pgrep);
  fprintf(stderr, "games: pgrep warm-up: %s\n", first.ok() ? "matched" : first.message().c_str());
  const bool havePgrep = !first.ok() && first.message() == "pgrep: exit status 1";

  std::vector<double> ours, theirs;
  for (int i = 0; i < kRuns; ++i) {
    ours.push_back(millis([&] { killGames(keywords); }));
    if (havePgrep) theirs.push_back(millis([&] { (void)runProgram(pgrep); }));
  }
  const double o = median(ours);
  fprintf(stderr, "games: sweep min %.3f median %.3f max %.3f ms over %d runs\n",
          *std::min_element(ours.begin(), ours.end()), o,
          *std::max_element(ours.begin(), ours.end()), kRuns);
  if (!havePgrep) {
    printf("ROW|games: one sweep over %zu processes|%.2f ms|pgrep -f, same table|n/a|n/a\n",
           pids.size(), o);
    return 0;
  }
  const double r = median(theirs);
  fprintf(stderr, "games: pgrep min %.3f median %.3f max %.3f ms over %d runs\n",
          *std::min_element(theirs.begin(), theirs.end()), r,
          *std::max_element(theirs.begin(), theirs.end()), kRuns);
  printf("ROW|games: one sweep over %zu processes|%.2f ms|pgrep -f, same table|%.2f ms|%.2fx\n",
         pids.size(), o, r, o / r);
  return 0;
}
