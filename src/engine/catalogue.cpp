/*
 * Holds the fixed block catalogue and turns typed entries into host names and game keywords.
 * sitesToBlock and gameKeywords walk the catalogue rows in order, keep those whose switch is on,
 * then append the user's own entries. Each site passes through normalizeSite, which trims with
 * trimSpace, lower-cases with toLower, drops the scheme, path, query and port, and rejects names
 * that fitsHostsFile refuses or that have no dot. trimSpace and toLower work on code points
 * through decodeAt and encode, and toLower copies undecodable bytes unchanged. Both tables are
 * function-local statics, built once on first call.
 */
#include "engine/catalogue.h"

#include <algorithm>
#include <unordered_set>

namespace tarnvell {

// The row order here is the order in which sitesToBlock and gameKeywords emit entries; each row
// gives the ID, name, description, sites, game keywords and default switch.
const std::vector<Category>& catalogue() {
  static const std::vector<Category> rows = {
      {"video",
       "動画",
       "YouTube、TikTok、Netflix、ABEMA、TVer、ニコニコ、Twitch ほか（Amazon の中で見る Prime "
       "Video "
       "は「ショッピング」もオンに）",
       {"youtube.com",
        "www.youtube.com",
        "m.youtube.com",
        "music.youtube.com",
        "youtu.be",
        "youtube-nocookie.com",
        "www.youtube-nocookie.com",
        "youtubei.googleapis.com",
        "tiktok.com",
        "www.tiktok.com",
        "m.tiktok.com",
        "netflix.com",
        "www.netflix.com",
        "primevideo.com",
        "www.primevideo.com",
        "abema.tv",
        "www.abema.tv",
        "tver.jp",
        "nicovideo.jp",
        "www.nicovideo.jp",
        "sp.nicovideo.jp",
        "live.nicovideo.jp",
        "twitch.tv",
        "www.twitch.tv",
        "m.twitch.tv",
        "video.unext.jp",
        "hulu.jp",
        "www.hulu.jp",
        "disneyplus.com",
        "www.disneyplus.com"},
       {},
       true},
      {"sns",
       "SNS",
       "X（Twitter）、Instagram、Facebook、Threads、Reddit、Bluesky",
       {"x.com",
        "www.x.com",
        "mobile.x.com",
        "twitter.com",
        "www.twitter.com",
        "mobile.twitter.com",
        "t.co",
        "abs.twimg.com",
        "pbs.twimg.com",
        "instagram.com",
        "www.instagram.com",
        "facebook.com",
        "www.facebook.com",
        "m.facebook.com",
        "threads.net",
        "www.threads.net",
        "threads.com",
        "www.threads.com",
        "reddit.com",
        "www.reddit.com",
        "old.reddit.com",
        "bsky.app"},
       {},
       true},
      {"games",
       "ゲームアプリ",
       "Steam、Epic Games、Minecraft、原神、VALORANT ほか",
       {"store.steampowered.com", "steamcommunity.com", "store.epicgames.com"},
       {"steam",      "epicgameslauncher", "epic games",  "fortnite",      "minecraft",
        "roblox",     "riotclient",        "valorant",    "leagueclient",  "league of legends",
        "battle.net", "overwatch",         "r5apex",      "genshinimpact", "yuanshen",
        "starrail",   "zenlesszonezero",   "bluearchive", "umamusume",     "hoyoplay"},
       true},
      {"browsergames",
       "ブラウザゲーム",
       "Poki、CrazyGames、Y8 ほか",
       {"poki.com", "www.poki.com", "crazygames.com", "www.crazygames.com", "y8.com", "www.y8.com"},
       {},
       true},
      {"shopping",
       "ショッピング",
       "Amazon、楽天市場、メルカリ、ZOZOTOWN",
       {"amazon.co.jp", "www.amazon.co.jp", "rakuten.co.jp", "www.rakuten.co.jp",
        "item.rakuten.co.jp", "search.rakuten.co.jp", "jp.mercari.com", "zozo.jp"},
       {},
       false},
      {"manga",
       "マンガ・イラスト",
       "少年ジャンプ＋、ピッコマ、LINEマンガ、pixiv",
       {"shonenjumpplus.com", "piccoma.com", "manga.line.me", "pixiv.net", "www.pixiv.net"},
       {},
       false},
      {"bbs",
       "掲示板・まとめ",
       "5ちゃんねる、ガールズちゃんねる、Togetter",
       {"5ch.net", "www.5ch.net", "itest.5ch.net", "girlschannel.net", "www.girlschannel.net",
        "togetter.com", "www.togetter.com"},
       {},
       false},
      {"news",
       "ニュース",
       "Yahoo!ニュース、スマートニュース、ライブドアニュース",
       {"news.yahoo.co.jp", "www.smartnews.com", "smartnews.com", "news.livedoor.com"},
       {},
       false},
      {"chat",
       "Discord",
       "Discord（サイトとアプリ）",
       {"discord.com", "www.discord.com", "discordapp.com", "canary.discord.com",
        "ptb.discord.com"},
       {"discord"},
       false},
  };
  return rows;
}

const std::vector<std::string>& protectedLabels() {
  static const std::vector<std::string> labels = {
      "電話・緊急通報", "地図", "LINE などのメッセージアプリ", "公的機関のサイト（go.jp・lg.jp）"};
  return labels;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; an invalid byte reads as itself with length 1.
char32_t decodeAt(std::string_view s, size_t i, size_t* len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only encode characters below 0x80.
  // Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    *len = 2;
    return (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    *len = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    *len = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
           (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
  *len = 1;
  // With length 1 the caller steps past the bad byte. isSpace is false for this value, so trimming
  // stops there, and toLower copies the raw byte instead of encoding it.
  return 0xFFFFFFFF;  // not a character
}

// Writes the UTF-8 form of c. It only receives lowerOf results, so its input never exceeds what
// decodeAt can produce.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // This default case catches the spaces U+2000 to U+200A.
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t lowerOf(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // Latin-1 capitals sit 32 below their lower case, except U+00D7, the multiplication sign.
  // Example: U+00C9 gives U+00E9.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  // The lower case of U+0178 lies outside its own block, at U+00FF.
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    // Latin Extended-A pairs an upper-case letter with the next code point, the parity of
    // the pairs switching at U+0139 and again at U+014A.
    const bool upperEven = c < 0x139 || (c >= 0x14A && c < 0x179);
    // Worked cases: U+0100 is even and below U+0139, so it gives U+0101. U+0139 is odd in the
    // odd-upper stretch, so it gives U+013A. U+0179 is odd, so it gives U+017A.
    if (upperEven ? (c % 2 == 0) : (c % 2 == 1)) return c + 1;
    return c;
  }
  // U+03A2 is skipped because it has no capital. Example: U+0391 gives U+03B1.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
  // The capitals U+0400 to U+040F map 80 up, to U+0450 to U+045F.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;  // full-width Latin
  return c;
}

}  // namespace

// An all-space or empty input leaves begin equal to end, so the result is empty.
std::string trimSpace(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    size_t len;
    const char32_t c = decodeAt(s, begin, &len);
    if (!isSpace(c)) break;
    begin += len;
  }
  // Scan forwards and remember where the trailing run of spaces begins.
  size_t lastNonSpace = begin;
  // Example: U+3000 followed by "ab " gives begin 3 and lastNonSpace 5, so the result is "ab".
  for (size_t i = begin; i < end;) {
    size_t len;
    const char32_t c = decodeAt(s, i, &len);
    i += len;
    if (!isSpace(c)) lastNonSpace = i;
  }
  return std::string(s.substr(begin, lastNonSpace - begin));
}

std::string toLower(std::string_view s) {
  std::string out;
  // The reservation is exact, because every mapping in lowerOf keeps a character at the same UTF-8
  // length.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t c = decodeAt(s, i, &len);
    if (c == 0xFFFFFFFF) {
      out += s[i];
    } else {
      encode(lowerOf(c), out);
    }
    i += len;
  }
  return out;
}

