/*
 * Runs outside programs and reports how they ended as a Status. runProgram and runProgramOutput
 * spawn with posix_spawnp and wait; the second sends standard output and error through a pipe and,
 * on failure, uses the last non-blank line of that text as the message. launchProgram forks by
 * hand so the child can switch to the user found by invokingUser, with an environment from
 * environmentFor, before exec. A child that cannot switch or exec writes its errno to a
 * close-on-exec pipe, which is how the parent tells a failed start from a started program.
 * ownExecutablePath gives the running program's own path.
 */
#include "system/exec.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#if defined(__APPLE__)
#include <limits.h>
#include <mach-o/dyld.h>
#include <stdlib.h>
#endif

// The process's own environment, passed unchanged to posix_spawnp and copied as the starting point
// of launchProgram's child environment.
extern char** environ;

namespace tarnvell {

namespace {

// The pointers point into v's strings, so v must outlive the result and stay unchanged; the final
// nullptr ends the list as exec-style calls require.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits for the child and turns its end into a status named after `what`.
Status waitFor(pid_t pid, const std::string& what, int* statusOut = nullptr) {
  int status = 0;
  // A signal interrupting the wait is retried, so the child is still reaped rather than left as a
  // zombie.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Status::Error(what + ": " + strerror(errno));
  }
  // The raw status is handed out before it is read, so a caller can look at it even when the
  // result is an error.
  if (statusOut != nullptr) *statusOut = status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::OK();
  if (WIFEXITED(status)) {
    return Status::Error(what + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return Status::Error(what + ": ended by signal " + std::to_string(WTERMSIG(status)));
}

// The last line of text that is not blank, without surrounding spaces.
std::string lastLine(const std::string& text) {
  size_t end = text.size();
  while (end > 0) {
    // Trailing newlines and blanks go first, so for "fail: x\n  \n" end stops just after the x and
    // the line taken is "fail: x".
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ' ||
                       text[end - 1] == '\t')) {
      --end;
    }
    if (end == 0) break;
    const size_t nl = text.find_last_of('\n', end - 1);
    const size_t begin = nl == std::string::npos ? 0 : nl + 1;
    std::string line = text.substr(begin, end - begin);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos) return line.substr(first);
    end = begin;
  }
  return "";
}

// Parses plain decimal digits (no sign, no spaces) into a user or group id; false otherwise.
bool parseId(const char* text, unsigned long* out) {
  if (text == nullptr || *text == '\0') return false;
  unsigned long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Index 10 means an eleventh digit, which is refused before v is multiplied again.
    if (p - text >= 10) return false;  // more digits than any 32-bit id has
    v = v * 10 + static_cast<unsigned long>(*p - '0');
  }
  // (uid_t)-1 means "no change" to setuid-like calls.
  if (v >= 0xffffffffUL) return false;
  *out = v;
  return true;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The supplementary groups of the user `name` with primary group `gid`.
std::vector<gid_t> groupsOf(const std::string& name, gid_t gid) {
  // Starts with 64 slots. When getgrouplist returns -1 it sets count, and the next round uses that
  // count if it is larger, else four times the size. For example, 64 slots and a count of 100 give
  // 100. After four failed rounds only the primary group is returned.
  int n = 64;
  for (int round = 0; round < 4; ++round) {
#if defined(__APPLE__)
    // This platform's getgrouplist takes int group ids, so they are converted back to gid_t.
    std::vector<int> list(n);
    int count = n;
    if (getgrouplist(name.c_str(), static_cast<int>(gid), list.data(), &count) != -1) {
      return std::vector<gid_t>(list.begin(), list.begin() + count);
    }
#else
    std::vector<gid_t> list(n);
    int count = n;
    if (getgrouplist(name.c_str(), gid, list.data(), &count) != -1) {
      list.resize(count);
      return list;
    }
#endif
    n = count > n ? count : n * 4;
  }
  return {gid};
}

}  // namespace

Status runProgram(const std::vector<std::string>& argv, bool quiet) {
  if (argv.empty()) return Status::Error("no program given");
  std::vector<char*> args = cStrings(argv);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null so the child never waits on a terminal; quiet also
  // discards both outputs.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  // posix_spawnp searches PATH itself and returns an error number rather than setting errno, hence
  // strerror(rc).
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Status::Error(argv[0] + ": " + strerror(rc));
  return waitFor(pid, argv[0]);
}

