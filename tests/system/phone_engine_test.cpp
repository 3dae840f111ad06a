// The engine with the real push sender and the real hosts blocker, against a stand-in ntfy
// server on loopback.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include "engine/engine.h"
#include "engine/jsoncodec.h"
#include "support/ntfy_standin.h"
#include "support/recording.h"
#include "system/hosts.h"
#include "system/phone.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char kStart[] = "# >>> TARN-VELL START (auto-generated, removed when timer ends)";

class PhoneEngineTest : public ::testing::Test {
 protected:
  PhoneEngineTest()
      : env("TARNVELL_HOSTS", "scratch"), clock(testEpoch()), hosts(dir.file("hosts")) {
    writeFile(hosts.Path, "127.0.0.1 localhost\n");
  }
  void build(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::filesystem::create_directories(dir.file("data"));
    writeFile(dir.file("data/state.json"),
              R"({"settings":{"ntfyServer":")" + ntfy.url() +
                  R"(/","ntfyTopic":"tarnvell-test","phoneOk":true}})");
    Effects fx;
    fx.sendPhone = PushSender(limit).asEffect();
    fx.go = [this](std::function<void()> fn) { tasks.go(std::move(fn)); };
    ASSERT_TRUE(Engine::NewEngine(dir.file("data"), &hosts, &clock, fx, &engine).ok());
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& r : ntfy.requests()) out.push_back(r.body);
    return out;
  }

  ScopedEnv env;
  ScratchDir dir;
  FakeClock clock;
  Hosts hosts;
  NtfyStandin ntfy;
  Tasks tasks;
  std::unique_ptr<Engine> engine;
};

TEST_F(PhoneEngineTest, EmergencyUnlockFromCodeToUnblockedSites) {
  build();
  ASSERT_TRUE(engine->Start(25, true).ok());
  EXPECT_THAT(readFile(hosts.Path), HasSubstr(kStart));
  ASSERT_TRUE(engine->RequestEmergency().ok());
  tasks.wait();
  ASSERT_TRUE(ntfy.waitForRequests(2, std::chrono::seconds(10)));

  // The code, as the phone shows it.
  std::string code;
  for (const auto& r : ntfy.requests()) {
    EXPECT_EQ(r.path, "/tarnvell-test");
    std::smatch m;
    if (std::regex_search(r.body, m, std::regex("緊急解除コード：([0-9]{3}) ([0-9]{3})"))) {
      code = m[1].str() + " " + m[2].str();
    }
  }
  ASSERT_EQ(code.size(), 7u);
  std::string wrong = code;
  wrong[6] = wrong[6] == '9' ? '0' : '9';
  const VerifyResult bad = engine->VerifyEmergency(wrong);
  EXPECT_EQ(bad.triesLeft, 2);
  EXPECT_EQ(bad.status.message(), "コードが違います（あと 2 回）");

  const VerifyResult good = engine->VerifyEmergency(code.substr(0, 3) + "   " + code.substr(4));
  ASSERT_TRUE(good.status.ok()) << good.status.message();
  const Data d = engine->snapshot();
  EXPECT_FALSE(d.lock.active);
  ASSERT_EQ(items(d.sessions).size(), 1u);
  EXPECT_EQ(d.sessions->back().result, "emergency");
  EXPECT_EQ(d.sessions->back().actualSec, 0);
  EXPECT_EQ(readFile(hosts.Path), "127.0.0.1 localhost\n");

  tasks.wait();
  ASSERT_TRUE(ntfy.waitForRequests(3, std::chrono::seconds(10)));
  const auto sent = bodies();
  EXPECT_THAT(sent, Contains("メカツロが緊急解除されました"));
  EXPECT_THAT(sent, Not(Contains("おつかれさま！集中タイムが終わりました")));
  EXPECT_THAT(sent, Contains(StartsWith("集中スタート：")));  // sent on its own task, in any order
}

TEST_F(PhoneEngineTest, AServerThatHangsNeverHoldsUpTheEngine) {
  ntfy.setHang(true);
  build(std::chrono::milliseconds(500));
  ASSERT_TRUE(engine->Start(1, false).ok());
  ASSERT_TRUE(ntfy.waitForRequests(1, std::chrono::seconds(10)));
  // The start message is still unanswered, and the lock counts down and stops meanwhile.
  clock.advance(1);
  engine->Tick();
  EXPECT_TRUE(engine->View()["locked"].get<bool>());
  ASSERT_TRUE(engine->Stop().ok());
  EXPECT_EQ(readFile(hosts.Path), "127.0.0.1 localhost\n");
  // The test message reports the failure once the time limit has passed.
  EXPECT_FALSE(engine->TestPhone().ok());
  ntfy.setHang(false);
}

