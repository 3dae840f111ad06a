// Construction of the engine from the data directory, and the save of the state file.
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <thread>

#include "engine/catalogue.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "engine/heap.h"
#include "engine/jsoncodec.h"
#include "engine/kept.h"
#include "engine/log.h"
#include "engine/random.h"

namespace tarnvell {

namespace {

std::string brokenSuffix(const Time& now) {
  const LocalTime t = toLocal(now);
  char buf[40];
  std::snprintf(buf, sizeof buf, ".broken-%04d%02d%02d-%02d%02d%02d", t.date.year, t.date.month,
                t.date.day, t.hour, t.minute, t.second);
  return buf;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Keeps every number of a hand-edited file within what the service itself writes, so that a
// lock always ends and no sum of the statistics can overflow.
void repairNumbers(Data& d) {
  LockState& lk = d.lock;
  if (!lk.active) {
    lk = LockState{};
  } else {
    lk.totalSec = std::clamp<int64_t>(lk.totalSec, 60, kMaxMinutes * 60);
    if (!(lk.remainingSec >= 0)) lk.remainingSec = 0;  // NaN as well
    lk.remainingSec = std::min(lk.remainingSec, static_cast<double>(lk.totalSec));
  }
  if (d.sessions) {
    for (Session& s : *d.sessions) {
      s.plannedMin = std::clamp<int64_t>(s.plannedMin, 1, kMaxMinutes);
      // The last tick of a lock may overshoot its end by up to one tick gap.
      s.actualSec = std::clamp<int64_t>(s.actualSec, 0,
                                        s.plannedMin * 60 + static_cast<int64_t>(kMaxTickGap));
    }
  }
  if (d.emergency) d.emergency->tries = std::clamp<int64_t>(d.emergency->tries, 0, kMaxTries);
}

}  // namespace

Engine::Engine(std::string path, Blocker* hosts, Clock* clock, Effects effects)
    : path(std::move(path)),
      hosts(hosts),
      clock(clock),
      fx(std::move(effects)),
      kept(std::make_unique<Kept>()) {
  if (!fx.go) fx.go = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
}

Engine::~Engine() = default;

Status Engine::NewEngine(const std::string& dataDir, Blocker* hosts, Clock* clock, Effects effects,
                         std::unique_ptr<Engine>* out) {
  if (Status s = makeDirs(dataDir); !s.ok()) return s;
  std::unique_ptr<Engine> e(
      new Engine(joinPath(dataDir, "state.json"), hosts, clock, std::move(effects)));
  e->lastTick = clock->monotonic();

  if (std::string content; readWholeFile(e->path, &content).ok()) {
    Data loaded;
    if (Status s = decodeState(content, &loaded); !s.ok()) {
      logLine("state.json を読めませんでした（退避して新しく始めます）: " + s.message());
      std::rename(e->path.c_str(), (e->path + brokenSuffix(clock->now())).c_str());
    } else {
      repairNumbers(loaded);
      e->data.replace(std::move(loaded));
    }
  }

  Settings& st = e->data.editSettings();
  fillDefaults(st);
  if (st.ntfyServer.empty()) st.ntfyServer = std::string(kDefaultNtfyServer);
  if (st.ntfyTopic.empty()) st.ntfyTopic = "tarnvell-" + randHex(6);
  if (!st.phoneOk) {
    for (const auto& s : items(e->data->sessions)) {
      if (s.result == "emergency") {
        st.phoneOk = true;
        break;
      }
    }
  }

  // Bring a running lock back into force, or clear a block left behind; errors are ignored
  // here (the next ticks try again).
  std::lock_guard<std::mutex> l(e->mu);
  if (e->data->lock.active) {
    e->hosts->Apply(e->blockListLocked());
    e->restoredUnsaved = true;
  } else {
    e->removeBlockLocked();
  }
  if (Status s = e->saveLocked(); !s.ok()) return s;
  // The file's text and the tree it was read into are gone now; give their pages back rather
  // than keep them for the life of the service.
  releaseFreeHeap();
  *out = std::move(e);
  return Status::OK();
}

// The file is put together from its members. Those that change seldom (the settings, the
// history, the record of started windows) are kept as text from the save before until their
// part of the state changes, or for the history, whose times are written in local time, until
// the local zone changes (and only while a lock runs); a save during a lock encodes the lock
// afresh and little else.
std::string Engine::stateFileTextLocked() {
  Kept& k = *kept;
  if (k.fileSettingsVersion != data.settingsVersion()) {
    k.fileSettings = settingsMember(data->settings);
    k.fileSettingsVersion = data.settingsVersion();
  }
  const std::string zone = localZoneId();
  if (k.fileSessionsVersion != data.sessionsVersion() || k.fileSessionsZone != zone) {
    k.fileSessions = sessionsMember(data->sessions);
    k.fileSessionsVersion = data.sessionsVersion();
    k.fileSessionsZone = zone;
  }
  if (k.fileStartedVersion != data.lastScheduledVersion()) {
    k.fileStarted = data->lastScheduled.empty() ? "" : lastScheduledMember(data->lastScheduled);
    k.fileStartedVersion = data.lastScheduledVersion();
  }
  const std::string emergency = data->emergency ? emergencyMember(*data->emergency) : "";
  const std::string text = joinStateMembers(
      {k.fileSettings, lockMember(data->lock), k.fileSessions, emergency, k.fileStarted});
  // Debug builds check the kept text against the whole file encoded afresh.
  assert(text == encodeState(*data));
  return text;
}

Status Engine::saveLocked() {
  Status s = replaceFile(path, path + ".tmp", stateFileTextLocked(), 0600);
  // The history's text serves the saves of a running lock, every fifth tick; without a lock,
  // saves are rare and the text (some 100 bytes a session) is not worth its memory.
  if (!data->lock.active) {
    kept->fileSessions = std::string();
    kept->fileSessionsVersion = 0;
  }
  return s;
}

std::string Engine::stateFileText() {
  std::lock_guard<std::mutex> l(mu);
  return stateFileTextLocked();
}

Data Engine::snapshot() {
  std::lock_guard<std::mutex> l(mu);
  return *data;
}

}  // namespace tarnvell
