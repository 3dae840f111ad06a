// The command line as a user meets it: the program started as a process, with the service on
// scratch paths where one is needed.
#include "app/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/httpclient.h"
#include "app/runtime.h"
#include "engine/jsoncodec.h"
#include "support/child.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

// Regex prefix for the timestamp "YYYY/MM/DD hh:mm:ss " that starts each service log line, so
// tests can match log lines without knowing when they were written.
const char kLogLine[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
// First line of the block the program writes into the hosts file during a lock; finding it in the
// scratch hosts file shows that a lock is in force.
const char kBlockStart[] = "# >>> TARN-VELL START (auto-generated, removed when timer ends)";
// Exact output, trailing line feed included, of a client command when nothing listens on the
// service port; it applies both before any service starts and after one has stopped.
const char kNoService[] =
    "エラー: Get \"http://127.0.0.1:47615/api/state\": connect: Connection refused\n";

class CommandLineTest : public ::testing::Test {
 protected:
  // Every test starts from a hosts file holding only the localhost line, so any added block shows
  // up by comparison.
  CommandLineTest() { writeFile(hosts(), "127.0.0.1 localhost\n"); }
  // A fresh folder for the output of one child.
  std::string outDir() {
    // Each child gets its own numbered folder (out1, out2, ...), so the output of one run never
    // mixes with another's; the counter only grows within one test.
    const std::string d = dir.file("out" + std::to_string(++children_));
    fs::create_directories(d);
    return d;
  }
  std::string data() const { return dir.file("data"); }
  std::string hosts() const { return dir.file("hosts"); }
  std::map<std::string, std::string> env() const {
    // Both variables point the child at the scratch folder, so no test run reads or writes the
    // real data directory or hosts file.
    return {{"TARNVELL_DATA", data()}, {"TARNVELL_HOSTS", hosts()}};
  }
  struct Result {
    std::string out;
    int status;
  };
  // Runs the program to its end.
  Result run(std::vector<std::string> args) {
    // The binary path becomes argv[0], so the test's arguments start at argv[1]; output is read
    // only after wait() has seen the child exit.
    args.insert(args.begin(), TARNVELL_BINARY);
    Child c(args, env(), outDir());
    const int status = c.wait();
    return {c.out(), status};
  }
  // The state document from the running service, once it answers.
  Json state() {
    // Up to 200 tries 50 ms apart, about ten seconds, because a freshly started service needs time
    // before it listens; the first exchange that succeeds has its body parsed.
    for (int i = 0; i < 200; ++i) {
      HttpRequest req;
      req.target = "/api/state";
      HttpAnswer a;
      if (httpExchange(req, &a).ok()) return Json::parse(a.body);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Returning a null document lets callers check is_null() and stop instead of reading missing
    // fields.
    ADD_FAILURE() << "the service never answered";
    return Json();
  }

  ScratchDir dir;
  int children_ = 0;
};

TEST_F(CommandLineTest, CommandsAreMatchedExactly) {
  const std::string usage = std::string(kUsage) + "\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{}, usage, 0},
      {{"help"}, usage, 0},
      {{"Version"}, usage, 0},
      {{"INSTALL"}, usage, 0},
      {{"Uninstall"}, usage, 0},
      {{"install "}, usage, 0},
      {{""}, usage, 0},
      {{"--help"}, usage, 0},
      {{"; rm -rf /tmp/x"}, usage, 0},
      {{"version"}, "0.6.1\n", 0},
      {{"version", "install"}, "0.6.1\n", 0},
      {{"status"}, kNoService, 1},
      {{"status", "extra"}, kNoService, 1},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args);
    // A failing case is labelled by its first argument, or "(none)" when the list is empty.
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.status, c.status) << shown;
  }
  // Pins the usage text itself, so the table cannot pass with an empty or changed kUsage.
  EXPECT_EQ(usage, "使い方: tarnvell install | uninstall | open | status | run\n");
}

