/*
 * Builds the program's system service and manages it through the platform's service manager. Plain
 * functions turn a ServiceConfig into a launchd property list or a systemd unit, and into the
 * argument vectors of launchctl and systemctl. LaunchdService and SystemdService run those
 * commands through runProgramOutput. newSystemService checks the name and the executable path
 * before choosing the manager for the build platform, so a manager it returns always holds a valid
 * name and an absolute program path. Install writes the definition through writeNewFile, which
 * refuses a file that already exists. The plist and the unit take their log paths from the same
 * two path functions.
 */
#include "system/service.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "system/exec.h"

namespace tarnvell {

namespace {

// Gives "<op> <path>: " followed by the system's text for `err`, such as "remove
// /etc/systemd/system/TarnVell.service: " plus the text for ENOENT.
Status sysError(std::string_view op, const std::string& path, int err) {
  return Status::Error(std::string(op) + " " + path + ": " + strerror(err));
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link at the path still counts as existing,
  // and Install refuses it.
  return lstat(path.c_str(), &st) == 0;
}

Status notInstalled(const ServiceConfig& c) {
  return Status::Error("service " + c.Name + " is not installed");
}

// Creates `path` (which must not exist) with the permission bits 0644 and writes `text` into
// it, synced; a failed write leaves no file behind.
Status writeNewFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path, errno);
  fchmod(fd, 0644);  // whatever the umask
  Status s;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried from the same offset, without counting it as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s = sysError("write", path, errno);
      break;
    }
    // A short write only advances the offset; the loop resumes with the bytes that are left.
    done += static_cast<size_t>(n);
  }
  // fsync runs only when every byte was written, so the first error is the one reported.
  if (s.ok() && fsync(fd) != 0) s = sysError("fsync", path, errno);
  // close runs on every path so the descriptor is not leaked; its error is kept only when nothing
  // failed before.
  if (close(fd) != 0 && s.ok()) s = sysError("close", path, errno);
  // O_EXCL guaranteed this call created the file, so on failure only this call's own partial file
  // is removed.
  if (!s.ok()) unlink(path.c_str());
  return s;
}

Status removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return sysError("remove", path, errno);
  return Status::OK();
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    // Bytes below 0x20 (tab, line feed and carriage return included) and DEL count as control
    // characters; UTF-8 bytes of 0x80 and above pass because `c` is unsigned.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A value for a unit setting: systemd replaces "%n", "%h" and the like in it, so every "%" is
// doubled.
std::string unitValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    // For example, "50%" becomes "50%%".
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

// One word of an ExecStart= command line, as systemd splits and expands it: plain words stay
// as they are, anything else is put in double quotes with backslash and quote escaped; "%"
// and "$" are doubled so that no "%" sequence or variable is replaced.
std::string execWord(std::string_view s) {
  // An empty string is never plain, so it comes out as "" and stays one empty word instead of
  // vanishing from the command line.
  bool plain = !s.empty();
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' ||
                    c == ':' || c == '=' || c == '@';
    if (!ok) plain = false;
  }
  std::string out;
  if (!plain) out.push_back('"');
  for (char c : s) {
    // The plain set has no "%" or "$", so doubling only happens inside quotes: `a b$` becomes `"a
    // b$$"`, and `my "app"` becomes `"my \"app\""`.
    if (c == '%' || c == '$') out.push_back(c);
    if (!plain && (c == '\\' || c == '"')) out.push_back('\\');
    out.push_back(c);
  }
  if (!plain) out.push_back('"');
  return out;
}

// "2s" -> "2"; any other form is passed on as it is (systemd reads "2s" as well).
std::string restartSeconds(const std::string& duration) {
  // The first non-digit must be the final 's': "10s" gives "10", while "s" (too short), "2.5s"
  // (first non-digit at 1) and "1min" are returned unchanged.
  if (duration.size() > 1 && duration.back() == 's' &&
      duration.find_first_not_of("0123456789") == duration.size() - 1) {
    return duration.substr(0, duration.size() - 1);
  }
  return duration;
}

