// What the two request fuzz targets share: a fresh engine for every input, on the scratch
// folder, from a state file with a confirmed phone link and one schedule, so that every route
// can get as far as the engine; recording effects that never reach the network.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "api/mux.h"
#include "engine/engine.h"
#include "engine/files.h"
#include "engine/jsoncodec.h"
#include "engine/log.h"
#include "fuzz/fuzz_support.h"
#include "support/fakes.h"
#include "support/recording.h"

namespace tarnvell::fuzzing {

inline const char kSeedState[] =
    R"({"settings":{"customSites":["example.com"],"ntfyServer":"http://127.0.0.1:9",)"
    R"("ntfyTopic":"tarnvell-fuzz","phoneOk":true,"schedules":[{"id":"s1","days":[0,1,2,3,4,5,6],)"
    R"("start":"22:00","end":"06:00","strict":false,"on":true}]}})";

struct Service {
  Service() : clock(testing::testEpoch()) {
    clear();
    testing::writeFile(scratch() + "/state.json", kSeedState);
    Effects fx;
    fx.killGames = [](std::vector<std::string>) {};
    fx.sendPhone = [](const Settings&, const std::string&) { return Status::OK(); };
    fx.go = [](std::function<void()> fn) { fn(); };
    const Status s = Engine::NewEngine(scratch(), &blocker, &clock, fx, &engine);
    FUZZ_CHECK(s.ok(), "construction failed: %s", s.message().c_str());
    mux = newMux(*engine);
  }
  std::string stateFile() const {
    std::string out;
    readWholeFile(scratch() + "/state.json", &out);
    return out;
  }

  testing::FakeClock clock;
  testing::RecordingBlocker blocker;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Mux> mux;
};

inline std::string headerOf(const Answer& a, std::string_view name) {
  return std::string(headerValue(a.headers, name).value_or(""));
}

// A JSON answer: its headers, and a body of one JSON object and a line feed.
inline nlohmann::json checkJSONAnswer(const Answer& a) {
  FUZZ_CHECK(headerOf(a, "Content-Type") == "application/json; charset=utf-8" &&
                 headerOf(a, "Cache-Control") == "no-store",
             "status %d without the JSON headers", a.status);
  FUZZ_CHECK(!a.body.empty() && a.body.back() == '\n', "no final line feed");
  nlohmann::json doc = nlohmann::json::parse(a.body, nullptr, false);
  FUZZ_CHECK(!doc.is_discarded() && doc.is_object(), "not a JSON object: %s", a.body.c_str());
  if (a.status == 400) {
    FUZZ_CHECK(doc.contains("error") && doc["error"].is_string() &&
                   !doc["error"].get<std::string>().empty(),
               "a refusal without its error: %s", a.body.c_str());
  }
  return doc;
}

// The state file after a request: it decodes, and the lock in it holds the block.
inline void checkStateFile(const Service& s) {
  Data d;
  const Status st = decodeState(s.stateFile(), &d);
  FUZZ_CHECK(st.ok(), "state.json does not decode: %s", st.message().c_str());
  FUZZ_CHECK(d.lock.active == s.blocker.hasBlock, "lock %d, block %d", d.lock.active,
             s.blocker.hasBlock);
}

}  // namespace tarnvell::fuzzing
