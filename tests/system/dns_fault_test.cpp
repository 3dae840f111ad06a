// The DNS-cache commands when they are missing or fail: the hosts file changes all the same and
// no error comes back, from the blocker and from a lock's start and stop. The system's hosts
// file is never touched: the blocker works on a scratch file, with TARNVELL_HOSTS unset so
// that the commands are really asked for, and PATH holding only the fakes of each case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/recording.h"
#include "system/hosts.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;

const std::string kUserText = "127.0.0.1 localhost\r\n# mine\n10.0.0.1 nas\n";
const std::vector<std::string> kCommands = {"resolvectl", "dscacheutil", "killall"};

void writeProgram(const std::string& file, const std::string& text) {
  writeFile(file, text);
  ASSERT_EQ(chmod(file.c_str(), 0755), 0);
}

// A folder of fake DNS programs, each of which behaves as the case says and, where it runs at
// all, notes its name in calls.log first.
struct Case {
  const char* name;
  std::string body;  // the program's text after the line that records the call; "" for none
  bool runs;         // whether a program starts at all, so that calls.log is written
};

class DnsFaultTest : public ::testing::TestWithParam<Case> {
 protected:
  DnsFaultTest() {
    std::filesystem::create_directories(bin());
    const Case& c = GetParam();
    if (!c.body.empty()) {
      for (const auto& name : kCommands) {
        writeProgram(bin() + "/" + name,
                     c.body.substr(0, 2) == "#!"
                         ? c.body
                         : "#!/bin/sh\necho \"${0##*/} $*\" >> '" + log() + "'\n" + c.body);
      }
    }
    writeFile(hostsPath(), kUserText);
  }
  std::string bin() const { return dir.file("bin"); }
  std::string log() const { return dir.file("calls.log"); }
  std::string hostsPath() const { return dir.file("hosts"); }

  ScratchDir dir;
  ScopedEnv hostsVar{"TARNVELL_HOSTS", nullptr};
  ScopedEnv pathVar{"PATH", bin().c_str()};
};

TEST_P(DnsFaultTest, TheBlockerChangesTheFileWithoutAnError) {
  Hosts hosts(hostsPath());
  for (int round = 0; round < 2; ++round) {
    Status s = hosts.Apply({"a.com", "b.com"});
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(readFile(hostsPath()),
              kUserText +
                  "# >>> TARN-VELL START (auto-generated, removed when timer ends)\n"
                  "0.0.0.0 a.com\n:: a.com\n0.0.0.0 b.com\n:: b.com\n# <<< TARN-VELL END\n");
    s = hosts.Remove();
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(readFile(hostsPath()), kUserText);
  }
  flushDNS();  // on its own too: it comes back
  // Where the fakes run, they ran after each of the four changes (and once more just now): the
  // case really put the command's fault in the blocker's way.
  if (GetParam().runs) {
    EXPECT_THAT(readFile(log()), HasSubstr("flush"));
  } else {
    EXPECT_FALSE(std::filesystem::exists(log()));
  }
}

TEST_P(DnsFaultTest, ALockStartsAndStopsWithoutAnError) {
  FakeClock clock(testEpoch());
  RecordingEffects fx;
  Hosts hosts(hostsPath());
  std::unique_ptr<Engine> e;
  Status s = Engine::NewEngine(dir.file("data"), &hosts, &clock, fx.effects(), &e);
  ASSERT_TRUE(s.ok()) << s.message();

  s = e->Start(25, false);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_THAT(readFile(hostsPath()), HasSubstr("\n0.0.0.0 youtube.com\n:: youtube.com\n"));
  EXPECT_THAT(readFile(hostsPath()), EndsWith("# <<< TARN-VELL END\n"));
  s = e->Stop();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(readFile(hostsPath()), kUserText);
  EXPECT_EQ(items(e->snapshot().sessions).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DnsFaultTest,
    ::testing::Values(
        Case{"none_on_the_path", "", false},
        Case{"each_fails", "echo 'no such service' >&2\nexit 1\n", true},
        Case{"each_is_killed", "kill -KILL $$\n", true},
        // An executable file whose interpreter does not exist: the program cannot start.
        Case{"none_can_start", "#!/nonexistent/interpreter\n", false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnvell
