#include "app/runtime.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/child.h"
#include "support/http_client.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

// Matches the timestamp that starts each log line, whether the line is on stderr or in
// service.log.
const char kLogPrefix[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
const char kBlockStart[] = "# >>> TARN-VELL START (auto-generated, removed when timer ends)";

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() { writeFile(hosts(), "127.0.0.1 localhost\n"); }
  std::string data() const { return dir.file("data"); }
  std::string hosts() const { return dir.file("hosts"); }
  std::map<std::string, std::string> env() const {
    return {{"TARNVELL_DATA", data()}, {"TARNVELL_HOSTS", hosts()}};
  }
  bool answers() {
    // Up to 100 tries 50 ms apart, each request limited to one second; true at the first answer,
    // false if none comes.
    for (int i = 0; i < 100; ++i) {
      if (HttpClient(kListenHost, kListenPort, std::chrono::seconds(1)).get("/")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  ScratchDir dir;
};

TEST_F(RuntimeTest, RunStartsWithoutAdministratorRightsOnScratchPaths) {
  Child run({TARNVELL_BINARY, "run"}, env(), dir.path().string());
  // The first line feed means the start line has been printed; stderr is shown if it never comes.
  ASSERT_TRUE(run.waitForOutput("\n", 10)) << run.err();
  EXPECT_EQ(run.out(), "メカツロを起動しました: http://127.0.0.1:47615/\n");
  EXPECT_TRUE(fs::exists(data() + "/state.json"));
  EXPECT_TRUE(answers());
  // An interrupt ends it at once; nothing is saved on the way out.
  run.signal(SIGINT);
  // run ends with 128 plus SIGINT's number, whereas the service in the tests below ends with 0
  // after a signal.
  EXPECT_EQ(run.wait(), 128 + SIGINT);
  EXPECT_EQ(run.err(), "");
}

TEST_F(RuntimeTest, RunLogsTheRepairOfABrokenStateFile) {
  fs::create_directories(data());
  // A truncated state file: run must log on stderr that the file was set aside and a fresh start
  // made, with a reason after the colon.
  writeFile(data() + "/state.json", "{\"lock\": ");
  Child run({TARNVELL_BINARY, "run"}, env(), dir.path().string());
  ASSERT_TRUE(run.waitForOutput("\n", 10));
  EXPECT_THAT(run.err(),
              MatchesRegex(std::string(kLogPrefix) +
                           "state.json を読めませんでした（退避して新しく始めます）: .*\n"));
}

TEST_F(RuntimeTest, AnUnreadableHostsFileStillStartsTheService) {
  // The lock cannot start without its block, but the service itself runs.
  Child run({TARNVELL_BINARY, "run"},
            {{"TARNVELL_DATA", data()}, {"TARNVELL_HOSTS", dir.file("none")}}, dir.path().string());
  EXPECT_TRUE(run.waitForOutput("メカツロを起動しました", 10));
  // The missing hosts file is not created.
  EXPECT_FALSE(fs::exists(dir.file("none")));
}

TEST_F(RuntimeTest, ServiceFailsWhenTheDataDirectoryCannotBeMade) {
  // A regular file where the data folder's parent should be makes mkdir fail; the error goes to
  // stdout, while stderr holds both the start line and the failure line.
  writeFile(dir.file("file"), "x");
  Child svc({TARNVELL_BINARY, "service"},
            {{"TARNVELL_DATA", dir.file("file/data")}, {"TARNVELL_HOSTS", hosts()}},
            dir.path().string());
  EXPECT_EQ(svc.wait(), 1);
  EXPECT_THAT(svc.out(), MatchesRegex("エラー: mkdir .*file/data: Not a directory\n"));
  EXPECT_THAT(svc.err(), MatchesRegex(std::string(kLogPrefix) + "起動します（0.6.1）\n" +
                                      kLogPrefix + "起動に失敗: mkdir .*\n"));
}

TEST_F(RuntimeTest, ServiceStopsOnTerminateAndLeavesARunningLockInForce) {
  fs::create_directories(data());
  // A lock already active in the state file before the service starts.
  writeFile(data() + "/state.json",
            R"({"lock": {"active": true, "totalSec": 1500, "remainingSec": 1400,
                         "startedAt": "2026-03-04T19:00:00+09:00"}})");
  Child svc({TARNVELL_BINARY, "service"}, env(), dir.path().string());
  ASSERT_TRUE(answers());
  // The block is written again at construction.
  EXPECT_THAT(readFile(hosts()), HasSubstr(kBlockStart));
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait(), 0);
  EXPECT_EQ(svc.out(), "");
  // After SIGTERM the block stays, and the log holds only the start line.
  EXPECT_THAT(readFile(hosts()), HasSubstr(kBlockStart));
  EXPECT_THAT(readFile(data() + "/service.log"),
              MatchesRegex(std::string(kLogPrefix) + "起動します（0.6.1）\n"));
}

TEST_F(RuntimeTest, ATakenPortIsLoggedAndTheClockRunsOn) {
  // Holding the fixed port with another socket before the child starts makes the child's listen
  // fail.
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  // Address reuse, so that connections of earlier tests lingering on the port don't matter.
  int yes = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kListenPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  fs::create_directories(data());
  writeFile(data() + "/state.json",
            R"({"lock": {"active": true, "totalSec": 60, "remainingSec": 1.5,
                         "startedAt": "2026-03-04T19:00:00+09:00"}})");
  Child run({TARNVELL_BINARY, "run"}, env(), dir.path().string());
  ASSERT_TRUE(run.waitForOutput("\n", 10));
  // The lock runs out on the clock although the API could not start.
  for (int i = 0; i < 100 && readFile(hosts()).find(kBlockStart) != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The hosts file is back to the localhost line alone, and the listen failure is logged on
  // stderr.
  EXPECT_EQ(readFile(hosts()), "127.0.0.1 localhost\n");
  EXPECT_THAT(run.err(), MatchesRegex(std::string(kLogPrefix) +
                                      "http: listen tcp 127.0.0.1:47615: .*in use\n"));
  ::close(blocker);
}

TEST(DataDirTest, TheEnvironmentChoosesUnlessEmpty) {
  {
    ScopedEnv e("TARNVELL_DATA", "/tmp/elsewhere");
    EXPECT_EQ(defaultDataDir(), "/tmp/elsewhere");
  }
  // An empty value and an unset variable both fall back to the platform's default folder.
  for (const char* v : {"", static_cast<const char*>(nullptr)}) {
    ScopedEnv e("TARNVELL_DATA", v);
#if defined(__APPLE__)
    EXPECT_EQ(defaultDataDir(), "/Library/Application Support/TarnVell");
#else
    EXPECT_EQ(defaultDataDir(), "/var/lib/tarnvell");
#endif
  }
}

}  // namespace
}  // namespace tarnvell
