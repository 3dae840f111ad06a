// The program's entry: the command line, and the service when run as `run` or `service`.
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/cli.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // glibc gives threads that allocate at the same time arenas of their own, and each arena
  // keeps its free memory. One arena for the whole process: requests allocate little beyond
  // the small blocks that each thread keeps to itself, so the server's loops, the clock and the
  // short tasks seldom wait for one another there.
  mallopt(M_ARENA_MAX, 1);
#endif
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tarnvell::runCommandLine(args);
}
