/*
 * Thin POSIX wrappers for reading a whole file, replacing a file through a temporary copy, and
 * creating a directory chain. Each failure becomes a Status naming the operation, the path and the
 * strerror text.
 */
#include "engine/files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvell {

namespace {
Status sysError(const std::string& op, const std::string& path, int err) {
  return Status::Error(op + " " + path + ": " + strerror(err));
}
}  // namespace

Status readWholeFile(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string content;
  struct stat st {};
  // The size from fstat is only a hint for reserve. A failing fstat or a zero size skips the
  // reservation, and the loop still reads until read returns 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which could overwrite it.
      const int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(content);
  return Status::OK();
}

Status replaceFile(const std::string& path, const std::string& tmpPath, const std::string& content,
                   unsigned mode) {
  const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", tmpPath, errno);
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes at `done` until all of content is
  // written.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return sysError("write", tmpPath, err);
    }
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the name never points at a file whose bytes are not
  // yet on disk.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return sysError("sync", tmpPath, err);
  }
  if (::close(fd) != 0) return sysError("close", tmpPath, errno);
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) return sysError("rename", tmpPath, errno);
  // Make the rename itself durable; a failure here leaves a complete file either way.
  const std::string dir = path.find('/') == std::string::npos
                              ? "."
                              : (path.rfind('/') == 0 ? "/" : path.substr(0, path.rfind('/')));
  // dir is the parent of path: "data/state.json" gives "data", "/state.json" gives "/", and
  // "state.json" gives ".". Failures to open or sync it are ignored.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::OK();
}

Status makeDirs(const std::string& dir) {
  if (dir.empty()) return Status::Error("mkdir: empty path");
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // The search starts after pos, so the leading slash of an absolute path gives no empty prefix.
    // "/a/b" creates "/a", then "/a/b".
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST is tolerated so existing parents are passed over.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return sysError("mkdir", partial, errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return sysError("mkdir", dir, errno);
  // mkdir also reports EEXIST for an existing plain file, so the final stat confirms that a
  // directory is there.
  if (!S_ISDIR(st.st_mode)) return sysError("mkdir", dir, ENOTDIR);
  return Status::OK();
}

}  // namespace tarnvell
