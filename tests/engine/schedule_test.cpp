/*
 * Checks schedule handling from parsing to locks. parseHM reads a time, cleanSchedules validates
 * and normalises a list, and activeWindow tells whether a rule's window is open at a moment and
 * under which key. Tick then starts at most one lock per window key. The engine tests seed
 * state.json, move a fake clock in Tokyo time, and read the lock, the record of started keys
 * (lastScheduled) and the sent texts from snapshots.
 */
#include "engine/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Builds a Schedule in its field order; rules default to not strict and switched on.
Schedule rule(std::string id, std::vector<int64_t> days, std::string start, std::string end,
              bool strict = false, bool on = true) {
  return Schedule{std::move(id), std::move(days), std::move(start), std::move(end), strict, on};
}

// Accepted: hour 0–23 and minute 0–59, as in "7:5" = 7*60+5 = 425. A leading + passes, but a
// leading - only passes on zero, so "-1:00" fails. Refused: seconds, missing parts, spaces, hex,
// full-width digits, the empty string and any hour of 24 or more, however many digits it has.
TEST(ParseHMTest, Cases) {
  struct Case {
    const char* text;
    std::optional<int> minutes;
  } cases[] = {{"07:05", 425},
               {"7:5", 425},
               {"+7:05", 425},
               {"-0:00", 0},
               {"23:59", 1439},
               {"00:00", 0},
               {"24:00", std::nullopt},
               {"7:60", std::nullopt},
               {"07:05:00", std::nullopt},
               {"7", std::nullopt},
               {"7 :05", std::nullopt},
               {":05", std::nullopt},
               {"07:", std::nullopt},
               {"-1:00", std::nullopt},
               {"0x7:00", std::nullopt},
               {"９:00", std::nullopt},
               {"", std::nullopt},
               {"99999999999999999999:00", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseHM(c.text), c.minutes) << c.text;
}

// The checks run in a fixed order. Eleven valid entries fail on the limit of ten before anything
// else. A bad time is reported even when the days are empty too. Times equal after parsing ("7:00"
// and "07:00") are caught before the day check. Days outside 0–6 are dropped, so {7, -1} leaves
// none.
TEST(CleanSchedulesTest, RefusalsInOrder) {
  std::vector<Schedule> eleven(11, rule("", {0}, "07:00", "08:00"));
  struct Case {
    std::vector<Schedule> list;
    std::string error;
  } cases[] = {
      {eleven, "予約は 10 件までです"},
      {{rule("", {0}, "24:00", "08:00")}, "時刻は 00:00〜23:59 で入れてください"},
      {{rule("", {}, "07:00", "07:05:00")}, "時刻は 00:00〜23:59 で入れてください"},
      {{rule("", {}, "7:00", "07:00")}, "始まりと終わりを別の時刻にしてください"},
      {{rule("", {7, -1}, "07:00", "08:00")}, "曜日を 1 つ以上選んでください"},
      // The first faulty entry decides.
      {{rule("", {0}, "07:00", "07:00"), rule("", {0}, "x", "y")},
       "始まりと終わりを別の時刻にしてください"},
  };
  for (const auto& c : cases) {
    std::vector<Schedule> out;
    EXPECT_EQ(cleanSchedules(c.list, &out).message(), c.error);
  }
}

// Days {6, 0, 6, 9} become {0, 6}: the out-of-range day is dropped, duplicates are merged and the
// rest sorted. Times gain leading zeros, and strict and on pass through unchanged. An empty id
// gets eight hex digits, while a given id is kept even when repeated.
TEST(CleanSchedulesTest, NormalisesTimesDaysAndIdentifiers) {
  std::vector<Schedule> out;
  ASSERT_TRUE(
      cleanSchedules({rule("", {6, 0, 6, 9}, "7:5", "+22:0", true, false),
                      rule("keep", {3}, "01:00", "02:00"), rule("keep", {3}, "01:00", "02:00")},
                     &out)
          .ok());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_THAT(out[0].id, MatchesRegex("[0-9a-f]{8}"));
  EXPECT_THAT(items(out[0].days), ElementsAre(0, 6));
  EXPECT_EQ(out[0].start, "07:05");
  EXPECT_EQ(out[0].end, "22:00");
  EXPECT_TRUE(out[0].strict);
  EXPECT_FALSE(out[0].on);
  EXPECT_EQ(out[1].id, "keep");
  EXPECT_EQ(out[2].id, "keep");
  std::vector<Schedule> ten(10, rule("", {0}, "07:00", "08:00"));
  EXPECT_TRUE(cleanSchedules(ten, &out).ok());
  EXPECT_TRUE(cleanSchedules({}, &out).ok());
  // The output is replaced rather than appended to, so the empty list leaves it empty after it
  // held ten.
  EXPECT_TRUE(out.empty());
}

// Day 0 is Monday (2026-03-02) and day 6 Sunday. A window is open from its start up to, but not
// including, its end, and an end earlier than the start runs into the next day. The key joins the
// id and the date the window began. minutesLeft rounds up: 16:59:40 leaves 20 s, reported as 1.
// Monday 23:30 leaves 390 minutes to Tuesday 06:00 and is still keyed on Monday.
TEST(ActiveWindowTest, SameDayAndOvernightWindows) {
  ScopedTZ tz("Asia/Tokyo");
  const Date mon{2026, 3, 2}, tue{2026, 3, 3}, fri{2026, 3, 6}, sat{2026, 3, 7}, sun{2026, 3, 8};
  const Schedule office = rule("w", {0, 1, 2, 3, 4}, "09:00", "17:00");
  const Schedule night = rule("n", {0}, "22:00", "06:00");
  const Schedule sunday = rule("s", {6}, "22:00", "06:00");
  // Tuesday 03:00 falls in Monday's window and Tuesday 22:00 in Tuesday's own, so each night has
  // its own key.
  const Schedule twoNights = rule("t", {0, 1}, "22:00", "06:00");
  struct Case {
    const Schedule* s;
    Time at;
    bool open;
    std::string key;
    int64_t minutes;
  } cases[] = {
      {&office, local(fri, 16, 59, 40), true, "w@2026-03-06", 1},
      {&office, local(fri, 17, 0), false, "", 0},
      {&office, local(fri, 9, 0), true, "w@2026-03-06", 480},
      {&office, local(sat, 10, 0), false, "", 0},
      {&night, local(mon, 23, 30), true, "n@2026-03-02", 390},
      {&night, local(tue, 5, 59), true, "n@2026-03-02", 1},
      {&night, local(tue, 6, 0), false, "", 0},
      {&night, local(mon, 21, 59), false, "", 0},
      {&night, local(sun, 23, 0), false, "", 0},
      {&sunday, local({2026, 3, 9}, 3, 0), true, "s@2026-03-08", 180},
      {&twoNights, local(tue, 3, 0), true, "t@2026-03-02", 180},
      {&twoNights, local(tue, 22, 0), true, "t@2026-03-03", 480},
  };
  for (const auto& c : cases) {
    const Window w = activeWindow(*c.s, c.at);
    EXPECT_EQ(w.open, c.open) << c.s->id << " " << formatRFC3339(c.at);
    EXPECT_EQ(w.key, c.key) << formatRFC3339(c.at);
    EXPECT_EQ(w.minutesLeft, c.minutes) << formatRFC3339(c.at);
  }
  // A rule switched off is never open, even inside its hours.
  Schedule off = office;
  off.on = false;
  EXPECT_FALSE(activeWindow(off, local(fri, 10, 0)).open);
}

class ScheduleEngineTest : public ::testing::Test {
 protected:
  // tz is declared before clock, so the zone is set when local() computes the start. That start is
  // Monday 00:59:59, one second before the 01:00 windows.
  ScheduleEngineTest() : tz("Asia/Tokyo"), clock(local({2026, 3, 2}, 0, 59, 59)) {}

  // Writes the state first so that the new engine reads it at construction.
  void build(const std::string& state) {
    writeFile(dir.file("state.json"), state);
    engine.reset();
    ASSERT_TRUE(
        Engine::NewEngine(dir.path().string(), &blocker, &clock, fx.effects(), &engine).ok());
  }
  void tick(double seconds = 1) {
    clock.advance(seconds);
    engine->Tick();
  }
  // Advances the clock to the moment, ticking every five seconds (the longest gap that the
  // engine counts in full).
  void tickUntil(const Time& t) {
    while (clock.now() < t) tick(std::min(5.0, t.secondsSince(clock.now())));
  }

  ScopedTZ tz;
  ScratchDir dir;
  FakeClock clock;
  RecordingBlocker blocker;
  RecordingEffects fx;
  std::unique_ptr<Engine> engine;
};

// A refused list leaves the old list and the saved file untouched. A list is refused when it is
// invalid, or when it holds a strict rule (even one switched off) while the link is unconfirmed.
// An accepted list is normalised and saved. Changes are refused while a lock runs and allowed
// again after Stop.
TEST_F(ScheduleEngineTest, UpdateSchedulesRefusesAndReplaces) {
  build(
      R"({"settings":{"schedules":[{"id":"old","days":[1],"start":"01:00","end":"02:00","on":true}]}})");
  const std::string before = readFile(dir.file("state.json"));
  EXPECT_EQ(
      engine->UpdateSchedules({rule("", {0}, "07:00", "08:00"), rule("", {}, "07:00", "08:00")})
          .message(),
      "曜日を 1 つ以上選んでください");
  EXPECT_EQ(engine->UpdateSchedules({rule("", {0}, "07:00", "08:00", true)}).message(),
            "外せない予約は、スマホ連携のテストが済んでから使えます");
  EXPECT_EQ(engine->UpdateSchedules({rule("", {0}, "07:00", "08:00", true, false)}).message(),
            "外せない予約は、スマホ連携のテストが済んでから使えます");
  EXPECT_EQ(engine->snapshot().settings.schedules->front().id, "old");
  EXPECT_EQ(readFile(dir.file("state.json")), before);

  ASSERT_TRUE(engine->UpdateSchedules({rule("", {0}, "7:00", "8:00")}).ok());
  const auto saved = items(engine->snapshot().settings.schedules);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].start, "07:00");
  EXPECT_NE(readFile(dir.file("state.json")).find("\"start\": \"07:00\""), std::string::npos);

  ASSERT_TRUE(engine->Start(5, false).ok());
  EXPECT_EQ(engine->UpdateSchedules({}).message(), "集中中は予約を変更できません");
  ASSERT_TRUE(engine->Stop().ok());
  ASSERT_TRUE(engine->UpdateSchedules({}).ok());
  EXPECT_TRUE(items(engine->snapshot().settings.schedules).empty());
}

