// Engine operations from many threads at once, as the API's request tasks and the clock call
// them. Run under ThreadSanitizer by `make tsan`.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/engine.h"
#include "engine/jsoncodec.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;

// One ticker thread advances the fake clock and calls Tick while four client threads each make 150
// calls that rotate through six operations. The test then checks only what every interleaving must
// keep, not a particular final state.
TEST(EngineConcurrencyTest, OperationsFromManyThreadsKeepTheStateWhole) {
  ScratchDir dir;
  FakeClock clock(testEpoch());
  RecordingBlocker blocker;
  RecordingEffects fx;
  writeFile(dir.file("state.json"), R"({"settings":{"phoneOk":true}})");
  std::unique_ptr<Engine> engine;
  ASSERT_TRUE(Engine::NewEngine(dir.path().string(), &blocker, &clock, fx.effects(), &engine).ok());

  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      clock.advance(1);
      engine->Tick();
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        // Adding t shifts the rotation for each thread, so the threads tend to run different
        // operations at the same moment. Starts cycle through 1 to 3 minutes and alternate between
        // strict and non-strict.
        switch ((i + t) % 6) {
          case 0:
            engine->Start(1 + i % 3, t % 2 == 0);
            break;
          case 1:
            engine->Stop();
            break;
          case 2:
            engine->View();
            break;
          case 3:
            engine->UpdateSettings({.customSites = std::vector<std::string>{"a.com"}});
            break;
          case 4:
            engine->RequestEmergency();
            break;
          case 5:
            engine->VerifyEmergency("000000");
            break;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  stop = true;
  ticker.join();
  // Waits for effect tasks still queued, so the snapshot and the saved file reflect all finished
  // work.
  fx.tasks.wait();

  const Data d = engine->snapshot();
  // An inactive lock must have been reset as a whole: no total and no pending emergency record.
  if (!d.lock.active) {
    EXPECT_EQ(d.lock.totalSec, 0);
    EXPECT_FALSE(d.emergency.has_value());
  }
  for (const auto& s : items(d.sessions)) {
    EXPECT_TRUE(s.result == "done" || s.result == "stopped" || s.result == "emergency");
    EXPECT_GE(s.actualSec, 0);
  }
  Data onDisk;
  // The file written under contention must still parse as a state file.
  EXPECT_TRUE(decodeState(readFile(dir.file("state.json")), &onDisk).ok());
}

}  // namespace
}  // namespace tarnvell
