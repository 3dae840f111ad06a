// Showing the interface in a browser: on macOS through `open` (Google Chrome as an application
// window, else the default browser), on Linux Google Chrome or Chromium as an application
// window, else xdg-open. Run as root under sudo, the browser runs as the user who ran sudo;
// as root without such a user, no browser is started.
#pragma once

#include <string>
#include <vector>

#include "system/hosts.h"

namespace tarnvell {

struct OpenerPlan {
  // Tried in order until one succeeds; the last one's outcome does not matter.
  std::vector<std::vector<std::string>> commands;
  // macOS's `open` hands the address over and ends: it is waited for and must end with status
  // 0. A browser started directly on Linux keeps running: it is left running, and succeeds
  // when it could be started.
  bool wait = false;
};

OpenerPlan openerPlan(HostSystem system, const std::string& url);

// Runs this system's plan for the address. Never fails; false when nothing could be started.
bool openInBrowser(const std::string& url);

}  // namespace tarnvell