TEST_F(ScheduleEngineTest, AWindowStartsOneLockUntilItsEnd) {
  build(R"({"settings":{"phoneOk":true,"schedules":[
            {"id":"e","days":[0,1,2,3,4,5,6],"start":"01:00","end":"07:00","strict":true,"on":true}]}})");
  tick();  // 00:59:59 + 1 s = 01:00:00
  // 01:00 to 07:00 gives 360 minutes. Strict survives because phoneOk is confirmed, Monday's key
  // is recorded as started, and the start text names the end and the length.
  LockState lk = engine->snapshot().lock;
  EXPECT_TRUE(lk.active);
  EXPECT_TRUE(lk.strict);
  EXPECT_EQ(lk.totalSec, 360 * 60);
  EXPECT_EQ(lk.by, "予約");
  EXPECT_TRUE(engine->snapshot().lastScheduled.at("e@2026-03-02"));
  EXPECT_THAT(fx.texts(), ElementsAre("予約の集中スタート：07:00 まで（360 分）"));
  EXPECT_EQ(engine->View()["by"], "予約");
}

TEST_F(ScheduleEngineTest, AStartInsideTheWindowGetsWhatIsLeftAndStrictNeedsThePhone) {
  clock.setWall(local({2026, 3, 2}, 3, 30, 40));
  build(R"({"settings":{"schedules":[
            {"id":"e","days":[0],"start":"01:00","end":"07:00","strict":true,"on":true}]}})");
  // The tick reaches 03:30:41, which leaves 209 min 19 s until 07:00, rounded up to a 210-minute
  // lock.
  tick();
  const LockState lk = engine->snapshot().lock;
  EXPECT_EQ(lk.totalSec, 210 * 60);
  EXPECT_FALSE(lk.strict);  // the phone link is not confirmed
}

