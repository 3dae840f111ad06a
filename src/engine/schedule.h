// Weekly schedules: reading clock times, checking a list the user saves, and the window rule
// that says whether a schedule's window is open at a moment. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/data.h"
#include "engine/status.h"

namespace tarnvell {

inline constexpr size_t kMaxSchedules = 10;

// Minutes since midnight of "07:05", "7:5" or "+7:05"; nothing when the text is no clock time.
std::optional<int> parseHM(const std::string& text);
// The local weekday of the moment, 0 Monday to 6 Sunday.
int weekday(const Time& t);
bool hasDay(const List<int64_t>& days, int day);

struct Window {
  std::string key;      // schedule id, "@", the local date the window started on
  int64_t minutesLeft = 0;
  bool open = false;
};
// Whether the schedule's window is open at t, which window, and its whole minutes left.
Window activeWindow(const Schedule& s, const Time& t);

// The list checked and normalised; the first fault ends it with its message.
Status cleanSchedules(const std::vector<Schedule>& in, std::vector<Schedule>* out);

}  // namespace tarnvell
