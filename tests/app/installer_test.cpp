#include "app/installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "app/runtime.h"
#include "support/fakes.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The block a lock leaves in hosts; uninstall must remove exactly this and keep the localhost
// line.
const std::string kBlock =
    "# >>> TARN-VELL START (auto-generated, removed when timer ends)\n0.0.0.0 x.com\n"
    "# <<< TARN-VELL END\n";

// What the stand-in service manager answers and what it was asked, with the sleeps and the
// API probes in between, in order.
struct Script {
  Lines events;
  std::deque<Status> queryErrors;   // Query: an error when given, else the state below
  std::deque<ServiceState> states;  // ... running while this has entries saying so
  std::deque<Status> installs;      // Install: these answers first, then success
  // Each of these is returned as it is on every call; tests that leave them untouched expect
  // success from them.
  Status start, uninstall, factory;
  std::deque<bool> probes;  // probeAPI: these answers first, then none
  // The ServiceConfig last passed to the factory, so tests can check the executable path and the
  // name.
  ServiceConfig config;
};

class RecordingService : public ServiceManager {
 public:
  explicit RecordingService(Script* s) : s_(s) {}
  Status Stop() override {
    s_->events.push_back("stop");
    // Stop always reports an error and install still goes on, so a failed stop does not end it.
    return Status::Error("not loaded");
  }
  Status Query(ServiceState* state) override {
    s_->events.push_back("query");
    // A queued OK is used up with no effect, which lets a test place an error at a later query:
    // {OK, error} lets the first query pass and fails the second.
    if (!s_->queryErrors.empty()) {
      Status e = s_->queryErrors.front();
      s_->queryErrors.pop_front();
      if (!e.ok()) return e;
    }
    *state = ServiceState::stopped;
    if (!s_->states.empty()) {
      *state = s_->states.front();
      s_->states.pop_front();
    }
    return Status::OK();
  }
  Status Uninstall() override {
    s_->events.push_back("uninstall");
    return s_->uninstall;
  }
  Status Install() override {
    s_->events.push_back("install");
    // Once the queued answers run out, Install succeeds.
    if (s_->installs.empty()) return Status::OK();
    Status r = s_->installs.front();
    s_->installs.pop_front();
    return r;
  }
  Status Start() override {
    s_->events.push_back("start");
    return s_->start;
  }

 private:
  Script* s_;
};

class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest()
      : data_("TARNVELL_DATA", dir.file("data").c_str()),
        hostsEnv_("TARNVELL_HOSTS", dir.file("hosts").c_str()) {
    fs::create_directories(dir.file("build"));
    fs::create_directories(dir.file("Applications"));
    fs::create_directories(dir.file("data"));
    writeFile(self(), "the program's bytes");
    writeFile(dir.file("hosts"), "127.0.0.1 localhost\n" + kBlock);
    // The program folder lies under the scratch folder, so the copy never reaches the real
    // /usr/local.
    h.programDir = dir.file("usr/local/tarnvell");
    h.shortcut = dir.file("Applications/メカツロ.webloc");
    h.formerShortcut = dir.file("Applications/タルンベル.webloc");
    h.shortcutText = "shortcut text";
    // The member selfPath is read at call time, so a test can change it before calling install.
    h.selfPath = [this](std::string* out) {
      *out = selfPath;
      return Status::OK();
    };
    h.newService = [this](const ServiceConfig& c, std::unique_ptr<ServiceManager>* out) {
      script.events.push_back("new");
      script.config = c;
      // A failing factory returns its error without creating a RecordingService; the "new" event
      // is still recorded.
      if (!script.factory.ok()) return script.factory;
      *out = std::make_unique<RecordingService>(&script);
      return Status::OK();
    };
    // Sleeps return at once and only record "sleep <ms>", so retry loops take no time and their
    // pauses can be counted.
    h.sleep = [this](std::chrono::milliseconds d) {
      script.events.push_back("sleep " + std::to_string(d.count()));
    };
    h.probeAPI = [this] {
      script.events.push_back("probe");
      bool answered = false;
      if (!script.probes.empty()) {
        answered = script.probes.front();
        script.probes.pop_front();
      }
      // An empty probes queue means the API never answers.
      return answered ? Status::OK() : Status::Error("connect: Connection refused");
    };
    h.open = [this](const std::string& url) { script.events.push_back("open " + url); };
  }

  std::string self() const { return dir.file("build/tarnvell"); }
  std::string installed() const { return dir.file("usr/local/tarnvell/tarnvell"); }
  // The events with every run of equal ones shown once with its count ("sleep 250 x3").
  Lines runs() const {
    Lines out;
    int count = 0;
    for (size_t i = 0; i < script.events.size(); ++i) {
      ++count;
      if (i + 1 == script.events.size() || script.events[i + 1] != script.events[i]) {
        out.push_back(script.events[i] + (count > 1 ? " x" + std::to_string(count) : ""));
        count = 0;
      }
    }
    return out;
  }

  ScratchDir dir;
  ScopedEnv data_, hostsEnv_;
  Script script;
  InstallHost h;
  // Declared after dir, so self() can use it in this initialiser.
  std::string selfPath = self();
};