TEST_F(ScheduleEngineTest, AStoppedWindowLockDoesNotStartAgain) {
  build(R"({"settings":{"schedules":[
            {"id":"e","days":[0,1],"start":"01:00","end":"07:00","on":true}]}})");
  tick();
  tickUntil(local({2026, 3, 2}, 2, 0));
  ASSERT_TRUE(engine->Stop().ok());
  // The window stays open until 07:00, but its key is already recorded. The stopped lock is
  // therefore not restarted, and only its one session exists.
  tickUntil(local({2026, 3, 2}, 7, 0));
  EXPECT_FALSE(engine->snapshot().lock.active);
  EXPECT_EQ(items(engine->snapshot().sessions).size(), 1u);
  // Five-second steps from 01:00:00 land exactly on Tuesday 01:00:00, where the new key starts a
  // full lock.
  tickUntil(local({2026, 3, 3}, 1, 0, 30));  // the next day's window
  EXPECT_TRUE(engine->snapshot().lock.active);
  EXPECT_EQ(engine->snapshot().lock.totalSec, 360 * 60);  // started at 01:00:00
}

TEST_F(ScheduleEngineTest, ALongWindowGetsOne720MinuteLock) {
  clock.setWall(local({2026, 3, 2}, 19, 59, 59));
  build(R"({"settings":{"schedules":[
            {"id":"l","days":[0],"start":"20:00","end":"09:00","on":true}]}})");
  tick();
  // 20:00 to 09:00 is 780 minutes, capped at 720.
  EXPECT_EQ(engine->snapshot().lock.totalSec, 720 * 60);
  // However the lock ends, the window (open until 09:00) starts no second one.
  ASSERT_TRUE(engine->Stop().ok());
  clock.setWall(local({2026, 3, 3}, 8, 30));
  tick();
  EXPECT_FALSE(engine->snapshot().lock.active);
}

