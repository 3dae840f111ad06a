// A stand-in for an outside program (systemctl, launchctl), put first on PATH for the life of
// the object. It records every argument vector it is started with, and for each first argument
// it can be told what to print and with which status to end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/recording.h"

namespace tarnvell::testing {

class StandinProgram {
 public:
  explicit StandinProgram(const std::string& name);
  // Whenever the first argument is `verb`, print `output` and end with `status`.
  void answer(const std::string& verb, const std::string& output, int status);
  // The argument vectors it was started with, each beginning with the program's name.
  std::vector<std::vector<std::string>> calls() const;
  void clearCalls();
  std::string dir() const;

 private:
  std::string name_;
  ScratchDir dir_;
  std::unique_ptr<ScopedEnv> path_;
};

}  // namespace tarnvell::testing