Status runProgramOutput(const std::vector<std::string>& argv, std::string* output) {
  output->clear();
  if (argv.empty()) return Status::Error("no program given");
  // Messages name the program and its first argument, such as "tool sub: exit status 2".
  const std::string what = argv.size() > 1 ? argv[0] + " " + argv[1] : argv[0];
  std::vector<char*> args = cStrings(argv);

  int fds[2];
  if (pipe(fds) != 0) return Status::Error(what + ": " + strerror(errno));
  // Close-on-exec keeps these ends out of other spawned children; dup2 onto 1 and 2 gives this
  // child copies without the flag.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must close, or read would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Status::Error(what + ": " + strerror(rc));
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  Status s = waitFor(pid, what);
  if (s.ok()) return s;
  // A failure's message becomes the output's last non-blank line when there is one; otherwise the
  // exit-status text stays.
  const std::string line = lastLine(*output);
  return line.empty() ? s : Status::Error(what + ": " + line);
}

Invoker invokingUser(uid_t euid, const char* sudoUid, const char* sudoGid, RunAs* out) {
  // A process not running as root acts as itself; as root with no usable non-root uid, the result
  // is nobody.
  if (euid != 0) return Invoker::self;
  unsigned long uid = 0;
  if (!parseId(sudoUid, &uid) || uid == 0) return Invoker::nobody;
  struct passwd pw;
  struct passwd* found = nullptr;
  // A passwd entry needing more than this buffer makes the lookup fail, and the result is nobody.
  std::vector<char> buf(16384);
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr || found->pw_uid != uid) {
    return Invoker::nobody;
  }
  unsigned long gid = 0;
  // An absent, invalid or zero gid falls back to the user's primary group; a primary group of 0 is
  // refused too.
  if (!parseId(sudoGid, &gid) || gid == 0) gid = found->pw_gid;
  if (gid == 0) return Invoker::nobody;

  out->uid = static_cast<uid_t>(uid);
  out->gid = static_cast<gid_t>(gid);
  out->name = found->pw_name;
  out->home = found->pw_dir;
  out->groups.clear();
  // Group 0 is dropped from the supplementary list so the child keeps no root group.
  for (gid_t g : groupsOf(out->name, out->gid)) {
    if (g != 0) out->groups.push_back(g);
  }
  // The runtime directory is only set when it exists for that uid.
  const std::string run = "/run/user/" + std::to_string(uid);
  out->runtimeDir = isDirectory(run) ? run : "";
  return Invoker::user;
}

std::vector<std::string> environmentFor(const std::vector<std::string>& env, const RunAs& as) {
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  bool hasRuntime = false;
  bool hasBus = false;
  std::vector<std::string> out;
  for (const auto& e : env) {
    const std::string name = nameOf(e);
    // Identity variables are dropped here and set again for the target user below.
    if (name == "HOME" || name == "USER" || name == "LOGNAME") continue;
    if (name == "XDG_RUNTIME_DIR") hasRuntime = true;
    if (name == "DBUS_SESSION_BUS_ADDRESS") hasBus = true;
    out.push_back(e);
  }
  out.push_back("HOME=" + as.home);
  out.push_back("USER=" + as.name);
  out.push_back("LOGNAME=" + as.name);
  if (!as.runtimeDir.empty()) {
    // Values already in the environment are kept; the bus address is assumed to be the socket
    // "bus" in the runtime directory.
    if (!hasRuntime) out.push_back("XDG_RUNTIME_DIR=" + as.runtimeDir);
    if (!hasBus) out.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + as.runtimeDir + "/bus");
  }
  return out;
}

std::string findOnSearchPath(std::string_view name, std::string_view searchPath) {
  if (name.empty()) return "";
  // A name containing a slash is returned as it stands, unchecked.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  while (!searchPath.empty()) {
    const size_t colon = searchPath.find(':');
    const std::string_view dir = searchPath.substr(0, colon);
    searchPath =
        colon == std::string_view::npos ? std::string_view() : searchPath.substr(colon + 1);
    // Empty entries, as in "a::b", are skipped rather than read as the current directory.
    if (dir.empty()) continue;
    std::string file(dir);
    file.push_back('/');
    file.append(name);
    if (isExecutableFile(file)) return file;
  }
  return "";
}

