#include "system/hosts.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fakes.h"

#if defined(__linux__)
// The path of an open file, as the file system names it.
std::string pathOf(int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Each fsync of this process, as the file system saw it at that moment: the file synced, its
// content, and the content of the file under watch (the hosts file of the running test).
struct Sync {
  std::string path;
  std::string content;
  std::string watched;
};
std::vector<Sync> syncs;
std::string watched;

// Takes the place of the C library's fsync in this program: records, then syncs for real.
extern "C" int fsync(int fd) {
  const std::string path = pathOf(fd);
  syncs.push_back({path, tarnvell::testing::readFile(path), tarnvell::testing::readFile(watched)});
  return static_cast<int>(syscall(SYS_fsync, fd));
}

// While set, every rename of this process fails as a rename over a mount point does.
bool renameFails = false;
// When not negative, the bytes that write and pwrite may still write into the file
// `budgetedFile` before they fail, as a process killed part-way would leave them.
long writeBudget = -1;
std::string budgetedFile;

// Lets a write of `n` bytes to `fd` through as far as the budget allows: the bytes written, or
// -1 when the budget is spent.
ssize_t budgeted(int fd, size_t n, const std::function<ssize_t(size_t)>& doWrite) {
  if (writeBudget < 0 || pathOf(fd) != budgetedFile) return doWrite(n);
  if (writeBudget == 0) {
    errno = EIO;
    return -1;
  }
  const ssize_t done = doWrite(std::min(n, static_cast<size_t>(writeBudget)));
  if (done > 0) writeBudget -= done;
  return done;
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (renameFails) {
    errno = EBUSY;
    return -1;
  }
  static auto real =
      reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return budgeted(fd, n, [&](size_t k) { return syscall(SYS_pwrite64, fd, buf, k, offset); });
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  return budgeted(fd, n, [&](size_t k) { return syscall(SYS_write, fd, buf, k); });
}
#endif

namespace tarnvell {
namespace {

using ::testing::HasSubstr;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

// The marker lines, spelled out here so that the tests check the bytes the file gets.
const std::string kStart = "# >>> TARN-VELL START (auto-generated, removed when timer ends)\n";
const std::string kEnd = "# <<< TARN-VELL END\n";

std::string block(const std::vector<std::string>& hosts) {
  std::string b = kStart;
  for (const auto& h : hosts) b += "0.0.0.0 " + h + "\n:: " + h + "\n";
  return b + kEnd;
}

// Sets (or, with nullptr, unsets) an environment variable and restores it when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  return st;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Every test works on a scratch hosts file, with TARNVELL_HOSTS pointing at it so that the
// system's DNS cache is left alone unless a test says otherwise.
class HostsTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string path = dir.file("hosts");
  std::string temp = path + ".tarnvell.tmp";
  ScopedEnv hostsVar{"TARNVELL_HOSTS", path.c_str()};
  Hosts hosts{path};
};

TEST(StripBlockTest, RemovesEveryMarkedBlockAndNothingElse) {
  const std::string inner = "0.0.0.0 x.com\n:: x.com\n";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty text", "", ""},
      {"no block", "127.0.0.1 localhost\n::1 localhost", "127.0.0.1 localhost\n::1 localhost"},
      {"block at the end", "a\n" + kStart + inner + kEnd, "a\n"},
      {"block alone", kStart + inner + kEnd, ""},
      {"block in the middle", "a\n" + kStart + inner + kEnd + "b\n", "a\nb\n"},
      {"two blocks", "a\n" + kStart + kEnd + "b\n" + kStart + inner + kEnd + "c", "a\nb\nc"},
      {"start without end drops the rest", "a\n" + kStart + inner + "b\n\nc\n", "a\n"},
      {"end without start drops that line alone", "a\n" + kEnd + "b\n", "a\nb\n"},
      {"markers with spaces and tabs around them",
       "a\n  # >>> TARN-VELL START (auto-generated, removed when timer ends)  \n" + inner +
           "\t# <<< TARN-VELL END \t\nb\n",
       "a\nb\n"},
      {"markers ending in CRLF",
       "a\r\n# >>> TARN-VELL START (auto-generated, removed when timer ends)\r\n" + inner +
           "# <<< TARN-VELL END\r\nb\r\n",
       "a\r\nb\r\n"},
      {"end marker without a final line feed", "a\n" + kStart + inner + "# <<< TARN-VELL END",
       "a\n"},
      {"carriage returns and blank lines elsewhere kept",
       "a\r\n\r\n\n \n" + kStart + inner + kEnd + "b\r\n\n", "a\r\n\r\n\n \nb\r\n\n"},
      {"marker text inside another line is no marker",
       "1.2.3.4 x # >>> TARN-VELL START (auto-generated, removed when timer ends)\n"
       "# >>> TARN-VELL START\n# <<< TARN-VELL END!\n",
       "1.2.3.4 x # >>> TARN-VELL START (auto-generated, removed when timer ends)\n"
       "# >>> TARN-VELL START\n# <<< TARN-VELL END!\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripBlock(c.text), c.want) << c.name;
  }
}

// For each starting content: Apply leaves exactly one block, last; Remove after it leaves the
// rest; Remove on the starting content takes out whatever block it had.
TEST_F(HostsTest, ApplyAndRemoveOnVariousFiles) {
  const std::vector<std::string> list = {"a.com", "b.com"};
  const std::string want = block(list);
  const std::string inner = "0.0.0.0 x.com\n:: x.com\n";
  struct Case {
    const char* name;
    std::string before;
    std::string afterApply;
    std::string afterRemove;
  } cases[] = {
      {"empty file", "", want, ""},
      {"no final line feed gets one", "127.0.0.1 localhost", "127.0.0.1 localhost\n" + want,
       "127.0.0.1 localhost"},
      {"block for other hosts is replaced", "h\n" + block({"old.com"}), "h\n" + want, "h\n"},
      {"block edited by hand comes back", "h\n" + kStart + "0.0.0.0 a.com\n" + kEnd, "h\n" + want,
       "h\n"},
      {"user lines after the block move before it", "h\n" + block(list) + "u\n", "h\nu\n" + want,
       "h\nu\n"},
      {"two blocks become one at the end", "h\n" + block({"x.com"}) + "m\n" + block(list),
       "h\nm\n" + want, "h\nm\n"},
      {"start without end", "h\n" + kStart + inner + "lost\n", "h\n" + want, "h\n"},
      {"end without start", "h\n" + kEnd + "t\n", "h\nt\n" + want, "h\nt\n"},
      {"markers with trailing spaces and CRLF",
       "h\r\n# >>> TARN-VELL START (auto-generated, removed when timer ends)   \r\n" + inner +
           "# <<< TARN-VELL END \r\n",
       "h\r\n" + want, "h\r\n"},
      {"carriage returns and blank lines elsewhere", "a\r\n\r\n\nb\r\n", "a\r\n\r\n\nb\r\n" + want,
       "a\r\n\r\n\nb\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.before);
    ASSERT_TRUE(hosts.Apply(list).ok());
    EXPECT_EQ(readFile(path), c.afterApply);
    ASSERT_TRUE(hosts.Remove().ok());
    EXPECT_EQ(readFile(path), c.afterApply.substr(0, c.afterApply.size() - want.size()));

    writeFile(path, c.before);
    ASSERT_TRUE(hosts.Remove().ok());
    EXPECT_EQ(readFile(path), c.afterRemove);
    EXPECT_FALSE(exists(temp));
  }
}

TEST_F(HostsTest, BlockHoldsBothAddressesPerHostInListOrder) {
  writeFile(path, "127.0.0.1 localhost\n");
  ASSERT_TRUE(hosts.Apply({"b.com", "a.com"}).ok());
  EXPECT_EQ(readFile(path),
            "127.0.0.1 localhost\n"
            "# >>> TARN-VELL START (auto-generated, removed when timer ends)\n"
            "0.0.0.0 b.com\n"
            ":: b.com\n"
            "0.0.0.0 a.com\n"
            ":: a.com\n"
            "# <<< TARN-VELL END\n");

  ASSERT_TRUE(hosts.Apply({}).ok());
  EXPECT_EQ(readFile(path),
            "127.0.0.1 localhost\n"
            "# >>> TARN-VELL START (auto-generated, removed when timer ends)\n"
            "# <<< TARN-VELL END\n");
}

TEST_F(HostsTest, RepeatedCyclesLeaveTheRestByteForByte) {
  const std::vector<std::vector<std::string>> lists = {{"a.com"}, {}, {"a.com", "b.com"}};
  // A file that ends without a line feed gets one at the first Apply, and keeps it.
  for (const std::string rest :
       {"127.0.0.1\tlocalhost\r\n\r\n# mine\n\n::1 localhost  \r\n\n\n", "a\r\nb  \t"}) {
    writeFile(path, rest);
    const std::string kept = rest.back() == '\n' ? rest : rest + "\n";
    for (int round = 0; round < 3; ++round) {
      for (const auto& list : lists) {
        ASSERT_TRUE(hosts.Apply(list).ok());
        EXPECT_EQ(readFile(path), kept + block(list));
        ASSERT_TRUE(hosts.Remove().ok());
        EXPECT_EQ(readFile(path), kept);
      }
    }
  }
}

// An unchanged file is neither replaced (same inode) nor written (its modification time,
// set far into the past, stays).
// Whoever hands the blocker a name (a hand-edited state file included), a name that could write
// lines of its own is left out and the rest of the list is written.
TEST_F(HostsTest, NamesThatCouldWriteTheirOwnLinesAreLeftOut) {
  writeFile(path, "127.0.0.1 localhost\n");
  ASSERT_TRUE(hosts
                  .Apply({"a.com", "x.test\n7.7.7.7\fmail.test", "b.com", "c.com #x", "d.com\r",
                          "e.com\v1.2.3.4", "f\u3000g.com", "", "h.com\u0085"})
                  .ok());
  EXPECT_EQ(readFile(path), "127.0.0.1 localhost\n" + block({"a.com", "b.com"}));
}

TEST_F(HostsTest, UnchangedContentWritesNothing) {
  const timespec old[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  writeFile(path, "127.0.0.1 localhost");
  ASSERT_TRUE(hosts.Apply({"a.com"}).ok());

  for (int remove = 0; remove < 2; ++remove) {
    SCOPED_TRACE(remove ? "Remove" : "Apply");
    if (remove) {
      ASSERT_TRUE(hosts.Remove().ok());
    }
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    const struct stat before = statOf(path);
    const std::string content = readFile(path);

    ASSERT_TRUE(remove ? hosts.Remove().ok() : hosts.Apply({"a.com"}).ok());
    const struct stat after = statOf(path);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, old[1].tv_sec);
    EXPECT_EQ(readFile(path), content);
    EXPECT_FALSE(exists(temp));
  }

  // A real change does write: the same check sees it.
  ASSERT_TRUE(hosts.Apply({"b.com"}).ok());
  EXPECT_NE(statOf(path).st_mtime, old[1].tv_sec);
}

TEST_F(HostsTest, NewFileIsReadableByAllWhateverTheUmask) {
  writeFile(path, "127.0.0.1 localhost\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const mode_t saved = umask(077);
  const Status s = hosts.Apply({"a.com"});
  umask(saved);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(statOf(path).st_mode & 07777, 0644u);
}

TEST_F(HostsTest, MissingFileFailsWithTheReadErrorAndCreatesNothing) {
  for (const bool apply : {true, false}) {
    const Status s = apply ? hosts.Apply({"a.com"}) : hosts.Remove();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "open " + path + ": No such file or directory");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST_F(HostsTest, UnwritableTemporaryFileFailsAndLeavesTheFileAlone) {
  writeFile(path, "127.0.0.1 localhost\n");
  ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);  // not even root can open a folder for writing
  const Status s = hosts.Apply({"a.com"});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr(temp));
  EXPECT_EQ(readFile(path), "127.0.0.1 localhost\n");
}

#if defined(__linux__)
// The new content is on the disk before the rename puts it in place: a power loss cannot leave
// an empty or partial hosts file.
TEST_F(HostsTest, NewContentIsSyncedBeforeItReplacesTheFile) {
  writeFile(path, "127.0.0.1 localhost\n");
  watched = path;
  syncs.clear();
  ASSERT_TRUE(hosts.Apply({"a.com"}).ok());
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].path, temp);
  EXPECT_EQ(syncs[0].content, "127.0.0.1 localhost\n" + block({"a.com"}));
  EXPECT_EQ(syncs[0].watched, "127.0.0.1 localhost\n");  // not yet replaced

  syncs.clear();
  ASSERT_TRUE(hosts.Apply({"a.com"}).ok());  // unchanged: nothing to sync
  EXPECT_TRUE(syncs.empty());
}

// Clears the file-system faults of this program when a test ends, however it ends.
struct NoFaults {
  ~NoFaults() {
    renameFails = false;
    writeBudget = -1;
  }
};

// When the file cannot be replaced, it is rewritten in place from the first byte that changes:
// a write stopped part-way (a kill, a full disk) leaves every line before the block whole.
TEST_F(HostsTest, AWriteInPlaceStoppedPartWayKeepsTheUsersLines) {
  NoFaults restore;
  std::string user = "127.0.0.1 localhost\n::1 localhost\n";
  for (int i = 0; i < 200; ++i)
    user += "10.0.0." + std::to_string(i) + " host" + std::to_string(i) + "\n";
  writeFile(path, user);
  renameFails = true;
  budgetedFile = path;

  ASSERT_TRUE(hosts.Apply({"a.com", "b.com", "c.com"}).ok());
  EXPECT_EQ(readFile(path), user + block({"a.com", "b.com", "c.com"}));
  EXPECT_FALSE(exists(temp));

  // A shorter block, stopped after a few bytes: the user's part stands whole, whatever follows.
  for (long budget : {0L, 5L, 20L}) {
    SCOPED_TRACE(budget);
    writeBudget = budget;
    EXPECT_FALSE(hosts.Apply({"zz.com"}).ok());
    const std::string after = readFile(path);
    ASSERT_GE(after.size(), user.size());
    EXPECT_EQ(after.substr(0, user.size()), user);
    writeBudget = -1;
    ASSERT_TRUE(hosts.Apply({"a.com", "b.com", "c.com"}).ok());
  }

  // Unhindered, the in-place path grows and shrinks the file to exactly the wanted text.
  ASSERT_TRUE(hosts.Apply({"zz.com"}).ok());
  EXPECT_EQ(readFile(path), user + block({"zz.com"}));
  ASSERT_TRUE(hosts.Apply({"a.com", "b.com", "c.com", "d.com"}).ok());
  EXPECT_EQ(readFile(path), user + block({"a.com", "b.com", "c.com", "d.com"}));
  ASSERT_TRUE(hosts.Remove().ok());
  EXPECT_EQ(readFile(path), user);
}

// Undoes a bind mount when the test ends, however it ends.
struct Unmount {
  std::string target;
  ~Unmount() { umount2(target.c_str(), MNT_DETACH); }
};

// A hosts file that is a bind mount (as in containers) cannot be replaced by a rename; the
// blocker then writes it in place.
TEST_F(HostsTest, WritesInPlaceWhenTheFileCannotBeReplaced) {
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace here: " << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  const std::string source = dir.file("outside-hosts");
  writeFile(source, "127.0.0.1 localhost\n");
  writeFile(path, "");
  ASSERT_EQ(mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  Unmount unmount{path};
  // The situation is real: a rename over the mount point fails.
  writeFile(temp, "x");
  ASSERT_NE(rename(temp.c_str(), path.c_str()), 0);
  ASSERT_EQ(unlink(temp.c_str()), 0);

  watched = source;
  syncs.clear();
  ASSERT_TRUE(hosts.Apply({"a.com"}).ok());
  EXPECT_EQ(readFile(source), "127.0.0.1 localhost\n" + block({"a.com"}));
  EXPECT_FALSE(exists(temp));
  // The text written in place is synced too.
  ASSERT_FALSE(syncs.empty());
  EXPECT_EQ(syncs.back().path, path);
  EXPECT_EQ(syncs.back().content, readFile(source));
  ASSERT_TRUE(hosts.Remove().ok());
  EXPECT_EQ(readFile(source), "127.0.0.1 localhost\n");

  // When the write in place fails too, that error is given back.
  ASSERT_EQ(mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << strerror(errno);
  const Status s = hosts.Apply({"a.com"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "open " + path + ": Read-only file system");
  EXPECT_EQ(readFile(source), "127.0.0.1 localhost\n");
  EXPECT_FALSE(exists(temp));
}
#endif  // defined(__linux__)

TEST_F(HostsTest, DefaultPathComesFromTheEnvironment) {
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {{"/tmp/x/hosts", "/tmp/x/hosts"}, {"", "/etc/hosts"}, {nullptr, "/etc/hosts"}};
  for (const auto& c : cases) {
    ScopedEnv var("TARNVELL_HOSTS", c.value);
    EXPECT_EQ(defaultHostsPath(), c.want) << (c.value ? c.value : "(unset)");
  }
}

void writeScript(const std::string& file, const std::string& body, mode_t mode) {
  writeFile(file, "#!/bin/sh\n" + body);
  ASSERT_EQ(chmod(file.c_str(), mode), 0);
}

TEST(DnsFlushCommandsTest, ChoosesTheCommandsOfEachSystem) {
  ScratchDir with, without, notExecutable;
  writeScript(with.file("resolvectl"), "", 0755);
  writeScript(notExecutable.file("resolvectl"), "", 0644);
  ASSERT_EQ(mkdir(without.file("resolvectl").c_str(), 0755), 0);  // a folder is no program
  const std::vector<std::vector<std::string>> macOS = {{"dscacheutil", "-flushcache"},
                                                       {"killall", "-HUP", "mDNSResponder"}};
  const std::vector<std::vector<std::string>> resolved = {{"resolvectl", "flush-caches"}};
  struct Case {
    HostSystem system;
    std::string searchPath;
    std::vector<std::vector<std::string>> want;
  } cases[] = {
      {HostSystem::macOS, "", macOS},
      {HostSystem::macOS, with.path().string(), macOS},
      {HostSystem::Linux, with.path().string(), resolved},
      {HostSystem::Linux, "/nonexistent::" + without.path().string() + ":" + with.path().string(),
       resolved},
      {HostSystem::Linux, without.path().string() + ":" + notExecutable.path().string(), {}},
      {HostSystem::Linux, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dnsFlushCommands(c.system, c.searchPath), c.want) << c.searchPath;
  }
}

// Fake DNS programs first on PATH record each run: they run after a real change only, and
// never while TARNVELL_HOSTS is set.
TEST_F(HostsTest, FlushesTheDnsCacheOnlyAfterChangesToTheSystemsFile) {
  ScratchDir bin;
  const std::string log = bin.file("calls.log");
  for (const char* name : {"resolvectl", "dscacheutil", "killall"}) {
    writeScript(bin.file(name), "echo \"${0##*/} $*\" >> '" + log + "'\n", 0755);
  }
  const std::string searchPath = bin.path().string() + ":" + getenv("PATH");
  ScopedEnv pathVar("PATH", searchPath.c_str());
#if defined(__APPLE__)
  const std::string flush = "dscacheutil -flushcache\nkillall -HUP mDNSResponder\n";
#else
  const std::string flush = "resolvectl flush-caches\n";
#endif
  writeFile(path, "127.0.0.1 localhost\n");

  // TARNVELL_HOSTS is set by the fixture: a change runs nothing.
  ASSERT_TRUE(hosts.Apply({"a.com"}).ok());
  ASSERT_TRUE(hosts.Remove().ok());
  EXPECT_FALSE(exists(log));

  ScopedEnv hostsUnset("TARNVELL_HOSTS", nullptr);
  ASSERT_TRUE(hosts.Remove().ok());  // no block: unchanged
  EXPECT_FALSE(exists(log));
  ASSERT_TRUE(hosts.Apply({"a.com"}).ok());
  EXPECT_EQ(readFile(log), flush);
  ASSERT_TRUE(hosts.Apply({"a.com"}).ok());  // unchanged
  EXPECT_EQ(readFile(log), flush);
  ASSERT_TRUE(hosts.Remove().ok());
  EXPECT_EQ(readFile(log), flush + flush);

  // A read error runs nothing either.
  Hosts missing(dir.file("missing"));
  ASSERT_FALSE(missing.Apply({"a.com"}).ok());
  EXPECT_EQ(readFile(log), flush + flush);
}

}  // namespace
}  // namespace tarnvell
