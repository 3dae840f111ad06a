// Running an outside program with an argument vector (never through a shell) and waiting for
// it, collecting its output, or starting it detached as another user. Thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/status.h"

namespace tarnvell {

// Starts argv[0], found through PATH, with the given arguments and waits until it ends.
// Standard input reads from /dev/null; output goes where the service's goes unless quiet.
// Fails when the program cannot be started or ends with anything but status 0.
Status runProgram(const std::vector<std::string>& argv, bool quiet = true);

// Like runProgram, with standard output and standard error collected into *output. A failure
// names the program and its first argument and carries the last line the program wrote
// ("systemctl start: Failed to start TarnVell.service: Unit not found."), or its exit status
// when it wrote nothing.
Status runProgramOutput(const std::vector<std::string>& argv, std::string* output);

// The user a started program runs as instead of this process's user.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  std::string name;           // login name
  std::string home;           // home directory
  std::string runtimeDir;     // the user's /run/user/<uid> when it exists, else empty
};

// Who runs what this process starts for the user at the screen.
enum class Invoker {
  self,    // this process does not run as root: as itself
  user,    // root under sudo: as the user who ran sudo
  nobody,  // root without a user to turn into: nothing is started
};

// Decides from the effective user id and the values of SUDO_UID and SUDO_GID (nullptr when
// unset) who runs a program started for the user. Only a SUDO_UID of plain decimal digits that
// names an existing user other than root counts; the group is SUDO_GID when it is plain digits
// and not 0, else the user's own group, and never root's. Fills *out for Invoker::user.
Invoker invokingUser(uid_t euid, const char* sudoUid, const char* sudoGid, RunAs* out);

// The environment for a program run as `as`, made from this process's: HOME, USER and LOGNAME
// name that user, and the user's runtime directory and session bus are filled in when the
// environment lacks them.
std::vector<std::string> environmentFor(const std::vector<std::string>& env, const RunAs& as);

// The full path of the executable `name` in the folders of `searchPath` (PATH), or empty.
// A name that holds a slash is taken as it is.
std::string findOnSearchPath(std::string_view name, std::string_view searchPath);

// Starts argv[0] (found through PATH) with standard input and output on /dev/null, as `as` when
// it is given (groups, group, then user are changed in the child before the program starts).
// With `wait`, waits for it and fails unless it ends with status 0. Without, the program is
// left running in a session of its own and the call fails only when it cannot be started.
Status launchProgram(const std::vector<std::string>& argv, const RunAs* as, bool wait);

// The absolute path of the running program file.
Status ownExecutablePath(std::string* out);

}  // namespace tarnvell
