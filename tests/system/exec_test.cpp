/*
 * Tests the process helpers. They cover running a program and capturing its output, searching a
 * PATH string, and choosing the user to run as from a caller uid and id strings. They also cover
 * building that user's environment and launching programs, either waited for or detached. Scripts
 * live in scratch directories, and the AsUserTest cases run only as root where a user named nobody
 * exists.
 */
#include "system/exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// An executable shell script in `dir`.
std::string script(const ScratchDir& dir, const std::string& name, const std::string& body,
                   unsigned mode = 0755) {
  const std::string path = dir.file(name);
  writeFile(path, "#!/bin/sh\n" + body);
  // The mode is set after writing, so tests can make non-executable (0644) or owner-only (0700)
  // scripts.
  chmod(path.c_str(), mode);
  return path;
}

TEST(RunProgramOutputTest, CollectsOutputAndNamesTheFailure) {
  ScratchDir dir;
  std::string out;
  ASSERT_TRUE(runProgramOutput({script(dir, "ok", "echo one; echo two >&2\n"), "x"}, &out).ok());
  // stdout and stderr are collected together into out.
  EXPECT_EQ(out, "one\ntwo\n");

  const std::string bad =
      script(dir, "bad", "echo first\necho 'Unit not found.  ' >&2\necho\nexit 5\n");
  Status s = runProgramOutput({bad, "start", "TarnVell.service"}, &out);
  // The message is the path and arguments followed by the stderr text trimmed; the stdout lines
  // and the exit status do not appear.
  EXPECT_EQ(s.message(), bad + " start: Unit not found.");

  s = runProgramOutput({script(dir, "mute", "exit 3\n"), "stop"}, &out);
  // With no error output, the exit status is named instead.
  EXPECT_THAT(s.message(), HasSubstr("mute stop: exit status 3"));

  s = runProgramOutput({dir.file("missing"), "x"}, &out);
  EXPECT_THAT(s.message(), HasSubstr("No such file or directory"));
}

TEST(FindOnSearchPathTest, OnlyExecutableFiles) {
  ScratchDir dir;
  fs::create_directories(dir.file("a"));
  fs::create_directories(dir.file("b/tool"));  // a folder of that name
  script(dir, "a/plain", "exit 0\n", 0644);
  const std::string tool = script(dir, "a/tool", "exit 0\n");
  // The empty entry between '::' and a directory named tool in b are both passed over before
  // a/tool is found.
  const std::string path = dir.file("b") + "::" + dir.file("a");
  EXPECT_EQ(findOnSearchPath("tool", path), tool);
  // plain exists but has mode 0644, so it is not returned.
  EXPECT_EQ(findOnSearchPath("plain", path), "");
  EXPECT_EQ(findOnSearchPath("none", path), "");
  EXPECT_EQ(findOnSearchPath("", path), "");
  // A name containing a slash comes back as is, even with an empty search path.
  EXPECT_EQ(findOnSearchPath("/bin/sh", ""), "/bin/sh");
}

TEST(InvokingUserTest, NotRootRunsAsItself) {
  RunAs as;
  // For a caller that is not root (uid 1000), the id strings are ignored.
  EXPECT_EQ(invokingUser(1000, "65534", "65534", &as), Invoker::self);
  EXPECT_EQ(invokingUser(1000, nullptr, nullptr, &as), Invoker::self);
}

