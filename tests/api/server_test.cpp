// The server over real sockets on loopback: what idle, slow, pipelining and half-closing clients
// do to it, its answers byte for byte, its one header deadline, its connection cap, the slow
// routes off its loops, and its shutdown.
#include "api/server.h"

#include <gmock/gmock.h>
#include <pthread.h>
#include <sched.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/jsoncodec.h"
#include "support/http_client.h"
#include "support/ntfy_standin.h"
#include "support/recording.h"
#include "system/phone.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::StartsWith;

const std::string kJSONType = "application/json; charset=utf-8";

// Runs `fn` on a thread bound to processor `cpu`, where the machine has it: a connection opened
// there arrives on that processor, and the server serves it on the loop that matches, so that
// connections opened on processors 0 and 1 are served on different loops.
template <class F>
auto onProcessor(int cpu, F fn) {
  decltype(fn()) result;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    result = fn();
  });
  t.join();
  return result;
}

// The request asks for its body to be called for: once "100 Continue" is here, the server is in
// the middle of the request.
std::string expecting(const std::string& host, const std::string& body) {
  return "POST /api/start HTTP/1.1\r\nHost: " + host + "\r\nX-TarnVell: 1\r\n" +
         "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

// The engine on a scratch folder with the real push sender, its phone link pointing at a
// stand-in ntfy server, served on a free loopback port.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : tz("Asia/Tokyo"), clock(testEpoch()) {
    std::filesystem::create_directories(dir.file("data"));
    writeFile(dir.file("data/state.json"),
              R"({"settings":{"ntfyServer":")" + ntfy.url() + R"(","ntfyTopic":"tarnvell-test"}})");
    Effects fx;
    fx.killGames = [](std::vector<std::string>) {};
    fx.sendPhone = PushSender(std::chrono::seconds(30)).asEffect();
    fx.go = [this](std::function<void()> fn) { tasks.go(std::move(fn)); };
    Status s = Engine::NewEngine(dir.file("data"), &blocker, &clock, fx, &engine);
    if (!s.ok()) throw std::runtime_error(s.message());
  }
  ~ServerTest() override {
    ntfy.setHang(false);
    srv.reset();
    tasks.wait();
  }

  void serve(Server::Limits limits = {}) {
    srv = std::make_unique<Server>(Mux(*engine), limits);
    Status s = srv->Listen("127.0.0.1", 0);
    ASSERT_TRUE(s.ok()) << s.message();
    port = srv->port();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string get(const std::string& target) { return wire("GET", target, {{"Host", host()}}); }
  std::string post(const std::string& target, const std::string& body) {
    return wire("POST", target, {{"Host", host()}, {"X-TarnVell", "1"}}, body);
  }
  // A connection that has had one answer and is kept alive.
  std::unique_ptr<RawConn> keptAlive() {
    auto c = std::make_unique<RawConn>(port);
    c->send(get("/api/state"));
    EXPECT_EQ(c->read().status, 200);
    return c;
  }
  static void expectState(const WireAnswer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("Content-Type"), kJSONType);
    const Json v = Json::parse(a.body, nullptr, false);
    EXPECT_TRUE(v.is_object() && v.contains("locked")) << a.body;
  }

  ScopedTZ tz;
  ScratchDir dir;
  FakeClock clock;
  RecordingBlocker blocker;
  NtfyStandin ntfy;
  Tasks tasks;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Server> srv;  // ends before the engine
  int port = 0;
};

TEST_F(ServerTest, IdleAndHalfSentConnectionsHoldNoRequestBack) {
  serve();
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 100; ++i) held.push_back(keptAlive());
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::make_unique<RawConn>(port));
    held.back()->send("GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\nX-Half: ");
  }
  for (int i = 0; i < 10; ++i) held.push_back(std::make_unique<RawConn>(port));  // send nothing

  RawConn probe(port);
  probe.send(get("/api/state"));
  expectState(probe.read());
  // The answer came while every other connection was still held open: none of them was
  // closed, cut off by a deadline or answered to make room.
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i]->openAndQuiet()) << i;
  // And the idle ones still serve their clients.
  for (int i = 0; i < 100; ++i) {
    held[i]->send(get("/icon.svg"));
    EXPECT_EQ(held[i]->read().status, 200) << i;
  }
}

