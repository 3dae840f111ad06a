// The hosts block on any text: `stripBlock` keeps every line outside the markers byte for byte
// and drops every marker line; Apply on a file holding the text leaves that rest (with a final
// line feed) and exactly one block, at the end; Remove after it leaves the rest alone. The host
// list comes from the input too, names that cannot stand in the file included.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/catalogue.h"
#include "fuzz/fuzz_support.h"
#include "support/fakes.h"
#include "system/hosts.h"

namespace tarnvell {
namespace {

using fuzzing::scratch;

// The text cut after every line feed; the last piece may have none.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t lf = text.find('\n', from);
    size_t to = lf == std::string_view::npos ? text.size() : lf + 1;
    out.push_back(text.substr(from, to - from));
    from = to;
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

bool isMarker(std::string_view piece) {
  const std::string_view t = trimmed(piece);
  return t == kHostsBlockStart || t == kHostsBlockEnd;
}

// Checks that `kept` is `text` less some of its pieces: its pieces are pieces of the text, in
// order, none of them a marker, and every piece before the first marker is among them.
void checkStripped(std::string_view text, std::string_view kept) {
  const auto in = pieces(text);
  const auto out = pieces(kept);
  size_t j = 0;
  bool seenMarker = false;
  for (size_t i = 0; i < in.size(); ++i) {
    if (isMarker(in[i])) seenMarker = true;
    if (j < out.size() && out[j] == in[i] && !isMarker(in[i])) {
      ++j;
    } else {
      FUZZ_CHECK(seenMarker, "line %zu before any marker was dropped", i);
    }
  }
  FUZZ_CHECK(j == out.size() && std::string_view(kept).size() <= text.size(),
             "the kept text holds lines that were not in the text (%zu of %zu matched)", j,
             out.size());
  for (auto p : out) FUZZ_CHECK(!isMarker(p), "a marker line was kept");
}

}  // namespace
}  // namespace tarnvell

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The blocker works on a scratch file: the system's DNS cache is left alone.
  setenv("TARNVELL_HOSTS", (tarnvell::fuzzing::scratch() + "/hosts").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnvell;
  FuzzedDataProvider in(bytes, size);
  std::vector<std::string> list;
  const int n = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < n; ++i) list.push_back(in.ConsumeRandomLengthString(64));
  const std::string text = in.ConsumeRemainingBytesAsString();

  const std::string rest = stripBlock(text);
  checkStripped(text, rest);
  FUZZ_CHECK(stripBlock(rest) == rest, "stripBlock is not idempotent");

  const std::string path = scratch() + "/hosts";
  testing::writeFile(path, text);
  Hosts hosts(path);
  Status s = hosts.Apply(list);
  FUZZ_CHECK(s.ok(), "Apply failed: %s", s.message().c_str());
  const std::string applied = testing::readFile(path);
  const std::string base = rest.empty() || rest.back() == '\n' ? rest : rest + "\n";
  FUZZ_CHECK(applied.compare(0, base.size(), base) == 0, "the rest of the file changed");
  const std::string block = applied.substr(std::min(base.size(), applied.size()));
  const auto lines = pieces(block);
  FUZZ_CHECK(lines.size() >= 2 && lines.front() == std::string(kHostsBlockStart) + "\n" &&
                 lines.back() == std::string(kHostsBlockEnd) + "\n",
             "no whole block at the end: [%s]", block.c_str());
  size_t markers = 0;
  for (auto p : pieces(applied)) markers += isMarker(p) ? 1 : 0;
  FUZZ_CHECK(markers == 2, "%zu marker lines after Apply", markers);
  // Every line between the markers is an address, a space and one name that fits the file.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view l = lines[i];
    FUZZ_CHECK(l.substr(0, 8) == "0.0.0.0 " || l.substr(0, 3) == ":: ", "block line [%.*s]",
               static_cast<int>(l.size()), l.data());
    const std::string_view name = l.substr(l[0] == '0' ? 8 : 3, l.size() - (l[0] == '0' ? 9 : 4));
    FUZZ_CHECK(fitsHostsFile(name) && name.find_first_of(" \t\r\n#") == std::string_view::npos,
               "block line [%.*s]", static_cast<int>(l.size()), l.data());
  }
  FUZZ_CHECK(lines.size() % 2 == 0 && lines.size() <= 2 + 2 * list.size(),
             "%zu block lines for %zu names", lines.size(), list.size());
  FUZZ_CHECK(stripBlock(applied) == base, "stripBlock of the applied file is not its rest");

  s = hosts.Apply(list);
  FUZZ_CHECK(s.ok() && testing::readFile(path) == applied, "a second Apply changed the file");

  s = hosts.Remove();
  FUZZ_CHECK(s.ok(), "Remove failed: %s", s.message().c_str());
  FUZZ_CHECK(testing::readFile(path) == base, "Remove did not leave the rest");
  return 0;
}
