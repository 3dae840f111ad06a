/*
 * Builds the reference state document and state file by assembling a fresh JSON tree from Data and
 * writing it out. plainDocument passes its member lists through sortedObject, so their order
 * depends only on key names. It derives display values from the lock, sessions and the given
 * instant: rounded remaining seconds, the end time and weekly statistics. plainStateFile instead
 * mirrors stored fields, keeping raw doubles and RFC 3339 times, with absent lists as null and an
 * indent of 2.
 */
#include "support/plain.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "engine/catalogue.h"

namespace tarnvell::testing {

namespace {

// Sorting before insertion makes the insertion order alphabetical, whatever order the caller lists
// members in.
Json sortedObject(std::vector<std::pair<std::string, Json>> members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json o = Json::object();
  for (auto& [k, v] : members) o[k] = std::move(v);
  return o;
}

// Goes through items(l), so an absent list gives an empty array here rather than the null listJSON
// gives.
Json stringList(const List<std::string>& l) {
  Json a = Json::array();
  for (const auto& s : items(l)) a.push_back(s);
  return a;
}

// Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
int64_t cut(double d) { return static_cast<int64_t>(std::trunc(d)); }

// Indexed by days since weekStart, so index 0 labels the weekday that weekday() numbers 0.
const char* const kDayLabels[7] = {"月", "火", "水", "木", "金", "土", "日"};

template <class T, class F>
Json listJSON(const List<T>& l, F each) {
  // Null for an absent list, so the state file keeps absent and empty apart.
  if (!l) return nullptr;
  Json a = Json::array();
  for (const auto& e : *l) a.push_back(each(e));
  return a;
}

Json boolMapJSON(const std::map<std::string, bool>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

Json scheduleJSON(const Schedule& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["days"] = listJSON(s.days, [](int64_t d) { return Json(d); });
  o["start"] = s.start;
  o["end"] = s.end;
  o["strict"] = s.strict;
  o["on"] = s.on;
  return o;
}

// Sums seconds per local calendar day over all sessions plus the running lock's elapsed time. From
// that it reports the week's and today's minutes, a day streak and this week's emergency sessions.
Json stats(const Data& data, const Time& now) {
  const Date today = toLocal(now).date;
  // offset is today's place in the week. Example: weekday() of 2 puts weekStart two days back, and
  // day index 2 is marked today.
  const int offset = today.weekday();
  const Date weekStart = today.plusDays(-offset);
  const Time weekStartAt = localMidnight(weekStart);

  std::unordered_map<int64_t, int64_t> secondsByDay;
  int64_t emergencies = 0;
  for (const auto& s : items(data.sessions)) {
    // A session counts entirely on the day it started, even when it ran past midnight.
    secondsByDay[toLocal(s.start).date.dayNumber()] += s.actualSec;
    if (s.result == "emergency" && s.start >= weekStartAt) ++emergencies;
  }
  if (data.lock.active) {
    // Elapsed time of the running lock, e.g. totalSec 1500 and remainingSec 612.4 give 1500 - 612
    // = 888 seconds.
    secondsByDay[toLocal(data.lock.startedAt).date.dayNumber()] +=
        data.lock.totalSec - cut(data.lock.remainingSec);
  }
  const auto secondsOn = [&](const Date& d) {
    auto it = secondsByDay.find(d.dayNumber());
    return it == secondsByDay.end() ? int64_t{0} : it->second;
  };

  Json days = Json::array();
  int64_t weekMin = 0;
  for (int i = 0; i < 7; ++i) {
    // Each day is floored to minutes before summing: 90 s on two days gives 1 + 1 = 2, not 180 /
    // 60 = 3.
    const int64_t min = secondsOn(weekStart.plusDays(i)) / 60;
    weekMin += min;
    Json day = Json::object();
    day["label"] = kDayLabels[i];
    day["min"] = min;
    day["today"] = i == offset;
    days.push_back(std::move(day));
  }

  int64_t streak = 0;
  // A day counts toward the streak with at least 60 seconds. If today has less, counting starts
  // from yesterday, so an unfinished today does not break the streak.
  Date day = secondsOn(today) >= 60 ? today : today.plusDays(-1);
  while (secondsOn(day) >= 60) {
    ++streak;
    day = day.plusDays(-1);
  }

  return sortedObject({
      {"days", std::move(days)},
      {"weekMin", weekMin},
      {"todayMin", secondsOn(today) / 60},
      {"streakDays", streak},
      {"emergenciesThisWeek", emergencies},
      {"sessions", static_cast<int64_t>(items(data.sessions).size())},
  });
}

}  // namespace

std::string plainDocument(const Data& data, const Time& now) {
  const LockState& lk = data.lock;
  const Settings& st = data.settings;

  Json categories = Json::array();
  // Every catalogue entry is listed; one missing from settings.enabled shows as disabled.
  for (const auto& c : catalogue()) {
    auto it = st.enabled.find(c.ID);
    categories.push_back(sortedObject({{"id", c.ID},
                                       {"name", c.Name},
                                       {"desc", c.Desc},
                                       {"enabled", it != st.enabled.end() && it->second}}));
  }
  Json schedules = Json::array();
  for (const auto& s : items(st.schedules)) schedules.push_back(scheduleJSON(s));
  Json protectedList = Json::array();
  for (const auto& p : protectedLabels()) protectedList.push_back(p);

  std::vector<std::pair<std::string, Json>> members = {
      {"locked", lk.active},
      {"strict", lk.strict},
      {"totalSec", lk.totalSec},
      {"remainingSec", lk.active ? cut(lk.remainingSec + 0.999) : 0},
      {"by", lk.by},
      {"categories", std::move(categories)},
      {"customSites", stringList(st.customSites)},
      {"customGames", stringList(st.customGames)},
      {"gameCount", static_cast<int64_t>(gameKeywords(st).size())},
      {"phone",
       sortedObject({{"server", st.ntfyServer}, {"topic", st.ntfyTopic}, {"ok", st.phoneOk}})},
      {"schedules", std::move(schedules)},
      {"protected", std::move(protectedList)},
      {"stats", stats(data, now)},
  };
  if (lk.active) {
    // Uses the truncated remaining seconds, unlike remainingSec above, which is rounded up.
    members.emplace_back("endAt",
                         hourMinute(now.plusSeconds(static_cast<double>(cut(lk.remainingSec)))));
  }
  // An emergency at or past its expiry is left out entirely; expiresInSec is truncated and
  // triesLeft counts down from 3.
  if (data.emergency && now < data.emergency->expires) {
    members.emplace_back(
        "emergency", sortedObject({{"pending", true},
                                   {"expiresInSec", cut(data.emergency->expires.secondsSince(now))},
                                   {"triesLeft", 3 - data.emergency->tries}}));
  }
  return writeJSON(sortedObject(std::move(members))) + "\n";
}

// Stores values raw: remainingSec keeps its fraction and absent lists stay null.
std::string plainStateFile(const Data& data) {
  const Settings& st = data.settings;
  Json settings = Json::object();
  settings["enabled"] = boolMapJSON(st.enabled);
  settings["customSites"] = listJSON(st.customSites, [](const std::string& s) { return Json(s); });
  settings["customGames"] = listJSON(st.customGames, [](const std::string& s) { return Json(s); });
  settings["ntfyServer"] = st.ntfyServer;
  settings["ntfyTopic"] = st.ntfyTopic;
  settings["phoneOk"] = st.phoneOk;
  settings["schedules"] = listJSON(st.schedules, scheduleJSON);

  const LockState& l = data.lock;
  Json lock = Json::object();
  lock["active"] = l.active;
  lock["strict"] = l.strict;
  lock["totalSec"] = l.totalSec;
  lock["remainingSec"] = l.remainingSec;
  lock["startedAt"] = formatRFC3339(l.startedAt);
  // by, emergency and lastScheduled are written only when present, so the file omits them rather
  // than storing empties.
  if (!l.by.empty()) lock["by"] = l.by;

  Json root = Json::object();
  root["settings"] = std::move(settings);
  root["lock"] = std::move(lock);
  root["sessions"] = listJSON(data.sessions, [](const Session& s) {
    Json o = Json::object();
    o["start"] = formatRFC3339(s.start);
    o["plannedMin"] = s.plannedMin;
    o["actualSec"] = s.actualSec;
    o["result"] = s.result;
    return o;
  });
  if (data.emergency) {
    Json e = Json::object();
    e["hash"] = data.emergency->hash;
    e["expires"] = formatRFC3339(data.emergency->expires);
    e["tries"] = data.emergency->tries;
    root["emergency"] = std::move(e);
  }
  if (!data.lastScheduled.empty()) root["lastScheduled"] = boolMapJSON(data.lastScheduled);
  return writeJSON(root, 2);
}

}  // namespace tarnvell::testing
