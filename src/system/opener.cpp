/*
 * Builds each system's list of browser commands and starts the first that works: openInBrowser
 * asks invokingUser who should run it, then tries each command through launchProgram with the
 * plan's wait flag.
 */
#include "system/opener.h"

#include <stdlib.h>
#include <unistd.h>

#include "engine/log.h"
#include "system/exec.h"

namespace tarnvell {

OpenerPlan openerPlan(HostSystem system, const std::string& url) {
  switch (system) {
    case HostSystem::macOS:
      return {{{"open", "-na", "Google Chrome", "--args", "--app=" + url}, {"open", url}}, true};
    case HostSystem::Linux:
      return {{{"google-chrome", "--app=" + url}, {"chromium", "--app=" + url}, {"xdg-open", url}},
              false};
  }
  // Reached only for a value outside the enum; the empty plan has no commands, so openInBrowser
  // would return false.
  return {};
}

bool openInBrowser(const std::string& url) {
#if defined(__APPLE__)
  const OpenerPlan plan = openerPlan(HostSystem::macOS, url);
#else
  const OpenerPlan plan = openerPlan(HostSystem::Linux, url);
#endif
  RunAs user;
  const RunAs* as = nullptr;
  switch (invokingUser(geteuid(), getenv("SUDO_UID"), getenv("SUDO_GID"), &user)) {
    case Invoker::self:
      break;
    case Invoker::user:
      as = &user;
      break;
    case Invoker::nobody:
      logLine("ブラウザは管理者としては開きません。" + url + " を開いてください");
      return false;
  }
  for (const auto& argv : plan.commands) {
    // With as left nullptr, the command runs as this process's own user.
    if (launchProgram(argv, as, plan.wait).ok()) return true;
  }
  return false;
}

}  // namespace tarnvell
