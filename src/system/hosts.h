// The hosts-file blocker: keeps a marked block at the end of the system's hosts file that points
// every blocked host at the unspecified address (0.0.0.0 and ::), takes it out again, and makes
// the system drop its cached DNS answers after every real change. Lines outside the markers are
// never touched, and the file is rewritten only when its content changes.
//
// Not thread-safe: the engine calls a blocker only with its mutex held.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ports.h"
#include "engine/status.h"

namespace tarnvell {

// The marker lines around the block, without their line feed.
inline constexpr std::string_view kHostsBlockStart =
    "# >>> TARN-VELL START (auto-generated, removed when timer ends)";
inline constexpr std::string_view kHostsBlockEnd = "# <<< TARN-VELL END";

class Hosts : public Blocker {
 public:
  explicit Hosts(std::string path) : Path(std::move(path)) {}

  // Afterwards the file holds exactly one block, for these hosts in this order, at its end.
  // Fails with the read error when the file cannot be read; then nothing is written.
  Status Apply(const std::vector<std::string>& hosts) override;
  // Afterwards the file holds no block.
  Status Remove() override;

  // The hosts file this blocker works on.
  std::string Path;

 private:
  // Reads the file into *current and sets *wanted to the text it should have: without any
  // block, plus the block for `hosts` when `add` is set.
  Status desired(const std::vector<std::string>& hosts, bool add, std::string* current,
                 std::string* wanted) const;
  // Replaces the file's content with `wanted` unless it equals `current`, then flushes the DNS
  // cache. Written through a synced temporary file and a rename, or in place when the rename
  // fails (a hosts file that is a bind mount, as in containers).
  Status write(const std::string& current, const std::string& wanted) const;
};

// The text of a hosts file without any marked block. A start marker without an end marker
// drops everything after it; an end marker without a start marker is dropped by itself.
std::string stripBlock(std::string_view text);

// The hosts file to work on: $TARNVELL_HOSTS when set and not empty, else "/etc/hosts".
std::string defaultHostsPath();

// The operating systems whose DNS cache we know how to flush.
enum class HostSystem { macOS, Linux };

// The programs (argument vectors, run in order) that make `system` drop its cached DNS answers.
// `searchPath` is the executable search path (PATH), used to see whether resolvectl is there.
std::vector<std::vector<std::string>> dnsFlushCommands(HostSystem system,
                                                       std::string_view searchPath);

// Makes this system drop its cached DNS answers; does nothing when TARNVELL_HOSTS is set (the
// blocker then works on a file other than the system's). Failures of the commands are ignored.
void flushDNS();

}  // namespace tarnvell
