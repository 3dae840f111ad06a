// Changing what is blocked.
#include "engine/catalogue.h"
#include "engine/engine.h"

namespace tarnvell {

// Refused while a lock runs. Each of the three parts changes only when the update carries it. Any
// call raises the settings version, because editSettings is opened before the checks.
Status Engine::UpdateSettings(const SettingsUpdate& update) {
  std::lock_guard<std::mutex> l(mu);
  if (data->lock.active) return Status::Error("集中中はブロックリストを変更できません");
  Settings& st = data.editSettings();
  if (update.enabled) {
    for (const auto& c : catalogue()) {
      // Only catalogue IDs are taken from the update, and other keys are ignored.
      auto it = update.enabled->find(c.ID);
      if (it != update.enabled->end()) st.enabled[c.ID] = it->second;
    }
  }
  if (update.customSites) {
    std::vector<std::string> kept;
    for (const auto& entry : *update.customSites) {
      std::string host = normalizeSite(entry);
      // Entries that normalise to empty text and protected hosts are dropped before duplicates are
      // removed.
      if (!host.empty() && !isProtected(host)) kept.push_back(std::move(host));
    }
    st.customSites = dedupe(kept);
  }
  if (update.customGames) {
    std::vector<std::string> kept;
    for (const auto& entry : *update.customGames) {
      std::string game = trimSpace(entry);
      // Names shorter than three bytes after trimming, such as "ab", are dropped.
      if (game.size() >= 3) kept.push_back(std::move(game));
    }
    st.customGames = dedupe(kept);
  }
  return saveLocked();
}

}  // namespace tarnvell
