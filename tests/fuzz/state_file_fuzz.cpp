// The state file as the engine reads it at construction: any bytes in "state.json". The engine
// must come up (repairing or setting the file aside), save a file that decodes, keep the lock
// within what it can run, hold the hosts block exactly while a lock runs, show its state
// document and tick on; a second construction from its own file writes the same bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "engine/engine.h"
#include "engine/files.h"
#include "engine/jsoncodec.h"
#include "engine/log.h"
#include "fuzz/fuzz_support.h"
#include "support/fakes.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using fuzzing::scratch;
using testing::FakeClock;
using testing::RecordingBlocker;

Effects inlineEffects() {
  Effects fx;
  fx.killGames = [](std::vector<std::string>) {};
  fx.sendPhone = [](const Settings&, const std::string&) { return Status::OK(); };
  fx.go = [](std::function<void()> fn) { fn(); };
  return fx;
}

std::string readState() {
  std::string out;
  readWholeFile(scratch() + "/state.json", &out);
  return out;
}

void checkLock(const Data& d, const RecordingBlocker& blocker) {
  const LockState& lk = d.lock;
  FUZZ_CHECK(blocker.hasBlock == lk.active, "block %d, lock %d", blocker.hasBlock, lk.active);
  if (!lk.active) return;
  FUZZ_CHECK(lk.totalSec >= 60 && lk.totalSec <= kMaxMinutes * 60, "totalSec %lld",
             static_cast<long long>(lk.totalSec));
  FUZZ_CHECK(lk.remainingSec >= 0 && lk.remainingSec <= static_cast<double>(lk.totalSec),
             "remainingSec %g of %lld", lk.remainingSec, static_cast<long long>(lk.totalSec));
}

}  // namespace
}  // namespace tarnvell

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static FILE* devNull = fopen("/dev/null", "w");
  tarnvell::setLogFile(devNull);
  setenv("TZ", "Asia/Tokyo", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnvell;
  fuzzing::clear();
  const std::string path = scratch() + "/state.json";
  testing::writeFile(path, std::string(reinterpret_cast<const char*>(bytes), size));

  FakeClock clock(testing::testEpoch());
  RecordingBlocker blocker;
  std::unique_ptr<Engine> engine;
  Status s = Engine::NewEngine(scratch(), &blocker, &clock, inlineEffects(), &engine);
  FUZZ_CHECK(s.ok(), "construction failed: %s", s.message().c_str());

  const std::string saved = readState();
  Data d;
  s = decodeState(saved, &d);
  FUZZ_CHECK(s.ok(), "the saved file does not decode: %s", s.message().c_str());
  checkLock(engine->snapshot(), blocker);

  // Its state document reads without overflow, and shows no negative time.
  Json doc = engine->View();
  FUZZ_CHECK(doc["remainingSec"].get<int64_t>() >= 0, "remainingSec %s in the document",
             doc["remainingSec"].dump().c_str());
  FUZZ_CHECK(doc["stats"]["todayMin"].get<int64_t>() >= 0, "todayMin %s",
             doc["stats"]["todayMin"].dump().c_str());
  FUZZ_CHECK(doc["stats"]["weekMin"].get<int64_t>() >= 0, "weekMin %s",
             doc["stats"]["weekMin"].dump().c_str());

  // A second construction from the file the first one saved writes the same bytes.
  engine.reset();
  RecordingBlocker again;
  s = Engine::NewEngine(scratch(), &again, &clock, inlineEffects(), &engine);
  FUZZ_CHECK(s.ok(), "second construction failed: %s", s.message().c_str());
  const std::string resaved = readState();
  FUZZ_CHECK(resaved == saved, "a second construction changed the file:\n%s\n----\n%s",
             saved.c_str(), resaved.c_str());

  // The clock runs on: ticks a second apart, then one after a long sleep.
  for (int i = 0; i < 12; ++i) {
    clock.advance(i == 11 ? 1e6 : 1);
    engine->Tick();
  }
  checkLock(engine->snapshot(), again);
  doc = engine->View();
  FUZZ_CHECK(doc["remainingSec"].get<int64_t>() >= 0, "remainingSec %s after ticks",
             doc["remainingSec"].dump().c_str());
  return 0;
}
