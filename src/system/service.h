// The system's service manager, behind one narrow interface so that the installer can be run
// against a stand-in: launchd on macOS, systemd on Linux. The texts the managers are given (the
// launchd property list, the systemd unit) and the argument vectors of their commands are
// built by plain functions here, so that they can be checked on any system.
//
// A ServiceManager is not thread-safe; the command line uses one from one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/status.h"

namespace tarnvell {

// What the service manager is told about the service.
struct ServiceConfig {
  std::string Name;         // also the launchd label and the definition's file name
  std::string DisplayName;  //
  std::string Description;  //
  std::string Executable;   // the installed program's absolute path; empty for run and service
  std::vector<std::string> Arguments;
  // Options.
  std::string OnFailure;               // "restart"
  std::string OnFailureDelayDuration;  // "2s"
  bool KeepAlive = false;              // started again whenever it ends
  bool RunAtLoad = false;              // started at boot
};

// The one configuration every command that talks to the service manager uses.
ServiceConfig svcConfig(const std::string& executable);

enum class ServiceState { running, stopped };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Stops the service (launchd: unloads its definition).
  virtual Status Stop() = 0;
  // Running when the manager names a process of the service, stopped when it does not but the
  // definition exists; an error when the service is not installed.
  virtual Status Query(ServiceState* state) = 0;
  // Stops the service, then deletes its definition; an error when it cannot be deleted.
  virtual Status Uninstall() = 0;
  // Writes the definition (and registers it for boot); an error when one exists already.
  virtual Status Install() = 0;
  // Starts the service (launchd: loads its definition).
  virtual Status Start() = 0;
};

// Where a service manager keeps what it is given. The real places are in systemPlaces().
struct ServicePlaces {
  std::string definitionDir;  // "/Library/LaunchDaemons" or "/etc/systemd/system"
  std::string logDir;         // "/var/log": the service's standard output and error files
};

// "<logDir>/<Name>.out.log" and "<logDir>/<Name>.err.log".
std::string serviceOutPath(const ServiceConfig& c, const std::string& logDir);
std::string serviceErrPath(const ServiceConfig& c, const std::string& logDir);

// ---- launchd ----

// The launchd property list for the service, with Disabled, KeepAlive, Label,
// ProgramArguments, RunAtLoad, SessionCreate and the two output paths, in that order.
std::string launchdPlist(const ServiceConfig& c, const std::string& logDir);
// Whether the output of `launchctl list <label>` names a process of the service.
bool launchctlListHasPID(const std::string& output);

class LaunchdService : public ServiceManager {
 public:
  LaunchdService(ServiceConfig config, ServicePlaces places);
  Status Stop() override;
  Status Query(ServiceState* state) override;
  Status Uninstall() override;
  Status Install() override;
  Status Start() override;

  // "<definitionDir>/<Name>.plist".
  std::string definitionPath() const;
  // The argument vectors of the launchctl commands.
  std::vector<std::string> loadCommand() const;
  std::vector<std::string> unloadCommand() const;
  std::vector<std::string> listCommand() const;

 private:
  ServiceConfig config_;
  ServicePlaces places_;
};

// ---- systemd ----

// The systemd unit for the service: runs the executable with its arguments as root, starts it
// again two seconds after it ends however often that happens, appends its output to the two
// files in logDir and is wanted by multi-user.target. Fails for a value that cannot be put in
// a unit (a control character such as a line feed).
Status systemdUnit(const ServiceConfig& c, const std::string& logDir, std::string* unit);

class SystemdService : public ServiceManager {
 public:
  SystemdService(ServiceConfig config, ServicePlaces places);
  Status Stop() override;
  Status Query(ServiceState* state) override;
  Status Uninstall() override;
  Status Install() override;
  Status Start() override;

  // "<definitionDir>/<Name>.service".
  std::string definitionPath() const;
  // The argument vector of `systemctl <verb> <Name>.service --no-ask-password` (without the
  // unit's name when verb is "daemon-reload").
  std::vector<std::string> systemctl(const std::string& verb) const;

 private:
  ServiceConfig config_;
  ServicePlaces places_;
};

// The places of this system's service manager.
ServicePlaces systemServicePlaces();
// This system's service manager for the configuration: launchd on macOS, systemd elsewhere.
// Fails on an unusable configuration (no name, or a relative executable).
Status newSystemService(const ServiceConfig& config, std::unique_ptr<ServiceManager>* out);

// Text made safe for an XML element or attribute value (& < > " ' escaped).
std::string xmlEscape(std::string_view s);

}  // namespace tarnvell