TEST_F(PhoneEngineTest, RefusedRedirectedAndGarbageAnswersAreReportedToTheTestOnly) {
  struct Case {
    int status;
    std::string redirect;
    std::string error;
  } cases[] = {{403, "", "403 Forbidden"}, {200, "http://127.0.0.1:1/x", "302 Found"}};
  build();
  for (const auto& c : cases) {
    ntfy.setStatus(c.status);
    ntfy.setRedirect(c.redirect);
    EXPECT_EQ(engine->TestPhone().message(), c.error);
    ASSERT_TRUE(engine->Start(1, false).ok());
    ASSERT_TRUE(engine->Stop().ok());
  }
  ntfy.setRedirect("");
  ntfy.setStatus(200);
  EXPECT_TRUE(engine->TestPhone().ok());
}

TEST_F(PhoneEngineTest, ACodeDeliveredByAServerThatHoldsBackItsBodyStands) {
  // The server takes the message and answers 200, but sends its body only when the test ends:
  // the code counts as delivered, and stays pending.
  ntfy.setHoldBody(true);
  build(std::chrono::seconds(2));
  ASSERT_TRUE(engine->Start(25, true).ok());
  const Status s = engine->RequestEmergency();
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(engine->View()["emergency"]["pending"].get<bool>());
  ntfy.setHoldBody(false);
}

// A listening socket on a free loopback port that never takes a connection off its queue: the
// system completes the handshake and buffers the request, and no answer ever comes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on the loopback");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An emergency code on its way to a push server that takes the connection and never answers:
// meanwhile the state document and the state file read as usual, with the code pending; after
// the sender's time limit the request fails, the code is withdrawn, and the strict lock goes on.
TEST_F(PhoneEngineTest, ACodeThatNeverReachesThePhoneIsWithdrawnAfterTheTimeLimit) {
  SilentListener silent;
  struct Case {
    const char* name;
    std::string server;
  } cases[] = {{"a server that reads the request and holds its answer", ntfy.url()},
               {"a listener that never takes the connection", silent.url()}};
  ntfy.setHang(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    std::filesystem::remove_all(dir.file("data"));
    std::filesystem::create_directories(dir.file("data"));
    writeFile(dir.file("data/state.json"), R"({"settings":{"ntfyServer":")" + c.server +
                                               R"(","ntfyTopic":"tarnvell-test","phoneOk":true}})");
    Effects fx;
    fx.sendPhone = PushSender(std::chrono::seconds(3)).asEffect();
    fx.go = [this](std::function<void()> fn) { tasks.go(std::move(fn)); };
    ASSERT_TRUE(Engine::NewEngine(dir.file("data"), &hosts, &clock, fx, &engine).ok());
    ASSERT_TRUE(engine->Start(25, true).ok());

    Status sent;
    std::thread request([&] { sent = engine->RequestEmergency(); });
    // The code is kept before it is sent; the engine answers while the message hangs. Once the
    // request has ended the code is gone again, so a pending code seen here was seen meanwhile.
    bool pending = false;
    for (int i = 0; i < 200 && !pending; ++i) {
      const Json doc = engine->View();
      pending = doc.contains("emergency") && doc["emergency"]["pending"].get<bool>();
      if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(pending);
    Data onDisk;
    ASSERT_TRUE(decodeState(readFile(dir.file("data/state.json")), &onDisk).ok());
    EXPECT_TRUE(onDisk.emergency.has_value());
    request.join();

    EXPECT_THAT(sent.message(),
                StartsWith("スマホに送れませんでした。ネット接続を確認してください（"));
    const Json doc = engine->View();
    EXPECT_FALSE(doc.contains("emergency"));
    EXPECT_TRUE(doc["locked"].get<bool>());
    EXPECT_TRUE(doc["strict"].get<bool>());
    Data after;
    ASSERT_TRUE(decodeState(readFile(dir.file("data/state.json")), &after).ok());
    EXPECT_FALSE(after.emergency.has_value());
    EXPECT_EQ(engine->VerifyEmergency("000000").status.message(), "先にコードを送信してください");
    EXPECT_THAT(readFile(hosts.Path), HasSubstr(kStart));
  }
  ntfy.setHang(false);
}

}  // namespace
}  // namespace tarnvell
