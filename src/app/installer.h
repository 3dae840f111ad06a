// The installer and uninstaller: copy the running program to its fixed place, register it with
// the system's service manager as a boot-time daemon, start it, wait until its API answers and
// leave a web shortcut; and remove all that again, refusing while a lock runs.
//
// Everything they touch on the computer comes in through InstallHost, so that the flows can be
// run against scratch folders, a recording service manager and a sleeper that does not sleep.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/status.h"
#include "system/service.h"

namespace tarnvell {

// The pauses and attempts of the installer.
inline constexpr int kStopChecks = 40;
inline constexpr auto kStopPause = std::chrono::milliseconds(250);
inline constexpr int kCopyAttempts = 20;
inline constexpr int kInstallAttempts = 20;
inline constexpr auto kRetryPause = std::chrono::milliseconds(500);
inline constexpr int kAPIAttempts = 30;
inline constexpr size_t kLogTail = 1500;

// What the installer and the uninstaller work on.
struct InstallHost {
  std::string programDir;      // "/usr/local/tarnvell"; the program goes in as "tarnvell"
  std::string shortcut;        // the web shortcut
  std::string formerShortcut;  // the web shortcut of the former name
  std::string shortcutText;    // its content
  // The absolute path of the running program file.
  std::function<Status(std::string*)> selfPath;
  // The service manager for a configuration.
  std::function<Status(const ServiceConfig&, std::unique_ptr<ServiceManager>*)> newService;
  std::function<void(std::chrono::milliseconds)> sleep;
  // One GET of the state document; ok when any answer came, whatever its status.
  std::function<Status()> probeAPI;
  // Shows the interface's address in a browser; never fails.
  std::function<void(const std::string&)> open;
};

// The real places, service manager, clock, API and browser of this computer.
InstallHost systemInstallHost();

// "<programDir>/tarnvell".
std::string installedProgram(const InstallHost& h);

Status install(const InstallHost& h);
Status uninstall(const InstallHost& h);
// Installs, then opens the interface; ends the process through exitOn when installing fails.
void setup(const InstallHost& h);

// Copies source to destination through "<destination>.new" (permission bits 0755), which is
// then renamed over the destination. Does nothing when the two paths are the same text.
Status copyFile(const std::string& source, const std::string& destination);
// Deletes the shortcut of the former name and writes the web shortcut; failures are ignored.
void makeShortcut(const InstallHost& h);
// Deletes the web shortcut; failures are ignored.
void removeShortcut(const InstallHost& h);

// The last `n` bytes of the text (all of it when shorter).
std::string lastBytes(const std::string& text, size_t n);

}  // namespace tarnvell
