/*
 * Tests how shortcuts are built and written: the plist URL text and the desktop entry text, the
 * per-host choice made by shortcutText, the install paths from shortcutPlaces, and how
 * writeShortcutFile handles files. The text tests check that an unusual address cannot escape its
 * XML string or its Exec line. The file tests use a ScratchDir to check the file mode,
 * replacement, a missing parent directory and a symbolic link already at the path.
 */
#include "system/shortcut.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/fakes.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
namespace fs = std::filesystem;

TEST(ShortcutTest, Webloc) {
  EXPECT_EQ(weblocText("http://127.0.0.1:47615/"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict><key>URL</key><string>http://127.0.0.1:47615/"
            "</string></dict></plist>\n");
  // On macOS, shortcutText must produce exactly the webloc text.
  EXPECT_EQ(shortcutText(HostSystem::macOS, "http://x/"), weblocText("http://x/"));
}

TEST(ShortcutTest, DesktopEntry) {
  EXPECT_EQ(desktopEntryText("http://127.0.0.1:47615/"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=メカツロ\n"
            "Comment=メカツロ：タイマー中は SNS・動画・ゲームをブロックします\n"
            "Exec=xdg-open http://127.0.0.1:47615/\n"
            "Terminal=false\n"
            "Categories=Utility;\n");
  EXPECT_EQ(shortcutText(HostSystem::Linux, "http://x/"), desktopEntryText("http://x/"));
}

TEST(ShortcutTest, AnAddressStaysOneValue) {
  // The characters <, > and & must be XML-escaped so the address stays inside one string element.
  EXPECT_THAT(weblocText("http://x/?a=<b>&c"),
              ::testing::HasSubstr("<string>http://x/?a=&lt;b&gt;&amp;c</string>"));
  // The newline is dropped and %u is doubled to %%u, so the address cannot add a second Exec key
  // or a field code.
  const std::string entry = desktopEntryText("http://x/%u\nExec=evil");
  EXPECT_THAT(entry, ::testing::HasSubstr("Exec=xdg-open http://x/%%uExec=evil\n"));
  EXPECT_EQ(entry.find("\nExec=evil"), std::string::npos);
}

TEST(ShortcutTest, Places) {
  EXPECT_EQ(shortcutPlaces(HostSystem::macOS).path, "/Applications/メカツロ.webloc");
  EXPECT_EQ(shortcutPlaces(HostSystem::macOS).formerPath, "/Applications/タルンベル.webloc");
  EXPECT_EQ(shortcutPlaces(HostSystem::Linux).path, "/usr/share/applications/メカツロ.desktop");
}

TEST(ShortcutTest, WrittenWithMode0644AndReplaced) {
  ScratchDir dir;
  const std::string path = dir.file("s.webloc");
  // A strict umask of 077 shows that 0644 is set explicitly, not taken from the process umask.
  const mode_t old = umask(077);
  ASSERT_TRUE(writeShortcutFile(path, "a much longer first content").ok());
  // The shorter second write leaves no tail of the first content, so the file is replaced, not
  // partly overwritten.
  ASSERT_TRUE(writeShortcutFile(path, "second").ok());
  umask(old);
  EXPECT_EQ(readFile(path), "second");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A missing parent directory makes the write fail.
  EXPECT_FALSE(writeShortcutFile(dir.file("none/s.webloc"), "x").ok());
}

TEST(ShortcutTest, ALinkInItsPlaceIsNotFollowed) {
  ScratchDir dir;
  writeFile(dir.file("target"), "keep");
  fs::create_symlink(dir.file("target"), dir.file("s.webloc"));
  // The write is refused, and the file the link points to keeps its content.
  EXPECT_FALSE(writeShortcutFile(dir.file("s.webloc"), "x").ok());
  EXPECT_EQ(readFile(dir.file("target")), "keep");
}

}  // namespace
}  // namespace tarnvell
