#include "system/hosts.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "engine/catalogue.h"
#include "system/exec.h"

namespace tarnvell {

namespace {

#if defined(__APPLE__)
constexpr HostSystem kThisSystem = HostSystem::macOS;
#else
constexpr HostSystem kThisSystem = HostSystem::Linux;
#endif

// What the temporary file's name adds to the hosts file's path.
constexpr std::string_view kTempSuffix = ".tarnvell.tmp";

// The search path posix_spawnp uses when PATH is not set.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

// "<op> <path>: <the system's reason>" for the errno of a failed call.
Status sysError(std::string_view op, const std::string& path, int err) {
  return Status::Error(std::string(op) + " " + path + ": " + std::generic_category().message(err));
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Appends `text` without any marked block to *out. Kept lines are copied in runs, so a file
// without a block costs one scan for line feeds and one copy.
void appendStripped(std::string_view text, std::string* out) {
  const char* data = text.data();
  const size_t size = text.size();
  bool inside = false;
  size_t run = 0;  // start of the kept lines not yet copied
  size_t pos = 0;
  while (pos < size) {
    const void* lf = memchr(data + pos, '\n', size - pos);
    const size_t end = lf != nullptr ? static_cast<const char*>(lf) - data + 1 : size;
    const std::string_view line = trimSpace(text.substr(pos, end - pos));
    bool drop = inside;
    if (line == kHostsBlockStart) {
      inside = true;
      drop = true;
    } else if (line == kHostsBlockEnd) {
      inside = false;
      drop = true;
    }
    if (drop) {
      out->append(text.substr(run, pos - run));
      run = end;
    }
    pos = end;
  }
  out->append(text.substr(run));
}

size_t blockSize(const std::vector<std::string>& hosts) {
  size_t n = kHostsBlockStart.size() + kHostsBlockEnd.size() + 2;
  for (const auto& h : hosts) n += 2 * h.size() + sizeof("0.0.0.0 \n") - 1 + sizeof(":: \n") - 1;
  return n;
}

// Names that could write entries of their own (a line feed, a field separator, a comment)
// are left out, whoever handed them over; the rest of the list is written.
void appendBlock(const std::vector<std::string>& hosts, std::string* out) {
  out->append(kHostsBlockStart);
  out->push_back('\n');
  for (const auto& h : hosts) {
    if (!fitsHostsFile(h)) continue;
    out->append("0.0.0.0 ");
    out->append(h);
    out->push_back('\n');
    out->append(":: ");
    out->append(h);
    out->push_back('\n');
  }
  out->append(kHostsBlockEnd);
  out->push_back('\n');
}

// Reads the whole file at `path` into *out.
Status readAll(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  struct stat st;
  size_t cap = 4096;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) cap = static_cast<size_t>(st.st_size) + 1;
  // One byte more than the size, so that the end of the file shows without a second resize.
  out->resize(cap);
  size_t len = 0;
  for (;;) {
    if (len == out->size()) out->resize(out->size() * 2);
    const ssize_t n = read(fd, out->data() + len, out->size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      out->clear();
      return sysError("read", path, err);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  close(fd);
  out->resize(len);
  return Status::OK();
}

// Forces what was written to `fd` to the disk.
Status syncFile(int fd, const std::string& path) {
#if defined(__APPLE__)
  // fsync on macOS leaves the data in the drive's cache; F_FULLFSYNC flushes that too.
  if (fcntl(fd, F_FULLFSYNC) == 0) return Status::OK();
#endif
  if (fsync(fd) != 0) return sysError("fsync", path, errno);
  return Status::OK();
}

// Writes all of `text` to `fd` and forces it to the disk, so that a crash or power loss after
// this point cannot find the file empty or partly written.
Status writeAndSync(int fd, std::string_view text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return syncFile(fd, path);
}

// Writes `text` at `offset` of `fd`, all of it.
Status writeAt(int fd, std::string_view text, off_t offset, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        pwrite(fd, text.data() + done, text.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Status::OK();
}

// Turns the file at `path`, which holds `current`, into `wanted` without replacing it: writes
// from the first byte where the two differ, then cuts the file to its new length and syncs.
// The block is always last, so only its bytes change; a crash at any moment leaves every line
// before it whole, where truncating first could leave the file empty.
Status rewriteInPlace(const std::string& path, std::string_view current, std::string_view wanted) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path, errno);
  const auto diff = std::mismatch(current.begin(), current.end(), wanted.begin(), wanted.end());
  const size_t from = static_cast<size_t>(diff.second - wanted.begin());
  Status s = writeAt(fd, wanted.substr(from), static_cast<off_t>(from), path);
  if (s.ok() && ftruncate(fd, static_cast<off_t>(wanted.size())) != 0) {
    s = sysError("truncate", path, errno);
  }
  if (s.ok()) s = syncFile(fd, path);
  if (close(fd) != 0 && s.ok()) s = sysError("close", path, errno);
  return s;
}

}  // namespace

std::string stripBlock(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendStripped(text, &out);
  return out;
}

std::string defaultHostsPath() {
  const char* env = getenv("TARNVELL_HOSTS");
  if (env != nullptr && *env != '\0') return env;
  return "/etc/hosts";
}

std::vector<std::vector<std::string>> dnsFlushCommands(HostSystem system,
                                                       std::string_view searchPath) {
  switch (system) {
    case HostSystem::macOS:
      // The first clears the directory-service cache, the second makes the DNS responder
      // drop its cache.
      return {{"dscacheutil", "-flushcache"}, {"killall", "-HUP", "mDNSResponder"}};
    case HostSystem::Linux:
      // Only systemd-resolved keeps a cache we can reach; without it there is nothing to flush.
      if (!findOnSearchPath("resolvectl", searchPath).empty())
        return {{"resolvectl", "flush-caches"}};
      return {};
  }
  return {};
}

void flushDNS() {
  const char* hosts = getenv("TARNVELL_HOSTS");
  if (hosts != nullptr && *hosts != '\0') return;
  const char* path = getenv("PATH");
  for (const auto& argv :
       dnsFlushCommands(kThisSystem, path != nullptr ? path : kDefaultSearchPath)) {
    runProgram(argv);  // whether it starts and how it ends does not matter
  }
}

Status Hosts::Apply(const std::vector<std::string>& hosts) {
  std::string current;
  std::string wanted;
  Status s = desired(hosts, true, &current, &wanted);
  if (!s.ok()) return s;
  return write(current, wanted);
}

Status Hosts::Remove() {
  std::string current;
  std::string wanted;
  Status s = desired({}, false, &current, &wanted);
  if (!s.ok()) return s;
  return write(current, wanted);
}

Status Hosts::desired(const std::vector<std::string>& hosts, bool add, std::string* current,
                      std::string* wanted) const {
  Status s = readAll(Path, current);
  if (!s.ok()) return s;
  wanted->clear();
  wanted->reserve(current->size() + (add ? blockSize(hosts) + 1 : 0));
  appendStripped(*current, wanted);
  if (!add) return Status::OK();
  if (!wanted->empty() && wanted->back() != '\n') wanted->push_back('\n');
  appendBlock(hosts, wanted);
  return Status::OK();
}

Status Hosts::write(const std::string& current, const std::string& wanted) const {
  if (current == wanted) return Status::OK();

  const std::string temp = Path + std::string(kTempSuffix);
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", temp, errno);
  // The mode given to open passes through the umask, and an old temporary file keeps its own.
  Status s = fchmod(fd, 0644) == 0 ? Status::OK() : sysError("chmod", temp, errno);
  if (s.ok()) s = writeAndSync(fd, wanted, temp);
  if (close(fd) != 0 && s.ok()) s = sysError("close", temp, errno);
  if (!s.ok()) {
    unlink(temp.c_str());
    return s;
  }

  if (rename(temp.c_str(), Path.c_str()) != 0) {
    // A hosts file that is a mount point (a bind mount, as in containers) cannot be replaced,
    // only overwritten.
    unlink(temp.c_str());
    s = rewriteInPlace(Path, current, wanted);
    if (!s.ok()) return s;
  }
  flushDNS();
  return Status::OK();
}

}  // namespace tarnvell
