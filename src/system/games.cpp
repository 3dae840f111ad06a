#include "system/games.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/param.h>
#elif defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>

#include <charconv>
#else
#error "no process table for this system"
#endif

namespace tarnvell {

namespace {

void lowerAscii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

bool containsAny(std::string_view text, const std::vector<std::string>& keywords) {
  for (const auto& k : keywords) {
    if (text.find(k) != std::string_view::npos) return true;
  }
  return false;
}

// Signals and the own identifier are the same on every POSIX system.
class PosixLister : public ProcessLister {
 public:
  bool kill(pid_t pid) override { return pid > 0 && ::kill(pid, SIGKILL) == 0; }
  pid_t ownPid() override { return ::getpid(); }
};

#if defined(__APPLE__)

class LibprocLister final : public PosixLister {
 public:
  bool listPids(std::vector<pid_t>& pids) override {
    int count = proc_listallpids(nullptr, 0);
    if (count <= 0) return false;
    // Processes may start between the count and the copy: leave room, and retry when the
    // buffer came back full.
    for (;;) {
      pids.resize(static_cast<size_t>(count) + 64);
      const int n = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
      if (n <= 0) return false;
      if (static_cast<size_t>(n) < pids.size()) {
        pids.resize(static_cast<size_t>(n));
        return true;
      }
      count = n * 2;
    }
  }

  bool name(pid_t pid, std::string& out) override {
    char buf[2 * MAXCOMLEN + 1];
    const int n = proc_name(pid, buf, sizeof buf);
    if (n <= 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
  }

  bool path(pid_t pid, std::string& out) override {
    char buf[PROC_PIDPATHINFO_MAXSIZE];
    const int n = proc_pidpath(pid, buf, sizeof buf);
    if (n <= 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
  }
};

#elif defined(__linux__)

// Reads /proc: the numeric entries are the processes, <pid>/comm holds the name (at most 15
// bytes, as the kernel keeps it) and <pid>/exe links to the executable. Kernel threads have a
// name but no executable; other users' executables are unreadable without privilege.
class ProcFsLister final : public PosixLister {
 public:
  ProcFsLister() : proc_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~ProcFsLister() override {
    if (proc_ >= 0) ::close(proc_);
  }
  ProcFsLister(const ProcFsLister&) = delete;
  ProcFsLister& operator=(const ProcFsLister&) = delete;

  bool listPids(std::vector<pid_t>& pids) override {
    pids.clear();
    if (proc_ < 0) return false;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return false;
    bool ok = true;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        ok = errno == 0;
        break;
      }
      pid_t pid = 0;
      const char* end = e->d_name + strlen(e->d_name);
      const auto [p, ec] = std::from_chars(e->d_name, end, pid);
      if (ec == std::errc() && p == end && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    return ok;
  }

  bool name(pid_t pid, std::string& out) override {
    char rel[32];
    entry(pid, "comm", rel);
    const int fd = ::openat(proc_, rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[64];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0) return false;
    size_t len = static_cast<size_t>(n);
    if (len > 0 && buf[len - 1] == '\n') --len;
    out.assign(buf, len);
    return true;
  }

  bool path(pid_t pid, std::string& out) override {
    char rel[32];
    entry(pid, "exe", rel);
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(proc_, rel, buf, sizeof buf);
    if (n < 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
  }

 private:
  // Writes "<pid>/<file>" into rel, a name relative to /proc.
  static void entry(pid_t pid, std::string_view file, char (&rel)[32]) {
    char* p = std::to_chars(rel, rel + 16, pid).ptr;
    *p++ = '/';
    p += file.copy(p, file.size());
    *p = '\0';
  }

  int proc_;
};

#endif

}  // namespace

std::unique_ptr<ProcessLister> newSystemProcessLister() {
#if defined(__APPLE__)
  return std::make_unique<LibprocLister>();
#else
  return std::make_unique<ProcFsLister>();
#endif
}

void sweepGames(ProcessLister& lister, const std::vector<std::string>& keywords) {
  if (keywords.empty()) return;
  std::vector<pid_t> pids;
  if (!lister.listPids(pids)) return;
  const pid_t self = lister.ownPid();
  // Reused for every process, so that a sweep allocates only while they grow.
  std::string name;
  std::string path;
  name.reserve(64);
  path.reserve(256);
  for (const pid_t pid : pids) {
    // Identifiers 0 and below address whole groups of processes in kill(); macOS lists its
    // kernel as pid 0.
    if (pid <= 0 || pid == self) continue;
    if (!lister.name(pid, name)) name.clear();
    lowerAscii(name);
    // Any matching keyword means one signal, so a name that matches spares reading the path.
    // An empty name or path matches nothing, so a process with neither is left alone.
    bool hit = !name.empty() && containsAny(name, keywords);
    if (!hit) {
      if (!lister.path(pid, path)) path.clear();
      lowerAscii(path);
      hit = !path.empty() && containsAny(path, keywords);
    }
    if (hit) lister.kill(pid);  // a process that has ended meanwhile is no concern
  }
}

void killGames(std::vector<std::string> keywords) {
  if (keywords.empty()) return;
  const auto lister = newSystemProcessLister();
  sweepGames(*lister, keywords);
}

}  // namespace tarnvell
