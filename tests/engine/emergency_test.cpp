/*
 * Tests the emergency unlock of a strict lock. A request draws a six-digit code, sends it to the
 * phone through the effects hooks and keeps only its digest, expiry and try count; a verification
 * that matches ends the lock. The fixture seeds a state file with the phone link confirmed, so
 * strict starts succeed, and reads codes back from the texts the recording effects captured. The
 * tests cover refusal outside a strict lock, spaces in typed codes, the three-try limit, tries
 * surviving a restart, expiry, failed and overlapping deliveries, and a code ending with its lock,
 * plus the random and hash helpers.
 */
#include "engine/emergency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "engine/engine.h"
#include "engine/random.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class EmergencyTest : public ::testing::Test {
 protected:
  // The seeded phoneOk setting is what lets Start(…, true) succeed in these tests; without it
  // strict starts are refused.
  EmergencyTest() : clock(testEpoch()) {
    writeFile(dir.file("state.json"), R"({"settings":{"phoneOk":true}})");
    EXPECT_TRUE(
        Engine::NewEngine(dir.path().string(), &blocker, &clock, fx.effects(), &engine).ok());
  }
  // The code in the newest message the phone was sent.
  std::string lastCode() {
    // Searches from the newest text backwards, so after a second request the latest code wins. The
    // two three-digit groups are joined, e.g. "123 456\n" gives "123456"; the result is empty when
    // no code message was sent.
    const auto texts = fx.texts();
    std::smatch m;
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      if (std::regex_search(*it, m, std::regex("緊急解除コード：([0-9]{3}) ([0-9]{3})\n"))) {
        return m[1].str() + m[2].str();
      }
    }
    return "";
  }
  std::string wrong(const std::string& code) {
    std::string w = code;
    // Changes only the last digit, so the result stays six digits but never equals the code: '0'
    // becomes '1', and any other digit becomes '0'.
    w[5] = w[5] == '0' ? '1' : '0';
    return w;
  }

  ScratchDir dir;
  FakeClock clock;
  RecordingBlocker blocker;
  RecordingEffects fx;
  std::unique_ptr<Engine> engine;
};

// A request is refused both with no lock and during a non-strict lock. A verification with no
// pending code reports zero tries left.
TEST_F(EmergencyTest, OnlyDuringAStrictLock) {
  EXPECT_EQ(engine->RequestEmergency().message(), "緊急解除は外せないロック中だけ使えます");
  ASSERT_TRUE(engine->Start(25, false).ok());
  EXPECT_EQ(engine->RequestEmergency().message(), "緊急解除は外せないロック中だけ使えます");
  EXPECT_EQ(fx.texts().size(), 1u);  // the start message only
  const VerifyResult r = engine->VerifyEmergency("123456");
  EXPECT_EQ(r.status.message(), "先にコードを送信してください");
  EXPECT_EQ(r.triesLeft, 0);
}

