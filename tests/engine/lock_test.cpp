/*
 * Drives the focus lock through Engine with a fake clock, a recording blocker and recording
 * effects. The tests check start validation, what a start does (block, sweep, message, save), how
 * ticks count down, how a lock ends or is stopped, the session history, and how a lock survives
 * restarts and failed blocker calls. The fixture fixes the time zone to Tokyo so start messages
 * show known clock times. rebuild() replaces the engine on the same directory to stand for a
 * service restart, and tick(s) moves the clock by s seconds before calling Tick once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/engine.h"
#include "engine/jsoncodec.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class LockTest : public ::testing::Test {
 protected:
  // An engine exists from the start of every test; a seeded file is only read after a rebuild.
  LockTest() : tz("Asia/Tokyo"), clock(testEpoch()) { rebuild(); }

  void rebuild() {
    // The old engine is destroyed before the new one reads the state file, so the two never
    // overlap on it.
    engine.reset();
    Status s = Engine::NewEngine(dir.path().string(), &blocker, &clock, fx.effects(), &engine);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  void seed(const std::string& content) { writeFile(statePath(), content); }
  std::string statePath() const { return dir.file("state.json"); }
  void tick(double seconds) {
    clock.advance(seconds);
    engine->Tick();
  }
  Data fileData() {
    Data d;
    EXPECT_TRUE(decodeState(readFile(statePath()), &d).ok());
    return d;
  }
  void confirmPhone() {
    // Seeding replaces the whole state file, so any earlier settings or lock in it are lost.
    seed(R"({"settings": {"phoneOk": true}})");
    rebuild();
  }

  ScopedTZ tz;
  ScratchDir dir;
  FakeClock clock;
  RecordingBlocker blocker;
  RecordingEffects fx;
  std::unique_ptr<Engine> engine;
};

TEST_F(LockTest, StartChecksRunInOrder) {
  const std::string range = "時間は 1〜720 分で指定してください";
  const std::string phone =
      "外せないロックは、スマホ連携のテストが済んでから使えます（「スマホ」の画面で設定できます）";
  struct Case {
    int64_t minutes;
    bool strict;
    std::string error;
  } cases[] = {{0, false, range}, {721, false, range}, {-5, true, range},
               {25, true, phone}, {1, false, ""},      {720, false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    Status s = engine->Start(c.minutes, c.strict);
    EXPECT_EQ(s.message(), c.error);
    EXPECT_EQ(engine->snapshot().lock.active, c.error.empty());
    if (c.error.empty()) {
      // A running lock is reported first, even for a length out of range.
      EXPECT_EQ(engine->Start(721, true).message(), "すでに集中中です");
      ASSERT_TRUE(engine->Stop().ok());
    }
  }
}

TEST_F(LockTest, StartRecordsTheLockBlocksSweepsNotifiesAndSaves) {
  ASSERT_TRUE(engine->Start(25, false).ok());
  const Data d = engine->snapshot();
  EXPECT_TRUE(d.lock.active);
  EXPECT_FALSE(d.lock.strict);
  EXPECT_EQ(d.lock.totalSec, 1500);
  EXPECT_EQ(d.lock.remainingSec, 1500);
  EXPECT_EQ(d.lock.startedAt, testEpoch());
  EXPECT_EQ(d.lock.by, "");
  // The default settings block 61 hosts and sweep 20 game keywords, the counts the catalogue gives
  // for its defaults.
  EXPECT_EQ(blocker.blocked.size(), 61u);
  ASSERT_EQ(fx.sweepCount(), 1u);
  EXPECT_EQ(fx.sweeps[0].size(), 20u);
  // Started at 19:00 Tokyo time.
  EXPECT_THAT(fx.texts(), ElementsAre("集中スタート：19:25 まで（25 分）"));
  EXPECT_TRUE(fileData().lock.active);
}

TEST_F(LockTest, StrictStartNeedsAConfirmedPhoneLink) {
  confirmPhone();
  ASSERT_TRUE(engine->Start(30, true).ok());
  EXPECT_TRUE(engine->snapshot().lock.strict);
  EXPECT_EQ(engine->Stop().message(), "外せないロック中です。緊急解除を使ってください");
  EXPECT_TRUE(engine->snapshot().lock.active);
}

TEST_F(LockTest, AFailedBlockUndoesTheStart) {
  const std::string before = readFile(statePath());
  blocker.failApply = true;
  Status s = engine->Start(25, false);
  EXPECT_EQ(s.message(), "サイトのブロックに失敗しました: open /etc/hosts: permission denied");
  EXPECT_FALSE(engine->snapshot().lock.active);
  EXPECT_EQ(engine->snapshot().lock.totalSec, 0);
  EXPECT_EQ(fx.sweepCount(), 0u);
  EXPECT_TRUE(fx.texts().empty());
  // A blocker failure rolls the start back entirely: no lock, no sweep, no message, and the state
  // file is unchanged byte for byte.
  EXPECT_EQ(readFile(statePath()), before);
}

// A start that cannot be saved (a full disk) is refused and undone: no lock, no block, no
// sweep, no message. Once saving works again, the same start goes through.
TEST_F(LockTest, AStartThatCannotBeSavedIsUndone) {
  const std::string before = readFile(statePath());
  std::filesystem::create_directory(statePath() + ".tmp");  // the save cannot write its file
  const Status s = engine->Start(25, false);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(engine->snapshot().lock.active);
  EXPECT_EQ(engine->snapshot().lock.totalSec, 0);
  EXPECT_FALSE(blocker.hasBlock);
  EXPECT_EQ(fx.sweepCount(), 0u);
  EXPECT_TRUE(fx.texts().empty());
  EXPECT_EQ(readFile(statePath()), before);
  tick(1);
  // The tick after the refused start records no session, so the undone lock left nothing behind to
  // finish.
  EXPECT_TRUE(items(engine->snapshot().sessions).empty());

  std::filesystem::remove(statePath() + ".tmp");
  ASSERT_TRUE(engine->Start(25, false).ok());
  EXPECT_TRUE(blocker.hasBlock);
  EXPECT_TRUE(fileData().lock.active);
}

TEST_F(LockTest, ElapsedTimeOfATick) {
  struct Case {
    double gap;
    double counted;
  } cases[] = {{1, 1}, {4.5, 4.5}, {5, 5}, {5.001, 1}, {10, 1}, {3600, 1}, {-2, 1}};
  ASSERT_TRUE(engine->Start(60, false).ok());
  double remaining = 3600;
  for (const auto& c : cases) {
    tick(c.gap);
    remaining -= c.counted;
    EXPECT_DOUBLE_EQ(engine->snapshot().lock.remainingSec, remaining) << c.gap;
  }
}

TEST_F(LockTest, AOneMinuteLockEndsAtTheTickThatUsesItUp) {
  ASSERT_TRUE(engine->Start(1, false).ok());
  for (int i = 0; i < 59; ++i) tick(1);
  EXPECT_TRUE(engine->snapshot().lock.active);
  EXPECT_TRUE(blocker.hasBlock);
  tick(1);
  const Data d = engine->snapshot();
  EXPECT_FALSE(d.lock.active);
  // Ending resets startedAt to the zero Time, while the session keeps the start time, the planned
  // minutes and 60 seconds.
  EXPECT_EQ(d.lock.startedAt, Time{});
  ASSERT_EQ(items(d.sessions).size(), 1u);
  const Session& s = d.sessions->front();
  EXPECT_EQ(s.start, testEpoch());
  EXPECT_EQ(s.plannedMin, 1);
  EXPECT_EQ(s.actualSec, 60);
  EXPECT_EQ(s.result, "done");
  EXPECT_FALSE(blocker.hasBlock);
  EXPECT_EQ(items(fileData().sessions).size(), 1u);
  EXPECT_THAT(fx.texts(),
              ElementsAre(HasSubstr("集中スタート"), "おつかれさま！集中タイムが終わりました"));
}

TEST_F(LockTest, FocusedSecondsAreCutTowardZero) {
  ASSERT_TRUE(engine->Start(25, false).ok());
  for (double gap : {4.5, 4.5, 1.7}) tick(gap);  // 10.7 seconds
  ASSERT_TRUE(engine->Stop().ok());
  const Data d = engine->snapshot();
  ASSERT_EQ(items(d.sessions).size(), 1u);
  EXPECT_EQ(d.sessions->back().plannedMin, 25);
  EXPECT_EQ(d.sessions->back().actualSec, 11);  // 1500 - trunc(1489.3)
  EXPECT_EQ(d.sessions->back().result, "stopped");
  EXPECT_THAT(fx.texts(), ElementsAre(HasSubstr("集中スタート")));  // no message for a stop
  // A second stop finds no lock and is refused.
  EXPECT_EQ(engine->Stop().message(), "集中中ではありません");
}

TEST_F(LockTest, TheLastTickMayOvershoot) {
  ASSERT_TRUE(engine->Start(1, false).ok());
  for (int i = 0; i < 14; ++i) tick(4);  // 56 seconds
  tick(4);                               // 4 left, then 4 more: exactly 0 ends the lock
  EXPECT_FALSE(engine->snapshot().lock.active);
  // Fifteen ticks of 4 seconds reach exactly 0, which ends the lock with actualSec 60.
  EXPECT_EQ(engine->snapshot().sessions->back().actualSec, 60);

  ASSERT_TRUE(engine->Start(1, false).ok());
  for (int i = 0; i < 14; ++i) tick(4);
  tick(0.4);  // 3.6 left
  tick(5);    // remainingSec -1.4
  // actualSec is totalSec minus trunc(remainingSec): 60 − trunc(−1.4) = 61 here, and 60 −
  // trunc(−3.6) = 63 in the third run.
  EXPECT_EQ(engine->snapshot().sessions->back().actualSec, 61);
  ASSERT_TRUE(engine->Start(1, false).ok());
  for (int i = 0; i < 13; ++i) tick(4.6);  // 59.8
  tick(3.8);                               // remainingSec -3.6
  EXPECT_EQ(engine->snapshot().sessions->back().actualSec, 63);
}

TEST_F(LockTest, TheHistoryKeepsTheNewest2000Sessions) {
  std::string sessions;
  for (int i = 0; i < 2000; ++i) {
    if (i) sessions += ",";
    sessions += R"({"start":"2026-01-01T00:00:00Z","plannedMin":)" + std::to_string(i) +
                R"(,"actualSec":1,"result":"done"})";
  }
  seed(R"({"sessions":[)" + sessions + "]}");
  rebuild();
  ASSERT_TRUE(engine->Start(5, false).ok());
  ASSERT_TRUE(engine->Stop().ok());
  const Data d = fileData();
  ASSERT_EQ(items(d.sessions).size(), 2000u);
  // With 2000 sessions already stored, one more drops the oldest and keeps the count at 2000.
  EXPECT_EQ(d.sessions->front().plannedMin, 1);  // the oldest, 0, was dropped
  EXPECT_EQ(d.sessions->back().plannedMin, 5);
}

TEST_F(LockTest, TicksSweepEverySecondTickReapplyEveryTenthAndSaveEveryFifth) {
  ASSERT_TRUE(engine->Start(25, false).ok());
  const int appliesAtStart = blocker.applies;
  std::vector<double> saved;
  for (int i = 1; i <= 10; ++i) {
    tick(1);
    saved.push_back(fileData().lock.remainingSec);
  }
  EXPECT_EQ(fx.sweepCount(), 1u + 5);  // the start sweep and ticks 2, 4, 6, 8, 10
  EXPECT_EQ(blocker.applies, appliesAtStart + 1);
  // The file shows 1500 until tick 5 writes 1495, then 1490 at tick 10. Sweeps run on even ticks,
  // and the block is reapplied once, at tick 10.
  EXPECT_THAT(saved, ElementsAre(1500, 1500, 1500, 1500, 1495, 1495, 1495, 1495, 1495, 1490));
}

TEST_F(LockTest, AfterARestartTheLockResumesFromItsLastSave) {
  ASSERT_TRUE(engine->Start(25, false).ok());
  for (int i = 0; i < 7; ++i) tick(1);  // saved at the fifth tick
  blocker.hasBlock = false;             // as if the block had been removed while down
  clock.advance(3600);                  // an hour with the service stopped
  rebuild();
  EXPECT_TRUE(blocker.hasBlock);
  // A restore reapplies the block at once and takes remainingSec from the file (1495, saved at
  // tick 5). Neither the two unsaved ticks nor the hour offline is counted.
  EXPECT_EQ(engine->snapshot().lock.remainingSec, 1495);
  tick(1);
  EXPECT_EQ(engine->snapshot().lock.remainingSec, 1494);
}

// A service that crashes and is restarted every few seconds still moves towards the end: the
// first tick after a restore saves, whatever the count of ticks.
TEST_F(LockTest, ACrashLoopStillCountsDown) {
  ASSERT_TRUE(engine->Start(25, false).ok());
  for (int restart = 1; restart <= 3; ++restart) {
    rebuild();
    tick(1);
    tick(1);
    // Each restart loses the unsaved second tick, but the first tick after a restore saves, so the
    // file reads 1499, 1498 and 1497 over the three restarts.
    EXPECT_EQ(fileData().lock.remainingSec, 1500 - restart) << restart;
  }
}

TEST_F(LockTest, StoppingAStrictLockIsRefusedAndItEndsOnce) {
  confirmPhone();
  ASSERT_TRUE(engine->Start(1, true).ok());
  EXPECT_FALSE(engine->Stop().ok());
  for (int i = 0; i < 60; ++i) tick(1);
  const Data d = engine->snapshot();
  ASSERT_EQ(items(d.sessions).size(), 1u);
  // A strict lock refuses Stop but still ends normally when its time runs out, leaving one "done"
  // session.
  EXPECT_EQ(d.sessions->back().result, "done");
}

TEST_F(LockTest, ABlockThatCouldNotBeRemovedIsRetriedUntilItIsGone) {
  ASSERT_TRUE(engine->Start(25, false).ok());
  blocker.failRemove = true;
  Status s = engine->Stop();
  EXPECT_EQ(s.message(), "open /etc/hosts: permission denied");
  EXPECT_FALSE(engine->snapshot().lock.active);
  EXPECT_EQ(items(engine->snapshot().sessions).size(), 1u);
  // When removal fails, Stop still ends the lock, records the session and returns the blocker's
  // error, while the block stays in place.
  EXPECT_TRUE(blocker.hasBlock);

  const int before = blocker.removes;
  tick(1);
  tick(1);
  EXPECT_EQ(blocker.removes, before + 2);
  EXPECT_TRUE(blocker.hasBlock);
  blocker.failRemove = false;
  tick(1);
  EXPECT_FALSE(blocker.hasBlock);
  tick(1);  // once the block is gone, idle ticks leave the hosts file alone
  // Each idle tick retries removal while the block remains. Once removal succeeds, ticks stop
  // calling the blocker, so the count rises by three, not four.
  EXPECT_EQ(blocker.removes, before + 3);
}

TEST_F(LockTest, ABlockLeftAtADoneFinishIsRetriedToo) {
  ASSERT_TRUE(engine->Start(1, false).ok());
  blocker.failRemove = true;
  for (int i = 0; i < 60; ++i) tick(1);
  EXPECT_FALSE(engine->snapshot().lock.active);
  EXPECT_TRUE(blocker.hasBlock);
  blocker.failRemove = false;
  // The same retry covers a lock that ran out on its own while removal was failing.
  tick(1);
  EXPECT_FALSE(blocker.hasBlock);
}

}  // namespace
}  // namespace tarnvell
