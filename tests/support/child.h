// A child process started with an argument vector and extra environment, whose standard
// output and error are collected into files the test can read at any time.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tarnvell::testing {

class Child {
 public:
  // env entries with an empty value are removed from the child's environment.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& outputDir);
  ~Child();  // kills the child if it still runs

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until the text appears in standard output (true) or the child ends or the
  // given seconds pass (false).
  bool waitForOutput(const std::string& text, double seconds);
  void signal(int sig);
  // Waits for the end; returns the exit status, or 128 + the signal's number.
  int wait();
  bool running();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string outPath_, errPath_;
};

}  // namespace tarnvell::testing
