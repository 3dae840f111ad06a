/*
 * Checks UpdateSettings. Only the fields given in the options change, and category switches merge
 * into the existing map. Own sites and games are normalised, deduplicated and sorted. Every
 * accepted call saves state.json, and any call is refused while a lock runs. The fixture
 * constructor builds one engine per test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/catalogue.h"
#include "engine/engine.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() : clock(testEpoch()) {
    EXPECT_TRUE(
        Engine::NewEngine(dir.path().string(), &blocker, &clock, fx.effects(), &engine).ok());
  }
  std::string file() { return readFile(dir.file("state.json")); }

  ScratchDir dir;
  FakeClock clock;
  RecordingBlocker blocker;
  RecordingEffects fx;
  std::unique_ptr<Engine> engine;
};

// Giving only shopping leaves video on and news off as in the defaults, and the earlier custom
// lists stay.
TEST_F(SettingsTest, OnlyEnabledGivenSwitchesThatCategoryAndKeepsTheRest) {
  ASSERT_TRUE(
      engine->UpdateSettings({.customSites = Strings{"a.com"}, .customGames = Strings{"abc"}})
          .ok());
  ASSERT_TRUE(
      engine->UpdateSettings({.enabled = std::map<std::string, bool>{{"shopping", true}}}).ok());
  const Settings s = engine->snapshot().settings;
  EXPECT_TRUE(s.enabled.at("shopping"));
  EXPECT_TRUE(s.enabled.at("video"));
  EXPECT_FALSE(s.enabled.at("news"));
  EXPECT_THAT(items(s.customSites), ElementsAre("a.com"));
  EXPECT_THAT(items(s.customGames), ElementsAre("abc"));
  EXPECT_NE(file().find("\"shopping\": true"), std::string::npos);
}

TEST_F(SettingsTest, UnknownCategoriesAreIgnoredButTheCallSaves) {
  // The state file is deleted first. The call writes it again although its one change, an unknown
  // category, is dropped.
  std::remove(dir.file("state.json").c_str());
  ASSERT_TRUE(
      engine->UpdateSettings({.enabled = std::map<std::string, bool>{{"retro", true}}}).ok());
  EXPECT_EQ(engine->snapshot().settings.enabled.count("retro"), 0u);
  EXPECT_NE(file(), "");
}

// Scheme, path, port, case and surrounding spaces are stripped, so both zeta entries merge.
// "nodot", the empty entry and the other listed hosts are dropped.
TEST_F(SettingsTest, OwnSitesAreNormalisedFilteredDedupedAndSorted) {
  ASSERT_TRUE(
      engine
          ->UpdateSettings(
              {.customSites = Strings{"  HTTPS://Zeta.example.com/path  ", "zeta.example.com:80",
                                      "alpha.org", "nodot", "maps.google.com", "www.city.lg.jp",
                                      "mhlw.go.jp", "ntfy.sh", "push.example.net", ""}})
          .ok());
  EXPECT_THAT(items(engine->snapshot().settings.customSites),
              ElementsAre("alpha.org", "push.example.net", "zeta.example.com"));
  // Given as an empty list, the list empties; not given, it stays.
  ASSERT_TRUE(engine->UpdateSettings({.customGames = Strings{"abc"}}).ok());
  EXPECT_EQ(items(engine->snapshot().settings.customSites).size(), 3u);
  // An empty list differs from an absent one: it is stored and written as [] rather than null.
  ASSERT_TRUE(engine->UpdateSettings({.customSites = Strings{}}).ok());
  EXPECT_TRUE(engine->snapshot().settings.customSites.has_value());
  EXPECT_TRUE(items(engine->snapshot().settings.customSites).empty());
  EXPECT_NE(file().find("\"customSites\": []"), std::string::npos);
}

// "ab" has two bytes and "  " trims to nothing, so both go, while "原" is three bytes in UTF-8 and
// stays. Trimmed "mygame" merges with its twin but "Mygame" stays separate. Byte order puts the
// capital first and the UTF-8 character last.
TEST_F(SettingsTest, OwnGamesAreTrimmedAtLeastThreeBytesAndKeepTheirCase) {
  ASSERT_TRUE(engine
                  ->UpdateSettings({.customGames = Strings{"ab", "  mygame  ", "mygame", "Mygame",
                                                           "原", "  ", "a b"}})
                  .ok());
  EXPECT_THAT(items(engine->snapshot().settings.customGames),
              ElementsAre("Mygame", "a b", "mygame", "原"));
}

TEST_F(SettingsTest, RefusedDuringALockWhateverTheBody) {
  ASSERT_TRUE(engine->Start(25, false).ok());
  const std::string before = file();
  // Even an empty update is refused, and the file stays the same byte for byte.
  EXPECT_EQ(engine->UpdateSettings({}).message(), "集中中はブロックリストを変更できません");
  EXPECT_EQ(engine->UpdateSettings({.customSites = Strings{"a.com"}}).message(),
            "集中中はブロックリストを変更できません");
  EXPECT_TRUE(items(engine->snapshot().settings.customSites).empty());
  EXPECT_EQ(file(), before);
}

}  // namespace
}  // namespace tarnvell
