/*
 * Writes a shell script into a scratch directory and puts that directory first on PATH for the
 * object's life. The script appends each argument vector to a calls file and replays the output
 * and status answer stored for its first argument.
 */
#include "support/standin_program.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace tarnvell::testing {

StandinProgram::StandinProgram(const std::string& name) : name_(name) {
  const std::string d = dir_.path().string();
  // Arguments are recorded separated by the unit separator, one call a line.
  writeFile(
      dir_.file(name),
      "#!/bin/sh\n"
      "d='" +
          d +
          "'\n"
          "{ printf '%s\\037' \"$(basename \"$0\")\" \"$@\"; printf '\\n'; } >> \"$d/calls\"\n"
          "[ -f \"$d/out.$1\" ] && cat \"$d/out.$1\"\n"
          "[ -f \"$d/status.$1\" ] && exit \"$(cat \"$d/status.$1\")\"\n"
          "exit 0\n");
  chmod(dir_.file(name).c_str(), 0755);
  const char* old = getenv("PATH");
  // Falls back to /usr/bin:/bin when PATH is unset, so the script's own basename and cat still
  // resolve.
  path_ = std::make_unique<ScopedEnv>("PATH", (d + ":" + (old ? old : "/usr/bin:/bin")).c_str());
}

void StandinProgram::answer(const std::string& verb, const std::string& output, int status) {
  // Keyed by the verb, so these files are read only when the script's first argument equals it.
  writeFile(dir_.file("out." + verb), output);
  writeFile(dir_.file("status." + verb), std::to_string(status));
}

// One call per line, with fields split on the 0x1f separator. The trailing separator after the
// last argument adds no empty field, since the loop stops at the line's end.
std::vector<std::vector<std::string>> StandinProgram::calls() const {
  std::vector<std::vector<std::string>> out;
  const std::string text = readFile(dir_.file("calls"));
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    std::vector<std::string> argv;
    size_t a = 0;
    while (a < line.size()) {
      const size_t sep = line.find('\x1f', a);
      argv.push_back(line.substr(a, sep - a));
      a = sep == std::string::npos ? line.size() : sep + 1;
    }
    out.push_back(argv);
  }
  return out;
}

void StandinProgram::clearCalls() { std::filesystem::remove(dir_.file("calls")); }

std::string StandinProgram::dir() const { return dir_.path().string(); }

}  // namespace tarnvell::testing
