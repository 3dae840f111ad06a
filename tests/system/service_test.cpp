#include "system/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/standin_program.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Calls = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

// An absolute executable path with nothing that needs quoting, so the systemd unit shows it bare.
const ServiceConfig kInstalled = svcConfig("/usr/local/tarnvell/tarnvell");

// Returns the permission bits including setuid, setgid and sticky, or 0 when stat fails, so a
// missing file never passes a 0644 check.
unsigned modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// svcConfig takes only the executable; every other field is fixed, and Arguments makes the service
// start the program with 'service'.
TEST(ServiceConfigTest, TheOneConfiguration) {
  const ServiceConfig c = svcConfig("/x/tarnvell");
  EXPECT_EQ(c.Name, "TarnVell");
  EXPECT_EQ(c.DisplayName, "Mekatsuro");
  EXPECT_EQ(c.Description, "メカツロ：タイマー中は SNS・動画・ゲームをブロックします");
  EXPECT_EQ(c.Executable, "/x/tarnvell");
  EXPECT_THAT(c.Arguments, ElementsAre("service"));
  EXPECT_EQ(c.OnFailure, "restart");
  EXPECT_EQ(c.OnFailureDelayDuration, "2s");
  EXPECT_TRUE(c.KeepAlive);
  EXPECT_TRUE(c.RunAtLoad);
}

