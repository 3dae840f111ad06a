// Many clients and the clock at once, over real HTTP. Run under ThreadSanitizer as well.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api/mux.h"
#include "engine/jsoncodec.h"
#include "support/recording.h"

// httplib is a shared library built without ThreadSanitizer. Its own synchronisation, such as
// the fast path of a function-local static's guard, is invisible to the sanitizer, so the
// accesses that the interceptors see it make (memcmp on a static table of methods that another
// server thread initialised) are reported as races that are none. Accesses made by our code
// are checked as usual.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace tarnvell {
namespace {

using namespace tarnvell::testing;

constexpr int kClients = 4;
constexpr int kRequestsPerClient = 80;
constexpr int kMaxTicks = 1500;

TEST(ApiConcurrencyTest, ClientsAndTheClockShareTheEngine) {
  ScopedTZ tz("Asia/Tokyo");
  ScratchDir dir;
  FakeClock clock(testEpoch());
  RecordingBlocker blocker;
  RecordingEffects fx;
  std::unique_ptr<Engine> engine;
  Status s = Engine::NewEngine(dir.path().string(), &blocker, &clock, fx.effects(), &engine);
  ASSERT_TRUE(s.ok()) << s.message();
  auto srv = newMux(*engine);
  const int port = srv->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server([&] { srv->listen_after_bind(); });

  // Each client walks through a mix of reads, lock starts and stops, settings and a body that
  // cannot be read; which of them succeed depends on the others.
  struct Step {
    const char* method;
    const char* path;
    std::string body;
  };
  const auto steps = [](int client) {
    return std::vector<Step>{
        {"GET", "/api/state", ""},
        {"POST", "/api/start", R"({"minutes":1})"},
        {"POST", "/api/settings",
         R"({"customSites":["site)" + std::to_string(client) + R"(.example"]})"},
        {"POST", "/api/stop", "{}"},
        {"POST", "/api/start", R"({"minutes":"1"})"},
        {"POST", "/api/schedules", "{}"},
        {"POST", "/api/settings", R"({"enabled":{"news":true}})"},
    };
  };
  std::atomic<int> answered{0};
  std::vector<std::string> problems[kClients];
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_read_timeout(30, 0);
      const httplib::Headers marker = {{"X-TarnVell", "1"}};
      const std::vector<Step> mine = steps(i);
      for (int j = 0; j < kRequestsPerClient; ++j) {
        const Step& st = mine[static_cast<size_t>(i + j) % mine.size()];
        auto res = std::string(st.method) == "GET"
                       ? c.Get(st.path)
                       : c.Post(st.path, marker, st.body, "application/json");
        const std::string what = std::string(st.method) + " " + st.path + ": ";
        if (!res) {
          problems[i].push_back(what + "no answer");
          continue;
        }
        ++answered;
        const Json v = Json::parse(res->body, nullptr, false);
        if (res->get_header_value("Content-Type") != "application/json; charset=utf-8" ||
            !v.is_object()) {
          problems[i].push_back(what + "not a JSON answer: " + res->body);
        } else if (res->status == 200) {
          if (!v.contains("locked")) problems[i].push_back(what + "not the state: " + res->body);
        } else if (res->status == 400) {
          if (!v.contains("error")) problems[i].push_back(what + "no error: " + res->body);
        } else {
          problems[i].push_back(what + "status " + std::to_string(res->status));
        }
      }
    });
  }
  // The clock, while the clients run: one second per tick, so that one-minute locks run out
  // now and then.
  std::atomic<bool> clientsDone{false};
  std::atomic<int> ticks{0};
  std::thread ticker([&] {
    for (int t = 0; t < kMaxTicks && !clientsDone; ++t) {
      clock.advance(1);
      engine->Tick();
      ++ticks;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto& t : clients) t.join();
  clientsDone = true;
  ticker.join();
  std::cout << ticks << " ticks, " << items(engine->snapshot().sessions).size() << " sessions\n";

  for (const auto& p : problems) EXPECT_THAT(p, ::testing::IsEmpty());
  EXPECT_EQ(answered.load(), kClients * kRequestsPerClient);

  // What the service shows is what the engine holds, and the hosts block follows the lock.
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body), engine->View());
  const Data d = engine->snapshot();
  {
    std::lock_guard<std::mutex> l(blocker.mu);
    EXPECT_EQ(blocker.hasBlock, d.lock.active);
  }
  for (const auto& session : items(d.sessions)) {
    EXPECT_EQ(session.plannedMin, 1);
    EXPECT_THAT(session.result, ::testing::AnyOf("done", "stopped"));
  }

  // The state file decodes, and after one more save it holds exactly the engine's state.
  Data fromFile;
  ASSERT_TRUE(decodeState(readFile(engine->statePath()), &fromFile).ok());
  res = c.Post("/api/phone/confirm", {{"X-TarnVell", "1"}}, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(readFile(engine->statePath()), encodeState(engine->snapshot()));

  srv->stop();
  server.join();
  fx.tasks.wait();
}

}  // namespace
}  // namespace tarnvell
