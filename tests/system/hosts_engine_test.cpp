// The engine driving the real hosts blocker on a scratch hosts file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/engine.h"
#include "support/recording.h"
#include "system/hosts.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Members are built in declaration order, so the environment variable is set first and `dir`
// exists before `hosts` takes a file name inside it.
class EngineWithHostsTest : public ::testing::Test {
 protected:
  EngineWithHostsTest()
      : env("TARNVELL_HOSTS", "scratch"), clock(testEpoch()), hosts(dir.file("hosts")) {}

  // Each call builds a fresh engine over the same data folder, hosts file, clock and effects. A
  // failed construction is reported, and the pointer is still returned as `NewEngine` left it.
  std::unique_ptr<Engine> build() {
    std::unique_ptr<Engine> e;
    Status s = Engine::NewEngine(dir.file("data"), &hosts, &clock, fx.effects(), &e);
    EXPECT_TRUE(s.ok()) << s.message();
    return e;
  }

  ScopedEnv env;  // keeps the system's DNS cache out of it
  ScratchDir dir;
  FakeClock clock;
  Hosts hosts;
  RecordingEffects fx;
};

TEST_F(EngineWithHostsTest, ALockBlocksAndItsEndLeavesTheFileAsItWas) {
  const std::string original = "127.0.0.1 localhost\r\n\n# mine\n10.0.0.1 nas";
  writeFile(hosts.Path, original);
  auto e = build();
  // Three rounds show that each apply-and-remove cycle leaves the user's bytes, CRLF and blank
  // lines included, as they were.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(e->Start(1, false).ok());
    const std::string blocked = readFile(hosts.Path);
    EXPECT_THAT(blocked, StartsWith(original + "\n# >>> TARN-VELL START"));
    EXPECT_THAT(blocked, HasSubstr("\n0.0.0.0 youtube.com\n:: youtube.com\n"));
    // With `Start` given 1, sixty one-step clock advances, each followed by a tick, are enough for
    // the lock to end and the block to go.
    for (int i = 0; i < 60; ++i) {
      clock.advance(1);
      e->Tick();
    }
    EXPECT_FALSE(e->snapshot().lock.active);
    // The only lasting change is a final line feed, added because the original ended on "nas"
    // without one.
    EXPECT_EQ(readFile(hosts.Path), original + "\n");
  }
}

TEST_F(EngineWithHostsTest, ABlockRemovedByHandComesBackWithinTenTicks) {
  writeFile(hosts.Path, "127.0.0.1 localhost\n");
  auto e = build();
  ASSERT_TRUE(e->Start(25, false).ok());
  const std::string blocked = readFile(hosts.Path);
  // Writing back the pre-block text stands in for a hand removal; ten ticks later the file must
  // equal the blocked text byte for byte.
  writeFile(hosts.Path, "127.0.0.1 localhost\n");
  for (int i = 0; i < 10; ++i) {
    clock.advance(1);
    e->Tick();
  }
  EXPECT_EQ(readFile(hosts.Path), blocked);
}

TEST_F(EngineWithHostsTest, AnUnreadableHostsFileRefusesTheStartAndChangesNothing) {
  // The state file and the sweep count are compared afterwards to show that the refused start had
  // no side effects.
  auto e = build();  // no hosts file at all
  const std::string state = readFile(dir.file("data/state.json"));
  Status s = e->Start(25, false);
  EXPECT_THAT(s.message(), StartsWith("サイトのブロックに失敗しました: "));
  EXPECT_THAT(s.message(), HasSubstr("No such file or directory"));
  EXPECT_FALSE(e->snapshot().lock.active);
  EXPECT_EQ(readFile(dir.file("data/state.json")), state);
  EXPECT_FALSE(std::filesystem::exists(hosts.Path));
  EXPECT_EQ(fx.sweepCount(), 0u);
}

TEST_F(EngineWithHostsTest, AStaleBlockIsClearedAtConstruction) {
  writeFile(hosts.Path,
            "127.0.0.1 localhost\n# >>> TARN-VELL START (auto-generated, removed when timer ends)\n"
            "0.0.0.0 x.com\n:: x.com\n# <<< TARN-VELL END\n");
  // Constructing the engine alone is enough to strip the leftover block.
  build();
  EXPECT_EQ(readFile(hosts.Path), "127.0.0.1 localhost\n");
}

}  // namespace
}  // namespace tarnvell