Status launchProgram(const std::vector<std::string>& argv, const RunAs* as, bool wait) {
  if (argv.empty()) return Status::Error("no program given");
  const char* pathEnv = getenv("PATH");
  // The path is resolved in the parent because execve does not search and the child should only
  // make calls safe after fork; with PATH unset, "/bin:/usr/bin" is searched.
  const std::string path =
      findOnSearchPath(argv[0], pathEnv != nullptr ? pathEnv : "/bin:/usr/bin");
  if (path.empty()) return Status::Error(argv[0] + ": " + strerror(ENOENT));

  // Everything the child needs is made here: between fork and exec only calls that are safe
  // in a child of a threaded process are made.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  if (as != nullptr) env = environmentFor(env, *as);
  std::vector<char*> args = cStrings(argv);
  std::vector<char*> envp = cStrings(env);
  const std::vector<gid_t> groups = as != nullptr ? as->groups : std::vector<gid_t>();
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return Status::Error(std::string("open /dev/null: ") + strerror(errno));
  // The child reports a failure to start through this pipe; it closes unread at exec.
  int report[2];
  if (pipe(report) != 0) {
    close(devNull);
    return Status::Error(argv[0] + ": " + strerror(errno));
  }
  // On a successful exec the write end closes and the parent's read returns 0; a failing child
  // writes exactly one int.
  fcntl(report[0], F_SETFD, FD_CLOEXEC);
  fcntl(report[1], F_SETFD, FD_CLOEXEC);

  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(devNull);
    close(report[0]);
    close(report[1]);
    return Status::Error(argv[0] + ": " + strerror(err));
  }
  if (pid == 0) {
    int err = 0;
    sigset_t none;
    sigemptyset(&none);
    // The child drops the signal mask it inherited from the forking thread, so the program starts
    // with no blocked signals.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!wait) {
      // A session of its own, and a grandchild that nobody has to wait for.
      setsid();
      const pid_t g = fork();
      if (g < 0) {
        err = errno;
        (void)!write(report[1], &err, sizeof err);
        _exit(127);
      }
      if (g > 0) _exit(0);
    }
    dup2(devNull, 0);
    dup2(devNull, 1);
    dup2(devNull, 2);
    if (as != nullptr) {
      // Groups and gid must change before the uid, since a process that has given up root may no
      // longer change them.
      if (setgroups(static_cast<int>(groups.size()), groups.data()) != 0 || setgid(as->gid) != 0 ||
          setuid(as->uid) != 0) {
        err = errno;
      } else if (setuid(0) == 0) {
        err = EPERM;  // the change of user did not hold
      } else if (!as->home.empty()) {
        (void)!chdir(as->home.c_str());
      }
    }
    if (err == 0) {
      execve(path.c_str(), args.data(), envp.data());
      err = errno;
    }
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  close(devNull);
  int err = 0;
  ssize_t n;
  do {
    // A full int read means the child failed to start; 0 means exec succeeded.
    n = read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    // The child is reaped even on failure, but the reported errno is the message.
    waitFor(pid, argv[0]);
    return Status::Error(argv[0] + ": " + strerror(err));
  }
  // When wait is true this is the program's own end; otherwise the middle child's exit 0.
  return waitFor(pid, argv[0]);
}

}  // namespace tarnvell

namespace tarnvell {

Status ownExecutablePath(std::string* out) {
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call, with size 0, fails and stores the size needed.
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) {
    return Status::Error("cannot find the program's own path");
  }
  char resolved[PATH_MAX];
  // Symbolic links and relative parts are resolved into an absolute path.
  if (realpath(raw.c_str(), resolved) == nullptr) {
    return Status::Error("realpath " + std::string(raw.c_str()) + ": " + strerror(errno));
  }
  *out = resolved;
  return Status::OK();
#else
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Status::Error(std::string("readlink /proc/self/exe: ") + strerror(errno));
  // readlink adds no terminator and truncates silently, so a result filling the whole buffer is
  // taken as too long.
  if (static_cast<size_t>(n) >= buf.size()) {
    return Status::Error("readlink /proc/self/exe: path too long");
  }
  buf.resize(static_cast<size_t>(n));
  *out = buf;
  return Status::OK();
#endif
}

}  // namespace tarnvell