// Keys appear in alphabetical order. Each log file is the log directory plus Name with .out.log or
// .err.log, and ProgramArguments is Executable followed by Arguments.
TEST(LaunchdTest, PropertyList) {
  EXPECT_EQ(launchdPlist(kInstalled, "/var/log"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Disabled</key>\n"
            "\t<false/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<true/>\n"
            "\t<key>Label</key>\n"
            "\t<string>TarnVell</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/usr/local/tarnvell/tarnvell</string>\n"
            "\t\t<string>service</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>SessionCreate</key>\n"
            "\t<false/>\n"
            "\t<key>StandardErrorPath</key>\n"
            "\t<string>/var/log/TarnVell.err.log</string>\n"
            "\t<key>StandardOutPath</key>\n"
            "\t<string>/var/log/TarnVell.out.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

// Ampersand, angle brackets and double quotes in a path become entities, so the path cannot open
// or close an element of the list.
TEST(LaunchdTest, MarkupInAPathStaysText) {
  const std::string p = launchdPlist(svcConfig("/opt/a&b/<x>/\"t\""), "/var/log");
  EXPECT_THAT(p, HasSubstr("<string>/opt/a&amp;b/&lt;x&gt;/&quot;t&quot;</string>"));
  EXPECT_THAT(p, ::testing::Not(HasSubstr("<x>")));
}

// Running only when a "PID" key carries a number: an empty or non-numeric value, or a key that
// merely starts with PID, gives false. In the last case, the escaped text inside the quoted Label
// does not hide the real PID = 7 entry after it.
TEST(LaunchdTest, ListOutputNamesAProcess) {
  const struct {
    const char* output;
    bool running;
  } cases[] = {
      {"{\n\t\"LimitLoadToSessionType\" = \"System\";\n\t\"Label\" = \"TarnVell\";\n"
       "\t\"PID\" = 412;\n\t\"LastExitStatus\" = 0;\n};\n",
       true},
      {"{\n\t\"Label\" = \"TarnVell\";\n\t\"LastExitStatus\" = 256;\n};\n", false},
      {"", false},
      {"\"PID\" = ;", false},
      {"\"PID\" = abc;", false},
      {"\"PIDFile\" = 3;", false},
      {"\"Label\" = \"\\\"PID\\\" = \";\n\t\"PID\" = 7;", true},
  };
  for (const auto& c : cases) EXPECT_EQ(launchctlListHasPID(c.output), c.running) << c.output;
}

// StartLimitIntervalSec=0 turns off systemd's start rate limit, so Restart=always with
// RestartSec=2 keeps restarting without end. The service runs as root and appends its output to
// the two log files.
TEST(SystemdTest, Unit) {
  std::string unit;
  ASSERT_TRUE(systemdUnit(kInstalled, "/var/log", &unit).ok());
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=メカツロ：タイマー中は SNS・動画・ゲームをブロックします\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=root\n"
            "ExecStart=/usr/local/tarnvell/tarnvell service\n"
            "Restart=always\n"
            "RestartSec=2\n"
            "StandardOutput=append:/var/log/TarnVell.out.log\n"
            "StandardError=append:/var/log/TarnVell.err.log\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// Paths that need it are double-quoted, with % doubled against specifier expansion and $ doubled
// against variable expansion. Quotes and backslashes are escaped with a backslash, e.g. /opt/%n
// becomes "/opt/%%n".
TEST(SystemdTest, ProgramPathsAreQuotedSoThatSystemdRunsExactlyThem) {
  const struct {
    const char* path;
    const char* execStart;
  } cases[] = {
      {"/opt/my programs/tarnvell", "ExecStart=\"/opt/my programs/tarnvell\" service\n"},
      {"/opt/100%/tarnvell", "ExecStart=\"/opt/100%%/tarnvell\" service\n"},
      {"/opt/$HOME/tarnvell", "ExecStart=\"/opt/$$HOME/tarnvell\" service\n"},
      {"/opt/a\"b\\c;d", "ExecStart=\"/opt/a\\\"b\\\\c;d\" service\n"},
      {"/opt/%n", "ExecStart=\"/opt/%%n\" service\n"},
  };
  for (const auto& c : cases) {
    std::string unit;
    ASSERT_TRUE(systemdUnit(svcConfig(c.path), "/var/log", &unit).ok());
    EXPECT_THAT(unit, HasSubstr(c.execStart)) << c.path;
  }
}

// A control character in the path or in the log directory makes systemdUnit fail, and on failure
// the output string keeps its old value.
TEST(SystemdTest, AControlCharacterNeverReachesTheUnit) {
  for (const char* path : {"/opt/x\nExecStartPre=/bin/evil", "/opt/x\r", "/opt/\x1b[0m"}) {
    std::string unit = "untouched";
    EXPECT_FALSE(systemdUnit(svcConfig(path), "/var/log", &unit).ok()) << path;
    EXPECT_EQ(unit, "untouched");
  }
  std::string unit;
  EXPECT_FALSE(systemdUnit(kInstalled, "/var/log\n[Service]", &unit).ok());
}

// A service manager on scratch places, with a stand-in for its command on PATH.
class ManagerTest : public ::testing::Test {
 protected:
  // Definition files go to a scratch defs directory, created by the constructor before any test
  // body runs.
  ServicePlaces places() const { return {dir.file("defs"), "/var/log"}; }
  ManagerTest() { fs::create_directories(dir.file("defs")); }
  ScratchDir dir;
};

class SystemdServiceTest : public ManagerTest {
 protected:
  // Records every systemctl invocation for calls() and returns whatever answer() scripted for a
  // subcommand.
  StandinProgram systemctl{"systemctl"};
  SystemdService svc{kInstalled, places()};
  std::string unitPath() const { return dir.file("defs/TarnVell.service"); }
};

// Install writes exactly the text systemdUnit renders, with mode 0644, then reloads systemd and
// enables the unit; every systemctl call carries --no-ask-password.
TEST_F(SystemdServiceTest, InstallWritesTheUnitAndEnablesIt) {
  ASSERT_TRUE(svc.Install().ok());
  std::string want;
  ASSERT_TRUE(systemdUnit(kInstalled, "/var/log", &want).ok());
  EXPECT_EQ(readFile(unitPath()), want);
  EXPECT_EQ(modeOf(unitPath()), 0644u);
  EXPECT_EQ(systemctl.calls(),
            (Calls{{"systemctl", "daemon-reload", "--no-ask-password"},
                   {"systemctl", "enable", "TarnVell.service", "--no-ask-password"}}));
}

// An existing unit file is never overwritten, whatever its content, and the refusal comes before
// any systemctl call.
TEST_F(SystemdServiceTest, InstallOverAnExistingUnitFailsAndLeavesIt) {
  writeFile(unitPath(), "mine");
  const Status s = svc.Install();
  EXPECT_THAT(s.message(), HasSubstr("already installed"));
  EXPECT_EQ(readFile(unitPath()), "mine");
  EXPECT_TRUE(systemctl.calls().empty());
}

// The failing command's output, trimmed of its trailing newline, follows 'systemctl enable: ' in
// the message, and no unit file remains afterwards.
TEST_F(SystemdServiceTest, AFailedEnableLeavesNothingHalfRegistered) {
  systemctl.answer("enable", "Failed to enable unit: Access denied\n", 1);
  const Status s = svc.Install();
  EXPECT_EQ(s.message(), "systemctl enable: Failed to enable unit: Access denied");
  EXPECT_FALSE(fs::exists(unitPath()));
  // A second attempt starts afresh instead of finding the unit of the first.
  systemctl.answer("enable", "", 0);
  EXPECT_TRUE(svc.Install().ok());
}

TEST_F(SystemdServiceTest, StartAndStop) {
  ASSERT_TRUE(svc.Start().ok());
  ASSERT_TRUE(svc.Stop().ok());
  EXPECT_EQ(systemctl.calls(),
            (Calls{{"systemctl", "start", "TarnVell.service", "--no-ask-password"},
                   {"systemctl", "stop", "TarnVell.service", "--no-ask-password"}}));
  systemctl.answer("start", "Job for TarnVell.service failed.\n", 1);
  EXPECT_EQ(svc.Start().message(), "systemctl start: Job for TarnVell.service failed.");
}

// Only the printed state word counts: active and deactivating mean running, while inactive, failed
// and activating mean stopped, even with exit status 3. Other output with a failing status is an
// error.
TEST_F(SystemdServiceTest, QueryReadsIsActive) {
  const struct {
    const char* output;
    int status;
    bool ok;
    ServiceState state;
  } cases[] = {
      {"active\n", 0, true, ServiceState::running},
      {"deactivating\n", 3, true, ServiceState::running},
      {"inactive\n", 3, true, ServiceState::stopped},
      {"failed\n", 3, true, ServiceState::stopped},
      {"activating\n", 3, true, ServiceState::stopped},
      {"System has not been booted with systemd as init system (PID 1).\n", 1, false,
       ServiceState::stopped},
  };
  // Query first needs the unit file to exist; its content does not matter here.
  writeFile(unitPath(), "x");
  for (const auto& c : cases) {
    systemctl.answer("is-active", c.output, c.status);
    // State starts at the opposite of the expected value, so the check proves that Query wrote it.
    ServiceState state =
        c.state == ServiceState::running ? ServiceState::stopped : ServiceState::running;
    const Status s = svc.Query(&state);
    EXPECT_EQ(s.ok(), c.ok) << c.output;
    if (c.ok) {
      EXPECT_EQ(state, c.state) << c.output;
    }
  }
  EXPECT_EQ(systemctl.calls().back(),
            (std::vector<std::string>{"systemctl", "is-active", "TarnVell.service",
                                      "--no-ask-password"}));
}

// Without a unit file, Query and Uninstall fail with the same message and never run systemctl.
TEST_F(SystemdServiceTest, NotInstalledIsAnError) {
  ServiceState state;
  EXPECT_EQ(svc.Query(&state).message(), "service TarnVell is not installed");
  EXPECT_EQ(svc.Uninstall().message(), "service TarnVell is not installed");
  EXPECT_TRUE(systemctl.calls().empty());
}

// Uninstall stops, disables, removes the file and reloads systemd; a failing stop does not end the
// uninstall.
TEST_F(SystemdServiceTest, UninstallStopsDisablesAndDeletes) {
  ASSERT_TRUE(svc.Install().ok());
  systemctl.clearCalls();
  systemctl.answer("stop", "", 5);  // nothing running: not in the way
  ASSERT_TRUE(svc.Uninstall().ok());
  EXPECT_FALSE(fs::exists(unitPath()));
  EXPECT_EQ(systemctl.calls(),
            (Calls{{"systemctl", "stop", "TarnVell.service", "--no-ask-password"},
                   {"systemctl", "disable", "TarnVell.service", "--no-ask-password"},
                   {"systemctl", "daemon-reload", "--no-ask-password"}}));
}

TEST_F(SystemdServiceTest, WithoutSystemctlNothingIsLeftBehind) {
  // PATH names an empty directory, so systemctl cannot be found; the error carries the
  // daemon-reload prefix and no unit file remains.
  ScopedEnv path("PATH", dir.file("empty").c_str());
  const Status s = svc.Install();
  EXPECT_THAT(s.message(), HasSubstr("systemctl daemon-reload: "));
  EXPECT_FALSE(fs::exists(unitPath()));
}

class LaunchdServiceTest : public ManagerTest {
 protected:
  StandinProgram launchctl{"launchctl"};
  LaunchdService svc{kInstalled, places()};
  std::string plistPath() const { return dir.file("defs/TarnVell.plist"); }
};

// Installing only writes the property list with mode 0644, without calling launchctl; a second
// Install is refused.
TEST_F(LaunchdServiceTest, InstallWritesThePropertyListOnce) {
  ASSERT_TRUE(svc.Install().ok());
  EXPECT_EQ(readFile(plistPath()), launchdPlist(kInstalled, "/var/log"));
  EXPECT_EQ(modeOf(plistPath()), 0644u);
  EXPECT_THAT(svc.Install().message(), HasSubstr("already installed"));
  EXPECT_TRUE(launchctl.calls().empty());
}

// Start and Stop load and unload by the property list's path, not by its label.
TEST_F(LaunchdServiceTest, StartLoadsAndStopUnloads) {
  ASSERT_TRUE(svc.Start().ok());
  ASSERT_TRUE(svc.Stop().ok());
  EXPECT_EQ(launchctl.calls(),
            (Calls{{"launchctl", "load", plistPath()}, {"launchctl", "unload", plistPath()}}));
}

// Not installed is an error. Otherwise launchctl list with the label reads as running when a PID
// appears and as stopped without one. Exit 113 for an unknown service also reads as stopped rather
// than as an error.
TEST_F(LaunchdServiceTest, QueryAsksForTheLabel) {
  ServiceState state;
  EXPECT_EQ(svc.Query(&state).message(), "service TarnVell is not installed");
  ASSERT_TRUE(svc.Install().ok());
  launchctl.answer("list", "{\n\t\"Label\" = \"TarnVell\";\n\t\"PID\" = 99;\n};\n", 0);
  ASSERT_TRUE(svc.Query(&state).ok());
  EXPECT_EQ(state, ServiceState::running);
  launchctl.answer("list", "{\n\t\"Label\" = \"TarnVell\";\n};\n", 0);
  ASSERT_TRUE(svc.Query(&state).ok());
  EXPECT_EQ(state, ServiceState::stopped);
  launchctl.answer("list", "Could not find service \"TarnVell\" in domain for system\n", 113);
  state = ServiceState::running;
  ASSERT_TRUE(svc.Query(&state).ok());
  EXPECT_EQ(state, ServiceState::stopped);
  EXPECT_EQ(launchctl.calls().back(), (std::vector<std::string>{"launchctl", "list", "TarnVell"}));
}

// Uninstall unloads once and deletes the file; unlike systemd there is no disable or reload step.
TEST_F(LaunchdServiceTest, UninstallUnloadsThenDeletes) {
  EXPECT_EQ(svc.Uninstall().message(), "service TarnVell is not installed");
  ASSERT_TRUE(svc.Install().ok());
  launchctl.clearCalls();
  ASSERT_TRUE(svc.Uninstall().ok());
  EXPECT_FALSE(fs::exists(plistPath()));
  EXPECT_EQ(launchctl.calls(), (Calls{{"launchctl", "unload", plistPath()}}));
}

// Executables that are empty or relative are refused. So are names that are empty, contain a slash
// or a space, or start with a dot or a dash, while the installed configuration yields a manager.
TEST(SystemServiceTest, RefusesAnUnusableConfiguration) {
  std::unique_ptr<ServiceManager> m;
  for (const char* exe : {"", "tarnvell", "./tarnvell"}) {
    EXPECT_FALSE(newSystemService(svcConfig(exe), &m).ok()) << exe;
  }
  for (const char* name : {"", "../evil", "a/b", "x y", ".hidden", "-n"}) {
    ServiceConfig c = kInstalled;
    c.Name = name;
    EXPECT_FALSE(newSystemService(c, &m).ok()) << name;
  }
  EXPECT_TRUE(newSystemService(kInstalled, &m).ok());
  EXPECT_NE(m, nullptr);
}

}  // namespace
}  // namespace tarnvell
