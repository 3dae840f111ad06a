// Draws from the operating system's cryptographic random source. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace tarnvell {

// n random bytes as 2n lower-case hexadecimal digits, high half of each byte first.
std::string randHex(int n);
// An integer drawn uniformly from 0 to n-1 (n > 0), without modulo bias.
int64_t randInt(int64_t n);

}  // namespace tarnvell
