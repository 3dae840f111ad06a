// Emergency unlock: a six-digit code pushed to the phone ends a strict lock.
#include "engine/emergency.h"

#include <openssl/evp.h>

#include <cstdio>

#include "engine/catalogue.h"
#include "engine/engine.h"
#include "engine/random.h"

namespace tarnvell {

namespace {

constexpr double kCodeLifetimeSec = 300;
// Ten bytes that tie the digest to this use; the same in every installation.
constexpr std::string_view kCodePrefix = "mekatsuro:";

// White space at both ends removed, then every space left inside.
std::string cleanCode(const std::string& code) {
  std::string out;
  for (char c : trimSpace(code)) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace

std::string hashCode(std::string_view code) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, kCodePrefix.data(), kCodePrefix.size());
  EVP_DigestUpdate(ctx, code.data(), code.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

Status Engine::RequestEmergency() {
  Settings copy;
  char code[8];
  std::string hash;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!data->lock.active || !data->lock.strict) {
      return Status::Error("緊急解除は外せないロック中だけ使えます");
    }
    std::snprintf(code, sizeof code, "%06lld", static_cast<long long>(randInt(1000000)));
    hash = hashCode(code);
    data.editEmergency() = Emergency{hash, clock->now().plusSeconds(kCodeLifetimeSec), 0};
    copy = data->settings;
    saveLocked();
  }
  const std::string c(code);
  const std::string message = "緊急解除コード：" + c.substr(0, 3) + " " + c.substr(3) +
                              "\n（5 分間有効・本当に必要なときだけ使ってください）";
  Status sent = fx.sendPhone ? fx.sendPhone(copy, message)
                             : Status::Error("スマホ連携が設定されていません");
  if (sent.ok()) return Status::OK();

  std::lock_guard<std::mutex> l(mu);
  // Withdraw this request's code only: a newer request may have replaced it meanwhile, and
  // that code did reach the phone.
  if (data->emergency && data->emergency->hash == hash) {
    data.editEmergency().reset();
    saveLocked();
  }
  return Status::Error("スマホに送れませんでした。ネット接続を確認してください（" +
                       sent.message() + "）");
}

VerifyResult Engine::VerifyEmergency(const std::string& code) {
  std::lock_guard<std::mutex> l(mu);
  if (!data->lock.active || !data->emergency) {
    return {0, Status::Error("先にコードを送信してください")};
  }
  // The expiry is the first moment at which the code is no longer accepted.
  if (clock->now() >= data->emergency->expires) {
    data.editEmergency().reset();
    saveLocked();
    return {0, Status::Error("コードの期限が切れました。もう一度送信してください")};
  }
  if (hashCode(cleanCode(code)) == data->emergency->hash) {
    notify("メカツロが緊急解除されました");
    return {0, finishLocked("emergency")};
  }
  const int64_t t = data->emergency->tries;
  data.editEmergency()->tries = t + 1;
  const int64_t left = kMaxTries - 1 - t;
  if (left > 0) {
    saveLocked();
    return {left, Status::Error("コードが違います（あと " + std::to_string(left) + " 回）")};
  }
  data.editEmergency().reset();
  saveLocked();
  return {0, Status::Error("3 回まちがえたのでコードを無効にしました。もう一度送信してください")};
}

}  // namespace tarnvell
