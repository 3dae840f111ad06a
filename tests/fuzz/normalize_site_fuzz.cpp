// `normalizeSite` on any entry: a host it gives can stand on a line of the hosts file, has a
// dot, holds none of "/?#:" and is its own normal form.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "engine/catalogue.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnvell;
  const std::string entry(reinterpret_cast<const char*>(bytes), size);
  const std::string host = normalizeSite(entry);
  if (host.empty()) return 0;
  FUZZ_CHECK(fitsHostsFile(host), "[%s] does not fit the hosts file", host.c_str());
  FUZZ_CHECK(host.find('.') != std::string::npos, "[%s] has no dot", host.c_str());
  FUZZ_CHECK(host.find_first_of("/?#:") == std::string::npos, "[%s] holds /?#:", host.c_str());
  const std::string again = normalizeSite(host);
  FUZZ_CHECK(again == host, "[%s] normalises again to [%s]", host.c_str(), again.c_str());
  // The twin a lock blocks beside an own site is a host as well, or nothing.
  const std::string twin = normalizeSite("www." + host);
  FUZZ_CHECK(twin.empty() || fitsHostsFile(twin), "twin [%s]", twin.c_str());
  return 0;
}
