#include "engine/random.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace tarnvell {

namespace {
void fill(unsigned char* buf, int n) {
  // The source failing means the system cannot make secrets at all; nothing sensible can go on.
  if (RAND_bytes(buf, n) != 1) throw std::runtime_error("random source failed");
}
}  // namespace

std::string randHex(int n) {
  static const char hex[] = "0123456789abcdef";
  std::vector<unsigned char> buf(static_cast<size_t>(n));
  fill(buf.data(), n);
  std::string out;
  out.reserve(buf.size() * 2);
  for (unsigned char b : buf) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

int64_t randInt(int64_t n) {
  if (n <= 0) throw std::invalid_argument("randInt: n must be positive");
  const uint64_t un = static_cast<uint64_t>(n);
  // Reject the top values that would make some results more likely than others.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % un;
  for (;;) {
    uint64_t v;
    fill(reinterpret_cast<unsigned char*>(&v), sizeof v);
    if (v < limit) return static_cast<int64_t>(v % un);
  }
}

}  // namespace tarnvell
