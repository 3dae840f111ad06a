// The request body decoder, through the handler: any body posted, with the guard's marker
// header and a loopback host, to each route that reads one. The answer is 200 with the state
// document or 400 with an error; a refusal leaves the state file as it was (only a wrong
// emergency code is counted), and the file always decodes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "fuzz/mux_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static FILE* devNull = fopen("/dev/null", "w");
  tarnvell::setLogFile(devNull);
  setenv("TZ", "Asia/Tokyo", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace tarnvell;
  static const char* const kRoutes[] = {"/api/start", "/api/settings", "/api/schedules",
                                        "/api/emergency/verify"};
  if (size == 0) return 0;
  const std::string route = kRoutes[bytes[0] % 4];
  fuzzing::Service svc;
  // Every other input meets a running strict lock with a pending code.
  if (bytes[0] & 4) {
    FUZZ_CHECK(svc.engine->Start(30, true).ok(), "start");
    FUZZ_CHECK(svc.engine->RequestEmergency().ok(), "emergency request");
  }
  const std::string before = svc.stateFile();

  Request req;
  req.method = "POST";
  req.target = route;
  req.headers = {{"Host", "127.0.0.1:47615"},
                 {"X-TarnVell", "1"},
                 {"Content-Type", "application/json"},
                 {"Origin", "http://127.0.0.1:47615"}};
  req.body.assign(reinterpret_cast<const char*>(bytes + 1), size - 1);
  const Answer a = (*svc.mux)(req);
  FUZZ_CHECK(a.status == 200 || a.status == 400, "%s answered %d", route.c_str(), a.status);
  const nlohmann::json doc = fuzzing::checkJSONAnswer(a);
  if (a.status == 200) {
    FUZZ_CHECK(doc.contains("locked") && doc.contains("remainingSec"), "no state document");
  } else if (route != "/api/emergency/verify") {
    FUZZ_CHECK(svc.stateFile() == before, "a refusal of %s changed the state file", route.c_str());
  }
  fuzzing::checkStateFile(svc);
  return 0;
}
