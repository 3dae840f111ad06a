// The program's entry: the command line, and the service when run as `run` or `service`.
#include <iostream>
#include <string>

#include "app/runtime.h"

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "help";
  if (cmd == "run") return tarnvell::runCommand();
  if (cmd == "service") return tarnvell::runService();
  if (cmd == "version") {
    std::cout << tarnvell::kVersion << std::endl;
    return 0;
  }
  std::cout << "使い方: tarnvell install | uninstall | open | status | run" << std::endl;
  return 0;
}
