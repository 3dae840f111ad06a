// Many clients and the clock at once, over real HTTP. Run under ThreadSanitizer as well.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "engine/jsoncodec.h"
#include "support/http_client.h"
#include "support/ntfy_standin.h"
#include "support/recording.h"
#include "system/phone.h"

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
  auto srv = std::make_unique<Server>(Mux(*engine));
  ASSERT_TRUE(srv->Listen("127.0.0.1", 0).ok());
  const int port = srv->port();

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
      HttpClient c("127.0.0.1", port, std::chrono::seconds(30));
      const std::vector<Step> mine = steps(i);
      for (int j = 0; j < kRequestsPerClient; ++j) {
        const Step& st = mine[static_cast<size_t>(i + j) % mine.size()];
        auto res = std::string(st.method) == "GET" ? c.get(st.path) : c.post(st.path, st.body);
        const std::string what = std::string(st.method) + " " + st.path + ": ";
        if (!res) {
          problems[i].push_back(what + "no answer");
          continue;
        }
        ++answered;
        const Json v = Json::parse(res->body, nullptr, false);
        if (res->header("Content-Type") != "application/json; charset=utf-8" || !v.is_object()) {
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
  HttpClient c("127.0.0.1", port);
  auto res = c.get("/api/state");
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
  res = c.post("/api/phone/confirm", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(readFile(engine->statePath()), encodeState(engine->snapshot()));

  srv.reset();
  fx.tasks.wait();
}

// Phone tests run off the server's loop and hand their answers back to it, while reads and
// changes go on; then the server shuts down with some of them still waiting for the network.
TEST(ApiConcurrencyTest, SlowRequestsOffTheLoopAndAShutdownAmongThem) {
  ScopedTZ tz("Asia/Tokyo");
  ScratchDir dir;
  FakeClock clock(testEpoch());
  RecordingBlocker blocker;
  NtfyStandin ntfy;
  Tasks tasks;
  std::filesystem::create_directories(dir.file("data"));
  writeFile(dir.file("data/state.json"),
            R"({"settings":{"ntfyServer":")" + ntfy.url() + R"(","ntfyTopic":"tarnvell-test"}})");
  Effects fx;
  fx.killGames = [](std::vector<std::string>) {};
  fx.sendPhone = PushSender(std::chrono::seconds(30)).asEffect();
  fx.go = [&tasks](std::function<void()> fn) { tasks.go(std::move(fn)); };
  std::unique_ptr<Engine> engine;
  ASSERT_TRUE(Engine::NewEngine(dir.file("data"), &blocker, &clock, fx, &engine).ok());
  auto srv = std::make_unique<Server>(Mux(*engine));
  ASSERT_TRUE(srv->Listen("127.0.0.1", 0).ok());
  const int port = srv->port();

  std::vector<std::string> problems[kClients];
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      HttpClient c("127.0.0.1", port, std::chrono::seconds(30));
      for (int j = 0; j < 15; ++j) {
        auto res = c.post("/api/phone/test", "{}");
        if (!res || res->body != "{\"ok\":true}\n") problems[i].push_back("phone test");
        res = c.get("/api/state");
        if (!res || res->status != 200) problems[i].push_back("state");
        res = c.post("/api/phone/confirm", "{}");
        if (!res || res->status != 200) problems[i].push_back("confirm");
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& p : problems) EXPECT_THAT(p, ::testing::IsEmpty());
  EXPECT_EQ(ntfy.requests().size(), size_t{kClients * 15});

  ntfy.setHang(true);
  std::vector<std::thread> waiting;
  for (int i = 0; i < kClients; ++i) {
    waiting.emplace_back([port] {
      HttpClient c("127.0.0.1", port, std::chrono::seconds(30));
      c.post("/api/phone/test", "{}");  // answered or cut off: either is fine here
    });
  }
  ASSERT_TRUE(ntfy.waitForRequests(kClients * 16, std::chrono::seconds(30)));
  EXPECT_FALSE(srv->Shutdown(std::chrono::milliseconds(100)));
  ntfy.setHang(false);
  srv->Wait();
  for (auto& t : waiting) t.join();
  srv.reset();
  tasks.wait();
}

}  // namespace
}  // namespace tarnvell
