/*
 * Installs and removes the program as a system service through an InstallHost, whose fields supply
 * the paths and the system actions (own path, service manager, sleeping, probing the API, opening
 * a browser). install, uninstall and setup use only these fields, and systemInstallHost fills them
 * for this machine. install stops and unregisters any earlier service, copies the running
 * executable into the program directory, registers and starts the service, and polls the API
 * before making the desktop shortcut. Each failing step returns an error naming that step.
 */
#include "app/installer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "app/cli.h"
#include "app/httpclient.h"
#include "app/runtime.h"
#include "engine/files.h"
#include "engine/jsoncodec.h"
#include "system/exec.h"
#include "system/hosts.h"
#include "system/opener.h"
#include "system/shortcut.h"

namespace tarnvell {

namespace {

// The message reads "op path: reason", such as "open /usr/local/tarnvell/tarnvell.new: Permission
// denied".
Status sysError(const std::string& op, const std::string& path, int err) {
  return Status::Error(op + " " + path + ": " + strerror(err));
}

// Whether the state file in the data directory says that a lock runs. A file that is missing
// or cannot be decoded says no.
bool lockRuns(const std::string& dataDir) {
  std::string text;
  // A missing file, undecodable text or an exception from decodeState all count as no lock, so
  // uninstall goes ahead.
  if (!readWholeFile(dataDir + "/state.json", &text).ok()) return false;
  Data data;
  try {
    if (!decodeState(text, &data).ok()) return false;
  } catch (...) {
    return false;
  }
  return data.lock.active;
}

// Writes all of `text` to fd.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    // Interrupted calls are retried, and partial writes advance `data` until every byte is
    // written.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string installedProgram(const InstallHost& h) { return h.programDir + "/tarnvell"; }

std::string lastBytes(const std::string& text, size_t n) {
  // With text of 10 bytes and n = 4, the last 4 bytes are returned; when n is 10 or more, the
  // whole text is returned.
  return text.size() <= n ? text : text.substr(text.size() - n);
}

Status copyFile(const std::string& source, const std::string& destination) {
  // Only the path strings are compared. When the installed program runs install itself, there is
  // nothing to copy.
  if (source == destination) return Status::OK();
  const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", source, errno);
  // The copy goes to a temporary file that is then renamed over the destination, so the
  // destination is never half-written.
  const std::string temp = destination + ".new";
  // O_TRUNC discards a ".new" file left by an earlier attempt. O_NOFOLLOW makes the open fail when
  // that path is a symbolic link.
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (out < 0) {
    const int err = errno;
    close(in);
    return sysError("open", temp, err);
  }
  // The open mode applies only when the file is created; fchmod also sets the mode of a reused
  // ".new" file.
  fchmod(out, 0755);  // whatever the umask: every user may run `tarnvell status`
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means end of file and ends the loop below.
    if (n < 0 || (n > 0 && !writeAll(out, buf, static_cast<size_t>(n)))) {
      const int err = errno;
      close(in);
      close(out);
      return sysError(n < 0 ? "read" : "write", n < 0 ? source : temp, err);
    }
    if (n == 0) break;
  }
  // The copy must be on the disk before it takes the place of the old program.
  if (fsync(out) != 0) {
    const int err = errno;
    close(in);
    close(out);
    return sysError("fsync", temp, err);
  }
  close(out);
  unlink(destination.c_str());
  Status s;
  if (rename(temp.c_str(), destination.c_str()) != 0) s = sysError("rename", temp, errno);
  // The source stays open until here; when the rename fails, the ".new" file stays in place.
  close(in);
  return s;
}

void makeShortcut(const InstallHost& h) {
  // The result of the unlink and of writeShortcutFile is ignored.
  unlink(h.formerShortcut.c_str());
  writeShortcutFile(h.shortcut, h.shortcutText);
}

void removeShortcut(const InstallHost& h) { unlink(h.shortcut.c_str()); }

Status install(const InstallHost& h) {
  std::string self;
  Status s = h.selfPath(&self);
  if (!s.ok()) return s;

  s = makeDirs(h.programDir);
  // The hint is added as a second line of the error message.
  if (!s.ok()) return Status::Error(s.message() + "\n管理者として実行してください");

  std::unique_ptr<ServiceManager> svc;
  s = h.newService(svcConfig(installedProgram(h)), &svc);
  if (!s.ok()) return s;

  svc->Stop();  // there may be nothing to stop
  // Polls up to kStopChecks times, kStopPause apart, and stops at the first failed Query or state
  // other than running. Installing goes on even if the service still runs.
  for (int i = 0; i < kStopChecks; ++i) {
    ServiceState state;
    if (!svc->Query(&state).ok() || state != ServiceState::running) break;
    h.sleep(kStopPause);
  }
  svc->Uninstall();  // the definition of an earlier installation

  // After the last attempt fails, s holds that error. A pause follows every failed attempt, the
  // last one included.
  for (int i = 0; i < kCopyAttempts; ++i) {
    s = copyFile(self, installedProgram(h));
    if (s.ok()) break;
    h.sleep(kRetryPause);
  }
  if (!s.ok())
    return Status::Error("コピーに失敗: " + s.message() + "（管理者として実行してください）");

  for (int i = 0; i < kInstallAttempts; ++i) {
    s = svc->Install();
    if (s.ok()) break;
    h.sleep(kRetryPause);
  }
  if (!s.ok()) return Status::Error("サービス登録に失敗: " + s.message());

  s = svc->Start();
  if (!s.ok()) return Status::Error("起動に失敗: " + s.message());

  // The shortcut is made only once the API answers, and any HTTP status counts as an answer. Each
  // probe of systemInstallHost may take up to 5 seconds.
  for (int i = 0; i < kAPIAttempts; ++i) {
    if (h.probeAPI().ok()) {
      makeShortcut(h);
      return Status::OK();
    }
    h.sleep(kRetryPause);
  }
  // When the service log can be read, its last kLogTail bytes are appended under a header line;
  // otherwise the message stands alone.
  std::string tail;
  std::string log;
  if (readWholeFile(defaultDataDir() + "/service.log", &log).ok()) {
    tail = "\n--- 記録 ---\n" + lastBytes(log, kLogTail);
  }
  return Status::Error("サービスは登録できましたが、動き出しませんでした" + tail);
}

Status uninstall(const InstallHost& h) {
  // The check comes before anything is stopped, so a refused uninstall leaves the service running.
  if (lockRuns(defaultDataDir())) {
    return Status::Error(
        "集中中はアンインストールできません。タイマー終了後にもう一度実行してください");
  }
  std::unique_ptr<ServiceManager> svc;
  Status s = h.newService(svcConfig(installedProgram(h)), &svc);
  if (!s.ok()) return s;
  svc->Stop();
  // A failed Uninstall returns before the hosts file and the shortcut are touched; the results of
  // Stop and Remove are ignored.
  s = svc->Uninstall();
  if (!s.ok()) return s;
  Hosts(defaultHostsPath()).Remove();
  removeShortcut(h);
  return Status::OK();
}

void setup(const InstallHost& h) {
  std::cout << "メカツロをインストールしています…（数秒かかります）" << std::endl;
  // On failure the process ends here with status 1; on success the interface opens after a
  // one-second pause.
  exitOn(install(h));
  std::cout << "インストールしました。デスクトップの「メカツロ」からいつでも開けます。"
            << std::endl;
  h.sleep(std::chrono::seconds(1));
  h.open(kInterfaceURL);
  h.sleep(std::chrono::seconds(2));
}

InstallHost systemInstallHost() {
  InstallHost h;
  h.programDir = "/usr/local/tarnvell";
  const ShortcutPlaces places = systemShortcutPlaces();
  h.shortcut = places.path;
  h.formerShortcut = places.formerPath;
  h.shortcutText = systemShortcutText(kInterfaceURL);
  h.selfPath = ownExecutablePath;
  h.newService = newSystemService;
  h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  h.probeAPI = [] {
    HttpRequest req;
    req.target = "/api/state";
    req.limit = std::chrono::seconds(5);
    HttpAnswer answer;
    return httpExchange(req, &answer);
  };
  h.open = openUI;
  return h;
}

}  // namespace tarnvell
