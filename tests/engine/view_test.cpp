#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "engine/catalogue.h"
#include "engine/engine.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::ElementsAre;

class ViewTest : public ::testing::Test {
 protected:
  ViewTest() : clock(testEpoch()) {}

  void build(const std::string& state = "") {
    if (!state.empty()) writeFile(dir.file("state.json"), state);
    engine.reset();
    ASSERT_TRUE(
        Engine::NewEngine(dir.path().string(), &blocker, &clock, fx.effects(), &engine).ok());
  }
  // A state file whose history holds these sessions (start, seconds, result).
  void buildWithSessions(const std::vector<std::tuple<Time, int64_t, std::string>>& sessions) {
    std::string list;
    for (const auto& [start, secs, result] : sessions) {
      if (!list.empty()) list += ",";
      list += R"({"start":")" + formatRFC3339(start) + R"(","plannedMin":60,"actualSec":)" +
              std::to_string(secs) + R"(,"result":")" + result + R"("})";
    }
    build(R"({"settings":{"phoneOk":true},"sessions":[)" + list + "]}");
  }
  std::vector<int64_t> weekMinutes(const Json& stats) {
    std::vector<int64_t> out;
    for (const auto& d : stats["days"]) out.push_back(d["min"].get<int64_t>());
    return out;
  }

  ScratchDir dir;
  FakeClock clock;
  RecordingBlocker blocker;
  RecordingEffects fx;
  std::unique_ptr<Engine> engine;
};

TEST_F(ViewTest, TheIdleDocumentByteForByte) {
  ScopedTZ tz("Asia/Tokyo");  // the fake clock reads Wednesday 19:00 there
  build();
  std::string categories;
  for (const auto& c : catalogue()) {
    if (!categories.empty()) categories += ",";
    categories += R"({"desc":")" + c.Desc + R"(","enabled":)" + (c.DefaultOn ? "true" : "false") +
                  R"(,"id":")" + c.ID + R"(","name":")" + c.Name + "\"}";
  }
  const std::string doc =
      std::regex_replace(writeJSON(engine->View()), std::regex("tarnvell-[0-9a-f]{12}"), "TOPIC");
  EXPECT_EQ(doc,
            R"({"by":"","categories":[)" + categories +
                R"(],"customGames":[],"customSites":[],"gameCount":20,"locked":false,)"
                R"("phone":{"ok":false,"server":"https://ntfy.sh","topic":"TOPIC"},)"
                R"("protected":["電話・緊急通報","地図","LINE などのメッセージアプリ",)"
                R"("公的機関のサイト（go.jp・lg.jp）"],"remainingSec":0,"schedules":[],)"
                R"("stats":{"days":[{"label":"月","min":0,"today":false},)"
                R"({"label":"火","min":0,"today":false},{"label":"水","min":0,"today":true},)"
                R"({"label":"木","min":0,"today":false},{"label":"金","min":0,"today":false},)"
                R"({"label":"土","min":0,"today":false},{"label":"日","min":0,"today":false}],)"
                R"("emergenciesThisWeek":0,"sessions":0,"streakDays":0,"todayMin":0,"weekMin":0},)"
                R"("strict":false,"totalSec":0})");
}

TEST_F(ViewTest, ARunningLockWithItsCountdownAndEndTime) {
  ScopedTZ tz("Asia/Tokyo");
  build(R"({"settings":{"enabled":{"chat":true},"customGames":["Discord"],
            "schedules":[{"id":"s1","days":[0],"start":"07:00","end":"08:00","strict":false,"on":true}]}})");
  ASSERT_TRUE(engine->Start(25, false).ok());
  Json v = engine->View();
  EXPECT_EQ(v["locked"], true);
  EXPECT_EQ(v["totalSec"], 1500);
  EXPECT_EQ(v["remainingSec"], 1500);
  EXPECT_EQ(v["endAt"], "19:25");
  EXPECT_EQ(v["gameCount"], 22);  // "discord" from the category and from the own list
  EXPECT_EQ(writeJSON(v["schedules"]),
            R"([{"id":"s1","days":[0],"start":"07:00","end":"08:00","strict":false,"on":true}])");

  // The countdown adds 0.999 before cutting: any fraction above a thousandth is a second.
  struct Case {
    double remaining;
    int64_t shown;
  } cases[] = {{59.2, 60}, {59.0005, 59}, {59.9, 60}, {60.5, 61}, {0.0005, 0}};
  for (const auto& c : cases) {
    build(R"({"lock":{"active":true,"totalSec":1500,"remainingSec":)" +
          std::to_string(c.remaining) + R"(,"startedAt":"2026-03-04T18:40:00+09:00"}})");
    EXPECT_EQ(engine->View()["remainingSec"], c.shown) << c.remaining;
  }
}

TEST_F(ViewTest, EndAtCountsTheRemainingSecondsCutTowardZero) {
  ScopedTZ tz("Asia/Tokyo");
  build(R"({"lock":{"active":true,"totalSec":1500,"remainingSec":59.9,
            "startedAt":"2026-03-04T18:40:00+09:00"}})");
  clock.setWall(local({2026, 3, 4}, 19, 0, 0));
  EXPECT_EQ(engine->View()["endAt"], "19:00");  // 59 seconds on, not 60
  clock.setWall(local({2026, 3, 4}, 19, 0, 1));
  EXPECT_EQ(engine->View()["endAt"], "19:01");
}

