// Testing and confirming the push link to the phone.
#include "engine/engine.h"

namespace tarnvell {

Status Engine::TestPhone() {
  Settings copy;
  {
    std::lock_guard<std::mutex> l(mu);
    copy = data->settings;
  }
  if (!fx.sendPhone) return Status::Error("スマホ連携が設定されていません");
  return fx.sendPhone(copy, "テスト通知です。これが届けば緊急解除コードも受け取れます。");
}

Status Engine::ConfirmPhone() {
  std::lock_guard<std::mutex> l(mu);
  data.editSettings().phoneOk = true;
  return saveLocked();
}

}  // namespace tarnvell
