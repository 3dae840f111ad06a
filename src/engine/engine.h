// Engine: the service's one state object. It holds the persistent `Data`, runs the lock's
// lifecycle (start, countdown, finish, restore after a restart) and saves the state file.
//
// Thread-safety: every public operation takes the one mutex `mu` for its run, so the API's
// request tasks and the clock task may call them at the same time. Functions whose names end
// in `Locked` expect `mu` held by their caller. Slow work (game sweeps, push messages) runs on
// tasks of its own started with copies of what it needs; the mutex is never held while a
// message is on its way or processes are being killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data.h"
#include "engine/jsoncodec.h"
#include "engine/ports.h"
#include "engine/status.h"
#include "engine/store.h"

namespace tarnvell {

inline constexpr int64_t kMaxMinutes = 720;
inline constexpr size_t kMaxSessions = 2000;
// Wrong entries of an emergency code before it is voided.
inline constexpr int64_t kMaxTries = 3;
// Ticks further apart than this (the computer slept, the clock jumped) count as one second.
inline constexpr double kMaxTickGap = 5.0;
inline const std::string kScheduledBy = "予約";

// The three values of a settings update; a value that is not given stays as it is.
struct SettingsUpdate {
  std::optional<std::map<std::string, bool>> enabled = std::nullopt;
  std::optional<std::vector<std::string>> customSites = std::nullopt;
  std::optional<std::vector<std::string>> customGames = std::nullopt;
};

struct SettingsText;
struct DayTable;

// A consistent reading of the state for one state document: copies of the few values that
// change by the second, and shared text and tables made from the rest, which are never changed
// once made and so can be read without the mutex.
struct ViewParts {
  Time now;
  LockState lock;
  bool emergency = false;
  Time expires;
  int64_t tries = 0;
  std::shared_ptr<const SettingsText> settings;
  std::shared_ptr<const DayTable> table;
};
// The state document's text in three pieces, the middle one being text that the engine keeps
// (the category, site and game lists, most of the document) and shares instead of copying:
// `head`, then `kept` (alive as long as `keeper`), then `rest`.
struct ViewPieces {
  std::string head;
  std::shared_ptr<const void> keeper;
  std::string_view kept;
  std::string rest;

  size_t size() const { return head.size() + kept.size() + rest.size(); }
  std::string text() const;
};
// The state document's text for these parts.
ViewPieces renderView(const ViewParts& parts);

// The outcome of checking an emergency code: the tries still allowed, and the refusal.
struct VerifyResult {
  int64_t triesLeft = 0;
  Status status;
};

class Engine {
 public:
  // Builds the engine from the data directory: reads, repairs and completes "state.json",
  // restores the hosts block of a running lock (or clears a stale one) and saves. The blocker
  // and the clock must outlive the engine.
  ~Engine();
  static Status NewEngine(const std::string& dataDir, Blocker* hosts, Clock* clock, Effects effects,
                          std::unique_ptr<Engine>* out);

  Status Start(int64_t minutes, bool strict);
  Status Stop();
  // Called once a second by the service's clock.
  void Tick();

  // Switches categories and replaces the own site and game lists; refused during a lock.
  Status UpdateSettings(const SettingsUpdate& update);
  // The state document that the interface reads: the lock, the settings, the phone link,
  // the schedules, a pending emergency code and the week's statistics, as compact JSON text
  // with one final line feed, byte for byte what the API answers. The mutex is held only to
  // take the parts (ViewParts); the text is written after it has been released.
  std::string ViewText();
  // The same text in pieces, as the API sends it.
  ViewPieces ViewDocument();
  // The same document as a JSON value.
  Json View();
  // What a read of the state document takes under the mutex: the clock-dependent values are
  // computed from it afterwards, at every read. `zone` is localZoneId(), read just before and
  // outside the mutex.
  ViewParts viewParts(const std::string& zone);

  // Sends the test message to the phone, outside the mutex, and reports its outcome.
  Status TestPhone();
  // Records the user's word that the test message arrived.
  Status ConfirmPhone();

  // Sends a new six-digit code to the phone during a strict lock; the mutex is released while
  // the message is on its way.
  Status RequestEmergency();
  // Checks a code; the right one ends the strict lock with the result "emergency".
  VerifyResult VerifyEmergency(const std::string& code);

  // Replaces the weekly schedules; refused during a lock.
  Status UpdateSchedules(const std::vector<Schedule>& schedules);

  // A copy of the persistent state, for readers that are not engine operations.
  Data snapshot();
  // The state file's text for the state as it is now: what a save would write.
  std::string stateFileText();
  const std::string& statePath() const { return path; }

 private:
  Engine(std::string path, Blocker* hosts, Clock* clock, Effects effects);

  Status startLocked(int64_t minutes, bool strict, const std::string& by);  // REQUIRES mu
  Status finishLocked(const std::string& result);                           // REQUIRES mu
  Status saveLocked();                                                      // REQUIRES mu
  std::string stateFileTextLocked();                                        // REQUIRES mu
  void checkSchedulesLocked(const Time& now);                               // REQUIRES mu
  // Removes the block; when that fails, it is tried again at later ticks while no lock runs,
  // so that sites never stay blocked after a lock has ended.
  Status removeBlockLocked();         // REQUIRES mu
  void notify(std::string message);   // REQUIRES mu: starts a push message on its own task
  void startSweepLocked();            // REQUIRES mu: starts a game sweep on its own task
  // The block list and the game keywords of the current settings, kept until they change.
  const std::vector<std::string>& blockListLocked();     // REQUIRES mu
  const std::vector<std::string>& gameKeywordsLocked();  // REQUIRES mu

  std::mutex mu;
  Store data;
  const std::string path;
  Blocker* const hosts;
  Clock* const clock;
  Effects fx;
  std::chrono::nanoseconds lastTick{0};
  int64_t ticks = 0;
  bool removePending = false;
  // A lock restored at construction is saved at its first tick, so that a service restarted
  // more often than the saves come still counts down.
  bool restoredUnsaved = false;

  // Text and tables made from the state and kept until the part they were made from changes
  // (see Store); guarded by mu.
  struct Kept;
  std::unique_ptr<Kept> kept;
};

}  // namespace tarnvell
