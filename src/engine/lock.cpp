// The lock's lifecycle: start, countdown at every tick, finish.
#include <cmath>
#include <cstdio>

#include "engine/catalogue.h"
#include "engine/engine.h"

namespace tarnvell {

namespace {

// A non-empty `by` marks a scheduled start and adds a prefix. For example, by "", endAt "14:30"
// and 25 minutes give "集中スタート：14:30 まで（25 分）".
std::string startMessage(const std::string& by, const std::string& endAt, int64_t minutes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(minutes));
  return std::string(by.empty() ? "" : "予約の") + "集中スタート：" + endAt + " まで（" + buf +
         " 分）";
}

}  // namespace

Status Engine::Start(int64_t minutes, bool strict) {
  std::lock_guard<std::mutex> l(mu);
  return startLocked(minutes, strict, "");
}

// Needs `mu` held. The checks run in order: already running, minutes outside 1..kMaxMinutes, then
// strict without a tested phone. A failure after the lock is set puts back an empty LockState.
Status Engine::startLocked(int64_t minutes, bool strict, const std::string& by) {
  if (data->lock.active) return Status::Error("すでに集中中です");
  if (minutes < 1 || minutes > kMaxMinutes) {
    return Status::Error("時間は 1〜" + std::to_string(kMaxMinutes) + " 分で指定してください");
  }
  if (strict && !data->settings.phoneOk) {
    return Status::Error(
        "外せないロックは、スマホ連携のテストが済んでから使えます（「スマホ」の画面で設定できます"
        "）");
  }

  const Time now = clock->now();
  // For 25 minutes, totalSec is 1500 and remainingSec is 1500.0. Tick counts remainingSec down by
  // fractional seconds. Any emergency record is cleared with the new lock.
  data.editLock() =
      LockState{true, strict, minutes * 60, static_cast<double>(minutes * 60), now, by};
  data.editEmergency().reset();
  if (Status s = hosts->Apply(blockListLocked()); !s.ok()) {
    data.editLock() = LockState{};
    return Status::Error("サイトのブロックに失敗しました: " + s.message());
  }
  // A start that cannot be saved is undone, block and all, so that its refusal is true; the
  // sweep and the start message wait for the save.
  if (Status s = saveLocked(); !s.ok()) {
    data.editLock() = LockState{};
    removeBlockLocked();
    return s;
  }
  // This start now holds the block, so a removal left pending by an earlier finish is dropped.
  // lastTick restarts here so that the first Tick does not count time from before the start.
  removePending = false;
  lastTick = clock->monotonic();

  startSweepLocked();
  notify(startMessage(by, hourMinute(now.plusSeconds(static_cast<double>(minutes * 60))), minutes));
  return Status::OK();
}

Status Engine::Stop() {
  std::lock_guard<std::mutex> l(mu);
  if (!data->lock.active) return Status::Error("集中中ではありません");
  if (data->lock.strict) return Status::Error("外せないロック中です。緊急解除を使ってください");
  return finishLocked("stopped");
}

// Focused seconds are totalSec minus the whole seconds left. For example, 1500 with 299.7 left
// gives 1500 − 299 = 1201. An emergency result always records 0.
Status Engine::finishLocked(const std::string& result) {
  const LockState& lk = data->lock;
  int64_t focused = lk.totalSec - static_cast<int64_t>(std::trunc(lk.remainingSec));
  if (focused < 0 || result == "emergency") focused = 0;
  List<Session>& sessions = data.editSessions();
  if (!sessions) sessions.emplace();
  sessions->push_back(Session{lk.startedAt, lk.totalSec / 60, focused, result});
  // Only the newest kMaxSessions entries are kept, and the oldest are erased from the front.
  if (sessions->size() > kMaxSessions) {
    sessions->erase(sessions->begin(), sessions->end() - static_cast<std::ptrdiff_t>(kMaxSessions));
  }
  data.editLock() = LockState{};
  data.editEmergency().reset();
  // The lock is already cleared in memory whatever happens. A failed save is reported ahead of a
  // failed removal.
  const Status removed = removeBlockLocked();
  if (Status s = saveLocked(); !s.ok()) return s;
  return removed;
}

Status Engine::removeBlockLocked() {
  Status s = hosts->Remove();
  // A failed removal is retried by every Tick that runs without a lock.
  removePending = !s.ok();
  return s;
}

void Engine::startSweepLocked() {
  if (!fx.killGames) return;
  // The task gets its own copy of the keywords and runs outside the mutex.
  fx.go([kill = fx.killGames, keywords = gameKeywordsLocked()] { kill(keywords); });
}

void Engine::notify(std::string message) {
  if (!fx.sendPhone) return;
  fx.go([send = fx.sendPhone, settings = data->settings, message = std::move(message)] {
    send(settings, message);
  });
}

// A gap that is negative or above kMaxTickGap counts as one second. A backward clock step or a
// long stall therefore takes only one second off the lock.
void Engine::Tick() {
  std::lock_guard<std::mutex> l(mu);
  const auto now = clock->monotonic();
  double elapsed = std::chrono::duration<double>(now - lastTick).count();
  lastTick = now;
  if (elapsed < 0 || elapsed > kMaxTickGap) elapsed = 1;

  // With no lock running, a tick only retries a pending removal and may start a scheduled lock.
  if (!data->lock.active) {
    if (removePending) removeBlockLocked();
    checkSchedulesLocked(clock->now());
    return;
  }
  ++ticks;
  data.editLock().remainingSec -= elapsed;
  if (data->lock.remainingSec <= 0) {
    finishLocked("done");
    notify("おつかれさま！集中タイムが終わりました");
    return;
  }
  // `ticks` advances only during a lock. Games are swept every 2nd tick, the block is re-applied
  // every 10th and the state is saved every 5th. A lock restored at startup also saves on its
  // first tick.
  if (ticks % 2 == 0) startSweepLocked();
  if (ticks % 10 == 0) hosts->Apply(blockListLocked());
  if (ticks % 5 == 0 || restoredUnsaved) {
    saveLocked();
    restoredUnsaved = false;
  }
}

}  // namespace tarnvell