bool validName(const std::string& name) {
  // The name becomes a file name and a command argument. Rejecting "/" keeps it inside
  // definitionDir, and rejecting a leading "-" keeps it from looking like an option.
  if (name.empty() || name[0] == '.' || name[0] == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Works byte by byte, so UTF-8 text passes through untouched; "a<b&c" becomes "a&lt;b&amp;c".
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// KeepAlive and RunAtLoad are both set, so systemdUnit writes Restart=always,
// StartLimitIntervalSec=0 and RestartSec=2, and an [Install] section, and Install also enables the
// unit.
ServiceConfig svcConfig(const std::string& executable) {
  ServiceConfig c;
  c.Name = "TarnVell";
  c.DisplayName = "Mekatsuro";
  c.Description = "メカツロ：タイマー中は SNS・動画・ゲームをブロックします";
  c.Executable = executable;
  c.Arguments = {"service"};
  c.OnFailure = "restart";
  c.OnFailureDelayDuration = "2s";
  c.KeepAlive = true;
  c.RunAtLoad = true;
  return c;
}

std::string serviceOutPath(const ServiceConfig& c, const std::string& logDir) {
  return logDir + "/" + c.Name + ".out.log";
}

std::string serviceErrPath(const ServiceConfig& c, const std::string& logDir) {
  return logDir + "/" + c.Name + ".err.log";
}

// ---- launchd ----

std::string launchdPlist(const ServiceConfig& c, const std::string& logDir) {
  const auto boolean = [](bool b) { return b ? "<true/>" : "<false/>"; };
  std::string p;
  p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  p += "<plist version=\"1.0\">\n";
  p += "<dict>\n";
  // Keys are written in alphabetical order; Disabled and SessionCreate are fixed to false whatever
  // the configuration holds.
  p += "\t<key>Disabled</key>\n\t<false/>\n";
  p += std::string("\t<key>KeepAlive</key>\n\t") + boolean(c.KeepAlive) + "\n";
  p += "\t<key>Label</key>\n\t<string>" + xmlEscape(c.Name) + "</string>\n";
  p += "\t<key>ProgramArguments</key>\n\t<array>\n";
  // The executable is the first element of ProgramArguments, followed by Arguments in order, each
  // escaped for XML.
  p += "\t\t<string>" + xmlEscape(c.Executable) + "</string>\n";
  for (const auto& a : c.Arguments) p += "\t\t<string>" + xmlEscape(a) + "</string>\n";
  p += "\t</array>\n";
  p += std::string("\t<key>RunAtLoad</key>\n\t") + boolean(c.RunAtLoad) + "\n";
  p += "\t<key>SessionCreate</key>\n\t<false/>\n";
  p += "\t<key>StandardErrorPath</key>\n\t<string>" + xmlEscape(serviceErrPath(c, logDir)) +
       "</string>\n";
  p += "\t<key>StandardOutPath</key>\n\t<string>" + xmlEscape(serviceOutPath(c, logDir)) +
       "</string>\n";
  p += "</dict>\n";
  p += "</plist>\n";
  return p;
}

bool launchctlListHasPID(const std::string& output) {
  // A loaded job with a process shows a line `"PID" = 1234;`.
  size_t pos = 0;
  // For `"PID" = 1234;` the scan passes the key, blanks, "=", blanks and four digits, and then
  // finds ";". `"PID" = ;` fails because no digits are found.
  while ((pos = output.find("\"PID\"", pos)) != std::string::npos) {
    pos += 5;
    size_t i = pos;
    while (i < output.size() && (output[i] == ' ' || output[i] == '\t')) ++i;
    // `pos` has already moved past the key, so `continue` searches further on and the loop ends.
    if (i >= output.size() || output[i] != '=') continue;
    ++i;
    while (i < output.size() && (output[i] == ' ' || output[i] == '\t')) ++i;
    size_t digits = 0;
    while (i + digits < output.size() && output[i + digits] >= '0' && output[i + digits] <= '9') {
      ++digits;
    }
    if (digits > 0 && i + digits < output.size() && output[i + digits] == ';') return true;
  }
  return false;
}

LaunchdService::LaunchdService(ServiceConfig config, ServicePlaces places)
    : config_(std::move(config)), places_(std::move(places)) {}

std::string LaunchdService::definitionPath() const {
  return places_.definitionDir + "/" + config_.Name + ".plist";
}

std::vector<std::string> LaunchdService::loadCommand() const {
  return {"launchctl", "load", definitionPath()};
}

std::vector<std::string> LaunchdService::unloadCommand() const {
  return {"launchctl", "unload", definitionPath()};
}

std::vector<std::string> LaunchdService::listCommand() const {
  return {"launchctl", "list", config_.Name};
}

Status LaunchdService::Stop() {
  std::string out;
  // The command's output is captured but discarded; only its status is returned.
  return runProgramOutput(unloadCommand(), &out);
}

Status LaunchdService::Query(ServiceState* state) {
  if (!exists(definitionPath())) return notInstalled(config_);
  std::string out;
  // Any failure of `launchctl list` is read as stopped rather than returned as an error.
  const bool listed = runProgramOutput(listCommand(), &out).ok();
  *state = listed && launchctlListHasPID(out) ? ServiceState::running : ServiceState::stopped;
  return Status::OK();
}

Status LaunchdService::Uninstall() {
  Stop();  // there may be nothing loaded
  if (!exists(definitionPath())) return notInstalled(config_);
  return removeFile(definitionPath());
}

Status LaunchdService::Install() {
  // This check lets the message name the path; the O_EXCL in writeNewFile still catches a file
  // that appears in between.
  if (exists(definitionPath())) {
    return Status::Error("service " + config_.Name + " is already installed: " + definitionPath());
  }
  // Only writes the plist; loading it is left to Start.
  return writeNewFile(definitionPath(), launchdPlist(config_, places_.logDir));
}

Status LaunchdService::Start() {
  std::string out;
  return runProgramOutput(loadCommand(), &out);
}

// ---- systemd ----

Status systemdUnit(const ServiceConfig& c, const std::string& logDir, std::string* unit) {
  // Every written value is checked, arguments included, because a line feed would end the setting
  // and begin a new line of the unit. DisplayName is not written, and OnFailure is only compared.
  std::vector<std::string> values = {c.Name, c.Description, c.Executable, logDir,
                                     c.OnFailureDelayDuration};
  values.insert(values.end(), c.Arguments.begin(), c.Arguments.end());
  for (const auto& v : values) {
    if (hasControl(v)) return Status::Error("a control character cannot go into a systemd unit");
  }
  // With Executable "/opt/t v/bin" and Arguments {"service"}, this gives ExecStart=`"/opt/t v/bin"
  // service`.
  std::string exec = execWord(c.Executable);
  for (const auto& a : c.Arguments) {
    exec += ' ';
    exec += execWord(a);
  }

  std::string u;
  u += "[Unit]\n";
  u += "Description=" + unitValue(c.Description) + "\n";
  if (c.KeepAlive) u += "StartLimitIntervalSec=0\n";  // never give up restarting
  u += "\n[Service]\n";
  u += "Type=simple\n";
  u += "User=root\n";
  u += "ExecStart=" + exec + "\n";
  // KeepAlive overrides OnFailure; with neither set, no Restart line is written.
  if (c.KeepAlive) {
    u += "Restart=always\n";
  } else if (c.OnFailure == "restart") {
    u += "Restart=on-failure\n";
  }
  if (!c.OnFailureDelayDuration.empty()) {
    // "2s" gives "RestartSec=2".
    u += "RestartSec=" + unitValue(restartSeconds(c.OnFailureDelayDuration)) + "\n";
  }
  u += "StandardOutput=append:" + unitValue(serviceOutPath(c, logDir)) + "\n";
  u += "StandardError=append:" + unitValue(serviceErrPath(c, logDir)) + "\n";
  // Without RunAtLoad there is no [Install] section, and Install then never calls enable.
  if (c.RunAtLoad) u += "\n[Install]\nWantedBy=multi-user.target\n";
  *unit = std::move(u);
  return Status::OK();
}

SystemdService::SystemdService(ServiceConfig config, ServicePlaces places)
    : config_(std::move(config)), places_(std::move(places)) {}

std::string SystemdService::definitionPath() const {
  return places_.definitionDir + "/" + config_.Name + ".service";
}

std::vector<std::string> SystemdService::systemctl(const std::string& verb) const {
  // Without administrator rights systemctl would ask for a password through the desktop;
  // the installer wants the refusal instead.
  if (verb == "daemon-reload") return {"systemctl", verb, "--no-ask-password"};
  // systemctl("stop") gives {"systemctl", "stop", "TarnVell.service", "--no-ask-password"} for the
  // name from svcConfig.
  return {"systemctl", verb, config_.Name + ".service", "--no-ask-password"};
}

Status SystemdService::Stop() {
  std::string out;
  return runProgramOutput(systemctl("stop"), &out);
}

Status SystemdService::Query(ServiceState* state) {
  if (!exists(definitionPath())) return notInstalled(config_);
  std::string out;
  // The status is not checked first, because is-active also fails for a stopped unit; the first
  // line of the output decides instead.
  Status s = runProgramOutput(systemctl("is-active"), &out);
  // is-active prints the unit's state and ends with status 0 only for "active".
  const std::string word = out.substr(0, out.find('\n'));
  if (word == "active" || word == "reloading" || word == "deactivating") {
    *state = ServiceState::running;
    return Status::OK();
  }
  if (word == "inactive" || word == "failed" || word == "activating" || word == "unknown" ||
      word == "maintenance") {
    *state = ServiceState::stopped;
    return Status::OK();
  }
  // Only an unknown word, empty included, is an error; systemctl's own failure is preferred to the
  // generic message.
  return s.ok() ? Status::Error("systemctl is-active: unexpected answer " + word) : s;
}

Status SystemdService::Uninstall() {
  if (!exists(definitionPath())) return notInstalled(config_);
  std::string out;
  // The results of stop and disable are ignored; only the removal of the file decides the outcome.
  runProgramOutput(systemctl("stop"), &out);
  runProgramOutput(systemctl("disable"), &out);
  Status s = removeFile(definitionPath());
  if (!s.ok()) return s;
  // The reload makes systemd drop the removed unit; its failure is not reported.
  runProgramOutput(systemctl("daemon-reload"), &out);
  return Status::OK();
}

Status SystemdService::Install() {
  if (exists(definitionPath())) {
    return Status::Error("service " + config_.Name + " is already installed: " + definitionPath());
  }
  std::string unit;
  // A control character fails here, before any file is written.
  Status s = systemdUnit(config_, places_.logDir, &unit);
  if (!s.ok()) return s;
  s = writeNewFile(definitionPath(), unit);
  if (!s.ok()) return s;
  std::string out;
  s = runProgramOutput(systemctl("daemon-reload"), &out);
  // Enable runs only after a successful reload, and only when the unit has an [Install] section.
  if (s.ok() && config_.RunAtLoad) s = runProgramOutput(systemctl("enable"), &out);
  if (!s.ok()) {
    // Leave nothing half registered, so that a second attempt starts afresh.
    unlink(definitionPath().c_str());
    // The reload after unlinking makes systemd forget the withdrawn unit; its result is ignored so
    // that `s` keeps the first error.
    runProgramOutput(systemctl("daemon-reload"), &out);
  }
  // Install never starts the service; that is left to Start.
  return s;
}

Status SystemdService::Start() {
  std::string out;
  return runProgramOutput(systemctl("start"), &out);
}

ServicePlaces systemServicePlaces() {
#if defined(__APPLE__)
  // The first value is definitionDir and the second is logDir.
  return {"/Library/LaunchDaemons", "/var/log"};
#else
  return {"/etc/systemd/system", "/var/log"};
#endif
}

Status newSystemService(const ServiceConfig& config, std::unique_ptr<ServiceManager>* out) {
  if (!validName(config.Name)) return Status::Error("invalid service name: " + config.Name);
  // Only the first character is checked; any path starting with "/" counts as absolute.
  if (config.Executable.empty() || config.Executable[0] != '/') {
    return Status::Error("the service's program needs an absolute path: " + config.Executable);
  }
#if defined(__APPLE__)
  *out = std::make_unique<LaunchdService>(config, systemServicePlaces());
#else
  *out = std::make_unique<SystemdService>(config, systemServicePlaces());
#endif
  return Status::OK();
}

}  // namespace tarnvell
