/*
 * Checks the engine's phone messages through recorded effects. TestPhone sends with the current
 * settings and stores nothing, and ConfirmPhone alone sets and saves the link flag. Sends run
 * without blocking other engine calls, and the start text shows a zero-padded end time. Each test
 * builds its engine over a scratch directory with a fake clock and a recording blocker.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "engine/engine.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::ElementsAre;

class PhoneLinkTest : public ::testing::Test {
 protected:
  PhoneLinkTest() : clock(testEpoch()) {}
  void build(Effects fx) {
    ASSERT_TRUE(
        Engine::NewEngine(dir.path().string(), &blocker, &clock, std::move(fx), &engine).ok());
  }

  ScratchDir dir;
  FakeClock clock;
  RecordingBlocker blocker;
  RecordingEffects rec;
  std::unique_ptr<Engine> engine;
};

TEST_F(PhoneLinkTest, TheTestSendsAndStoresNothing) {
  build(rec.effects());
  const std::string before = readFile(dir.file("state.json"));
  EXPECT_TRUE(engine->TestPhone().ok());
  // The recorded send now fails, and TestPhone hands the send's message back unchanged.
  rec.sendResult = Status::Error("403 Forbidden");
  EXPECT_EQ(engine->TestPhone().message(), "403 Forbidden");
  // Identical bytes show that neither the passing send nor the failing one saved anything.
  EXPECT_EQ(readFile(dir.file("state.json")), before);
  ASSERT_TRUE(engine->Start(5, false).ok());  // works during a lock too
  EXPECT_EQ(engine->TestPhone().message(), "403 Forbidden");
  const auto texts = rec.texts();
  EXPECT_EQ(texts[0], "テスト通知です。これが届けば緊急解除コードも受け取れます。");
  EXPECT_EQ(rec.messages[0].settings.ntfyTopic, engine->snapshot().settings.ntfyTopic);
  // Even after a successful send the flag stays false; only ConfirmPhone sets it.
  EXPECT_FALSE(engine->snapshot().settings.phoneOk);
}

TEST_F(PhoneLinkTest, ConfirmingSetsTheLinkAtAnyTimeAndSaves) {
  build(rec.effects());
  ASSERT_TRUE(engine->Start(5, false).ok());
  ASSERT_TRUE(engine->ConfirmPhone().ok());
  // A second confirm also succeeds, and both confirms work while a lock runs.
  ASSERT_TRUE(engine->ConfirmPhone().ok());
  EXPECT_TRUE(engine->snapshot().settings.phoneOk);
  EXPECT_NE(readFile(dir.file("state.json")).find("\"phoneOk\": true"), std::string::npos);
  EXPECT_EQ(engine->View()["phone"]["ok"], true);
}

TEST_F(PhoneLinkTest, MessagesAreSentWithoutTheEngineLock) {
  // While a message is on its way, another engine operation must be able to finish.
  std::vector<bool> engineFree;
  std::mutex mu;
  Effects fx = rec.effects();
  // The send asks for View on another thread and waits up to 10 s. If the engine lock were held
  // across the send, View would not finish in time and false would be recorded.
  fx.sendPhone = [&](const Settings&, const std::string&) {
    auto other = std::async(std::launch::async, [&] { return engine->View(); });
    const bool free = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::lock_guard<std::mutex> l(mu);
    engineFree.push_back(free);
    return Status::OK();
  };
  writeFile(dir.file("state.json"), R"({"settings":{"phoneOk":true}})");
  build(fx);
  ASSERT_TRUE(engine->TestPhone().ok());
  ASSERT_TRUE(engine->Start(1, true).ok());      // start message on a task
  ASSERT_TRUE(engine->RequestEmergency().ok());  // code message inside the request
  // The start message runs on a task, so wait for it before reading the three results from
  // TestPhone, Start and RequestEmergency.
  rec.tasks.wait();
  std::lock_guard<std::mutex> l(mu);
  EXPECT_THAT(engineFree, ElementsAre(true, true, true));
}

TEST_F(PhoneLinkTest, TheStartMessageHasAZeroPaddedEndTime) {
  ScopedTZ tz("Asia/Tokyo");
  // Midnight plus 6 h 40 min is 06:40, so a 25-minute lock ends at 07:05, shown with a leading
  // zero.
  clock.setWall(localMidnight({2026, 3, 4}).plusSeconds(6 * 3600 + 40 * 60));
  build(rec.effects());
  ASSERT_TRUE(engine->Start(25, false).ok());
  EXPECT_THAT(rec.texts(), ElementsAre("集中スタート：07:05 まで（25 分）"));
}

}  // namespace
}  // namespace tarnvell
