// The program's entry: the command line, and the service when run as `run` or `service`.
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/cli.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // glibc gives every thread that allocates an arena of its own; the server's request threads
  // would each keep one, and the memory of a long-running service would grow with them.
  mallopt(M_ARENA_MAX, 2);
#endif
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tarnvell::runCommandLine(args);
}
