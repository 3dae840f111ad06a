// The state document and the week's statistics.
//
// A read takes the engine's mutex only to copy the lock's few values and to share the text and
// the day table made from the settings and the history (made again first when the part they
// come from has changed since, or the local zone has); everything that moves with the clock
// (the countdown, the end time, the code's time left, today, the week) is computed at every
// read, after the mutex has been released.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/catalogue.h"
#include "engine/kept.h"

namespace tarnvell {

namespace {

int64_t cut(double d) { return static_cast<int64_t>(std::trunc(d)); }

const char* const kDayLabels[7] = {"月", "火", "水", "木", "金", "土", "日"};

void appendInt(std::string& out, int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void appendBool(std::string& out, bool b) { out += b ? "true" : "false"; }

void appendStringArray(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    appendJSONString(out, list[i]);
  }
  out += ']';
}

// Every map of the document is written with its keys in ascending byte order.
std::shared_ptr<const SettingsText> makeSettingsText(const Settings& st, size_t gameCount) {
  auto t = std::make_shared<SettingsText>();
  std::string& o = t->lists;
  o += "\"categories\":[";
  bool first = true;
  for (const auto& c : catalogue()) {
    if (!first) o += ',';
    first = false;
    auto it = st.enabled.find(c.ID);
    o += "{\"desc\":";
    appendJSONString(o, c.Desc);
    o += ",\"enabled\":";
    appendBool(o, it != st.enabled.end() && it->second);
    o += ",\"id\":";
    appendJSONString(o, c.ID);
    o += ",\"name\":";
    appendJSONString(o, c.Name);
    o += '}';
  }
  o += "],\"customGames\":";
  appendStringArray(o, items(st.customGames));
  o += ",\"customSites\":";
  appendStringArray(o, items(st.customSites));
  o += ',';

  t->gameCount = "\"gameCount\":";
  appendInt(t->gameCount, static_cast<int64_t>(gameCount));
  t->gameCount += ',';

  std::string& p = t->phone;
  p += "\"phone\":{\"ok\":";
  appendBool(p, st.phoneOk);
  p += ",\"server\":";
  appendJSONString(p, st.ntfyServer);
  p += ",\"topic\":";
  appendJSONString(p, st.ntfyTopic);
  p += "},\"protected\":";
  appendStringArray(p, protectedLabels());
  p += ',';

  t->schedules = "\"schedules\":";
  JsonText w(t->schedules);
  w.beginArray();
  for (const auto& s : items(st.schedules)) writeSchedule(w, s);
  w.endArray();
  t->schedules += ',';
  return t;
}

std::shared_ptr<const DayTable> makeDayTable(const List<Session>& sessions) {
  auto t = std::make_shared<DayTable>();
  for (const auto& s : items(sessions)) {
    t->days[toLocal(s.start).date.dayNumber()].seconds += s.actualSec;
    if (s.result == "emergency") t->emergencyStarts.push_back(s.start);
  }
  std::sort(t->emergencyStarts.begin(), t->emergencyStarts.end());
  std::vector<int64_t> full;  // days with at least 60 seconds
  for (const auto& [day, d] : t->days) {
    if (d.seconds >= 60) full.push_back(day);
  }
  std::sort(full.begin(), full.end());
  int64_t run = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    run = i > 0 && full[i - 1] == full[i] - 1 ? run + 1 : 1;
    t->days[full[i]].run = run;
  }
  t->sessions = static_cast<int64_t>(items(sessions).size());
  return t;
}

// The statistics object: the history's table, and a running lock's elapsed whole seconds
// counted toward the date of its start.
void appendStats(std::string& o, const DayTable& t, const Time& now, const LockState& lk) {
  const Date today = toLocal(now).date;
  const int offset = today.weekday();
  const int64_t todayNum = today.dayNumber();
  const int64_t weekStart = todayNum - offset;
  const Time weekStartAt = t.weekStartAt(weekStart);

  const bool running = lk.active;
  const int64_t lockDay = running ? toLocal(lk.startedAt).date.dayNumber() : 0;
  const int64_t lockSeconds = running ? lk.totalSec - cut(lk.remainingSec) : 0;
  const auto secondsOn = [&](int64_t day) {
    const DayTable::Day* d = t.find(day);
    int64_t s = d ? d->seconds : 0;
    if (running && day == lockDay) s += lockSeconds;
    return s;
  };

  // Days in a row with at least 60 seconds, back from today (or from yesterday while today has
  // fewer): the table knows each run of the history; the lock's day is looked at on its own.
  int64_t streak = 0;
  int64_t day = secondsOn(todayNum) >= 60 ? todayNum : todayNum - 1;
  while (true) {
    if (running && day == lockDay) {
      if (secondsOn(day) < 60) break;
      ++streak;
      --day;
      continue;
    }
    const DayTable::Day* d = t.find(day);
    const int64_t run = d ? d->run : 0;
    if (run == 0) break;
    const int64_t first = day - run + 1;
    if (running && lockDay >= first && lockDay < day) {
      streak += day - lockDay;
      day = lockDay;
      continue;
    }
    streak += run;
    day = first - 1;
  }

  const auto from =
      std::lower_bound(t.emergencyStarts.begin(), t.emergencyStarts.end(), weekStartAt);
  const int64_t emergencies = t.emergencyStarts.end() - from;

  o += "{\"days\":[";
  int64_t weekMin = 0;
  for (int i = 0; i < 7; ++i) {
    const int64_t min = secondsOn(weekStart + i) / 60;
    weekMin += min;
    if (i) o += ',';
    o += "{\"label\":\"";
    o += kDayLabels[i];
    o += "\",\"min\":";
    appendInt(o, min);
    o += ",\"today\":";
    appendBool(o, i == offset);
    o += '}';
  }
  o += "],\"emergenciesThisWeek\":";
  appendInt(o, emergencies);
  o += ",\"sessions\":";
  appendInt(o, t.sessions);
  o += ",\"streakDays\":";
  appendInt(o, streak);
  o += ",\"todayMin\":";
  appendInt(o, secondsOn(todayNum) / 60);
  o += ",\"weekMin\":";
  appendInt(o, weekMin);
  o += '}';
}

}  // namespace

