#include "system/games.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "support/fakes.h"

extern char** environ;

namespace tarnvell {
namespace {

namespace fs = std::filesystem;
using tarnvell::testing::ScratchDir;

// ---------------------------------------------------------------------------------------------
// The matching rules, on a process table the test makes up.

struct FakeProc {
  pid_t pid;
  std::optional<std::string> name;  // nullopt: unreadable
  std::optional<std::string> path;  // nullopt: unreadable
  bool killFails = false;
};

class FakeLister : public ProcessLister {
 public:
  static constexpr pid_t kSelf = 100;

  std::vector<FakeProc> procs;
  bool listFails = false;

  int listings = 0;
  std::vector<pid_t> nameReads, pathReads, kills;

  bool listPids(std::vector<pid_t>& pids) override {
    ++listings;
    pids.clear();
    if (listFails) return false;
    for (const auto& p : procs) pids.push_back(p.pid);
    return true;
  }
  bool name(pid_t pid, std::string& out) override {
    nameReads.push_back(pid);
    return fetch(find(pid).name, out);
  }
  bool path(pid_t pid, std::string& out) override {
    pathReads.push_back(pid);
    return fetch(find(pid).path, out);
  }
  bool kill(pid_t pid) override {
    kills.push_back(pid);
    return !find(pid).killFails;
  }
  pid_t ownPid() override { return kSelf; }

