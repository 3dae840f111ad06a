#include "engine/timeval.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/recording.h"

namespace tarnvell {
namespace {

using testing::ScopedTZ;

TEST(TimeFormatTest, RFC3339WithLocalOffsetAndTrimmedFraction) {
  struct Case {
    const char* tz;
    Time t;
    const char* out;
  } cases[] = {
      {"Asia/Tokyo", Time{1772618400, 0}, "2026-03-04T19:00:00+09:00"},
      {"America/New_York", Time{1772618400, 100}, "2026-03-04T05:00:00.0000001-05:00"},
      {"America/New_York", Time{1783159200, 0}, "2026-07-04T06:00:00-04:00"},
      {"UTC", Time{1772618400, 500000000}, "2026-03-04T10:00:00.5Z"},
      {"Asia/Kolkata", Time{1772618400, 0}, "2026-03-04T15:30:00+05:30"},
      {"Asia/Tokyo", Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(formatRFC3339(c.t), c.out) << c.tz;
    auto back = parseRFC3339(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(*back, c.t) << c.out;
  }
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-03-04 10:00:00Z", "2026-03-04T10:00:00",
                          "2026-03-04T10:00:00.Z", "2026-03-04T25:00:00Z", "x"}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }
}

// Before standard time a zone's offset has seconds (local mean time): the offset is written cut
// to whole minutes, with the clock reading for it, and the text reads back as the same instant.
// Before, every save of a state file holding such a time moved it by the offset's seconds.
TEST(TimeFormatTest, OffsetsWithSecondsReadBackAsTheSameInstant) {
  const Time t{-5364662400, 250000000};  // 1800-01-01T00:00:00.25Z
  struct Case {
    const char* tz;
    const char* out;
  } cases[] = {
      {"Asia/Tokyo", "1800-01-01T09:18:00.25+09:18"},        // +09:18:59
      {"America/New_York", "1799-12-31T19:04:00.25-04:56"},  // -04:56:02
      {"Europe/Berlin", "1800-01-01T00:53:00.25+00:53"},     // +00:53:28
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(formatRFC3339(t), c.out) << c.tz;
    auto back = parseRFC3339(formatRFC3339(t));
    ASSERT_TRUE(back.has_value()) << c.tz;
    EXPECT_EQ(*back, t) << c.tz;
    // And one second later, and over a day boundary, too.
    for (const Time u : {t.plusSeconds(1), t.plusSeconds(-86400 * 3 - 7)}) {
      back = parseRFC3339(formatRFC3339(u));
      ASSERT_TRUE(back.has_value()) << c.tz;
      EXPECT_EQ(*back, u) << c.tz << " " << formatRFC3339(u);
    }
  }
}

TEST(CalendarTest, DaysStepOnTheCalendarAcrossDaylightSavingChanges) {
  ScopedTZ tz("America/New_York");
  // 2026-03-08 is 23 hours long in New York, 2026-11-01 is 25 hours long.
  const Date spring{2026, 3, 8}, autumn{2026, 11, 1};
  EXPECT_EQ(localMidnight(spring.plusDays(1)).secondsSince(localMidnight(spring)), 23 * 3600);
  EXPECT_EQ(localMidnight(autumn.plusDays(1)).secondsSince(localMidnight(autumn)), 25 * 3600);
  EXPECT_EQ(toLocal(localMidnight(spring)).date, spring);
  EXPECT_EQ(spring.weekday(), 6);  // a Sunday
  EXPECT_EQ(Date({2026, 12, 31}).plusDays(1), Date({2027, 1, 1}));
  EXPECT_EQ(Date({2028, 2, 28}).plusDays(1), Date({2028, 2, 29}));
  EXPECT_EQ(Date({2026, 3, 2}).key(), "2026-03-02");
}

TEST(CalendarTest, LocalReadingFollowsTheZone) {
  const Time t{1772618400, 0};  // 2026-03-04T10:00:00Z
  {
    ScopedTZ tz("Asia/Tokyo");
    EXPECT_EQ(hourMinute(t), "19:00");
    EXPECT_EQ(toLocal(t).weekday, 2);
  }
  {
    ScopedTZ tz("America/New_York");
    EXPECT_EQ(hourMinute(t.plusSeconds(-4 * 3600 - 55 * 60)), "00:05");
    EXPECT_EQ(toLocal(t.plusSeconds(-11 * 3600)).weekday, 1);  // Tuesday 23:00 there
  }
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The system's zone file replaced under a running process, with TZ unset: rewritten in place,
// and swapped for another file. Each change must show at the next look. Runs in a child process
// with a mount namespace of its own (the zone file is bound over there only); skipped where
// no such namespace can be had.
TEST(CalendarTest, AChangedSystemZoneFileIsReadAtTheNextLook) {
  const std::string tokyo = fileText("/usr/share/zoneinfo/Asia/Tokyo");
  const std::string newYork = fileText("/usr/share/zoneinfo/America/New_York");
  ASSERT_FALSE(tokyo.empty());
  ASSERT_FALSE(newYork.empty());
  const std::string dir = ::testing::TempDir() + "zonefile-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string first = dir + "/first", second = dir + "/second";
  std::ofstream(first, std::ios::binary) << tokyo;
  std::ofstream(second, std::ios::binary) << tokyo;
  const Time t{1772618400, 0};  // 2026-03-04T10:00:00Z

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(first.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) {
      _exit(100);
    }
    unsetenv("TZ");
    const std::string atStart = localZoneId();
    if (hourMinute(t) != "19:00") _exit(1);
    if (localZoneId() != atStart) _exit(2);  // nothing changed, nothing new
    // Rewritten in place: New York's rules. The C library tells files apart by their time of
    // writing in whole seconds, so the new text is dated a few seconds on, as a later write is.
    {
      std::ofstream out(first, std::ios::binary | std::ios::trunc);
      out << newYork;
    }
    struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
    if (utimensat(AT_FDCWD, first.c_str(), later, 0) != 0) _exit(102);
    const std::string rewritten = localZoneId();
    if (rewritten == atStart) _exit(3);
    if (hourMinute(t) != "05:00") _exit(4);
    // Another file bound over it: Tokyo again.
    if (mount(second.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) _exit(101);
    if (localZoneId() == rewritten) _exit(5);
    if (hourMinute(t) != "19:00") _exit(6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 100) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed";
}

}  // namespace
}  // namespace tarnvell
