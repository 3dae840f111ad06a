/*
 * Checks the JSON view document the engine builds from its state file and fake clock: the idle
 * document byte for byte, a running lock's countdown and end time, a pending code, and week
 * statistics on the local calendar across zones and daylight-saving changes. ViewTest rebuilds the
 * engine from a written state file, so each case starts from a stated file rather than from calls.
 * GeneratedStates then makes random state files and changes, and the last test compares each
 * document and each save with the ones built the plain way from the engine's snapshot at that
 * moment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>

#include "engine/catalogue.h"
#include "engine/engine.h"
#include "support/plain.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::ElementsAre;

class ViewTest : public ::testing::Test {
 protected:
  // The clock starts at testEpoch(); tests that need another wall time call setWall before build.
  ViewTest() : clock(testEpoch()) {}

  // An empty state writes no file, so the engine reads whatever the directory already holds; each
  // call replaces the previous engine.
  void build(const std::string& state = "") {
    if (!state.empty()) writeFile(dir.file("state.json"), state);
    // The old engine is released before the new one is made, so it is gone before the new one
    // reads the directory.
    engine.reset();
    ASSERT_TRUE(
        Engine::NewEngine(dir.path().string(), &blocker, &clock, fx.effects(), &engine).ok());
  }
  // A state file whose history holds these sessions (start, seconds, result).
  void buildWithSessions(const std::vector<std::tuple<Time, int64_t, std::string>>& sessions) {
    // Each session is written with its start in RFC 3339 in the current zone, so the zone set by
    // the test decides the local day it lands on.
    std::string list;
    for (const auto& [start, secs, result] : sessions) {
      if (!list.empty()) list += ",";
      list += R"({"start":")" + formatRFC3339(start) + R"(","plannedMin":60,"actualSec":)" +
              std::to_string(secs) + R"(,"result":")" + result + R"("})";
    }
    build(R"({"settings":{"phoneOk":true},"sessions":[)" + list + "]}");
  }
  // Gives the seven day totals in the document's order, Monday first, as the tests below expect.
  std::vector<int64_t> weekMinutes(const Json& stats) {
    std::vector<int64_t> out;
    for (const auto& d : stats["days"]) out.push_back(d["min"].get<int64_t>());
    return out;
  }

  ScratchDir dir;
  FakeClock clock;
  RecordingBlocker blocker;
  RecordingEffects fx;
  // Declared last, so it is destroyed first, before the effects, blocker, clock and directory it
  // was given.
  std::unique_ptr<Engine> engine;
};

TEST_F(ViewTest, TheIdleDocumentByteForByte) {
  // The categories are rebuilt from catalogue() in its order, with keys in alphabetical order like
  // the rest of the document.
  ScopedTZ tz("Asia/Tokyo");  // the fake clock reads Wednesday 19:00 there
  build();
  std::string categories;
  for (const auto& c : catalogue()) {
    if (!categories.empty()) categories += ",";
    categories += R"({"desc":")" + c.Desc + R"(","enabled":)" + (c.DefaultOn ? "true" : "false") +
                  R"(,"id":")" + c.ID + R"(","name":")" + c.Name + "\"}";
  }
  // The phone topic ends in twelve hex digits that differ per build; replacing them keeps the
  // expected text fixed.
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
  // 25 minutes gives totalSec 1500, and from 19:00 the end reads 19:25.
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
    // Each case rebuilds the engine from a state file, so the countdown is read from the file
    // rather than from a clock run.
    build(R"({"lock":{"active":true,"totalSec":1500,"remainingSec":)" +
          std::to_string(c.remaining) + R"(,"startedAt":"2026-03-04T18:40:00+09:00"}})");
    EXPECT_EQ(engine->View()["remainingSec"], c.shown) << c.remaining;
  }
}

TEST_F(ViewTest, EndAtCountsTheRemainingSecondsCutTowardZero) {
  ScopedTZ tz("Asia/Tokyo");
  build(R"({"lock":{"active":true,"totalSec":1500,"remainingSec":59.9,
            "startedAt":"2026-03-04T18:40:00+09:00"}})");
  // With 59.9 seconds left, cut to 59: at 19:00:00 the end is 19:00:59, shown as 19:00; one second
  // later it is 19:01:00.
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
  // Expiry is 19:05:00, so 299.7 seconds remain, shown cut to 299; one try used of three leaves
  // two.
  clock.setWall(local({2026, 3, 4}, 19, 0, 0).plusSeconds(0.3));
  Json v = engine->View();
  ASSERT_TRUE(v.contains("emergency"));
  EXPECT_EQ(writeJSON(v["emergency"]), R"({"expiresInSec":299,"pending":true,"triesLeft":2})");
  // At the exact expiry instant the code is no longer shown.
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
    // Monday 1800 s is 30 min, Tuesday's stopped and done 90 s each sum to 3 min, Wednesday's 59 s
    // is 0 and today's 150 s is 2.
    EXPECT_THAT(weekMinutes(stats), ElementsAre(30, 3, 0, 2, 0, 0, 0));
    EXPECT_EQ(stats["days"][3]["today"], true);
    EXPECT_EQ(stats["days"][3]["label"], "木");
    // 35 is the sum of the day minutes; counting all 2189 seconds together would give 36.
    EXPECT_EQ(stats["weekMin"], 35);
    EXPECT_EQ(stats["todayMin"], 2);
    // Today has a full minute and Wednesday does not, so only today counts.
    EXPECT_EQ(stats["streakDays"], 1);
    EXPECT_EQ(stats["emergenciesThisWeek"], 1);
    // All eight sessions in the history count here, the older week and the emergencies included.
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
    // The session and the emergency on Sunday must land on the last day of the week even though
    // that day is not 24 hours long.
    clock.setWall(local(sunday, 21, 30));  // 21.5 hours after midnight: still Sunday
    buildWithSessions({{local(c.monday, 0, 0), 120, "done"},
                       {local(sunday, 0, 30), 60, "done"},
                       {local(sunday, 21, 0), 60, "done"},
                       {local(c.monday.plusDays(7), 0, 0).plusSeconds(-1), 0, "emergency"}});
    Json stats = engine->View()["stats"];
    // Monday's 120 s gives 2; Sunday's two 60 s sessions sum to 2 in the last slot.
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
  // Nine days in a row before today, each with one full minute, reaching back past this week's
  // Monday.
  for (int back = 1; back <= 9; ++back)
    s.emplace_back(local(today.plusDays(-back), 20, 0), 60, "done");
  buildWithSessions(s);
  // A day without a session yet does not break the streak while it is still today.
  EXPECT_EQ(engine->View()["stats"]["streakDays"], 9);  // nothing yet today
  // A running lock counts toward its start date before it is a session.
  ASSERT_TRUE(engine->Start(5, false).ok());
  // Sixty one-second ticks run the five-minute lock for a full minute, enough to make today count.
  for (int i = 0; i < 60; ++i) {
    clock.advance(1);
    engine->Tick();
  }
  Json stats = engine->View()["stats"];
  EXPECT_EQ(stats["streakDays"], 10);
  EXPECT_EQ(stats["todayMin"], 1);
  // Today is Tuesday, so index 1 of a week that starts on Monday.
  EXPECT_EQ(stats["days"][1]["min"], 1);
}

TEST_F(ViewTest, OnSundayTheWeekStartsSixDaysBefore) {
  ScopedTZ tz("Asia/Tokyo");
  clock.setWall(local({2026, 3, 8}, 10, 0));
  // The session at midnight on Monday 2026-03-09 belongs to the next week and is left out.
  buildWithSessions(
      {{local({2026, 3, 2}, 10, 0), 120, "done"}, {local({2026, 3, 9}, 0, 0), 600, "done"}});
  Json stats = engine->View()["stats"];
  EXPECT_THAT(weekMinutes(stats), ElementsAre(2, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(stats["days"][6]["today"], true);
}

// ---- The kept text against the plain document over generated states ----

// Builds random states and changes, each read of the document and each save compared with
// the document and the file built the plain way from the state at that moment.
class GeneratedStates {
 public:
  // The generator keeps a reference to the test's clock, which schedules() reads for the current
  // local time.
  GeneratedStates(uint32_t seed, FakeClock& clock) : rng(seed), clock(clock) {}

  // Uniform over 0 to n - 1; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool chance(int percent) { return pick(100) < percent; }
  template <class T>
  const T& oneOf(const std::vector<T>& v) {
    return v[static_cast<size_t>(pick(static_cast<int>(v.size())))];
  }

  // Days where the local calendar has its edges: daylight-saving changes in the zones used
  // here (some at midnight), and the days around a week's start.
  Date edgeDay() {
    static const std::vector<Date> days = {
        {2026, 3, 8}, {2026, 11, 1},  {2026, 3, 29}, {2026, 10, 25}, {2026, 4, 5},
        {2026, 4, 4}, {2026, 9, 6},   {2026, 9, 5},  {2026, 10, 4},  {2026, 3, 2},
        {2026, 3, 1}, {2026, 12, 31}, {2027, 1, 4},  {2026, 6, 14},  {2026, 6, 15}};
    // The chosen day or one of its neighbours, so each edge is also met from the day before and
    // after.
    return oneOf(days).plusDays(pick(3) - 1);
  }
  // An instant near a local midnight, or anywhere in the day.
  Time edgeInstant() {
    const Time midnight = localMidnight(edgeDay());
    // Within 90 seconds either side of the midnight, with a millisecond fraction; otherwise
    // anywhere from a day before to a day after.
    if (chance(50)) return midnight.plusSeconds(pick(181) - 90 + pick(1000) / 1000.0);
    return midnight.plusSeconds(pick(86400 * 2) - 86400 + pick(1000) / 1000.0);
  }

  // Texts that the writer must escape or repair: markup, quotes, control characters, line
  // separators and bytes that are no UTF-8.
  std::string oddText() {
    static const std::vector<std::string> parts = {
        "<b>",          "&amp;",        "\"q\"", "\\",   "\x01",         "\t",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xFF",  "\xC3", "\xED\xA0\x80", "é",
        "ゲーム",       "</script>",    "x",     "."};
    std::string s;
    // One to four parts, so parts can combine, such as a lone lead byte followed by markup.
    for (int i = pick(4) + 1; i > 0; --i) s += oneOf(parts);
    return s;
  }
  std::vector<std::string> sites() {
    std::vector<std::string> out;
    for (int i = pick(6); i > 0; --i) {
      out.push_back(chance(50) ? "s" + std::to_string(pick(50)) + ".example.com"
                               : oddText() + ".example" + oddText() + ".net");
    }
    // A tenth of the lists get 300 extra hosts for a large settings document.
    if (chance(10)) {
      for (int i = 0; i < 300; ++i) out.push_back("bulk" + std::to_string(i) + ".example.org");
    }
    return out;
  }
  std::vector<std::string> games() {
    std::vector<std::string> out;
    for (int i = pick(4); i > 0; --i) out.push_back(chance(50) ? "Game" + oddText() : oddText());
    return out;
  }
  std::map<std::string, bool> switches() {
    std::map<std::string, bool> out;
    for (const auto& c : catalogue()) {
      // About 60 % of catalogue entries get an explicit switch; the rest are left out so defaults
      // apply.
      if (chance(60)) out[c.ID] = chance(50);
    }
    return out;
  }
  // Schedules whose windows often hold the current time, so that the trigger starts locks.
  std::vector<Schedule> schedules() {
    std::vector<Schedule> out;
    const LocalTime now = toLocal(clock.now());
    for (int i = pick(3); i > 0; --i) {
      // Minutes of the day up to 29 before now, wrapped past midnight: at 00:10 with a pick of 25,
      // 10 + 1440 - 25 = 1425, so 23:45.
      const int from = (now.hour * 60 + now.minute + 1440 - pick(30)) % 1440;
      // One to 120 minutes long, wrapping past midnight as well, so a window holds now only when
      // it is long enough.
      const int to = (from + 1 + pick(120)) % 1440;
      // "HH:MM" needs six bytes with its terminator.
      char a[8], b[8];
      std::snprintf(a, sizeof a, "%02d:%02d", from / 60, from % 60);
      std::snprintf(b, sizeof b, "%02d:%02d", to / 60, to % 60);
      std::vector<int64_t> days;
      for (int d = 0; d < 7; ++d) {
        if (chance(70)) days.push_back(d);
      }
      // A schedule always has at least one day, today's weekday if none was picked.
      if (days.empty()) days.push_back(now.weekday);
      out.push_back(Schedule{chance(50) ? "" : oddText(), days, a, b, chance(30), chance(80)});
    }
    return out;
  }

  // A state file: a history around the edge days (runs of days in a row among them), maybe a
  // running lock, maybe a pending code, and settings with odd texts.
  std::string stateFile() {
    Data d;
    d.settings.enabled = switches();
    d.settings.customSites = std::vector<std::string>{};
    for (const auto& s : sites()) {
      // Sites go through normalizeSite as the settings path would, and those it empties are
      // dropped.
      const std::string host = normalizeSite(s);
      if (!host.empty()) d.settings.customSites->push_back(host);
    }
    if (chance(70)) d.settings.customGames = std::vector<std::string>{"game-one", "ゲーム<&>"};
    d.settings.ntfyServer = "https://ntfy.example/<&>";
    d.settings.ntfyTopic = "tarnvell-" + std::to_string(pick(1000));
    d.settings.phoneOk = chance(60);
    if (chance(50)) d.settings.schedules = schedules();
    const Time now = clock.now();
    // One state in ten holds 2000 sessions, starting 700 days back instead of 30, for a long
    // history.
    const int count = chance(10) ? 2000 : pick(80);
    std::vector<Session> sessions;
    Time t = now.plusSeconds(-86400.0 * (count > 100 ? 700 : 30));
    for (int i = 0; i < count; ++i) {
      // Steps of 1 to 30 hours, or just under a day, which builds runs of consecutive days for the
      // streak.
      t = t.plusSeconds(chance(70) ? 3600.0 * (pick(30) + 1) : 86400.0 - pick(120));
      // One time in ten is moved to a local midnight or a second either side of it.
      if (chance(10)) t = localMidnight(toLocal(t).date).plusSeconds(pick(3) - 1);
      const int r = pick(10);
      const std::string result = r < 7 ? "done" : r < 9 ? "stopped" : "emergency";
      sessions.push_back(Session{
          t, 25, result == "emergency" ? 0 : (chance(20) ? 59 + pick(3) : pick(4000)), result});
    }
    if (chance(90)) d.sessions = sessions;
    if (chance(40)) {
      const int64_t total = 60 * (pick(720) + 1);
      // A hand-edited file may hold more time left than the lock's length.
      const double left =
          chance(15) ? total + pick(100000) : total * (pick(1000) / 1000.0) + 0.0005 * pick(3);
      d.lock = LockState{true,
                         chance(30),
                         total,
                         left,
                         now.plusSeconds(-static_cast<double>(pick(86400 * 10))),
                         chance(30) ? kScheduledBy : ""};
      if (chance(40)) {
        // Expiry from five minutes before now to just under five after, so some codes have already
        // expired.
        d.emergency = Emergency{"x", now.plusSeconds(pick(600) - 300 + pick(10) / 10.0), pick(3)};
      }
    }
    if (chance(30)) d.lastScheduled = {{"a@2026-03-01", true}, {oddText() + "@2026-03-04", false}};
    return plainStateFile(d);
  }

  // Seeded per test run, so a failing seed gives the same states again with the same standard
  // library.
  std::mt19937 rng;
  FakeClock& clock;
};

TEST_F(ViewTest, TheDocumentAndTheSavedFileEqualThePlainOnesOverGeneratedStates) {
  const std::vector<const char*> zones = {"Asia/Tokyo",  "America/New_York",    "Europe/Berlin",
                                          "UTC",         "Australia/Lord_Howe", "America/Santiago",
                                          "Asia/Kolkata"};
  // Held across the loop, which sets TZ directly and calls tzset so the C library rereads the
  // zone.
  ScopedTZ restore("UTC");
  int documents = 0, files = 0;
  for (uint32_t seed = 1; seed <= 42; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    GeneratedStates gen(seed, clock);
    // Each of the seven zones is used by six of the 42 seeds.
    const char* zone = zones[seed % zones.size()];
    setenv("TZ", zone, 1);
    tzset();
    clock.setWall(gen.edgeInstant());
    build(gen.stateFile());

    const auto documentMatches = [&](const std::string& step) {
      ++documents;
      // The kept text must equal a document built fresh from the snapshot and the current clock
      // time.
      EXPECT_EQ(engine->ViewText(), plainDocument(engine->snapshot(), clock.now()))
          << step << " in " << zone;
    };
    const auto fileMatches = [&](const std::string& step) {
      ++files;
      EXPECT_EQ(readFile(dir.file("state.json")), plainStateFile(engine->snapshot()))
          << step << " in " << zone;
    };
    documentMatches("construction");
    fileMatches("construction");
    for (int step = 0; step < 60; ++step) {
      // Ticks take cases 1 and 2, so they come twice as often as the other changes.
      switch (gen.pick(12)) {
        case 0:
          clock.setWall(gen.edgeInstant());
          documentMatches("a jump of the clock");
          break;
        case 1:
        case 2:
          for (int i = gen.pick(12) + 1; i > 0; --i) {
            clock.advance(0.2 + gen.pick(30) / 10.0);
            engine->Tick();
            documentMatches("a tick");
          }
          break;
        case 3:
          // A third of starts last one minute; the rest pick 0 to 799, and a save is compared only
          // when the start succeeds.
          if (engine->Start(gen.pick(3) == 0 ? 1 : gen.pick(800), gen.chance(40)).ok()) {
            fileMatches("a start");
          }
          documentMatches("a start");
          break;
        case 4:
          if (engine->Stop().ok()) fileMatches("a stop");
          documentMatches("a stop");
          break;
        case 5: {
          SettingsUpdate u;
          if (gen.chance(70)) u.enabled = gen.switches();
          if (gen.chance(70)) u.customSites = gen.sites();
          if (gen.chance(70)) u.customGames = gen.games();
          if (engine->UpdateSettings(u).ok()) fileMatches("a settings update");
          documentMatches("a settings update");
          break;
        }
        case 6:
          if (engine->UpdateSchedules(gen.schedules()).ok()) fileMatches("new schedules");
          documentMatches("new schedules");
          break;
        case 7:
          // Confirming the phone always succeeds and saves, so it forces a file write.
          ASSERT_TRUE(engine->ConfirmPhone().ok());
          fileMatches("a confirmed phone");
          documentMatches("a confirmed phone");
          break;
        case 8:
          if (engine->RequestEmergency().ok()) fileMatches("a code request");
          documentMatches("a code request");
          break;
        case 9:
          // The result is not checked; only the document after the failed try is compared.
          engine->VerifyEmergency("000000");
          documentMatches("a wrong code");
          break;
        case 10:
          zone = zones[static_cast<size_t>(gen.pick(static_cast<int>(zones.size())))];
          setenv("TZ", zone, 1);
          tzset();
          documentMatches("a change of zone");
          // The save after the zone change makes the file's times come out with the new zone's
          // offsets.
          ASSERT_TRUE(engine->ConfirmPhone().ok());
          fileMatches("a save after a change of zone");
          break;
        case 11:
          // No tick follows, so the document must follow the clock on its own.
          clock.advance(gen.pick(3) == 0 ? 86400 : gen.pick(4000));
          documentMatches("time passing without a tick");
          break;
      }
      // Stops at the first failure, so one mismatch does not bring a long run of follow-on
      // failures.
      if (HasFailure()) return;
    }
  }
  // Enough comparisons that a part kept too long would have shown.
  EXPECT_GT(documents, 2500);
  // Only successful saves are counted, since failed calls are not compared with the file.
  EXPECT_GT(files, 300);
}

}  // namespace
}  // namespace tarnvell
