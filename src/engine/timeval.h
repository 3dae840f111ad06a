// Time: an instant of the wall clock with nanoseconds, and the local calendar around it.
//
// The zero value is the instant 0001-01-01T00:00:00Z, the "no time" of a lock that is not
// running. Local dates, times of day and weekdays follow the process's time zone (TZ), read
// through the C library, so that a change of daylight-saving time is a calendar matter here
// and never a fixed 24 hours. All functions are pure apart from reading the zone.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnvell {

struct Time {
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec = kZeroSec;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;        // 0 to 999999999

  bool isZero() const { return sec == kZeroSec && nsec == 0; }
  static Time fromUnixNanos(int64_t ns);
  // The instant this many seconds (with fraction) later; negative goes back.
  Time plusSeconds(double s) const;
  // This instant minus the other, in seconds with fraction.
  double secondsSince(const Time& other) const;

  auto operator<=>(const Time&) const = default;
};

// A date of the proleptic Gregorian calendar.
struct Date {
  int year = 1;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  auto operator<=>(const Date&) const = default;

  Date plusDays(int n) const;
  int64_t dayNumber() const;  // days since 1970-01-01
  static Date fromDayNumber(int64_t n);
  int weekday() const;          // 0 Monday to 6 Sunday
  std::string key() const;      // "2026-12-15"
};

// The local reading of an instant.
struct LocalTime {
  Date date;
  int hour = 0, minute = 0, second = 0;
  int weekday = 0;          // 0 Monday to 6 Sunday
  int64_t offsetSec = 0;    // east of UTC
};

LocalTime toLocal(const Time& t);
// The date of the instant in UTC.
Date toUTCDate(const Time& t);
// Local midnight at the start of the date (the first instant of the day when midnight is skipped).
Time localMidnight(const Date& d);
// "07:05": two-digit hour on the 24-hour clock, a colon, two-digit minute.
std::string hourMinute(const Time& t);

// Looks for a change of the local zone (TZ, or the system's zone file when TZ is unset), has the
// C library read it again when there is one, and gives a text that changes whenever the zone
// may have: TZ's value, and the zone file's identity, size and times of writing and of change.
// Text kept from local times is kept under this key.
std::string localZoneId();

// RFC 3339 with the local offset (or Z), fraction trimmed of trailing zeros; the zero time is
// written "0001-01-01T00:00:00Z".
std::string formatRFC3339(const Time& t);
// Reads RFC 3339 text with any offset; nothing when the text is not such a time.
std::optional<Time> parseRFC3339(const std::string& s);

}  // namespace tarnvell