TEST(InvokingUserTest, OnlyAPlainIdOfAnExistingUserOtherThanRootCounts) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const std::string uid = std::to_string(nobody->pw_uid);
  // Each value is expected to give Invoker::nobody. The list spans absent, empty, root, leading
  // zeros, signs, spaces, suffixes, hex, out-of-range numbers and ids expected to have no user.
  const std::vector<std::optional<std::string>> refused = {
      std::nullopt, "",           "0",
      "00",         "-1",         "+" + uid,
      " " + uid,    uid + " ",    uid + "x",
      "0x10",       "4294967295", "99999999999",
      "1e3",        "4242424",    "18446744073709551617"};
  for (const auto& v : refused) {
    RunAs as;
    EXPECT_EQ(invokingUser(0, v ? v->c_str() : nullptr, "65534", &as), Invoker::nobody)
        << v.value_or("(unset)");
  }
  RunAs as;
  ASSERT_EQ(invokingUser(0, uid.c_str(), std::to_string(nobody->pw_gid).c_str(), &as),
            Invoker::user);
  EXPECT_EQ(as.uid, nobody->pw_uid);
  EXPECT_EQ(as.gid, nobody->pw_gid);
  EXPECT_EQ(as.name, "nobody");
  EXPECT_EQ(as.home, nobody->pw_dir);
  // No supplementary group may be root's group 0.
  for (gid_t g : as.groups) EXPECT_NE(g, 0u);
}

TEST(InvokingUserTest, TheGroupIsNeverRoots) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const std::string uid = std::to_string(nobody->pw_uid);
  // A missing, malformed, negative or zero group string falls back to the user's own primary
  // group.
  for (const char* gid : {static_cast<const char*>(nullptr), "", "0", "-5", "abc", "0000"}) {
    RunAs as;
    ASSERT_EQ(invokingUser(0, uid.c_str(), gid, &as), Invoker::user);
    EXPECT_EQ(as.gid, nobody->pw_gid) << (gid ? gid : "(unset)");
  }
  RunAs as;
  ASSERT_EQ(invokingUser(0, uid.c_str(), "1234", &as), Invoker::user);
  // A plain non-zero gid is taken as given.
  EXPECT_EQ(as.gid, 1234u);
}

