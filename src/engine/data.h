// The records of the state file "state.json": everything the service remembers.
//
// Lists are optional: a list that was never set is written as null, one that was set and is
// empty as []; on reading, null, [] and a missing key all give an empty list. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/timeval.h"

namespace tarnvell {

template <class T>
using List = std::optional<std::vector<T>>;

// The entries of a list, or none when it was never set.
template <class T>
const std::vector<T>& items(const List<T>& l) {
  static const std::vector<T> empty;
  return l ? *l : empty;
}

struct Schedule {
  std::string id;
  List<int64_t> days;  // 0 Monday to 6 Sunday
  std::string start;   // "07:05"
  std::string end;
  bool strict = false;
  bool on = false;
};

struct Settings {
  std::map<std::string, bool> enabled;
  List<std::string> customSites;
  List<std::string> customGames;
  std::string ntfyServer;
  std::string ntfyTopic;
  bool phoneOk = false;
  List<Schedule> schedules;
};

struct LockState {
  bool active = false;
  bool strict = false;
  int64_t totalSec = 0;
  double remainingSec = 0;
  Time startedAt;
  std::string by;  // "予約" for a lock a schedule started; left out of the file when empty
};

struct Session {
  Time start;
  int64_t plannedMin = 0;
  int64_t actualSec = 0;
  std::string result;  // "done", "stopped" or "emergency"
};

struct Emergency {
  std::string hash;  // digest of the pending code; the code itself is never kept
  Time expires;
  int64_t tries = 0;
};

struct Data {
  Settings settings;
  LockState lock;
  List<Session> sessions;
  std::optional<Emergency> emergency;
  std::map<std::string, bool> lastScheduled;  // left out of the file when empty
};

}  // namespace tarnvell
