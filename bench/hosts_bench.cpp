// The steady-state cost of the hosts blocker: every tenth tick of a lock re-applies the same
// block, which must cost about one read of the file. Measured on a large ad-blocking hosts file
// (150,000 lines, about 5 MB) beside `grep -c` over the same file as a whole process, both
// timed in the same run as the median of many runs, interleaved so that both see the same
// machine load.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/status.h"
#include "system/hosts.h"

extern char** environ;

namespace {

constexpr int kLines = 150000;
constexpr int kBlockedHosts = 61;
constexpr int kRuns = 51;

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Starts argv[0] through PATH with its output thrown away and waits; gives the exit status,
// or -1 when it could not be started or was killed.
int runQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A hosts file in the style of the big ad-blocking lists.
std::string bigHostsFile() {
  std::string text =
      "# Ad and tracker blocking list\n127.0.0.1 localhost\n255.255.255.255 broadcasthost\n"
      "::1 localhost\n\n";
  char line[96];
  for (int i = 0; i < kLines; ++i) {
    const int n = snprintf(line, sizeof line, "0.0.0.0 ad%06d.tracker%02d.example\n", i, i % 97);
    text.append(line, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/tarnvell-hosts-bench-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  const std::string path = dir + "/hosts";
  // Working on a scratch file: the system's DNS cache is left alone.
  setenv("TARNVELL_HOSTS", path.c_str(), 1);

  {
    const std::string text = bigHostsFile();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
      perror("writing the hosts file");
      return 1;
    }
  }
  std::vector<std::string> blocked;
  for (int i = 0; i < kBlockedHosts; ++i) {
    blocked.push_back("site" + std::to_string(i) + ".distracting.example");
  }

  tarnvell::Hosts hosts(path);
  if (tarnvell::Status s = hosts.Apply(blocked); !s.ok()) {
    fprintf(stderr, "first Apply failed: %s\n", s.message().c_str());
    return 1;
  }
  const auto size = std::filesystem::file_size(path);
  const auto inode = [&] {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
  };
  const auto inodeBefore = inode();
  const std::vector<std::string> grep = {"grep", "-c", "0.0.0.0", path};

  std::vector<double> ours;
  std::vector<double> theirs;
  for (int i = -3; i < kRuns; ++i) {  // the first three warm up
    auto start = std::chrono::steady_clock::now();
    const tarnvell::Status s = hosts.Apply(blocked);
    const double oursMs = msSince(start);
    if (!s.ok()) {
      fprintf(stderr, "Apply failed: %s\n", s.message().c_str());
      return 1;
    }
    start = std::chrono::steady_clock::now();
    const int rc = runQuiet(grep);
    const double grepMs = msSince(start);
    if (rc != 0) {
      fprintf(stderr, "grep ended with %d\n", rc);
      return 1;
    }
    if (i >= 0) {
      ours.push_back(oursMs);
      theirs.push_back(grepMs);
    }
  }
  if (inode() != inodeBefore || std::filesystem::file_size(path) != size) {
    fprintf(stderr, "the unchanged re-apply rewrote the file\n");
    return 1;
  }

  const double oursMs = median(ours);
  const double grepMs = median(theirs);
  printf("hosts file: %d entries, %ju bytes with the block of %d hosts; median of %d runs\n",
         kLines, static_cast<uintmax_t>(size), kBlockedHosts, kRuns);
  printf("re-apply: min %.3f ms, median %.3f ms, max %.3f ms\n",
         *std::min_element(ours.begin(), ours.end()), oursMs,
         *std::max_element(ours.begin(), ours.end()));
  printf("grep -c:  min %.3f ms, median %.3f ms, max %.3f ms\n",
         *std::min_element(theirs.begin(), theirs.end()), grepMs,
         *std::max_element(theirs.begin(), theirs.end()));
  printf(
      "ROW|hosts: re-apply unchanged block, 150k-line file|%.2f ms|grep -c, same file|%.2f "
      "ms|%.2fx\n",
      oursMs, grepMs, oursMs / grepMs);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