TEST_F(ViewTest, APendingCodeShowsUntilItExpires) {
  ScopedTZ tz("Asia/Tokyo");
  build(R"({"settings":{"phoneOk":true},
            "lock":{"active":true,"strict":true,"totalSec":600,"remainingSec":500,
                    "startedAt":"2026-03-04T18:55:00+09:00"},
            "emergency":{"hash":"x","expires":"2026-03-04T19:05:00+09:00","tries":1}})");
  clock.setWall(local({2026, 3, 4}, 19, 0, 0).plusSeconds(0.3));
  Json v = engine->View();
  ASSERT_TRUE(v.contains("emergency"));
  EXPECT_EQ(writeJSON(v["emergency"]), R"({"expiresInSec":299,"pending":true,"triesLeft":2})");
  clock.setWall(local({2026, 3, 4}, 19, 5, 0));
  EXPECT_FALSE(engine->View().contains("emergency"));
}

TEST_F(ViewTest, WeekStatisticsOnTheLocalCalendar) {
  // Each zone sees the same local week: Monday 2026-03-02 to Sunday 2026-03-08, today Thursday.
  // New York and Berlin differ by their daylight-saving days, which must not matter.
  for (const char* zone : {"Asia/Tokyo", "America/New_York", "Europe/Berlin"}) {
    SCOPED_TRACE(zone);
    ScopedTZ tz(zone);
    clock.setWall(local({2026, 3, 5}, 12, 0));
    buildWithSessions({
        {local({2026, 3, 1}, 23, 59), 0, "emergency"},  // last Sunday: not this week
        {local({2026, 3, 2}, 0, 0), 0, "emergency"},    // this Monday at midnight: counts
        {local({2026, 3, 2}, 23, 50), 1800, "done"},    // counts wholly on Monday
        {local({2026, 3, 3}, 9, 0), 90, "stopped"},
        {local({2026, 3, 3}, 10, 0), 90, "done"},   // Tuesday 180 s: 3 minutes
        {local({2026, 3, 4}, 9, 0), 59, "done"},    // Wednesday: 59 s breaks the streak
        {local({2026, 3, 5}, 8, 0), 150, "done"},   // today
        {local({2026, 2, 20}, 8, 0), 600, "done"},  // an older week
    });
    Json stats = engine->View()["stats"];
    EXPECT_THAT(weekMinutes(stats), ElementsAre(30, 3, 0, 2, 0, 0, 0));
    EXPECT_EQ(stats["days"][3]["today"], true);
    EXPECT_EQ(stats["days"][3]["label"], "木");
    EXPECT_EQ(stats["weekMin"], 35);
    EXPECT_EQ(stats["todayMin"], 2);
    EXPECT_EQ(stats["streakDays"], 1);
    EXPECT_EQ(stats["emergenciesThisWeek"], 1);
    EXPECT_EQ(stats["sessions"], 8);
  }
}

TEST_F(ViewTest, AWeekHoldingADaylightSavingChange) {
  // Sunday 2026-03-08 is 23 hours long in New York, Sunday 2026-03-29 in Berlin.
  struct Case {
    const char* zone;
    Date monday;
  } cases[] = {{"America/New_York", {2026, 3, 2}}, {"Europe/Berlin", {2026, 3, 23}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTZ tz(c.zone);
    const Date sunday = c.monday.plusDays(6);
    clock.setWall(local(sunday, 21, 30));  // 21.5 hours after midnight: still Sunday
    buildWithSessions({{local(c.monday, 0, 0), 120, "done"},
                       {local(sunday, 0, 30), 60, "done"},
                       {local(sunday, 21, 0), 60, "done"},
                       {local(c.monday.plusDays(7), 0, 0).plusSeconds(-1), 0, "emergency"}});
    Json stats = engine->View()["stats"];
    EXPECT_THAT(weekMinutes(stats), ElementsAre(2, 0, 0, 0, 0, 0, 2));
    EXPECT_EQ(stats["days"][6]["today"], true);
    EXPECT_EQ(stats["emergenciesThisWeek"], 1);
  }
}

TEST_F(ViewTest, TheStreakReachesBackPastTheWeekAndWaitsForToday) {
  ScopedTZ tz("Europe/Berlin");
  const Date today{2026, 3, 24};  // a Tuesday
  clock.setWall(local(today, 8, 0));
  std::vector<std::tuple<Time, int64_t, std::string>> s;
  for (int back = 1; back <= 9; ++back)
    s.emplace_back(local(today.plusDays(-back), 20, 0), 60, "done");
  buildWithSessions(s);
  EXPECT_EQ(engine->View()["stats"]["streakDays"], 9);  // nothing yet today
  // A running lock counts toward its start date before it is a session.
  ASSERT_TRUE(engine->Start(5, false).ok());
  for (int i = 0; i < 60; ++i) {
    clock.advance(1);
    engine->Tick();
  }
  Json stats = engine->View()["stats"];
  EXPECT_EQ(stats["streakDays"], 10);
  EXPECT_EQ(stats["todayMin"], 1);
  EXPECT_EQ(stats["days"][1]["min"], 1);
}

TEST_F(ViewTest, OnSundayTheWeekStartsSixDaysBefore) {
  ScopedTZ tz("Asia/Tokyo");
  clock.setWall(local({2026, 3, 8}, 10, 0));
  buildWithSessions(
      {{local({2026, 3, 2}, 10, 0), 120, "done"}, {local({2026, 3, 9}, 0, 0), 600, "done"}});
  Json stats = engine->View()["stats"];
  EXPECT_THAT(weekMinutes(stats), ElementsAre(2, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(stats["days"][6]["today"], true);
}

}  // namespace
}  // namespace tarnvell