std::string normalizeSite(std::string_view entry) {
  std::string s = toLower(trimSpace(entry));
  if (s.rfind("https://", 0) == 0) s.erase(0, 8);
  if (s.rfind("http://", 0) == 0) s.erase(0, 7);
  const size_t cut = s.find_first_of("/?#:");
  if (cut != std::string::npos) s.resize(cut);
  // A host without a dot, such as "localhost", also returns "".
  if (!fitsHostsFile(s) || s.find('.') == std::string::npos) return "";
  return s;
}

bool fitsHostsFile(std::string_view host) {
  if (host.empty()) return false;
  for (size_t i = 0; i < host.size();) {
    size_t len;
    const char32_t c = decodeAt(host, i, &len);
    i += len;
    // Control characters (C0, DEL, C1) and white space would end a field or a line of the
    // hosts file, and "#" would start a comment: any of them lets a name write its own entries.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == '#' || isSpace(c)) {
      return false;
    }
  }
  return true;
}

bool isProtected(std::string_view host) {
  const auto underDomain = [&](std::string_view domain) {
    // A host matches the domain itself or any name ending in "." plus the domain. So "city.lg.jp"
    // is protected, while "xgo.jp" is not.
    if (host == domain) return true;
    return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
           host[host.size() - domain.size() - 1] == '.';
  };
  if (underDomain("go.jp") || underDomain("lg.jp")) return true;
  // The text "maps." anywhere in the host is enough, for example "maps.google.com".
  if (host.find("maps.") != std::string_view::npos) return true;
  std::string_view server = kDefaultNtfyServer;
  server.remove_prefix(server.find("://") + 3);
  return host == server;
}

