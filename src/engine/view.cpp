// The state document and the week's statistics.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "engine/catalogue.h"
#include "engine/engine.h"

namespace tarnvell {

namespace {

// An object whose keys are written in ascending byte order, as every map of the document is.
Json sortedObject(std::vector<std::pair<std::string, Json>> members) {
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json o = Json::object();
  for (auto& [k, v] : members) o[k] = std::move(v);
  return o;
}

Json stringList(const List<std::string>& l) {
  Json a = Json::array();
  for (const auto& s : items(l)) a.push_back(s);
  return a;
}

int64_t cut(double d) { return static_cast<int64_t>(std::trunc(d)); }

const char* const kDayLabels[7] = {"月", "火", "水", "木", "金", "土", "日"};

}  // namespace

Json Engine::statsLocked(const Time& now) {
  const Date today = toLocal(now).date;
  const int offset = today.weekday();
  const Date weekStart = today.plusDays(-offset);
  const Time weekStartAt = localMidnight(weekStart);

  std::unordered_map<int64_t, int64_t> secondsByDay;  // day number -> focused seconds
  int64_t emergencies = 0;
  for (const auto& s : items(data.sessions)) {
    secondsByDay[toLocal(s.start).date.dayNumber()] += s.actualSec;
    if (s.result == "emergency" && s.start >= weekStartAt) ++emergencies;
  }
  if (data.lock.active) {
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
    const int64_t min = secondsOn(weekStart.plusDays(i)) / 60;
    weekMin += min;
    Json day = Json::object();  // a record: label, min, today
    day["label"] = kDayLabels[i];
    day["min"] = min;
    day["today"] = i == offset;
    days.push_back(std::move(day));
  }

  int64_t streak = 0;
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

Json Engine::View() {
  std::lock_guard<std::mutex> l(mu);
  const Time now = clock->now();
  const LockState& lk = data.lock;
  const Settings& st = data.settings;

  Json categories = Json::array();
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

  // The keys in ascending byte order, each list moved in rather than copied.
  Json doc = Json::object();
  doc["by"] = lk.by;
  doc["categories"] = std::move(categories);
  doc["customGames"] = stringList(st.customGames);
  doc["customSites"] = stringList(st.customSites);
  if (data.emergency && now < data.emergency->expires) {
    doc["emergency"] =
        sortedObject({{"pending", true},
                      {"expiresInSec", cut(data.emergency->expires.secondsSince(now))},
                      {"triesLeft", 3 - data.emergency->tries}});
  }
  if (lk.active) {
    doc["endAt"] = hourMinute(now.plusSeconds(static_cast<double>(cut(lk.remainingSec))));
  }
  doc["gameCount"] = static_cast<int64_t>(gameKeywords(st).size());
  doc["locked"] = lk.active;
  doc["phone"] =
      sortedObject({{"server", st.ntfyServer}, {"topic", st.ntfyTopic}, {"ok", st.phoneOk}});
  doc["protected"] = std::move(protectedList);
  doc["remainingSec"] = lk.active ? cut(lk.remainingSec + 0.999) : 0;
  doc["schedules"] = std::move(schedules);
  doc["stats"] = statsLocked(now);
  doc["strict"] = lk.strict;
  doc["totalSec"] = lk.totalSec;
  return doc;
}

}  // namespace tarnvell
