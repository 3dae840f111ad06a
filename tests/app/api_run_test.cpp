// The API of the real service on its fixed port: the program started with `run` on scratch
// paths, and `Program` started and stopped in this process.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/runtime.h"
#include "engine/jsoncodec.h"
#include "support/child.h"
#include "support/http_client.h"
#include "support/ntfy_standin.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kBlockStart = "# >>> TARN-VELL START (auto-generated, removed when timer ends)\n";
const std::string kBlockEnd = "# <<< TARN-VELL END\n";
const std::string kHostsText = "127.0.0.1 localhost\r\n::1 localhost\n# the user's own line\n";

// Keeps trying `attempt` (which sets up a service on the fixed port and says whether this
// test's service answers there) for a minute: another test run on this machine may hold the
// port for a while.
bool withThePort(const std::function<bool()>& attempt) {
  for (int i = 0; i < 20; ++i) {
    if (attempt()) return true;
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  return false;
}

// Whether the fixed port is free to listen on.
bool portFree() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kListenPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

class ApiRunTest : public ::testing::Test {
 protected:
  ApiRunTest() {
    std::filesystem::create_directories(data());
    writeFile(hosts(), kHostsText);
  }
  std::string data() const { return dir.file("data"); }
  std::string hosts() const { return dir.file("hosts"); }
  std::string stateFile() const { return readFile(data() + "/state.json"); }

  // Whether the service on the port is the one on this test's data directory: the push topic
  // is chosen at random for each new state file.
  bool oursAnswers() {
    Data d;
    if (!decodeState(stateFile(), &d).ok() || d.settings.ntfyTopic.empty()) return false;
    HttpClient c(kListenHost, kListenPort, std::chrono::seconds(1));
    for (int i = 0; i < 50; ++i) {
      if (auto res = c.get("/api/state")) {
        const Json v = Json::parse(res->body, nullptr, false);
        return v.is_object() && v["phone"]["topic"] == d.settings.ntfyTopic;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Starts the program with `run` on this test's scratch paths; true once it answers.
  bool startRun(std::optional<Child>& run) {
    run.emplace(
        std::vector<std::string>{TARNVELL_BINARY, "run"},
        std::map<std::string, std::string>{{"TARNVELL_DATA", data()}, {"TARNVELL_HOSTS", hosts()}},
        dir.path().string());
    if (run->waitForOutput("メカツロを起動しました: http://127.0.0.1:47615/\n", 10) &&
        oursAnswers()) {
      return true;
    }
    run.reset();
    return false;
  }

  // Starts `Program` in this process on this test's scratch paths; true once it answers.
  bool startProgram(std::optional<Program>& program) {
    program.emplace();
    if (program->Start().ok() && oursAnswers()) return true;
    program->Stop();
    program.reset();
    return false;
  }

  std::optional<WireAnswer> post(const std::string& path, const std::string& body) {
    return HttpClient(kListenHost, kListenPort).post(path, body);
  }

  ScratchDir dir;
};

TEST_F(ApiRunTest, TheRunningServiceDrivesAWholeLock) {
  std::optional<Child> run;
  ASSERT_TRUE(withThePort([&] { return startRun(run); })) << "port 47615 stayed taken";

  HttpClient c(kListenHost, kListenPort);
  auto res = c.get("/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body)["locked"], false);

  res = post("/api/start", R"({"minutes":1})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  Json doc = Json::parse(res->body);
  EXPECT_EQ(doc["locked"], true);
  EXPECT_EQ(doc["totalSec"], 60);
  // The block follows the user's lines, which stay as they were.
  std::string h = readFile(hosts());
  EXPECT_THAT(h, StartsWith(kHostsText + kBlockStart));
  EXPECT_THAT(h, HasSubstr("\n0.0.0.0 youtube.com\n:: youtube.com\n"));
  EXPECT_THAT(h, EndsWith(kBlockEnd));
  Data d;
  ASSERT_TRUE(decodeState(stateFile(), &d).ok());
  EXPECT_TRUE(d.lock.active);

  res = c.get("/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body)["locked"], true);

  res = post("/api/stop", "{}");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  doc = Json::parse(res->body);
  EXPECT_EQ(doc["locked"], false);
  EXPECT_EQ(doc["stats"]["sessions"], 1);
  EXPECT_EQ(readFile(hosts()), kHostsText);
  d = Data();
  ASSERT_TRUE(decodeState(stateFile(), &d).ok());
  EXPECT_FALSE(d.lock.active);
  ASSERT_EQ(items(d.sessions).size(), 1u);
  EXPECT_EQ(d.sessions->back().result, "stopped");
  EXPECT_EQ(d.sessions->back().plannedMin, 1);

  // Bodies that cannot be read change nothing; the clock does not save while no lock runs.
  const std::string before = stateFile();
  const std::vector<std::string> bodies = {"",
                                           R"({"minutes":)",
                                           R"({"minutes":"5"})",
                                           R"({"minutes":2.5})",
                                           "[1]",
                                           std::string(70000, ' ') + R"({"minutes":5})"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 20));
    res = post("/api/start", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    const Json v = Json::parse(res->body, nullptr, false);
    EXPECT_TRUE(v.is_object() && v.contains("error")) << res->body;
    EXPECT_EQ(stateFile(), before);
  }
  EXPECT_EQ(readFile(hosts()), kHostsText);

  run->signal(SIGINT);
  EXPECT_EQ(run->wait(), 128 + SIGINT);
}

// A request that passes the guard tries to write its own hosts lines through an own site: the
// entries are dropped, and during the lock the hosts file holds the user's lines and the
// block's own lines, nothing else.
TEST_F(ApiRunTest, AnOwnSiteCannotWriteHostsLinesOfItsOwn) {
  std::optional<Child> run;
  ASSERT_TRUE(withThePort([&] { return startRun(run); })) << "port 47615 stayed taken";

  auto res = post("/api/settings",
                  R"({"customSites":["x.test\n7.7.7.7\fmail.test","a.test\u000b7.7.7.7",)"
                  R"("b.test\r\n7.7.7.7 bank.test","c.test#x","d.test\u00a07.7.7.7","ok.test"]})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Json::parse(res->body)["customSites"], Json::array({"c.test", "ok.test"}));

  res = post("/api/start", R"({"minutes":5})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string h = readFile(hosts());
  ASSERT_THAT(h, StartsWith(kHostsText + kBlockStart));
  ASSERT_THAT(h, EndsWith(kBlockEnd));
  EXPECT_EQ(h.find("7.7.7.7"), std::string::npos);
  // Every line of the block is an address, one space and a name without control characters.
  const std::string inner =
      h.substr(kHostsText.size() + kBlockStart.size(),
               h.size() - kHostsText.size() - kBlockStart.size() - kBlockEnd.size());
  size_t lines = 0;
  for (size_t pos = 0; pos < inner.size(); ++lines) {
    const size_t end = inner.find('\n', pos);
    const std::string line = inner.substr(pos, end - pos);
    EXPECT_THAT(line, ::testing::MatchesRegex("(0\\.0\\.0\\.0|::) [a-z0-9.-]+")) << line;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 2u * (61 + 4));  // the default categories, then c.test and ok.test with www
  EXPECT_THAT(h, HasSubstr("\n0.0.0.0 ok.test\n:: ok.test\n0.0.0.0 www.ok.test\n"));

  res = post("/api/stop", "{}");
  ASSERT_TRUE(res && res->status == 200);
  EXPECT_EQ(readFile(hosts()), kHostsText);
  run->signal(SIGINT);
  EXPECT_EQ(run->wait(), 128 + SIGINT);
}

TEST_F(ApiRunTest, StopEndsTheServiceWithARequestInFlight) {
  ScopedEnv envData("TARNVELL_DATA", data().c_str());
  ScopedEnv envHosts("TARNVELL_HOSTS", hosts().c_str());
  std::optional<Program> program;
  ASSERT_TRUE(withThePort([&] { return startProgram(program); })) << "port 47615 stayed taken";

  // A request whose body is still on its way when the service is told to stop.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kListenPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string slow =
      "POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:47615\r\nX-TarnVell: 1\r\n"
      "Content-Length: 100\r\n\r\n{\"minutes\":";
  ASSERT_EQ(::send(fd, slow.data(), slow.size(), MSG_NOSIGNAL), static_cast<ssize_t>(slow.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  program->Stop();  // it returns, with or without the time-out
  EXPECT_TRUE(portFree());
  EXPECT_FALSE(program->engine()->snapshot().lock.active);
  ::close(fd);
}

TEST_F(ApiRunTest, StopLeavesTheEngineToAnEmergencyRequestStillWaitingForThePhone) {
  NtfyStandin ntfy;
  writeFile(data() + "/state.json", R"({"settings":{"ntfyServer":")" + ntfy.url() +
                                        R"(","ntfyTopic":"tarnvell-stop","phoneOk":true}})");
  ScopedEnv envData("TARNVELL_DATA", data().c_str());
  ScopedEnv envHosts("TARNVELL_HOSTS", hosts().c_str());
  std::optional<Program> program;
  ASSERT_TRUE(withThePort([&] { return startProgram(program); })) << "port 47615 stayed taken";
  auto started = post("/api/start", R"({"minutes":30,"strict":true})");
  ASSERT_TRUE(started && started->status == 200);
  ASSERT_TRUE(ntfy.waitForRequests(1, std::chrono::seconds(10)));  // the start message

  // The code goes to a push server that holds it, and then refuses it.
  ntfy.setHang(true);
  ntfy.setStatus(500);
  RawConn request(kListenPort);
  request.send(
      wire("POST", "/api/emergency/request", {{"Host", "127.0.0.1:47615"}, {"X-TarnVell", "1"}}));
  ASSERT_TRUE(ntfy.waitForRequests(2, std::chrono::seconds(10)));
  Data d;
  ASSERT_TRUE(decodeState(stateFile(), &d).ok());
  ASSERT_TRUE(d.emergency.has_value());

  const Status stopped = program->Stop();
  EXPECT_EQ(stopped.message(), "context deadline exceeded");
  EXPECT_TRUE(portFree());
  program.reset();

  // The request ends after the service has stopped: the refused code is withdrawn by an engine
  // that is still there.
  ntfy.setHang(false);
  bool withdrawn = false;
  for (int i = 0; i < 200 && !withdrawn; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d = Data();
    withdrawn = decodeState(stateFile(), &d).ok() && !d.emergency.has_value();
  }
  EXPECT_TRUE(withdrawn);
  EXPECT_TRUE(d.lock.active);
  // Let the shutdown task release the server and the engine before the process ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace tarnvell