TEST_F(ScheduleEngineTest, ARunningLockDelaysAWindowAndTwoWindowsTakeTurns) {
  build(R"({"settings":{"schedules":[
            {"id":"a","days":[0],"start":"01:00","end":"07:00","on":true},
            {"id":"b","days":[0],"start":"01:00","end":"03:00","on":true}]}})");
  clock.setWall(local({2026, 3, 2}, 0, 30));
  ASSERT_TRUE(engine->Start(60, false).ok());  // manual, until 01:30
  tickUntil(local({2026, 3, 2}, 1, 30, 30));
  LockState lk = engine->snapshot().lock;
  // Both windows opened at 01:00 but waited for the manual lock. When it ended, "a", listed first,
  // took what was left until 07:00.
  EXPECT_EQ(lk.by, "予約");
  EXPECT_EQ(lk.totalSec, 330 * 60);  // what is left of the first window
  ASSERT_TRUE(engine->Stop().ok());
  // At 01:30:31 "b" has 89 min 29 s left until 03:00, rounded up to 90.
  tick();
  lk = engine->snapshot().lock;
  EXPECT_TRUE(lk.active);  // the second window's turn
  EXPECT_EQ(lk.totalSec, 90 * 60);
}

TEST_F(ScheduleEngineTest, AFailedStartIsRetriedEverySecond) {
  build(
      R"({"settings":{"schedules":[{"id":"e","days":[0],"start":"01:00","end":"07:00","on":true}]}})");
  blocker.failApply = true;
  tick();
  EXPECT_FALSE(engine->snapshot().lock.active);
  // A failed apply still enters the key, as false. The window is therefore tried again on every
  // tick until the block applies and the key turns true.
  EXPECT_FALSE(engine->snapshot().lastScheduled.at("e@2026-03-02"));
  tick();
  tick();
  blocker.failApply = false;
  tick();
  EXPECT_TRUE(engine->snapshot().lock.active);
  EXPECT_TRUE(engine->snapshot().lastScheduled.at("e@2026-03-02"));
}

TEST_F(ScheduleEngineTest, ANewIdentifierStartsAgainButSwitchingOffAndOnDoesNot) {
  build(
      R"({"settings":{"schedules":[{"id":"e","days":[0],"start":"01:00","end":"07:00","on":true}]}})");
  tick();
  // Stop comes first because schedule changes are refused during a lock.
  ASSERT_TRUE(engine->Stop().ok());
  ASSERT_TRUE(engine->UpdateSchedules({rule("e", {0}, "01:00", "07:00", false, false)}).ok());
  ASSERT_TRUE(engine->UpdateSchedules({rule("e", {0}, "01:00", "07:00")}).ok());
  // Switching the same id off and on keeps its key e@2026-03-02, so no new lock starts. An empty
  // id later gets a fresh identifier and so a new key.
  tick();
  EXPECT_FALSE(engine->snapshot().lock.active);
  ASSERT_TRUE(engine->UpdateSchedules({rule("", {0}, "01:00", "07:00")}).ok());
  tick();
  EXPECT_TRUE(engine->snapshot().lock.active);
}