unsigned modeOf(const std::string& path) {
  struct stat st;
  // Keeps the permission bits, including setuid, setgid and sticky; a missing file gives 0, which
  // no expected mode equals.
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(InstallerTest, AFreshInstall) {
  // Nothing installed yet: the first query and the manager's uninstall both fail, and install goes
  // on anyway; the former shortcut is removed along the way.
  script.queryErrors = {Status::Error("service TarnVell is not installed")};
  script.uninstall = Status::Error("service TarnVell is not installed");
  writeFile(h.formerShortcut, "old");
  script.probes = {true};
  ASSERT_TRUE(install(h).ok());
  EXPECT_THAT(script.events,
              ElementsAre("new", "stop", "query", "uninstall", "install", "start", "probe"));
  EXPECT_EQ(script.config.Executable, installed());
  EXPECT_EQ(script.config.Name, "TarnVell");
  EXPECT_EQ(readFile(installed()), "the program's bytes");
  // The copy is made executable as 0755, and the temporary .new file is gone afterwards.
  EXPECT_EQ(modeOf(installed()), 0755u);
  EXPECT_FALSE(fs::exists(installed() + ".new"));
  EXPECT_EQ(readFile(h.shortcut), "shortcut text");
  EXPECT_FALSE(fs::exists(h.formerShortcut));
}

TEST_F(InstallerTest, WaitsForARunningInstallationToStop) {
  // Each query that reads running is followed by a 250 ms pause; the fourth query finds the queue
  // empty, reads stopped and ends the wait.
  script.states = {ServiceState::running, ServiceState::running, ServiceState::running};
  script.probes = {true};
  ASSERT_TRUE(install(h).ok());
  EXPECT_THAT(runs(),
              ElementsAre("new", "stop", "query", "sleep 250", "query", "sleep 250", "query",
                          "sleep 250", "query", "uninstall", "install", "start", "probe"));
}

TEST_F(InstallerTest, GivesUpWaitingAfterFortyAnswersOfRunning) {
  // Far more running answers than the limit: the wait stops after 40 queries and 40 pauses (40 ×
  // 250 ms, about ten seconds), and install then goes on.
  script.states = std::deque<ServiceState>(100, ServiceState::running);
  script.probes = {true};
  ASSERT_TRUE(install(h).ok());
  int queries = 0, pauses = 0;
  for (const auto& e : script.events) {
    queries += e == "query";
    pauses += e == "sleep 250";
  }
  EXPECT_EQ(queries, 40);
  EXPECT_EQ(pauses, 40);
  EXPECT_EQ(readFile(installed()), "the program's bytes");
}

TEST_F(InstallerTest, AQueryErrorEndsTheWait) {
  script.states = {ServiceState::running, ServiceState::running};
  // The first query passes and reads running; the second fails, which ends the wait just as a
  // stopped answer would.
  script.queryErrors = {Status::OK(), Status::Error("launchctl list: broken")};
  script.probes = {true};
  ASSERT_TRUE(install(h).ok());
  EXPECT_THAT(runs(), ElementsAre("new", "stop", "query", "sleep 250", "query", "uninstall",
                                  "install", "start", "probe"));
}

TEST_F(InstallerTest, TheCopyIsTriedTwentyTimes) {
  // A missing source makes every copy attempt fail: 20 attempts, each followed by a 500 ms pause,
  // all after uninstall, and nothing is installed.
  selfPath = dir.file("build/gone");
  const Status s = install(h);
  EXPECT_EQ(s.message(), "コピーに失敗: open " + dir.file("build/gone") +
                             ": No such file or directory（管理者として実行してください）");
  EXPECT_THAT(runs(), ElementsAre("new", "stop", "query", "uninstall", "sleep 500 x20"));
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(InstallerTest, RunFromTheInstalledProgramTheCopyIsSkipped) {
  // When the running program already is the installed file, the copy is skipped and its content is
  // kept.
  fs::create_directories(h.programDir);
  writeFile(installed(), "installed bytes");
  selfPath = installed();
  script.probes = {true};
  ASSERT_TRUE(install(h).ok());
  EXPECT_EQ(readFile(installed()), "installed bytes");
  EXPECT_THAT(script.events,
              ElementsAre("new", "stop", "query", "uninstall", "install", "start", "probe"));
}

TEST_F(InstallerTest, ReplacesAnEarlierProgram) {
  fs::create_directories(h.programDir);
  writeFile(installed(), "an older and longer program");
  // A .new file left by a broken copy is replaced and then gone, and the longer old program is
  // fully overwritten, with no tail of it left.
  writeFile(installed() + ".new", "left from a broken copy");
  script.probes = {true};
  ASSERT_TRUE(install(h).ok());
  EXPECT_EQ(readFile(installed()), "the program's bytes");
  EXPECT_FALSE(fs::exists(installed() + ".new"));
}

TEST_F(InstallerTest, InstallingTheServiceIsTriedTwentyTimes) {
  // 19 failures and then success: 20 install calls with a 500 ms pause after each failure, then
  // start.
  script.installs = std::deque<Status>(19, Status::Error("busy"));
  script.probes = {true};
  ASSERT_TRUE(install(h).ok());
  EXPECT_THAT(runs(),
              ElementsAre("new", "stop", "query", "uninstall", "install", "sleep 500", "install",
                          "sleep 500", "install", "sleep 500", "install", "sleep 500", "install",
                          "sleep 500", "install", "sleep 500", "install", "sleep 500", "install",
                          "sleep 500", "install", "sleep 500", "install", "sleep 500", "install",
                          "sleep 500", "install", "sleep 500", "install", "sleep 500", "install",
                          "sleep 500", "install", "sleep 500", "install", "sleep 500", "install",
                          "sleep 500", "install", "sleep 500", "install", "sleep 500", "install",
                          "start", "probe"));

  // script is reset between the two parts; 20 failures use up all attempts, so the last error gets
  // the prefix and start is never called.
  script = Script();
  script.installs = std::deque<Status>(20, Status::Error("service TarnVell is already installed"));
  EXPECT_EQ(install(h).message(), "サービス登録に失敗: service TarnVell is already installed");
  EXPECT_EQ(std::count(script.events.begin(), script.events.end(), "install"), 20);
  EXPECT_EQ(std::count(script.events.begin(), script.events.end(), "start"), 0);
}

TEST_F(InstallerTest, AFailedStart) {
  // A failed start ends install with its own prefix, before any probe and before the shortcut is
  // written.
  script.start = Status::Error("systemctl start: Unit TarnVell.service is masked.");
  EXPECT_EQ(install(h).message(), "起動に失敗: systemctl start: Unit TarnVell.service is masked.");
  EXPECT_EQ(script.events.back(), "start");
  EXPECT_FALSE(fs::exists(h.shortcut));
}

TEST_F(InstallerTest, WaitsForTheAPIUpToThirtyAttempts) {
  // Four failed probes and then success: each failure is followed by a 500 ms pause, and the
  // shortcut is written only after the API answers.
  script.probes = {false, false, false, false, true};
  ASSERT_TRUE(install(h).ok());
  EXPECT_THAT(runs(), ElementsAre("new", "stop", "query", "uninstall", "install", "start", "probe",
                                  "sleep 500", "probe", "sleep 500", "probe", "sleep 500", "probe",
                                  "sleep 500", "probe"));
  EXPECT_TRUE(fs::exists(h.shortcut));
}

TEST_F(InstallerTest, AServiceThatNeverAnswersShowsTheLastOfItsLog) {
  // 100 lines make the log longer than 1500 bytes, so the message may carry only the last 1500
  // bytes after the header line.
  std::string log;
  for (int i = 0; i < 100; ++i)
    log += "2026/12/15 10:00:00 起動に失敗: 行 " + std::to_string(i) + "\n";
  ASSERT_GT(log.size(), 1500u);
  writeFile(dir.file("data/service.log"), log);
  const Status s = install(h);
  EXPECT_EQ(s.message(), "サービスは登録できましたが、動き出しませんでした\n--- 記録 ---\n" +
                             log.substr(log.size() - 1500));
  // 30 probes and 30 pauses: when the API never answers, the last failed probe is also followed by
  // a pause.
  EXPECT_EQ(std::count(script.events.begin(), script.events.end(), "probe"), 30);
  EXPECT_EQ(std::count(script.events.begin(), script.events.end(), "sleep 500"), 30);
  EXPECT_FALSE(fs::exists(h.shortcut));

  // A log shorter than the limit is shown whole; with no log file, the header and log part is left
  // out of the message.
  writeFile(dir.file("data/service.log"), "short\n");
  script = Script();
  EXPECT_EQ(install(h).message(),
            "サービスは登録できましたが、動き出しませんでした\n--- 記録 ---\nshort\n");

  fs::remove(dir.file("data/service.log"));
  script = Script();
  EXPECT_EQ(install(h).message(), "サービスは登録できましたが、動き出しませんでした");
}

TEST_F(InstallerTest, WithoutRightsForTheProgramDirectoryNothingIsTouched) {
  // A file at scratch/usr makes creating the program folder fail; this happens before the manager
  // is created, so no event is recorded.
  writeFile(dir.file("usr"), "a file where the folder would go");
  const Status s = install(h);
  EXPECT_EQ(s.message(),
            "mkdir " + dir.file("usr") + "/local: Not a directory\n管理者として実行してください");
  EXPECT_TRUE(script.events.empty());
}

TEST_F(InstallerTest, PlatformErrorsArePassedOn) {
  // A failing selfPath passes its message on unchanged, and the program folder is never made.
  h.selfPath = [](std::string*) { return Status::Error("readlink /proc/self/exe: gone"); };
  EXPECT_EQ(install(h).message(), "readlink /proc/self/exe: gone");
  EXPECT_FALSE(fs::exists(h.programDir));

  h.selfPath = [this](std::string* out) {
    *out = self();
    return Status::OK();
  };
  // A failing factory ends both install and uninstall with its message.
  script.factory = Status::Error("invalid service name");
  EXPECT_EQ(install(h).message(), "invalid service name");
  EXPECT_EQ(uninstall(h).message(), "invalid service name");
}

TEST_F(InstallerTest, UninstallRemovesServiceBlockAndShortcutAndKeepsTheRest) {
  // Uninstall asks the manager only to stop and uninstall; it removes the hosts block and the
  // current shortcut but keeps the former shortcut, the installed program and the data files.
  writeFile(h.shortcut, "shortcut");
  writeFile(h.formerShortcut, "old");
  fs::create_directories(h.programDir);
  writeFile(installed(), "bytes");
  writeFile(dir.file("data/state.json"), R"({"lock": {"active": false}})");
  writeFile(dir.file("data/service.log"), "log\n");
  ASSERT_TRUE(uninstall(h).ok());
  EXPECT_THAT(script.events, ElementsAre("new", "stop", "uninstall"));
  EXPECT_EQ(script.config.Executable, installed());
  EXPECT_EQ(readFile(dir.file("hosts")), "127.0.0.1 localhost\n");
  EXPECT_FALSE(fs::exists(h.shortcut));
  EXPECT_TRUE(fs::exists(h.formerShortcut));
  EXPECT_TRUE(fs::exists(installed()));
  EXPECT_TRUE(fs::exists(dir.file("data/state.json")));
  EXPECT_TRUE(fs::exists(dir.file("data/service.log")));
}

TEST_F(InstallerTest, UninstallIsRefusedDuringALock) {
  writeFile(h.shortcut, "shortcut");
  // An active lock refuses uninstall before the manager is even created, leaving hosts and the
  // shortcut as they were.
  writeFile(dir.file("data/state.json"),
            R"({"lock": {"active": true, "totalSec": 1500, "remainingSec": 900}})");
  EXPECT_EQ(uninstall(h).message(),
            "集中中はアンインストールできません。タイマー終了後にもう一度実行してください");
  EXPECT_TRUE(script.events.empty());
  EXPECT_EQ(readFile(dir.file("hosts")), "127.0.0.1 localhost\n" + kBlock);
  EXPECT_TRUE(fs::exists(h.shortcut));
}

TEST_F(InstallerTest, ABrokenStateFileNeverStopsTheUninstall) {
  // Each file that cannot be read as an active lock counts as no lock: empty, truncated, wrong
  // types, a number beyond the double range, bytes that are not UTF-8 including a zero byte (hence
  // the length 9), nesting 200000 deep, and trailing text.
  const std::string deep(200000, '[');
  const std::vector<std::string> files = {
      "",
      "{\"lock\": ",
      "{\"lock\": {\"active\": \"yes\"}}",
      "{\"lock\": {\"active\": 1}}",
      "{\"lock\": true}",
      "[true]",
      "null",
      "{\"lock\": {\"active\": true, \"totalSec\": 1e999}}",
      "{\"lock\": {\"active\": true, \"remainingSec\": \"a\"}}",
      std::string("\xff\xfe\x00{\"lock\"", 9),
      deep,
      "{\"lock\": {\"active\": true}} trailing",
  };
  for (const auto& f : files) {
    writeFile(dir.file("data/state.json"), f);
    writeFile(dir.file("hosts"), "127.0.0.1 localhost\n" + kBlock);
    script = Script();
    // Only the first 60 bytes label a failure, so the 200000-byte case stays readable.
    EXPECT_TRUE(uninstall(h).ok()) << f.substr(0, 60);
    EXPECT_EQ(readFile(dir.file("hosts")), "127.0.0.1 localhost\n") << f.substr(0, 60);
  }
  fs::remove(dir.file("data/state.json"));
  EXPECT_TRUE(uninstall(h).ok());
  // A missing state file, or a folder in its place, also counts as no lock.
  fs::create_directories(dir.file("data/state.json"));  // a folder in its place
  EXPECT_TRUE(uninstall(h).ok());
}

TEST_F(InstallerTest, UninstallWhenNotInstalledChangesNothing) {
  writeFile(h.shortcut, "shortcut");
  // When the manager's uninstall fails, its message is passed on as it is, and the hosts block and
  // shortcut stay.
  script.uninstall = Status::Error("service TarnVell is not installed");
  EXPECT_EQ(uninstall(h).message(), "service TarnVell is not installed");
  EXPECT_EQ(readFile(dir.file("hosts")), "127.0.0.1 localhost\n" + kBlock);
  EXPECT_TRUE(fs::exists(h.shortcut));
}

TEST_F(InstallerTest, SetupInstallsThenOpensTheInterface) {
  script.probes = {true};
  ::testing::internal::CaptureStdout();
  // setup prints two progress lines; after install succeeds it waits 1000 ms, opens the interface
  // URL and waits 2000 ms more.
  setup(h);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "メカツロをインストールしています…（数秒かかります）\n"
            "インストールしました。デスクトップの「メカツロ」からいつでも開けます。\n");
  EXPECT_THAT(script.events,
              ElementsAre("new", "stop", "query", "uninstall", "install", "start", "probe",
                          "sleep 1000", "open http://127.0.0.1:47615/", "sleep 2000"));
}

TEST_F(InstallerTest, AFailedSetupEndsWithTheErrorExit) {
  writeFile(dir.file("usr"), "x");
  // On failure setup exits the process with status 1 instead of returning, so EXPECT_EXIT runs it
  // in a child.
  EXPECT_EXIT(setup(h), ::testing::ExitedWithCode(1), "");
}

TEST(CopyFileTest, ThroughTheNewFile) {
  ScratchDir dir;
  writeFile(dir.file("src"), std::string(300000, 'x') + "end");
  writeFile(dir.file("dst"), "old");
  const mode_t old = umask(077);
  // umask 077 would strip the group and other bits, yet the result must still be 0755; the copy
  // goes through dst.new, which is gone afterwards.
  ASSERT_TRUE(copyFile(dir.file("src"), dir.file("dst")).ok());
  umask(old);
  EXPECT_EQ(readFile(dir.file("dst")), std::string(300000, 'x') + "end");
  EXPECT_EQ(modeOf(dir.file("dst")), 0755u);
  EXPECT_FALSE(fs::exists(dir.file("dst.new")));

  // The same path: nothing happens, not even a truncation.
  ASSERT_TRUE(copyFile(dir.file("src"), dir.file("src")).ok());
  EXPECT_EQ(readFile(dir.file("src")).size(), 300003u);

  EXPECT_THAT(copyFile(dir.file("none"), dir.file("dst")).message(),
              HasSubstr("No such file or directory"));
  // A missing destination folder fails when opening dst.new, and the earlier dst keeps its 300003
  // bytes.
  EXPECT_THAT(copyFile(dir.file("src"), dir.file("no/dst")).message(),
              HasSubstr("open " + dir.file("no/dst.new")));
  EXPECT_EQ(readFile(dir.file("dst")).size(), 300003u);
}

TEST(CopyFileTest, ALinkLeftAtTheNewFileIsNotFollowed) {
  ScratchDir dir;
  writeFile(dir.file("src"), "program");
  writeFile(dir.file("elsewhere"), "keep");
  // With a symbolic link at dst.new the copy fails instead of writing through it, so the link's
  // target keeps its content.
  fs::create_symlink(dir.file("elsewhere"), dir.file("dst.new"));
  EXPECT_FALSE(copyFile(dir.file("src"), dir.file("dst")).ok());
  EXPECT_EQ(readFile(dir.file("elsewhere")), "keep");
}

TEST(LastBytesTest, CutsFromTheEnd) {
  // At most n bytes are kept from the end; a shorter input comes back whole, and empty stays
  // empty.
  EXPECT_EQ(lastBytes("abcdef", 3), "def");
  EXPECT_EQ(lastBytes("ab", 3), "ab");
  EXPECT_EQ(lastBytes("", 3), "");
  // A cut may fall inside a character.
  EXPECT_EQ(lastBytes("記録", 4), std::string("\x98\xe9\x8c\xb2"));
}

}  // namespace
}  // namespace tarnvell
