// The web shortcut to the interface: a ".webloc" property list in /Applications on macOS, a
// desktop entry in /usr/share/applications on Linux. The texts are plain functions so that
// both can be checked on any system.
#pragma once

#include <string>

#include "engine/status.h"
#include "system/hosts.h"

namespace tarnvell {

struct ShortcutPlaces {
  std::string path;        // the shortcut
  std::string formerPath;  // the shortcut of the program's former name, removed at install
};

ShortcutPlaces shortcutPlaces(HostSystem system);
// The places on this system.
ShortcutPlaces systemShortcutPlaces();

// The ".webloc" property list that opens `url`.
std::string weblocText(const std::string& url);
// The desktop entry that opens `url` in the default browser.
std::string desktopEntryText(const std::string& url);
// The shortcut's content on `system`.
std::string shortcutText(HostSystem system, const std::string& url);
// The shortcut's content on this system.
std::string systemShortcutText(const std::string& url);

// Creates or replaces `path` with `text`, permission bits 0644.
Status writeShortcutFile(const std::string& path, const std::string& text);

}  // namespace tarnvell
