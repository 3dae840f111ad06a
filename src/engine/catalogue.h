// The block catalogue: nine fixed categories of sites (and, for two of them, game keywords),
// the rules that turn typed entries into host names, and the two lists a lock works from.
// Everything here is constant or a pure function of its arguments; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/data.h"

namespace tarnvell {

struct Category {
  std::string ID;
  std::string Name;
  std::string Desc;
  std::vector<std::string> Sites;
  std::vector<std::string> Games;
  bool DefaultOn = false;
};

// The nine rows, in their fixed order.
const std::vector<Category>& catalogue();
// What is never blocked, as shown to the user.
const std::vector<std::string>& protectedLabels();

// The public push server that a new installation uses.
inline constexpr std::string_view kDefaultNtfyServer = "https://ntfy.sh";

// White space at both ends removed, as Unicode defines it (the ideographic space included).
std::string trimSpace(std::string_view s);
// Letters mapped to lower case (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic, full-width).
std::string toLower(std::string_view s);

// The host an entry names ("https://Example.com:8080/x" gives "example.com"), or "" when the
// entry is not a site.
std::string normalizeSite(std::string_view entry);
// Whether `host` can stand as a name on a line of the hosts file: not empty, and without a
// control character, white space or "#", any of which would let it add entries of its own.
bool fitsHostsFile(std::string_view host);
// Hosts the user may not block: public-sector domains, map services and the push server.
bool isProtected(std::string_view host);
// First occurrence of each text kept, then sorted by bytes. Never null.
std::vector<std::string> dedupe(const std::vector<std::string>& list);

// Fills the switches the settings lack with each category's default; keeps the others.
void fillDefaults(Settings& settings);
// Host names to block: enabled categories in order, then each own site and its www twin.
std::vector<std::string> sitesToBlock(const Settings& settings);
// Game keywords: those of enabled categories, then the own ones trimmed and lower-cased.
std::vector<std::string> gameKeywords(const Settings& settings);

}  // namespace tarnvell
