// What the engine keeps between reads of the state document and saves of the state file: text
// and tables made from the state, each with the version of the store (and, where local time
// enters, the local zone) it was made from. Private to the engine's sources.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"

namespace tarnvell {

// The parts of the state document that follow from the settings alone, each with the comma
// that ends it.
struct SettingsText {
  std::string lists;      // "categories":[...],"customGames":[...],"customSites":[...],
  std::string gameCount;  // "gameCount":N,
  std::string phone;      // "phone":{...},"protected":[...],
  std::string schedules;  // "schedules":[...],
};

// The history's focused seconds per local date, for the week's statistics.
struct DayTable {
  struct Day {
    int64_t seconds = 0;
    int64_t run = 0;  // days in a row with at least 60 seconds that end on this one
  };
  std::unordered_map<int64_t, Day> days;  // by day number
  std::vector<Time> emergencyStarts;      // ascending
  int64_t sessions = 0;

  const Day* find(int64_t day) const {
    auto it = days.find(day);
    return it == days.end() ? nullptr : &it->second;
  }

  // Local midnight at the start of the week of the day number `weekStart` (a Monday). A table
  // belongs to one local zone, so the answer is kept for the week it was last asked about.
  Time weekStartAt(int64_t weekStart) const;

 private:
  mutable std::mutex weekMu;
  mutable int64_t keptWeek = INT64_MIN;
  mutable Time keptWeekAt;
};

struct Engine::Kept {
  uint64_t settingsVersion = 0;
  std::shared_ptr<const SettingsText> settingsText;

  uint64_t blockListVersion = 0;
  std::vector<std::string> blockList;
  uint64_t keywordsVersion = 0;
  std::vector<std::string> keywords;

  uint64_t tableVersion = 0;
  std::string tableZone;
  std::shared_ptr<const DayTable> table;

  // Members of the state file.
  uint64_t fileSettingsVersion = 0;
  std::string fileSettings;
  uint64_t fileSessionsVersion = 0;
  std::string fileSessionsZone;
  std::string fileSessions;
  uint64_t fileStartedVersion = 0;
  std::string fileStarted;
};

}  // namespace tarnvell
