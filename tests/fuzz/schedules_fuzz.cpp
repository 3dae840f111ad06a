// Clock times and schedule lists as a user may save them. `parseHM` gives a minute of the day
// or nothing, and reads back what it gives; `cleanSchedules` on a list decoded from any JSON
// either refuses it or gives at most ten rules with times in "HH:MM" form, the same times,
// weekdays from 0 to 6 in order, and an identifier each; cleaning that again changes nothing.
// The window of each clean rule, at any moment, leaves from 1 to 1440 minutes.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <string>
#include <vector>

#include "engine/jsoncodec.h"
#include "engine/schedule.h"
#include "fuzz/fuzz_support.h"

namespace tarnvell {
namespace {

bool isHHMM(const std::string& s) {
  return s.size() == 5 && s[2] == ':' && std::isdigit(static_cast<unsigned char>(s[0])) &&
         std::isdigit(static_cast<unsigned char>(s[1])) &&
         std::isdigit(static_cast<unsigned char>(s[3])) &&
         std::isdigit(static_cast<unsigned char>(s[4]));
}

void checkParseHM(const std::string& text) {
  const auto m = parseHM(text);
  if (!m) return;
  FUZZ_CHECK(*m >= 0 && *m < 1440, "parseHM(%s) = %d", text.c_str(), *m);
  char buf[8];
  snprintf(buf, sizeof buf, "%02d:%02d", *m / 60, *m % 60);
  FUZZ_CHECK(parseHM(buf) == m, "parseHM(%s) does not read back", buf);
}

}  // namespace
}  // namespace tarnvell

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);  // a zone with daylight-saving days
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnvell;
  FuzzedDataProvider in(bytes, size);
  const std::string text = in.ConsumeRandomLengthString(32);
  checkParseHM(text);
  // A moment from 1970 to 2100 for the windows.
  const Time at{in.ConsumeIntegralInRange<int64_t>(0, 4102444800), 0};

  const Json json = Json::parse(in.ConsumeRemainingBytesAsString(), nullptr, false);
  if (json.is_discarded()) return 0;
  List<Schedule> list;
  try {
    readSchedules(&json, "schedules", &list);
  } catch (const JSONFieldError&) {
    return 0;
  }
  for (const auto& s : items(list)) {
    checkParseHM(s.start);
    checkParseHM(s.end);
  }

  std::vector<Schedule> out;
  if (!cleanSchedules(items(list), &out).ok()) return 0;
  FUZZ_CHECK(out.size() == items(list).size() && out.size() <= kMaxSchedules, "%zu rules of %zu",
             out.size(), items(list).size());
  for (size_t i = 0; i < out.size(); ++i) {
    const Schedule& s = out[i];
    const Schedule& given = (*list)[i];
    FUZZ_CHECK(isHHMM(s.start) && isHHMM(s.end), "times %s %s", s.start.c_str(), s.end.c_str());
    FUZZ_CHECK(parseHM(s.start) == parseHM(given.start) && parseHM(s.end) == parseHM(given.end),
               "times moved: %s-%s from %s-%s", s.start.c_str(), s.end.c_str(), given.start.c_str(),
               given.end.c_str());
    FUZZ_CHECK(!s.id.empty() && (given.id.empty() || s.id == given.id), "id %s from %s",
               s.id.c_str(), given.id.c_str());
    const auto& days = items(s.days);
    FUZZ_CHECK(!days.empty(), "no days");
    for (size_t k = 0; k < days.size(); ++k) {
      FUZZ_CHECK(days[k] >= 0 && days[k] <= 6 && (k == 0 || days[k - 1] < days[k]),
                 "days out of order or range");
    }
    const Window w = activeWindow(s, at);
    if (w.open) {
      FUZZ_CHECK(w.minutesLeft >= 1 && w.minutesLeft <= 1440, "window %s leaves %lld min",
                 w.key.c_str(), static_cast<long long>(w.minutesLeft));
      FUZZ_CHECK(w.key.rfind(s.id + "@", 0) == 0, "window key %s", w.key.c_str());
    }
  }
  std::vector<Schedule> again;
  FUZZ_CHECK(cleanSchedules(out, &again).ok(), "a clean list is refused");
  FUZZ_CHECK(again.size() == out.size(), "cleaning again changed the list");
  for (size_t i = 0; i < out.size(); ++i) {
    FUZZ_CHECK(scheduleJSON(again[i]) == scheduleJSON(out[i]), "cleaning again changed rule %zu",
               i);
  }
  return 0;
}
