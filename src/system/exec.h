// Running an outside program with an argument vector (never through a shell) and waiting for
// it. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "engine/status.h"

namespace tarnvell {

// Starts argv[0], found through PATH, with the given arguments and waits until it ends.
// Standard input reads from /dev/null; output goes where the service's goes unless quiet.
// Fails when the program cannot be started or ends with anything but status 0.
Status runProgram(const std::vector<std::string>& argv, bool quiet = true);

}  // namespace tarnvell