// Answers byte for byte as they go out: the status line in the request's version, the route's
// headers in their order, Content-Length, and the connection's fate where it is not the
// version's default; the state document is the engine's text whole.
TEST_F(ServerTest, AnswersOnTheWireByteForByte) {
  serve();
  const std::string doc = engine->ViewText();
  const std::string length = "Content-Length: " + std::to_string(doc.size()) + "\r\n";
  const std::string state = "Content-Type: application/json; charset=utf-8\r\n"
                            "Cache-Control: no-store\r\n" + length;
  const std::string h = "Host: " + host() + "\r\n";
  const struct {
    const char* name;
    std::string request;
    std::string answer;  // everything sent until the server ends the connection
  } cases[] = {
      {"closing on request", "GET /api/state HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + state + "Connection: close\r\n\r\n" + doc},
      {"HTTP/1.0 closes by default", "GET /api/state HTTP/1.0\r\n" + h + "\r\n",
       "HTTP/1.0 200 OK\r\n" + state + "\r\n" + doc},
      {"HTTP/1.0 kept alive, then a HEAD",
       "GET /api/state HTTP/1.0\r\n" + h + "Connection: keep-alive\r\n\r\n" +
           "HEAD /api/state HTTP/1.0\r\n" + h + "\r\n",
       "HTTP/1.0 200 OK\r\n" + state + "Connection: keep-alive\r\n\r\n" + doc +
           "HTTP/1.0 200 OK\r\n" + state + "\r\n"},
      {"refused", "GET /api/state HTTP/1.1\r\n" + h + "Origin: http://evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 10\r\nConnection: close\r\n\r\nforbidden\n"},
      {"redirect without a body",
       "GET /index.html HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nCache-Control: no-cache\r\nLocation: ./\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"no such file", "GET /nothing HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nCache-Control: no-cache\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
       "Connection: close\r\n\r\n404 page not found\n"},
      {"broken request line", "GET\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request"},
  };
  for (const auto& c : cases) {
    RawConn conn(port);
    conn.send(c.request);
    EXPECT_EQ(conn.readToEnd(), c.answer) << c.name;
  }
}

TEST_F(ServerTest, OneDeadlineForTheWholeHeaderAndNoneForBodiesOrIdleConnections) {
  serve();
  // A header trickled a line a second over six seconds: each read is quick, the whole is late.
  RawConn trickled(port);
  trickled.send("GET /api/state HTTP/1.1\r\nHost: " + host() + "\r\n");
  // A body sent a byte a second over eight seconds after a prompt header.
  const std::string body = R"({"minutes":5})";
  RawConn slowBody(port);
  slowBody.send("POST /api/start HTTP/1.1\r\nHost: " + host() +
                "\r\nX-TarnVell: 1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  // A kept-alive connection that stays idle all along.
  auto idle = keptAlive();

  size_t sent = 0;
  for (int second = 0; second < 8; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (second < 6) trickled.send("X-Line-" + std::to_string(second) + ": 1\r\n");
    const size_t n = second == 7 ? body.size() - sent : 1;
    slowBody.send(body.substr(sent, n));
    sent += n;
  }
  trickled.send("\r\n");
  EXPECT_EQ(trickled.read().status, 0);
  EXPECT_TRUE(trickled.closedByServer());

  const WireAnswer started = slowBody.read();
  expectState(started);
  EXPECT_EQ(Json::parse(started.body)["totalSec"], 300);

  idle->send(get("/api/state"));
  expectState(idle->read());
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  serve();
  // Requests of different kinds, so that an answer out of place shows.
  const std::string kinds[] = {"/api/state", "/icon.svg", "/missing", "HEAD /api/state"};
  for (int count : {5, 200}) {
    SCOPED_TRACE(count);
    RawConn c(port);
    std::string all;
    for (int i = 0; i < count; ++i) {
      const std::string& k = kinds[i % 4];
      all += k.rfind("HEAD ", 0) == 0 ? wire("HEAD", k.substr(5), {{"Host", host()}}) : get(k);
    }
    c.send(all);
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const int kind = i % 4;
      const WireAnswer a = c.read(kind == 3);
      switch (kind) {
        case 0:
          expectState(a);
          break;
        case 1:
          EXPECT_EQ(a.status, 200);
          EXPECT_EQ(a.header("Content-Type"), "image/svg+xml");
          break;
        case 2:
          EXPECT_EQ(a.status, 404);
          break;
        case 3:
          EXPECT_EQ(a.status, 200);
          EXPECT_EQ(a.body, "");
          EXPECT_NE(a.header("Content-Length"), "0");
          break;
      }
    }
    EXPECT_TRUE(c.openAndQuiet());
  }
  // A change and a read sent together: the read sees the change.
  RawConn c(port);
  c.send(post("/api/start", R"({"minutes":3})") + get("/api/state"));
  expectState(c.read());
  EXPECT_EQ(Json::parse(c.read().body)["totalSec"], 180);
}

TEST_F(ServerTest, ARequestFollowedByAHalfCloseIsAnswered) {
  serve();
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    RawConn c(port);
    c.send(i % 2 ? get("/api/state") : post("/api/phone/confirm", "{}"));
    c.shutdownWrite();
    expectState(c.read());
    EXPECT_TRUE(c.closedByServer());
  }
}

