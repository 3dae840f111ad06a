/*
 * Writes the web shortcut that opens the interface. shortcutPlaces gives the paths for each
 * system, shortcutText chooses between the .webloc property list and the desktop entry, and
 * writeShortcutFile puts the text on disk. The variants without a system argument fix the choice
 * to the build platform through kThisSystem, while the HostSystem variants build either form
 * anywhere. Unlike the service definition, an existing shortcut is overwritten in place.
 */
#include "system/shortcut.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/service.h"

namespace tarnvell {

namespace {

// A value in a desktop entry: no line breaks, and in Exec a "%" is written "%%" (field codes).
std::string entryValue(const std::string& s, bool exec) {
  std::string out;
  for (char c : s) {
    // Line breaks are dropped, not escaped: "a\nb" becomes "ab". With `exec` set, "x%y" becomes
    // "x%%y".
    if (c == '\n' || c == '\r') continue;
    if (exec && c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

#if defined(__APPLE__)
constexpr HostSystem kThisSystem = HostSystem::macOS;
#else
constexpr HostSystem kThisSystem = HostSystem::Linux;
#endif

}  // namespace

ShortcutPlaces shortcutPlaces(HostSystem system) {
  switch (system) {
    case HostSystem::macOS:
      return {"/Applications/メカツロ.webloc", "/Applications/タルンベル.webloc"};
    case HostSystem::Linux:
      return {"/usr/share/applications/メカツロ.desktop",
              "/usr/share/applications/タルンベル.desktop"};
  }
  // This is reached only for a HostSystem value outside both cases, and it gives empty paths.
  return {};
}

ShortcutPlaces systemShortcutPlaces() { return shortcutPlaces(kThisSystem); }

std::string weblocText(const std::string& url) {
  // The URL is escaped for XML, so "&" in a query string becomes "&amp;".
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict><key>URL</key><string>" +
         xmlEscape(url) + "</string></dict></plist>\n";
}

std::string desktopEntryText(const std::string& url) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=メカツロ\n"
         "Comment=メカツロ：タイマー中は SNS・動画・ゲームをブロックします\n"
         "Exec=xdg-open " +
         entryValue(url, true) +
         "\n"
         "Terminal=false\n"
         "Categories=Utility;\n";
}

std::string shortcutText(HostSystem system, const std::string& url) {
  // Any system other than macOS gets the desktop entry.
  return system == HostSystem::macOS ? weblocText(url) : desktopEntryText(url);
}

std::string systemShortcutText(const std::string& url) { return shortcutText(kThisSystem, url); }

Status writeShortcutFile(const std::string& path, const std::string& text) {
  // O_TRUNC replaces an existing shortcut. O_NOFOLLOW makes open fail when the last component is a
  // symbolic link, so the text is never written through a link.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Status::Error("open " + path + ": " + strerror(errno));
  // The mode given to open applies only to a new file, so fchmod also sets 0644 on a file that is
  // being replaced.
  fchmod(fd, 0644);
  Status s;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s = Status::Error("write " + path + ": " + strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // There is no fsync here, and a failed write leaves the truncated or partly written file in
  // place; a close error is reported only when every write succeeded.
  if (close(fd) != 0 && s.ok()) s = Status::Error("close " + path + ": " + strerror(errno));
  return s;
}

}  // namespace tarnvell