TEST_F(CommandLineTest, InstallWithoutAdministratorRightsFailsAtOnceAndChangesNothing) {
  // Skipped rather than run next to a real installation that the test could disturb.
  if (fs::exists("/usr/local/tarnvell")) GTEST_SKIP() << "an installation is present";
  std::vector<std::string> argv = {TARNVELL_BINARY, "install"};
  if (geteuid() == 0) {
    // Never as root: this would install for real. setpriv gives up before it starts the
    // program when it cannot change the user.
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  // After setpriv the child runs as another user, so the scratch folder must be traversable and
  // its output folder writable for that user.
  chmod(dir.path().c_str(), 0755);
  const std::string out = outDir();
  chmod(out.c_str(), 0777);
  Child c(argv, env(), out);
  EXPECT_EQ(c.wait(), 1);
  EXPECT_EQ(c.out(),
            "エラー: mkdir /usr/local/tarnvell: Permission denied\n管理者として実行してください\n");
  // The failure must come before anything is created under /usr/local.
  EXPECT_FALSE(fs::exists("/usr/local/tarnvell"));
}

TEST_F(CommandLineTest, UninstallIsRefusedWhileTheStateFileSaysALockRuns) {
  fs::create_directories(data());
  // The lock exists only in the state file and no service runs, so the refusal must come from
  // reading that file.
  writeFile(data() + "/state.json",
            R"({"lock": {"active": true, "totalSec": 1500, "remainingSec": 1400}})");
  writeFile(hosts(), std::string("127.0.0.1 localhost\n") + kBlockStart + "\n0.0.0.0 x.com\n" +
                         "# <<< TARN-VELL END\n");
  // The hosts file, block included, is kept so the test can show the refused uninstall left it
  // byte for byte unchanged.
  const std::string before = readFile(hosts());
  const Result r = run({"uninstall"});
  EXPECT_EQ(
      r.out,
      "エラー: 集中中はアンインストールできません。タイマー終了後にもう一度実行してください\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(hosts()), before);
}

TEST_F(CommandLineTest, ServiceStopsOnTerminateAndTheLockResumesAtTheNextStart) {
  // Declared outside the block so the second service's remaining time can be compared with what
  // the first reported.
  double remaining = 0;
  {
    // This first service lives only inside the braces; it is stopped and waited for before the
    // block ends.
    Child svc({TARNVELL_BINARY, "service"}, env(), outDir());
    ASSERT_FALSE(state().is_null());
    HttpRequest start;
    start.method = "POST";
    start.target = "/api/start";
    start.headers = {{"X-TarnVell", "1"}, {"Content-Type", "application/json"}};
    // 25 minutes becomes totalSec 1500 below (25 × 60).
    start.body = R"({"minutes": 25, "strict": false})";
    HttpAnswer a;
    ASSERT_TRUE(httpExchange(start, &a).ok());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_THAT(readFile(hosts()), HasSubstr(kBlockStart));

    // `status` prints the document as the service sends it (ending in a line feed), and one
    // more line feed.
    const Result st = run({"status"});
    EXPECT_EQ(st.status, 0);
    EXPECT_THAT(st.out, EndsWith("}\n\n"));
    const Json doc = Json::parse(st.out);
    EXPECT_EQ(doc["locked"], true);
    EXPECT_EQ(doc["totalSec"], 1500);
    remaining = doc["remainingSec"].get<double>();

    // SIGTERM must end the service with status 0 and nothing on either stream.
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait(), 0);
    EXPECT_EQ(svc.out(), "");
    EXPECT_EQ(svc.err(), "");
  }
  // The block stays after the service stops: stopping the service does not end the lock.
  EXPECT_THAT(readFile(hosts()), HasSubstr(kBlockStart));
  EXPECT_THAT(readFile(data() + "/service.log"),
              MatchesRegex(std::string(kLogLine) + "起動します（0.6.1）\n"));
  EXPECT_EQ(run({"status"}).out, kNoService);

  // A second service on the same data folder resumes the saved lock: same total, remaining no more
  // than before and still above 1400, so the clock has not restarted.
  Child again({TARNVELL_BINARY, "service"}, env(), outDir());
  const Json doc = state();
  EXPECT_EQ(doc["locked"], true);
  EXPECT_EQ(doc["totalSec"], 1500);
  EXPECT_LE(doc["remainingSec"].get<double>(), remaining);
  EXPECT_GT(doc["remainingSec"].get<double>(), 1400);
  EXPECT_THAT(readFile(hosts()), HasSubstr(kBlockStart));
  // SIGINT also ends the service with 0; the log then holds exactly two start lines, one per
  // start, in the same file.
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_THAT(readFile(data() + "/service.log"),
              MatchesRegex(std::string(kLogLine) + "起動します（0.6.1）\n" + kLogLine +
                           "起動します（0.6.1）\n"));
}

}  // namespace
}  // namespace tarnvell