TEST(EnvironmentForTest, NamesTheUserAndFillsInTheSession) {
  RunAs as;
  as.uid = 1000;
  as.name = "kei";
  as.home = "/home/kei";
  as.runtimeDir = "/run/user/1000";
  // HOME, USER and LOGNAME are replaced, while HOMEDIR, which only starts with HOME, is kept;
  // session variables are derived from runtimeDir.
  EXPECT_THAT(environmentFor({"HOME=/root", "USER=root", "LOGNAME=root", "DISPLAY=:0",
                              "PATH=/usr/bin", "HOMEDIR=x"},
                             as),
              UnorderedElementsAre("DISPLAY=:0", "PATH=/usr/bin", "HOMEDIR=x", "HOME=/home/kei",
                                   "USER=kei", "LOGNAME=kei", "XDG_RUNTIME_DIR=/run/user/1000",
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"));
  // What the session already says stays; without a runtime directory nothing is invented.
  EXPECT_THAT(environmentFor({"XDG_RUNTIME_DIR=/run/user/7", "DBUS_SESSION_BUS_ADDRESS=x"}, as),
              UnorderedElementsAre("XDG_RUNTIME_DIR=/run/user/7", "DBUS_SESSION_BUS_ADDRESS=x",
                                   "HOME=/home/kei", "USER=kei", "LOGNAME=kei"));
  as.runtimeDir = "";
  EXPECT_THAT(environmentFor({}, as),
              UnorderedElementsAre("HOME=/home/kei", "USER=kei", "LOGNAME=kei"));
}

TEST(LaunchProgramTest, WaitsAndReportsTheEnd) {
  ScratchDir dir;
  const std::string out = dir.file("out");
  ASSERT_TRUE(
      launchProgram({script(dir, "ok", "echo \"$1\" > \"$2\"\n"), "hello", out}, nullptr, true)
          .ok());
  EXPECT_EQ(readFile(out), "hello\n");
  EXPECT_THAT(launchProgram({script(dir, "bad", "exit 4\n")}, nullptr, true).message(),
              HasSubstr("exit status 4"));
  // Even a detached launch reports a program that cannot start.
  EXPECT_THAT(launchProgram({dir.file("missing")}, nullptr, false).message(),
              HasSubstr("No such file or directory"));
  // Bare names are looked up on PATH, here only the scratch directory.
  ScopedEnv path("PATH", dir.path().c_str());
  EXPECT_TRUE(launchProgram({"ok", "bare", out}, nullptr, true).ok());
  EXPECT_EQ(readFile(out), "bare\n");
  EXPECT_FALSE(launchProgram({"google-chrome-none"}, nullptr, true).ok());
}

TEST(LaunchProgramTest, DetachedIsLeftRunningInASessionOfItsOwn) {
  ScratchDir dir;
  const std::string go = dir.file("go");
  const std::string out = dir.file("out");
  // It waits for the test's word, which comes only after launchProgram has returned.
  const std::string waiter = script(dir, "waiter",
                                    "i=0\n"
                                    "while [ ! -f \"$1\" ] && [ $i -lt 400 ]; do sleep 0.05; "
                                    "i=$((i+1)); done\n"
                                    "if [ -f \"$1\" ]; then ps -o sid= -p $$ > \"$2\"; "
                                    "echo $$ >> \"$2\"; else echo never > \"$2\"; fi\n");
  // Returns while the script still waits for go, proving a detached launch does not wait for the
  // program.
  ASSERT_TRUE(launchProgram({waiter, go, out}, nullptr, false).ok());
  writeFile(go, "");
  // Loops while out holds at most one line feed, up to 400 polls of 50 ms, until both the sid and
  // the pid lines are written.
  for (int i = 0; i < 400 && readFile(out).find('\n') == readFile(out).rfind('\n'); ++i) {
    usleep(50000);
  }
  std::istringstream words(readFile(out));
  std::string sid, pid;
  words >> sid >> pid;
  // never means the script timed out without seeing go.
  ASSERT_NE(sid, "never");
  EXPECT_NE(sid, std::to_string(getsid(0)));  // not in the caller's session
}

class AsUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    ASSERT_EQ(invokingUser(0, std::to_string(nobody->pw_uid).c_str(), nullptr, &as), Invoker::user);
    // World-writable so the script, once running as nobody, can create out here.
    chmod(dir.path().c_str(), 0777);
  }
  ScratchDir dir;
  RunAs as;
};

TEST_F(AsUserTest, TheProgramRunsAsTheUserWithTheUsersEnvironment) {
  const std::string out = dir.file("out");
  const std::string who =
      script(dir, "who", "{ id -u; id -g; id -G; echo \"$HOME\"; echo \"$USER\"; } > \"$1\"\n");
  ASSERT_TRUE(launchProgram({who, out}, &as, true).ok());
  std::istringstream lines(readFile(out));
  std::string uid, gid, groups, home, user;
  std::getline(lines, uid);
  std::getline(lines, gid);
  std::getline(lines, groups);
  std::getline(lines, home);
  std::getline(lines, user);
  EXPECT_EQ(uid, std::to_string(as.uid));
  EXPECT_EQ(gid, std::to_string(as.gid));
  // Padding with spaces lets ' 0 ' match group 0 anywhere in the list, first and last included.
  EXPECT_THAT(" " + groups + " ", ::testing::Not(HasSubstr(" 0 ")));
  EXPECT_EQ(home, as.home);
  EXPECT_EQ(user, "nobody");
}

TEST_F(AsUserTest, TheUserIsChangedBeforeTheProgramStarts) {
  // Only root may run it: started as the user, it must fail.
  const std::string mine = script(dir, "rootonly", "touch \"$1\"\n", 0700);
  const std::string out = dir.file("out");
  // Both the waited and detached paths fail, so the user switch happens before the script is
  // started.
  EXPECT_THAT(launchProgram({mine, out}, &as, true).message(), HasSubstr("Permission denied"));
  EXPECT_THAT(launchProgram({mine, out}, &as, false).message(), HasSubstr("Permission denied"));
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tarnvell