Time DayTable::weekStartAt(int64_t weekStart) const {
  std::lock_guard<std::mutex> l(weekMu);
  if (keptWeek != weekStart) {
    keptWeekAt = localMidnight(Date::fromDayNumber(weekStart));
    keptWeek = weekStart;
  }
  return keptWeekAt;
}

const std::vector<std::string>& Engine::blockListLocked() {
  if (kept->blockListVersion != data.settingsVersion()) {
    kept->blockList = sitesToBlock(data->settings);
    kept->blockListVersion = data.settingsVersion();
  }
  return kept->blockList;
}

const std::vector<std::string>& Engine::gameKeywordsLocked() {
  if (kept->keywordsVersion != data.settingsVersion()) {
    kept->keywords = gameKeywords(data->settings);
    kept->keywordsVersion = data.settingsVersion();
  }
  return kept->keywords;
}

ViewParts Engine::viewParts(const std::string& zone) {
  std::lock_guard<std::mutex> l(mu);
  ViewParts p;
  p.now = clock->now();
  p.lock = data->lock;
  if (data->emergency) {
    p.emergency = true;
    p.expires = data->emergency->expires;
    p.tries = data->emergency->tries;
  }
  Kept& k = *kept;
  if (k.settingsVersion != data.settingsVersion()) {
    k.settingsText = makeSettingsText(data->settings, gameKeywordsLocked().size());
    k.settingsVersion = data.settingsVersion();
  }
  p.settings = k.settingsText;
  if (k.tableVersion != data.sessionsVersion() || k.tableZone != zone) {
    k.table = makeDayTable(data->sessions);
    k.tableVersion = data.sessionsVersion();
    k.tableZone = zone;
  }
  p.table = k.table;
  return p;
}

std::string ViewPieces::text() const {
  std::string t;
  t.reserve(size());
  t += head;
  t += kept;
  t += rest;
  return t;
}

ViewPieces renderView(const ViewParts& p) {
  const SettingsText& st = *p.settings;
  const LockState& lk = p.lock;
  ViewPieces v;
  v.head += "{\"by\":";
  appendJSONString(v.head, lk.by);
  v.head += ',';
  v.keeper = p.settings;
  v.kept = st.lists;
  std::string& o = v.rest;
  o.reserve(st.phone.size() + st.schedules.size() + 640);
  if (p.emergency && p.now < p.expires) {
    o += "\"emergency\":{\"expiresInSec\":";
    appendInt(o, cut(p.expires.secondsSince(p.now)));
    o += ",\"pending\":true,\"triesLeft\":";
    appendInt(o, 3 - p.tries);
    o += "},";
  }
  if (lk.active) {
    o += "\"endAt\":";
    appendJSONString(o, hourMinute(p.now.plusSeconds(static_cast<double>(cut(lk.remainingSec)))));
    o += ',';
  }
  o += st.gameCount;
  o += "\"locked\":";
  appendBool(o, lk.active);
  o += ',';
  o += st.phone;
  o += "\"remainingSec\":";
  appendInt(o, lk.active ? cut(lk.remainingSec + 0.999) : 0);
  o += ',';
  o += st.schedules;
  o += "\"stats\":";
  appendStats(o, *p.table, p.now, lk);
  o += ",\"strict\":";
  appendBool(o, lk.strict);
  o += ",\"totalSec\":";
  appendInt(o, lk.totalSec);
  o += "}\n";
  return v;
}

ViewPieces Engine::ViewDocument() { return renderView(viewParts(localZoneId())); }

std::string Engine::ViewText() { return ViewDocument().text(); }

Json Engine::View() { return Json::parse(ViewText()); }

}  // namespace tarnvell