 private:
  const FakeProc& find(pid_t pid) const {
    for (const auto& p : procs) {
      if (p.pid == pid) return p;
    }
    throw std::logic_error("asked about an unlisted process");
  }
  static bool fetch(const std::optional<std::string>& v, std::string& out) {
    if (!v) {
      out = "garbage left by a failed read";
      return false;
    }
    out = *v;
    return true;
  }
};

struct MatchCase {
  const char* what;
  std::vector<FakeProc> procs;
  std::vector<std::string> keywords;
  std::vector<pid_t> kills;  // signals sent, in order, failed ones included
};

TEST(SweepGames, MatchesNamesAndPathsByTable) {
  const auto none = std::nullopt;
  const pid_t self = FakeLister::kSelf;
  const std::vector<MatchCase> cases = {
      {"name contains a keyword", {{7, "steamwebhelper", none}}, {"steam"}, {7}},
      {"name is lowered", {{7, "Steam", "/usr/bin/sh"}}, {"steam"}, {7}},
      {"path only, folder name with spaces",
       {{7, "runner", "/Games/League of Legends/runner"}, {8, "runner", "/usr/bin/runner"}},
       {"league of legends"},
       {7}},
      {"unreadable name, path matches", {{7, none, "/opt/Steam/bin/x"}}, {"steam"}, {7}},
      {"unrelated process left alone", {{7, "bash", "/usr/bin/bash"}}, {"steam", "discord"}, {}},
      {"any keyword of the list may match",
       {{7, "bash", "/usr/bin/bash"}, {8, "Discord Helper", none}},
       {"steam", "discord"},
       {8}},
      // An empty keyword is contained in any text; only a process with neither name nor path
      // escapes it.
      {"both unreadable or empty: skipped",
       {{7, none, none}, {8, "", ""}, {9, none, "/bin/x"}, {10, "x", none}},
       {""},
       {9, 10}},
      {"own process spared, even when name and path match",
       {{self, "steam", "/Applications/Steam.app/steam"}, {7, "steam", none}},
       {"steam"},
       {7}},
      {"identifiers that address groups are never signalled",
       {{0, "kernel_task", none}, {-1, "steam", none}, {7, "steam", none}},
       {"kernel", "steam"},
       {7}},
      {"one signal per process, in listing order",
       {{9, "steam", "/games/league of legends/steam"}, {3, "discord", "/x/discord"}},
       {"league of legends", "steam", "discord"},
       {9, 3}},
      {"a failed signal does not end the sweep",
       {{7, "steam", none, true}, {8, "steam", none}},
       {"steam"},
       {7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeLister lister;
    lister.procs = c.procs;
    sweepGames(lister, c.keywords);
    EXPECT_EQ(lister.kills, c.kills);
  }
}

TEST(SweepGames, ReadsPathOnlyWhenNameDoesNotMatch) {
  FakeLister lister;
  lister.procs = {{FakeLister::kSelf, "me", "/me"},
                  {7, "Steam", "/steam"},
                  {8, "bash", "/usr/bin/bash"},
                  {9, std::nullopt, "/opt/steam/x"}};
  sweepGames(lister, {"steam"});
  EXPECT_EQ(lister.nameReads, (std::vector<pid_t>{7, 8, 9}));
  EXPECT_EQ(lister.pathReads, (std::vector<pid_t>{8, 9}));
  EXPECT_EQ(lister.kills, (std::vector<pid_t>{7, 9}));
}

TEST(SweepGames, EmptyKeywordListDoesNotEvenList) {
  FakeLister lister;
  lister.procs = {{7, "steam", "/steam"}};
  sweepGames(lister, {});
  EXPECT_EQ(lister.listings, 0);
  EXPECT_TRUE(lister.nameReads.empty());
  EXPECT_TRUE(lister.kills.empty());
}

TEST(SweepGames, FailedListingDoesNothing) {
  FakeLister lister;
  lister.procs = {{7, "steam", "/steam"}};
  lister.listFails = true;
  sweepGames(lister, {"steam"});
  EXPECT_EQ(lister.listings, 1);
  EXPECT_TRUE(lister.nameReads.empty());
  EXPECT_TRUE(lister.pathReads.empty());
  EXPECT_TRUE(lister.kills.empty());
}

// ---------------------------------------------------------------------------------------------
// Real processes: copies of sleep under names and folders that hold a keyword. Every name holds
// a random token, so that no sweep here can match anything else on the machine.

std::string token() {
  std::random_device rd;
  std::uniform_int_distribution<int> hex(0, 15);
  std::string t;
  for (int i = 0; i < 8; ++i) t += "0123456789abcdef"[hex(rd)];
  return t;
}

std::string copyOfSleep(const fs::path& dest) {
  fs::create_directories(dest.parent_path());
  fs::copy_file("/bin/sleep", dest);
  fs::permissions(dest, fs::perms::owner_all, fs::perm_options::add);
  return dest.string();
}

// A child running `exe 600`; killed and reaped on destruction if still unreaped.
class Child {
 public:
  explicit Child(const std::string& exe) {
    std::string arg0 = fs::path(exe).filename().string();
    std::string secs = "600";
    char* argv[] = {arg0.data(), secs.data(), nullptr};
    const int rc = posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) throw std::runtime_error("posix_spawn " + exe + ": " + strerror(rc));
    // posix_spawn may return while the kernel is still replacing the program, and the process
    // takes its new name last: wait for it, or a sweep could see the old name.
    const auto lister = newSystemProcessLister();
    std::string seen;
    for (int i = 0; i < 2000; ++i) {
      if (lister->name(pid_, seen) && seen == arg0.substr(0, 15)) return;
      usleep(5000);
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error(exe + " did not start");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Ends the child with SIGTERM unless a signal has already ended it, reaps it, and tells the
  // signal it died of (0 if none). A SIGKILL sent earlier wins over the SIGTERM.
  int endAndReap() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const pid_t r = waitpid(pid_, &status, 0);
    pid_ = -1;
    return r > 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST(KillGames, KillsByNameAndByFolderAndLeavesOthersAlone) {
  const std::string tok = token();
  ScratchDir dir;
  Child byName(copyOfSleep(dir.path() / ("Steam_" + tok)));
  Child byFolder(copyOfSleep(dir.path() / ("League of Legends " + tok) / "runner"));
  Child unrelated("/bin/sleep");

  std::function<void(std::vector<std::string>)> sweep = killGames;
  sweep({"steam_" + tok, "league of legends " + tok});

  EXPECT_EQ(byName.endAndReap(), SIGKILL);
  EXPECT_EQ(byFolder.endAndReap(), SIGKILL);
  EXPECT_EQ(unrelated.endAndReap(), SIGTERM);
}

TEST(KillGames, EmptyKeywordListKillsNothing) {
  ScratchDir dir;
  Child child(copyOfSleep(dir.path() / ("steam_" + token())));
  killGames({});
  EXPECT_EQ(child.endAndReap(), SIGTERM);
}

#if defined(__linux__)
TEST(KillGames, SparesOwnProcessWhenItsNameMatches) {
  // The sweep runs in a child process that takes a unique name and sweeps for that name; a copy
  // of sleep carries the same name to show that the sweep did act. Should the sweeper signal
  // itself, only the child dies and the test sees it.
  const std::string name = "tvself" + token();
  ScratchDir dir;
  Child twin(copyOfSleep(dir.path() / name));
  const pid_t sweeper = fork();
  ASSERT_GE(sweeper, 0);
  if (sweeper == 0) {
    if (prctl(PR_SET_NAME, name.c_str()) != 0) _exit(2);
    std::string seen;
    if (!newSystemProcessLister()->name(getpid(), seen) || seen != name) _exit(3);
    killGames({name});
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(sweeper, &status, 0), sweeper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "sweeper ended with status " << status;
  EXPECT_EQ(twin.endAndReap(), SIGKILL);
}
#endif

TEST(SystemProcessLister, ReadsLiveProcessesAndFailsForEndedOnes) {
  const std::string name = "tv" + token();
  ScratchDir dir;
  const std::string exe = copyOfSleep(dir.path() / "Some Folder" / name);
  const auto lister = newSystemProcessLister();
  Child child(exe);

  std::vector<pid_t> pids;
  ASSERT_TRUE(lister->listPids(pids));
  EXPECT_EQ(lister->ownPid(), getpid());
  EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());

  std::string text = "old";
  EXPECT_TRUE(lister->name(child.pid(), text));
  EXPECT_EQ(text, name);
  EXPECT_TRUE(lister->path(child.pid(), text));
  EXPECT_EQ(fs::path(text), fs::canonical(exe));
  EXPECT_TRUE(lister->kill(child.pid()));

  const pid_t gone = child.pid();
  EXPECT_EQ(child.endAndReap(), SIGKILL);
  EXPECT_FALSE(lister->name(gone, text));
  EXPECT_FALSE(lister->path(gone, text));
}

}  // namespace
}  // namespace tarnvell
