// Schedules: their rules, the saving of the list, and the trigger that starts their locks.
#include "engine/schedule.h"

#include <algorithm>
#include <cstdio>

#include "engine/engine.h"
#include "engine/random.h"

namespace tarnvell {

namespace {

// This many started-window records are allowed before old ones are pruned.
constexpr size_t kMaxStartedWindows = 200;

// A decimal integer with an optional sign, as a whole; nothing else.
std::optional<int> parseInt(const std::string& s) {
  // The text must be an optional sign followed by at least one digit. Empty text, a lone sign and
  // spaces are refused; "+07" gives 7. Values above 100000 stop the loop before `v` could
  // overflow.
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    if (v > 100000) return std::nullopt;  // far beyond any hour or minute
  }
  return static_cast<int>(negative ? -v : v);
}

std::string formatHM(int minutes) {
  char buf[16];
  // Expects 0..1439 minutes; 425 gives "07:05".
  std::snprintf(buf, sizeof buf, "%02d:%02d", minutes / 60, minutes % 60);
  return buf;
}

// The date part of a window key ("id@2026-03-04"), when it has one.
std::optional<Date> keyDate(const std::string& key) {
  // The text after the last '@' must be exactly 10 characters. It is parsed as a UTC midnight,
  // which refuses dates such as 2026-02-31, and toUTCDate gives the same calendar date back.
  const size_t at = key.rfind('@');
  if (at == std::string::npos || key.size() - at - 1 != 10) return std::nullopt;
  auto t = parseRFC3339(key.substr(at + 1) + "T00:00:00Z");
  if (!t) return std::nullopt;
  return toUTCDate(*t);
}

}  // namespace

std::optional<int> parseHM(const std::string& text) {
  // The text is split at the first colon. "7:5" gives 425, while "24:00" and "7:05:00" give
  // nothing, because "05:00" is no integer.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto h = parseInt(text.substr(0, colon));
  auto m = parseInt(text.substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

int weekday(const Time& t) { return toLocal(t).weekday; }

bool hasDay(const List<int64_t>& days, int day) {
  const auto& d = items(days);
  return std::find(d.begin(), d.end(), day) != d.end();
}

Window activeWindow(const Schedule& s, const Time& t) {
  if (!s.on) return {};
  const auto a = parseHM(s.start), b = parseHM(s.end);
  if (!a || !b || *a == *b) return {};
  const LocalTime lt = toLocal(t);
  const int now = lt.hour * 60 + lt.minute;
  const auto key = [&](const Date& d) { return s.id + "@" + d.key(); };
  // In a same-day window such as 09:00–17:00, the time 16:30 gives 30 minutes left and a key dated
  // today.
  if (*a < *b) {
    if (hasDay(s.days, lt.weekday) && *a <= now && now < *b) {
      return {key(lt.date), *b - now, true};
    }
    return {};
  }
  // A window that crosses midnight, such as 22:00–06:00, is open from 23:00 with 360 − 1380 + 1440
  // = 420 minutes left. After midnight, at 05:00, it belongs to yesterday: yesterday's weekday is
  // checked, the key carries yesterday's date and 60 minutes are left.
  if (hasDay(s.days, lt.weekday) && now >= *a) return {key(lt.date), *b - now + 1440, true};
  const Date yesterday = lt.date.plusDays(-1);
  if (hasDay(s.days, yesterday.weekday()) && now < *b) return {key(yesterday), *b - now, true};
  return {};
}

// The output is written only when every schedule passes. Days are rebuilt in order 0..6, which
// drops duplicates and values out of range. Times are rewritten as "HH:MM", and a missing id gets
// 8 random hex digits.
Status cleanSchedules(const std::vector<Schedule>& in, std::vector<Schedule>* out) {
  if (in.size() > kMaxSchedules) {
    return Status::Error("予約は " + std::to_string(kMaxSchedules) + " 件までです");
  }
  std::vector<Schedule> cleaned;
  for (const auto& s : in) {
    const auto a = parseHM(s.start), b = parseHM(s.end);
    if (!a || !b) return Status::Error("時刻は 00:00〜23:59 で入れてください");
    if (*a == *b) return Status::Error("始まりと終わりを別の時刻にしてください");
    std::vector<int64_t> days;
    for (int d = 0; d < 7; ++d) {
      if (hasDay(s.days, d)) days.push_back(d);
    }
    if (days.empty()) return Status::Error("曜日を 1 つ以上選んでください");
    Schedule c = s;
    if (c.id.empty()) c.id = randHex(4);
    c.days = std::move(days);
    c.start = formatHM(*a);
    c.end = formatHM(*b);
    cleaned.push_back(std::move(c));
  }
  *out = std::move(cleaned);
  return Status::OK();
}

Status Engine::UpdateSchedules(const std::vector<Schedule>& schedules) {
  std::lock_guard<std::mutex> l(mu);
  if (data->lock.active) return Status::Error("集中中は予約を変更できません");
  std::vector<Schedule> cleaned;
  if (Status s = cleanSchedules(schedules, &cleaned); !s.ok()) return s;
  // Strict schedules are refused unless the phone link has been confirmed.
  if (!data->settings.phoneOk) {
    for (const auto& s : cleaned) {
      if (s.strict) return Status::Error("外せない予約は、スマホ連携のテストが済んでから使えます");
    }
  }
  data.editSettings().schedules = std::move(cleaned);
  return saveLocked();
}

// At most one lock starts per call: the first open window not yet started. Its key is marked
// before startLocked, so the save made during the start already records it.
void Engine::checkSchedulesLocked(const Time& now) {
  if (data->lock.active) return;
  for (const auto& s : items(data->settings.schedules)) {
    const Window w = activeWindow(s, now);
    if (!w.open) continue;
    auto found = data->lastScheduled.find(w.key);
    if (found != data->lastScheduled.end() && found->second) continue;

    {
      std::map<std::string, bool>& started = data.editLastScheduled();
      started[w.key] = true;
      if (started.size() > kMaxStartedWindows) {
        // Windows that began before yesterday have closed (none lasts a day), so their keys
        // can go; the keys of windows that may still be open must stay, or such a window could
        // start a second lock. Only when that is not enough, keep the newest key alone.
        const Date yesterday = toLocal(now).date.plusDays(-1);
        // Keys without a readable date count as old and are erased too.
        std::erase_if(started, [&](const auto& kv) {
          const auto d = keyDate(kv.first);
          return !d || *d < yesterday;
        });
        if (started.size() > kMaxStartedWindows) started = {{w.key, true}};
      }
    }

    // A window longer than kMaxMinutes starts a lock of kMaxMinutes. A strict schedule runs
    // unstrict while the phone link is unconfirmed.
    const int64_t minutes = std::min<int64_t>(w.minutesLeft, kMaxMinutes);
    const bool strict = s.strict && data->settings.phoneOk;
    if (!startLocked(minutes, strict, kScheduledBy).ok()) {
      // A failed start is marked false, so a later tick tries the same window again.
      data.editLastScheduled()[w.key] = false;
      continue;
    }
    saveLocked();
    return;
  }
}

}  // namespace tarnvell
