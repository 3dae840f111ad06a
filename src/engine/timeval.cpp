#include "engine/timeval.h"

#include <sys/stat.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tarnvell {

namespace {

constexpr int64_t kNanos = 1000000000;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Date civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Date{static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

int floorMod(int64_t a, int64_t b) { return static_cast<int>(((a % b) + b) % b); }

// The C library's zone is one state of the process: tzset() replaces it while localtime_r()
// and mktime() read it. The C library guards it with a lock of its own, which the thread
// sanitizer cannot see; every use here goes through this one, so that the state document,
// written outside the engine's mutex, and a save may read the zone at the same time.
std::mutex zoneMu;

}  // namespace

Time Time::fromUnixNanos(int64_t ns) {
  int64_t s = ns / kNanos, r = ns % kNanos;
  if (r < 0) {
    r += kNanos;
    s -= 1;
  }
  return Time{s, static_cast<int32_t>(r)};
}

Time Time::plusSeconds(double s) const {
  const double whole = std::floor(s);
  int64_t sec = this->sec + static_cast<int64_t>(whole);
  int64_t ns = nsec + static_cast<int64_t>(std::llround((s - whole) * 1e9));
  if (ns >= kNanos) {
    sec += ns / kNanos;
    ns %= kNanos;
  }
  return Time{sec, static_cast<int32_t>(ns)};
}

double Time::secondsSince(const Time& other) const {
  return static_cast<double>(sec - other.sec) + static_cast<double>(nsec - other.nsec) / 1e9;
}

Date Date::plusDays(int n) const { return fromDayNumber(dayNumber() + n); }
int64_t Date::dayNumber() const {
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}
Date Date::fromDayNumber(int64_t n) { return civilFromDays(n); }
// 1970-01-01 was a Thursday, weekday 3 when Monday is 0.
int Date::weekday() const { return floorMod(dayNumber() + 3, 7); }

std::string Date::key() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

LocalTime toLocal(const Time& t) {
  const time_t secs = static_cast<time_t>(t.sec);
  struct tm tm {};
  {
    std::lock_guard<std::mutex> l(zoneMu);
    localtime_r(&secs, &tm);
  }
  LocalTime l;
  l.date = Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  l.hour = tm.tm_hour;
  l.minute = tm.tm_min;
  l.second = tm.tm_sec;
  l.weekday = (tm.tm_wday + 6) % 7;
  l.offsetSec = tm.tm_gmtoff;
  return l;
}

Date toUTCDate(const Time& t) {
  return Date::fromDayNumber(t.sec >= 0 ? t.sec / 86400 : (t.sec - 86399) / 86400);
}

Time localMidnight(const Date& d) {
  struct tm tm {};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_isdst = -1;
  time_t secs;
  {
    std::lock_guard<std::mutex> l(zoneMu);
    secs = mktime(&tm);
  }
  // Where midnight does not exist (a zone that springs forward at 00:00), mktime moves on to
  // the first instant of the day, or back into the previous one; never report yesterday.
  if (Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday} < d) {
    secs += 3600;
  }
  return Time{static_cast<int64_t>(secs), 0};
}

std::string hourMinute(const Time& t) {
  const LocalTime l = toLocal(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", l.hour, l.minute);
  return buf;
}

std::string localZoneId() {
  // One look at the zone file: following its link, so that a new target (another file) and a
  // file rewritten in place both show. The C library's own check on it is narrower (device,
  // file number and whole seconds of writing).
  struct stat st {};
  const bool present = ::stat("/etc/localtime", &st) == 0;
  std::lock_guard<std::mutex> l(zoneMu);
  static bool seen = false;
  static std::string tz, id;
  static struct stat file {};
  static bool filePresent = false;
  const char* env = std::getenv("TZ");
  const std::string now = env ? std::string("TZ=") + env : std::string("-");
  const bool sameFile =
      present == filePresent &&
      (!present || (st.st_dev == file.st_dev && st.st_ino == file.st_ino &&
                    st.st_size == file.st_size && st.st_mtim.tv_sec == file.st_mtim.tv_sec &&
                    st.st_mtim.tv_nsec == file.st_mtim.tv_nsec &&
                    st.st_ctim.tv_sec == file.st_ctim.tv_sec &&
                    st.st_ctim.tv_nsec == file.st_ctim.tv_nsec));
  if (!seen || now != tz || !sameFile) {
    // Only a change makes the C library read the zone again; otherwise it would look at the
    // file once more on every call.
    tzset();
    seen = true;
    tz = now;
    file = st;
    filePresent = present;
    id = now + '|';
    if (present) {
      id += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
            std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
            std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
            std::to_string(st.st_ctim.tv_nsec);
    }
  }
  return id;
}

std::string formatRFC3339(const Time& t) {
  if (t.isZero()) return "0001-01-01T00:00:00Z";
  LocalTime l = toLocal(t);
  // An offset has no seconds in this form. A zone whose offset has them (local mean time,
  // before the zone's standard time began) is written with its offset cut to whole minutes and
  // the clock reading for that offset, so that the text still names the same instant.
  if (l.offsetSec % 60 != 0) {
    l.offsetSec = l.offsetSec / 60 * 60;
    const int64_t shifted = t.sec + l.offsetSec;
    const int64_t day = shifted >= 0 ? shifted / 86400 : (shifted - 86399) / 86400;
    const int64_t second = shifted - day * 86400;
    l.date = Date::fromDayNumber(day);
    l.hour = static_cast<int>(second / 3600);
    l.minute = static_cast<int>(second / 60 % 60);
    l.second = static_cast<int>(second % 60);
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", l.date.year,
                        l.date.month, l.date.day, l.hour, l.minute, l.second);
  std::string out(buf, static_cast<size_t>(n));
  if (t.nsec != 0) {
    std::snprintf(buf, sizeof buf, "%09d", t.nsec);
    std::string frac(buf);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (l.offsetSec == 0) {
    out += "Z";
  } else {
    const int64_t off = l.offsetSec < 0 ? -l.offsetSec : l.offsetSec;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", l.offsetSec < 0 ? '-' : '+',
                  static_cast<int>(off / 3600), static_cast<int>(off / 60 % 60));
    out += buf;
  }
  return out;
}

std::optional<Time> parseRFC3339(const std::string& s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  auto digits = [&](size_t pos, size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!digits(0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' ||
      !digits(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, &h) ||
      s[13] != ':' || !digits(14, 2, &mi) || s[16] != ':' || !digits(17, 2, &se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  const Date date{y, mo, d};
  if (Date::fromDayNumber(date.dayNumber()) != date) return std::nullopt;  // 31 February
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) {
        nsec += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t secs = date.dayNumber() * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time{secs, static_cast<int32_t>(nsec)};
}

}  // namespace tarnvell