TEST_F(ServerTest, AnExpectedBodyIsAskedFor) {
  serve();
  RawConn c(port);
  const std::string body = R"({"minutes":4})";
  c.send(expecting(host(), body));
  EXPECT_EQ(c.read().status, 100);
  c.send(body);
  const WireAnswer a = c.read();
  expectState(a);
  EXPECT_EQ(Json::parse(a.body)["totalSec"], 240);
}

TEST_F(ServerTest, BeyondTheCapTheOldestIdleConnectionIsClosed) {
  Server::Limits limits;
  limits.maxConnections = 8;
  serve(limits);
  // Opened on alternate processors: the connection closed to make room is served by another
  // loop than the new one.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(onProcessor(i % 2, [&] { return keptAlive(); }));
  // The first goes back to idle last.
  idle[0]->send(get("/api/state"));
  expectState(idle[0]->read());

  auto fresh = onProcessor(0, [&] { return std::make_unique<RawConn>(port); });
  fresh->send(get("/api/state"));
  expectState(fresh->read());
  EXPECT_TRUE(idle[1]->closedByServer());
  for (size_t i : {0, 2, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE(i);
    idle[i]->send(get("/icon.svg"));
    EXPECT_EQ(idle[i]->read().status, 200);
  }
}

TEST_F(ServerTest, PhoneTestsWaitingForTheNetworkHoldNoOtherRequestBack) {
  serve();
  ntfy.setHang(true);
  std::vector<std::unique_ptr<RawConn>> tests;
  for (int i = 0; i < 8; ++i) {
    tests.push_back(std::make_unique<RawConn>(port));
    tests.back()->send(post("/api/phone/test", "{}"));
  }
  ASSERT_TRUE(ntfy.waitForRequests(8, std::chrono::seconds(20)));

  RawConn probe(port);
  probe.send(get("/api/state") + post("/api/phone/confirm", "{}"));
  expectState(probe.read());
  const WireAnswer confirmed = probe.read();
  expectState(confirmed);
  EXPECT_EQ(Json::parse(confirmed.body)["phone"]["ok"], true);
  // All eight were still waiting for the push server.
  for (const auto& t : tests) EXPECT_TRUE(t->openAndQuiet());

  ntfy.setHang(false);
  for (const auto& t : tests) {
    const WireAnswer a = t->read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true}\n");
  }
}

// A connection opened on one processor whose client then sends from another is handed to the
// other loop between two requests; no request is lost or answered twice on the way, and
// pipelined requests still come back in order.
TEST_F(ServerTest, AConnectionFollowsItsClientToAnotherLoopBetweenRequests) {
  serve();
  auto c = onProcessor(0, [&] { return std::make_unique<RawConn>(port); });
  const std::string icon = get("/icon.svg");
  onProcessor(1, [&] {
    for (int i = 0; i < 300; ++i) {
      SCOPED_TRACE(i);
      if (i % 3 == 2) {
        c->send(get("/api/state") + icon);
        expectState(c->read());
        EXPECT_EQ(c->read().header("Content-Type"), "image/svg+xml");
      } else {
        c->send(i % 3 ? icon : get("/api/state"));
        EXPECT_EQ(c->read().status, 200);
      }
    }
    return 0;
  });
  EXPECT_TRUE(c->openAndQuiet());
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndLetsARequestFinish) {
  serve();
  // Idle connections on both loops, and a request in flight.
  auto idle = onProcessor(1, [&] { return keptAlive(); });
  auto idleToo = onProcessor(0, [&] { return keptAlive(); });
  const std::string body = R"({"minutes":7})";
  auto inFlight = onProcessor(0, [&] { return std::make_unique<RawConn>(port); });
  inFlight->send(expecting(host(), body));
  ASSERT_EQ(inFlight->read().status, 100);
  std::thread client([&] {
    // Once the idle connections are gone the shutdown has begun; then the body comes.
    EXPECT_TRUE(idle->closedByServer());
    EXPECT_TRUE(idleToo->closedByServer());
    inFlight->send(body);
  });
  EXPECT_TRUE(srv->Shutdown(std::chrono::seconds(30)));
  client.join();
  const WireAnswer a = inFlight->read();
  expectState(a);
  EXPECT_EQ(a.header("Connection"), "close");
  EXPECT_EQ(Json::parse(a.body)["totalSec"], 420);
  EXPECT_TRUE(inFlight->closedByServer());
  // Nobody listens any more.
  EXPECT_FALSE(RawConn(port).connected());
}

TEST_F(ServerTest, ShutdownGivesUpOnARequestThatDoesNotFinish) {
  serve();
  RawConn inFlight(port);
  inFlight.send(expecting(host(), R"({"minutes":7})"));
  ASSERT_EQ(inFlight.read().status, 100);
  EXPECT_FALSE(srv->Shutdown(std::chrono::milliseconds(300)));
  EXPECT_TRUE(inFlight.closedByServer());
  srv->Wait();
  EXPECT_FALSE(engine->snapshot().lock.active);
}

}  // namespace
}  // namespace tarnvell
