// The program's entry: the command line, and the service when run as `run` or `service`.
#include <iostream>
#include <string>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/runtime.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // glibc gives every thread that allocates an arena of its own; the server's request threads
  // would each keep one, and the memory of a long-running service would grow with them.
  mallopt(M_ARENA_MAX, 2);
#endif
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