// The record of started windows holds 200 keys of windows that closed long ago and one of a
// window still open whose lock was stopped. Starting another window must not forget that one.
TEST_F(ScheduleEngineTest, PruningTheRecordKeepsWindowsThatMayStillBeOpen) {
  // One open key plus 199 old January keys make 200.
  std::string keys = R"("open@2026-03-02":true)";
  for (int i = 0; i < 199; ++i) keys += ",\"old" + std::to_string(i) + "@2026-01-05\":true";
  clock.setWall(local({2026, 3, 2}, 1, 30));
  build(R"({"settings":{"schedules":[
            {"id":"open","days":[0],"start":"01:00","end":"07:00","on":true},
            {"id":"new","days":[0],"start":"01:30","end":"02:00","on":true}]},
            "lastScheduled":{)" +
        keys + "}}");
  tick();  // "new" starts; the record would pass 200 keys
  // The tick lands on 01:30:01, leaving 29 min 59 s of "new", rounded up to 30. Only the keys of
  // the two still-open windows remain.
  EXPECT_EQ(engine->snapshot().lock.totalSec, 30 * 60);
  auto record = engine->snapshot().lastScheduled;
  EXPECT_EQ(record.size(), 2u);
  EXPECT_TRUE(record.at("open@2026-03-02"));
  ASSERT_TRUE(engine->Stop().ok());
  tick();
  EXPECT_FALSE(engine->snapshot().lock.active);  // "open" already had its lock
}

// The same after midnight: an overnight window that began yesterday, whose lock was stopped,
// is still open; its key, dated yesterday, must survive the pruning.
TEST_F(ScheduleEngineTest, PruningKeepsYesterdaysKeyOfAnOvernightWindow) {
  std::string keys = R"("night@2026-03-01":true)";
  for (int i = 0; i < 199; ++i) keys += ",\"old" + std::to_string(i) + "@2026-01-05\":true";
  clock.setWall(local({2026, 3, 2}, 1, 30));  // Monday; the window began on Sunday at 22:00
  build(R"({"settings":{"schedules":[
            {"id":"night","days":[6],"start":"22:00","end":"07:00","on":true},
            {"id":"new","days":[0],"start":"01:30","end":"02:00","on":true}]},
            "lastScheduled":{)" +
        keys + "}}");
  tick();  // "new" starts; the record would pass 200 keys
  EXPECT_EQ(engine->snapshot().lock.totalSec, 30 * 60);
  const auto record = engine->snapshot().lastScheduled;
  EXPECT_EQ(record.size(), 2u);
  // The Sunday-dated key is kept although it is now Monday, because the night window that began on
  // Sunday at 22:00 is still open.
  EXPECT_EQ(record.count("night@2026-03-01"), 1u);
  ASSERT_TRUE(engine->Stop().ok());
  tick();
  EXPECT_FALSE(engine->snapshot().lock.active);  // "night" already had its lock
}

// Two hundred keys dated the day before, none of them a current rule's. After the new start the
// record is cut back to the newest key alone.
TEST_F(ScheduleEngineTest, WhenRecentKeysAloneExceedTheLimitOnlyTheNewestStays) {
  std::string keys;
  for (int i = 0; i < 200; ++i)
    keys += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "@2026-03-01\":true";
  build(
      R"({"settings":{"schedules":[{"id":"e","days":[0],"start":"01:00","end":"07:00","on":true}]},
            "lastScheduled":{)" +
      keys + "}}");
  tick();
  EXPECT_TRUE(engine->snapshot().lock.active);
  const auto record = engine->snapshot().lastScheduled;
  EXPECT_EQ(record.size(), 1u);
  EXPECT_TRUE(record.at("e@2026-03-02"));
}

}  // namespace
}  // namespace tarnvell
