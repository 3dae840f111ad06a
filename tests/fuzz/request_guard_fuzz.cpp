// The request guard with the handler behind it: any method, target, headers and body. A request
// is admitted exactly when its Origin (the first, if any) is empty or the interface's own, a
// POST carries the marker header "1", and its Host begins with a loopback name and a colon;
// a refused request gets the plain 403 and changes nothing. Admitted requests are answered
// with a file, a redirect, a 404, or a JSON answer of 200 or 400, and the state file decodes.
#include <fuzzer/FuzzedDataProvider.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/mux_support.h"

namespace tarnvell {
namespace {

// Pieces the fuzzer would take long to find by itself.
const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT", "OPTIONS", "post", "DELETE"};
const char* const kTargets[] = {"/",
                                "/index.html",
                                "/app.js",
                                "/api/state",
                                "/api/start",
                                "/api/stop",
                                "/api/settings",
                                "/api/schedules",
                                "/api/phone/test",
                                "/api/phone/confirm",
                                "/api/emergency/request",
                                "/api/emergency/verify",
                                "/api/state?x=1",
                                "/api/%73tate",
                                "/api/start/",
                                "/../etc/passwd"};
const char* const kNames[] = {"Host",   "Origin",     "X-TarnVell",  "host",
                              "ORIGIN", "x-tarnvell", "Content-Type"};
const char* const kValues[] = {"127.0.0.1:47615",
                               "localhost:47615",
                               "http://127.0.0.1:47615",
                               "http://localhost:47615",
                               "1",
                               "",
                               "localhost",
                               "[::1]:47615",
                               "http://127.0.0.1:47615/",
                               "null",
                               "127.0.0.1:8080"};

// The first header of this name, in any letter case.
std::optional<std::string_view> first(const Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    bool same = k.size() == name.size();
    for (size_t i = 0; same && i < k.size(); ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return std::string_view(v);
  }
  return std::nullopt;
}

bool admitted(const Request& r) {
  const std::optional<std::string_view> origin = first(r, "Origin");
  if (origin && !origin->empty() && *origin != "http://127.0.0.1:47615" &&
      *origin != "http://localhost:47615") {
    return false;
  }
  if (r.method == "POST" && first(r, "X-TarnVell") != std::string_view("1")) {
    return false;
  }
  const std::string_view host = first(r, "Host").value_or("");
  return host.rfind("127.0.0.1:", 0) == 0 || host.rfind("localhost:", 0) == 0;
}

}  // namespace
}  // namespace tarnvell

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static FILE* devNull = fopen("/dev/null", "w");
  tarnvell::setLogFile(devNull);
  setenv("TZ", "Asia/Tokyo", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnvell;
  FuzzedDataProvider in(bytes, size);
  Request req;
  req.method = in.ConsumeBool() ? in.PickValueInArray(kMethods) : in.ConsumeRandomLengthString(8);
  req.target = in.ConsumeBool() ? in.PickValueInArray(kTargets) : in.ConsumeRandomLengthString(40);
  const int n = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < n; ++i) {
    std::string name =
        in.ConsumeBool() ? in.PickValueInArray(kNames) : in.ConsumeRandomLengthString(16);
    std::string value =
        in.ConsumeBool() ? in.PickValueInArray(kValues) : in.ConsumeRandomLengthString(40);
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  req.body = in.ConsumeRemainingBytesAsString();

  fuzzing::Service svc;
  const std::string before = svc.stateFile();
  const Answer a = (*svc.mux)(req);
  if (!admitted(req)) {
    FUZZ_CHECK(a.status == 403 && a.body == "forbidden\n" &&
                   fuzzing::headerOf(a, "Content-Type") == "text/plain; charset=utf-8",
               "a request the guard must refuse got %d", a.status);
    FUZZ_CHECK(svc.stateFile() == before, "a refused request changed the state file");
    return 0;
  }
  FUZZ_CHECK(a.status != 403, "an admitted request was refused");
  switch (a.status) {
    case 200:
    case 400:
      if (fuzzing::headerOf(a, "Cache-Control") == "no-store") {
        fuzzing::checkJSONAnswer(a);
      } else {
        FUZZ_CHECK(a.status == 200 && fuzzing::headerOf(a, "Cache-Control") == "no-cache",
                   "status %d is neither a file nor a JSON answer", a.status);
      }
      break;
    case 301:
    case 404:
      FUZZ_CHECK(fuzzing::headerOf(a, "Cache-Control") == "no-cache", "status %d", a.status);
      break;
    default:
      FUZZ_CHECK(false, "status %d", a.status);
  }
  fuzzing::checkStateFile(svc);
  return 0;
}