TEST_F(EmergencyTest, TheCodeMessageAndTheStoredDigest) {
  ASSERT_TRUE(engine->Start(25, true).ok());
  ASSERT_TRUE(engine->RequestEmergency().ok());
  // The start message travels on a task of its own and may arrive before or after the code.
  EXPECT_THAT(fx.texts(),
              Contains(MatchesRegex("緊急解除コード：[0-9]{3} [0-9]{3}\n"
                                    "（5 分間有効・本当に必要なときだけ使ってください）"))
                  .Times(1));
  const std::string code = lastCode();
  // The stored record holds a 64-character hex digest equal to hashCode(code), an expiry 300
  // seconds after the request and zero tries.
  const Emergency e = *engine->snapshot().emergency;
  EXPECT_EQ(e.hash, hashCode(code));
  EXPECT_THAT(e.hash, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(e.expires, testEpoch().plusSeconds(300));
  EXPECT_EQ(e.tries, 0);
  const std::string file = readFile(dir.file("state.json"));
  EXPECT_EQ(file.find(code), std::string::npos) << "the code itself is never stored";
  EXPECT_NE(file.find(e.hash), std::string::npos);
}

TEST_F(EmergencyTest, TheRightCodeWithSpacesEndsTheLock) {
  ASSERT_TRUE(engine->Start(25, true).ok());
  clock.advance(100);
  engine->Tick();  // counted as one second: the tick gap is too long
  ASSERT_TRUE(engine->RequestEmergency().ok());
  const std::string code = lastCode();
  // Ideographic and ASCII spaces before, between and after the digit groups are accepted; only the
  // digits have to match.
  const VerifyResult r =
      engine->VerifyEmergency(" \u3000" + code.substr(0, 3) + "  " + code.substr(3) + " ");
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  const Data d = engine->snapshot();
  EXPECT_FALSE(d.lock.active);
  EXPECT_FALSE(d.emergency.has_value());
  ASSERT_EQ(items(d.sessions).size(), 1u);
  EXPECT_EQ(d.sessions->back().result, "emergency");
  EXPECT_EQ(d.sessions->back().actualSec, 0);
  EXPECT_FALSE(blocker.hasBlock);
  EXPECT_EQ(fx.texts().back(), "メカツロが緊急解除されました");
}

TEST_F(EmergencyTest, ThreeWrongCodesVoidIt) {
  ASSERT_TRUE(engine->Start(25, true).ok());
  ASSERT_TRUE(engine->RequestEmergency().ok());
  const std::string code = lastCode();
  struct Step {
    std::string code;
    int64_t left;
    std::string error;
  } steps[] = {
      {wrong(code), 2, "コードが違います（あと 2 回）"},
      {code.substr(0, 3) + "-" + code.substr(3), 1, "コードが違います（あと 1 回）"},
      {"", 0, "3 回まちがえたのでコードを無効にしました。もう一度送信してください"},
      {code, 0, "先にコードを送信してください"},
  };
  // Each wrong try lowers triesLeft, and a dash between the groups counts as wrong. The third
  // failure, even with empty input, voids the code, so the correct code afterwards finds nothing
  // pending. The lock stays active throughout.
  for (const auto& s : steps) {
    const VerifyResult r = engine->VerifyEmergency(s.code);
    EXPECT_EQ(r.status.message(), s.error);
    EXPECT_EQ(r.triesLeft, s.left);
  }
  EXPECT_TRUE(engine->snapshot().lock.active);
}

// A wrong try is on the disk at once: a service restarted right after it (before any tick
// saves) does not give the try back.
TEST_F(EmergencyTest, AWrongTryIsSavedAtOnce) {
  ASSERT_TRUE(engine->Start(25, true).ok());
  ASSERT_TRUE(engine->RequestEmergency().ok());
  const std::string code = lastCode();
  EXPECT_EQ(engine->VerifyEmergency(wrong(code)).triesLeft, 2);

  // A second engine on the same directory reads the saved state, which shows the try count reached
  // the disk before any tick.
  std::unique_ptr<Engine> restarted;
  ASSERT_TRUE(
      Engine::NewEngine(dir.path().string(), &blocker, &clock, fx.effects(), &restarted).ok());
  ASSERT_TRUE(restarted->snapshot().emergency.has_value());
  EXPECT_EQ(restarted->snapshot().emergency->tries, 1);
  EXPECT_EQ(restarted->VerifyEmergency(wrong(code)).triesLeft, 1);
}

// Two requests overlap: the older one's message is still on its way when the newer one's
// arrives; then the older delivery fails. The newer code reached the phone and stays valid.
TEST_F(EmergencyTest, AnOlderFailedDeliveryLeavesTheNewerCode) {
  std::promise<void> firstSending, releaseFirst;
  std::shared_future<void> release = releaseFirst.get_future().share();
  int codeMessages = 0;
  std::mutex mu;
  std::vector<std::string> codes;
  Effects custom = fx.effects();
  // Messages without a code succeed at once. The first code message signals firstSending, blocks
  // until released and then fails; later code messages succeed. The mutex guards codes and the
  // counter because both requests call this hook from different threads.
  custom.sendPhone = [&](const Settings&, const std::string& m) {
    if (m.find("緊急解除コード") == std::string::npos) return Status::OK();
    std::unique_lock<std::mutex> l(mu);
    codes.push_back(m);
    if (++codeMessages > 1) return Status::OK();
    l.unlock();
    firstSending.set_value();
    release.wait();
    return Status::Error("Could not establish connection");
  };
  engine.reset();
  ASSERT_TRUE(Engine::NewEngine(dir.path().string(), &blocker, &clock, custom, &engine).ok());
  ASSERT_TRUE(engine->Start(25, true).ok());

  // The older request runs on its own thread and stays blocked inside delivery while the newer
  // request completes on this thread.
  std::future<Status> older =
      std::async(std::launch::async, [&] { return engine->RequestEmergency(); });
  firstSending.get_future().wait();
  ASSERT_TRUE(engine->RequestEmergency().ok());
  releaseFirst.set_value();
  // The older request reports its delivery failure, yet the code from codes[1], the newer message,
  // still verifies and ends the lock, so the older failure did not clear the newer code.
  EXPECT_FALSE(older.get().ok());

  ASSERT_EQ(codes.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(codes[1], m, std::regex("([0-9]{3}) ([0-9]{3})")));
  ASSERT_TRUE(engine->snapshot().emergency.has_value());
  const VerifyResult r = engine->VerifyEmergency(m[1].str() + m[2].str());
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_FALSE(engine->snapshot().lock.active);
}

TEST_F(EmergencyTest, ANewRequestReplacesTheCodeAndItsTries) {
  ASSERT_TRUE(engine->Start(25, true).ok());
  ASSERT_TRUE(engine->RequestEmergency().ok());
  const std::string first = lastCode();
  EXPECT_FALSE(engine->VerifyEmergency(wrong(first)).status.ok());
  std::string second;
  do {  // draw until the code differs, so that the first one can be shown to fail
    ASSERT_TRUE(engine->RequestEmergency().ok());
    second = lastCode();
  } while (second == first);
  EXPECT_EQ(engine->snapshot().emergency->tries, 0);
  // A new request resets tries to 0, so the old code counts as the first wrong try against the new
  // one and leaves 2.
  EXPECT_EQ(engine->VerifyEmergency(first).triesLeft, 2);
  EXPECT_TRUE(engine->VerifyEmergency(second).status.ok());
}

TEST_F(EmergencyTest, ExpiryComesBeforeTheCode) {
  ASSERT_TRUE(engine->Start(25, true).ok());
  ASSERT_TRUE(engine->RequestEmergency().ok());
  clock.advance(300);  // exactly at the expiry, when the state no longer shows the code
  // At the expiry instant View no longer shows the record. The first verification afterwards
  // reports the expiry and clears the record, so a second one finds nothing pending.
  EXPECT_FALSE(engine->View().contains("emergency"));
  EXPECT_EQ(engine->VerifyEmergency(lastCode()).status.message(),
            "コードの期限が切れました。もう一度送信してください");
  EXPECT_FALSE(engine->snapshot().emergency.has_value());
  EXPECT_EQ(engine->VerifyEmergency(lastCode()).status.message(), "先にコードを送信してください");
}

TEST_F(EmergencyTest, AFailedDeliveryLeavesNoCode) {
  ASSERT_TRUE(engine->Start(25, true).ok());
  // With delivery failing, the request returns an error that includes the transport message, and
  // neither memory nor the file keeps a code.
  fx.sendResult = Status::Error("Could not establish connection");
  EXPECT_EQ(engine->RequestEmergency().message(),
            "スマホに送れませんでした。ネット接続を確認してください（Could not establish "
            "connection）");
  EXPECT_FALSE(engine->snapshot().emergency.has_value());
  EXPECT_EQ(readFile(dir.file("state.json")).find("\"emergency\""), std::string::npos);
  EXPECT_EQ(engine->VerifyEmergency("000000").status.message(), "先にコードを送信してください");
}

TEST_F(EmergencyTest, ACodeDiesWithItsLock) {
  // A one-minute lock runs out after 60 one-second ticks. The pending code goes with the lock, and
  // the last message is the normal completion text.
  ASSERT_TRUE(engine->Start(1, true).ok());
  ASSERT_TRUE(engine->RequestEmergency().ok());
  for (int i = 0; i < 60; ++i) {
    clock.advance(1);
    engine->Tick();
  }
  EXPECT_FALSE(engine->snapshot().lock.active);
  EXPECT_EQ(engine->VerifyEmergency(lastCode()).status.message(), "先にコードを送信してください");
  EXPECT_EQ(fx.texts().back(), "おつかれさま！集中タイムが終わりました");
}

TEST(RandomTest, HexAndIntegersHaveTheirForm) {
  // randHex(n) gives 2n lowercase hex characters. randInt(n) gives values in [0, n), and 2000
  // draws of randInt(3) are expected to hit all three values.
  EXPECT_THAT(randHex(6), MatchesRegex("[0-9a-f]{12}"));
  EXPECT_THAT(randHex(4), MatchesRegex("[0-9a-f]{8}"));
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const int64_t v = randInt(3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(randInt(1), 0);
}

TEST(HashCodeTest, IsSaltedSHA256) {
  // SHA-256 of "mekatsuro:123456", computed independently.
  EXPECT_EQ(hashCode("123456"), "727c607dff611a1048e5ef5605726fb04cd7412bea336110c89cf792411d4854");
}

}  // namespace
}  // namespace tarnvell