std::vector<std::string> dedupe(const std::vector<std::string>& list) {
  std::vector<std::string> out = list;
  // Sorting puts equal entries next to each other, so std::unique then removes every repeat. An
  // empty list gives an empty list.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void fillDefaults(Settings& settings) {
  // try_emplace writes only missing keys, so a stored false keeps a default-on category off.
  for (const auto& c : catalogue()) settings.enabled.try_emplace(c.ID, c.DefaultOn);
}

namespace {
bool enabled(const Settings& s, const std::string& id) {
  auto it = s.enabled.find(id);
  // A category with no key counts as off.
  return it != s.enabled.end() && it->second;
}
}  // namespace

std::vector<std::string> sitesToBlock(const Settings& settings) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  const auto add = [&](std::string_view entry) {
    std::string host = normalizeSite(entry);
    if (!host.empty() && seen.insert(host).second) out.push_back(std::move(host));
  };
  for (const auto& c : catalogue()) {
    if (!enabled(settings, c.ID)) continue;
    for (const auto& s : c.Sites) add(s);
  }
  for (const auto& entry : items(settings.customSites)) {
    add(entry);
    if (entry.rfind("www.", 0) == 0) {
      add(std::string_view(entry).substr(4));
    } else {
      add("www." + entry);
    }
  }
  return out;
}

std::vector<std::string> gameKeywords(const Settings& settings) {
  std::vector<std::string> out;
  for (const auto& c : catalogue()) {
    if (!enabled(settings, c.ID)) continue;
    // Catalogue keywords go in as stored, and nothing here removes duplicates.
    out.insert(out.end(), c.Games.begin(), c.Games.end());
  }
  for (const auto& entry : items(settings.customGames)) {
    // An own keyword that is only white space trims to "" and is skipped.
    std::string k = toLower(trimSpace(entry));
    if (!k.empty()) out.push_back(std::move(k));
  }
  return out;
}

}  // namespace tarnvell
