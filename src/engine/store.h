// Store: the engine's persistent `Data` behind one door. Reading is free (`*store`,
// `store->lock`); every change goes through an edit call, which raises the version of the part
// it opens before handing it out. Text that the engine keeps for the state document and the
// state file is keyed by these versions, so a change that forgot to say so cannot exist: there
// is no other way to a mutable part.
//
// Take the reference an edit call gives for one change and drop it; never keep it past a save
// of the state file or a read of the state document, which may key text to the version of
// that moment. Not thread-safe: the engine's mutex guards the store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "engine/data.h"

namespace tarnvell {

class Store {
 public:
  const Data& operator*() const { return d_; }
  const Data* operator->() const { return &d_; }

  Settings& editSettings() {
    mark(settings_);
    return d_.settings;
  }
  LockState& editLock() {
    ++version_;
    return d_.lock;
  }
  List<Session>& editSessions() {
    mark(sessions_);
    return d_.sessions;
  }
  std::optional<Emergency>& editEmergency() {
    ++version_;
    return d_.emergency;
  }
  std::map<std::string, bool>& editLastScheduled() {
    mark(lastScheduled_);
    return d_.lastScheduled;
  }
  // Replaces everything, as reading the state file does.
  void replace(Data d) {
    d_ = std::move(d);
    mark(settings_);
    sessions_ = lastScheduled_ = settings_;
  }

  // Raised by every edit call; the part versions are raised with it by the edits of their part.
  uint64_t version() const { return version_; }
  uint64_t settingsVersion() const { return settings_; }
  uint64_t sessionsVersion() const { return sessions_; }
  uint64_t lastScheduledVersion() const { return lastScheduled_; }

 private:
  void mark(uint64_t& part) { part = ++version_; }

  Data d_;
  uint64_t version_ = 1;
  uint64_t settings_ = 1;
  uint64_t sessions_ = 1;
  uint64_t lastScheduled_ = 1;
};

}  // namespace tarnvell
