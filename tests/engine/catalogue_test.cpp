#include "engine/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace tarnvell {
namespace {

using ::testing::ElementsAre;

Settings defaults() {
  Settings s;
  fillDefaults(s);
  return s;
}

Settings allOn() {
  Settings s;
  for (const auto& c : catalogue()) s.enabled[c.ID] = true;
  return s;
}

TEST(CatalogueTest, NineRowsWithTheirCountsAndDefaults) {
  std::vector<std::string> ids;
  std::vector<size_t> sites, games;
  std::vector<bool> on;
  std::set<std::string> all;
  for (const auto& c : catalogue()) {
    ids.push_back(c.ID);
    sites.push_back(c.Sites.size());
    games.push_back(c.Games.size());
    on.push_back(c.DefaultOn);
    for (const auto& s : c.Sites) {
      EXPECT_EQ(normalizeSite(s), s) << "catalogue hosts are already normal: " << s;
      EXPECT_TRUE(all.insert(s).second) << "listed twice: " << s;
    }
  }
  EXPECT_THAT(ids, ElementsAre("video", "sns", "games", "browsergames", "shopping", "manga", "bbs",
                               "news", "chat"));
  EXPECT_THAT(sites, ElementsAre(30, 22, 3, 6, 8, 5, 7, 4, 5));
  EXPECT_THAT(games, ElementsAre(0, 0, 20, 0, 0, 0, 0, 0, 1));
  EXPECT_THAT(on, ElementsAre(true, true, true, true, false, false, false, false, false));
  EXPECT_EQ(catalogue()[8].Name, "Discord");
  EXPECT_EQ(protectedLabels().back(), "公的機関のサイト（go.jp・lg.jp）");
}

TEST(CatalogueTest, DerivedListsForDefaultsAndForEverythingOn) {
  EXPECT_EQ(sitesToBlock(defaults()).size(), 61u);
  EXPECT_EQ(gameKeywords(defaults()).size(), 20u);
  EXPECT_EQ(sitesToBlock(allOn()).size(), 90u);
  const auto games = gameKeywords(allOn());
  EXPECT_EQ(games.size(), 21u);
  EXPECT_EQ(games.front(), "steam");
  EXPECT_EQ(games.back(), "discord");
}

TEST(CatalogueTest, FillingDefaultsKeepsChoicesAndUnknownKeys) {
  Settings s;
  s.enabled = {{"video", false}, {"retro", true}};
  fillDefaults(s);
  EXPECT_FALSE(s.enabled["video"]);
  EXPECT_FALSE(s.enabled["news"]);
  EXPECT_TRUE(s.enabled["sns"]);
  EXPECT_TRUE(s.enabled["retro"]);
  const auto sites = sitesToBlock(s);
  EXPECT_EQ(sites.size(), 31u);  // sns, games and browsergames
  EXPECT_EQ(sites.front(), "x.com");
}

TEST(NormalizeSiteTest, Cases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  HTTPS://Example.COM:8443/path?q=1  ", "example.com"},
      {"http://a.b/x", "a.b"},
      {"https://http://a.b", "a.b"},  // both prefixes go
      {"http://https://a.b", ""},     // only a leading plain prefix, then "https" is cut at ':'
      {"\u3000www.Example.com\u3000", "www.example.com"},  // ideographic spaces
      {"ＹＯＵＴＵＢＥ.com", "ｙｏｕｔｕｂｅ.com"},
      {"example.com.", "example.com."},
      {"a.b#frag", "a.b"},
      {"localhost", ""},
      {"my site.com", ""},
      {"a\t.com", ""},
      {"", ""},
      {"   ", ""},
      {"https://", ""},
      {"例え.jp", "例え.jp"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeSite(c.in), c.out) << c.in;
}

// Characters that end a field or a line of the hosts file, or start a comment there, would let
// an entry write lines of its own: such entries are no sites. Letters of any script stay.
TEST(NormalizeSiteTest, EntriesThatCouldWriteTheirOwnHostsLinesAreNoSites) {
  const std::string attack = "x.test\n7.7.7.7\fmail.test";
  const std::string cases[] = {
      attack,
      "a.test\n127.0.0.1 bank.example",  // a whole hosts line after a line feed
      "a.test\r\n1.2.3.4 b.test",
      std::string("a.te\0st", 7),  // NUL
      "a\x01.test",
      "a\x1f.test",
      "a\x7f.test",  // C0 and DEL
      "a.te\fst",
      "a.te\vst",
      "a.te\rst",
      "a.te\nst",
      "a\u0085.test",
      "a\u0080.test",
      "a\u009f.test",  // C1 (NEL and its neighbours)
      "a\u00a0.test",
      "a\u3000.test",
      "a\u2003.test",
      "a\u2028.test",
      "a\u1680.test",
      "a\u202f.test",
      "a\u205f.test",    // Unicode white space inside the name
      "a.test#comment",  // cut at "#", then a name that is fine: see below
  };
  for (size_t i = 0; i + 1 < std::size(cases); ++i) {
    EXPECT_EQ(normalizeSite(cases[i]), "") << ::testing::PrintToString(cases[i]);
    EXPECT_FALSE(fitsHostsFile(cases[i])) << ::testing::PrintToString(cases[i]);
  }
  EXPECT_EQ(normalizeSite(cases[std::size(cases) - 1]), "a.test");
  EXPECT_FALSE(fitsHostsFile("a.test#x"));
  EXPECT_FALSE(fitsHostsFile(""));
  // Letters of other scripts and full-width spaces at the ends (trimmed) are still fine.
  for (const char* ok : {"例え.jp", "пример.рф", "\u3000例え.jp\u3000", "bücher.de"}) {
    EXPECT_NE(normalizeSite(ok), "") << ok;
    EXPECT_TRUE(fitsHostsFile(normalizeSite(ok))) << ok;
  }
}

TEST(IsProtectedTest, Cases) {
  struct Case {
    const char* host;
    bool prot;
  } cases[] = {
      {"go.jp", true},           {"www.mhlw.go.jp", true}, {"city.shibuya.lg.jp", true},
      {"lg.jp", true},           {"xgo.jp", false},        {"go.jp.example.com", false},
      {"maps.google.com", true}, {"googlemaps.com", true}, {"mapsite.com", false},
      {"amaps.x", true},         {"ntfy.sh", true},        {"push.example.org", false},
      {"www.ntfy.sh", false},    {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isProtected(c.host), c.prot) << c.host;
}

TEST(DedupeTest, KeepsOneOfEachInByteOrder) {
  EXPECT_THAT(dedupe({"b.com", "Discord", "a.com", "b.com", "discord"}),
              ElementsAre("Discord", "a.com", "b.com", "discord"));
  EXPECT_TRUE(dedupe({}).empty());
}

TEST(SitesToBlockTest, OwnSitesFollowTheCategoriesWithTheirWwwTwins) {
  Settings s;
  s.enabled = {{"video", true}};
  s.customSites = std::vector<std::string>{"youtube.com", "www.example.org", "news.site",
                                           "  Spaced.COM  ", "nodot"};
  const auto sites = sitesToBlock(s);
  ASSERT_EQ(sites.size(), 30u + 6);
  // youtube.com and its twin are already listed by the category, at its places.
  EXPECT_EQ(sites[0], "youtube.com");
  EXPECT_EQ(sites[1], "www.youtube.com");
  EXPECT_THAT(std::vector<std::string>(sites.begin() + 30, sites.end()),
              ElementsAre("www.example.org", "example.org", "news.site", "www.news.site",
                          "spaced.com", "www.nodot"));
  // The twin of a stored entry is formed before normalisation: "www." and an entry with spaces
  // is no host, while "www." and an entry without a dot is one. Two calls agree.
  EXPECT_EQ(sitesToBlock(s), sites);
}

TEST(GameKeywordsTest, OwnKeywordsAreTrimmedAndLoweredAndDuplicatesStay) {
  Settings s;
  s.enabled = {{"chat", true}};
  s.customGames = std::vector<std::string>{"Discord", "  My Game ", "   "};
  EXPECT_THAT(gameKeywords(s), ElementsAre("discord", "discord", "my game"));
}

TEST(TextTest, TrimAndLower) {
  EXPECT_EQ(trimSpace("\t\n a b \u00a0\u2003"), "a b");
  EXPECT_EQ(toLower("ÀÉÎ ĀĹŊŸ ΑΩ ДЁ Ｚ"), "àéî āĺŋÿ αω дё ｚ");
  EXPECT_EQ(toLower("bad\xff"), "bad\xff");
}

}  // namespace
}  // namespace tarnvell
