/*
 * Starts a program with posix_spawn and tracks it until it ends. Its standard input comes from
 * /dev/null, and its standard output and error go to files in the output directory, so out() and
 * err() re-read whatever has been written so far. running() polls without blocking and stores the
 * raw wait status in status_. wait() blocks for that status and turns it into an exit code. The
 * destructor reuses both to kill and reap a child that is still running.
 */
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/fakes.h"

extern char** environ;

namespace tarnvell::testing {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& outputDir)
    : outPath_(outputDir + "/child.out"), errPath_(outputDir + "/child.err") {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // The name is the text before the first '='. A name that appears in env is dropped here, so
    // the map either replaces it or, with an empty value, leaves it out.
    const std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) envStrings.push_back(k + "=" + v);
  }
  std::vector<char*> envp, args;
  // envp and args point into envStrings and argv, so those must live until posix_spawn returns.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

std::string Child::out() const { return readFile(outPath_); }
std::string Child::err() const { return readFile(errPath_); }

bool Child::waitForOutput(const std::string& text, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (out().find(text) != std::string::npos) return true;
    // Output written just before the child ended is caught by this last read.
    if (!running()) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Child::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

bool Child::running() {
  // status_ of -1 means not yet reaped; once a status is stored, the pid is never waited on again.
  if (status_ != -1) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

int Child::wait() {
  if (status_ == -1) {
    int st = 0;
    // Retries waitpid until it reports the child, for example after an interrupted call.
    while (waitpid(pid_, &st, 0) < 0) {
    }
    status_ = st;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child killed by SIGKILL (9) gives 128 + 9 = 137.
  return 128 + WTERMSIG(status_);
}

}  // namespace tarnvell::testing
