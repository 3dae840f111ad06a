#include "engine/timeval.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnvell
