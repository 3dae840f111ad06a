/*
 * Tests the HTTP request handler end to end: each test gets a fresh engine on a scratch folder,
 * served on a free loopback port, and speaks raw HTTP to it over one new connection per request.
 * The fixture's helpers build requests with the Host header and, for a POST, the X-TarnVell
 * marker, then read back an Answer. expectJSON checks every JSON answer the same way: status,
 * content type, no-store, exactly one final line feed, byte-for-byte agreement with the codec's
 * own output, and sorted keys. The tests cover, in turn, the guard that refuses requests before
 * any handler runs, routing and the built-in files, how bodies are read and limited, and each
 * endpoint's effect on the engine, the blocker and the state file.
 */
#include "api/mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "api/ui_files.h"
#include "engine/jsoncodec.h"
#include "support/http_client.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exact body of a 403 refusal; expectForbidden compares it byte for byte.
const std::string kForbidden = "forbidden\n";
const std::string kJSONType = "application/json; charset=utf-8";
// The engine's messages for a stop with no lock and for minutes out of range; answers are compared
// exactly, so a change of wording in the engine must be repeated here.
const std::string kNotLocked = "集中中ではありません";
const std::string kRange = "時間は 1〜720 分で指定してください";

using Answer = WireAnswer;
using Conn = RawConn;

// Whether every object in the document has its keys in ascending byte order; the schedules are
// records and keep their field order instead.
bool keysSorted(const Json& v, bool record = false) {
  // An array passes the record flag on to its elements, so the objects inside the schedules array
  // are exempt: {"schedules":[{"id":"x","days":[1]}]} passes although "id" sorts after "days".
  if (v.is_array()) {
    return std::all_of(v.begin(), v.end(), [&](const Json& e) { return keysSorted(e, record); });
  }
  if (!v.is_object()) return true;
  std::string last;
  bool first = true;
  for (const auto& [k, member] : v.items()) {
    // Strictly ascending, compared as std::string, so each key must sort after the one before it;
    // the first key has nothing to compare with.
    if (!record && !first && !(last < k)) return false;
    // Only the value found under the key "schedules" is treated as a record; any other nested
    // object is checked in full.
    if (!keysSorted(member, k == "schedules")) return false;
    last = k;
    first = false;
  }
  return true;
}

// The engine on a scratch folder, served by the request handler on a free loopback port.
class MuxTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the time zone, scratch folder, clock, blocker and
  // effects all exist before the engine is made from them here.
  MuxTest() : tz("Asia/Tokyo"), clock(testEpoch()) {
    Status s = Engine::NewEngine(dir.path().string(), &blocker, &clock, fx.effects(), &engine);
    // A fixture constructor cannot use ASSERT, so a failed start throws and the test fails with
    // the engine's message.
    if (!s.ok()) throw std::runtime_error(s.message());
    srv = std::make_unique<Server>(*newMux(*engine));
    // Port 0 lets the system pick a free port; port() then reports the one chosen.
    if (Status l = srv->Listen("127.0.0.1", 0); !l.ok()) throw std::runtime_error(l.message());
    port = srv->port();
  }

  // The Host value a request on the real port would carry; the guard admits it.
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // One request on a connection of its own. A POST carries the marker unless `marker` is off.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              bool marker = true) {
    // The marker goes only on a POST and only when asked, so a test can send an unmarked POST;
    // Content-Type is added only when there is a body.
    HeaderList h = {{"Host", host()}};
    if (method == "POST" && marker) h.emplace_back("X-TarnVell", "1");
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    // A HEAD answer has no body, so the reader is told not to wait for one.
    return raw(wire(method, target, h, body), method == "HEAD");
  }
  Answer post(const std::string& target, const std::string& body = "{}") {
    return call("POST", target, body);
  }
  Answer state() { return call("GET", "/api/state"); }
  // Every request gets a connection of its own, so nothing left over on one connection can affect
  // the next request.
  Answer raw(const std::string& request, bool head = false) {
    Conn c(port);
    EXPECT_TRUE(c.connected());
    c.send(request);
    return c.read(head);
  }

  // A JSON answer: its headers, and a compact body written by the codec, ending in one line
  // feed, with its objects' keys in byte order.
  static Json expectJSON(const Answer& a, int status) {
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(a.header("Content-Type"), kJSONType);
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    // The body must be at least two bytes and end in exactly one line feed: "{}\n" passes, while
    // "{}\n\n" and "\n" fail; a null Json is returned so that later checks fail rather than parse.
    if (a.body.size() < 2 || a.body.back() != '\n' || a.body[a.body.size() - 2] == '\n') {
      ADD_FAILURE() << "not one final line feed: " << a.body;
      return Json();
    }
    // Parses without throwing; a syntax error yields a discarded value, which the next line
    // reports.
    Json v = Json::parse(a.body, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << a.body;
    // Re-encoding with the codec must give back the same bytes, which pins spacing, escaping and
    // key order to the codec's own output.
    EXPECT_EQ(writeJSON(v) + "\n", a.body);
    EXPECT_TRUE(keysSorted(v)) << a.body;
    return v;
  }
  // A failure answer must be exactly {"error": message}; an extra member such as triesLeft makes
  // the comparison fail.
  static void expectFailure(const Answer& a, const std::string& error) {
    const Json v = expectJSON(a, 400);
    EXPECT_EQ(v, Json({{"error", error}}));
  }
  // A refusal is plain text, not JSON, so none of the JSON checks apply to it.
  static void expectForbidden(const Answer& a) {
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, kForbidden);
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  }

  // Reads the state file from disk, so tests can prove that a refused request wrote nothing.
  std::string stateFile() const { return readFile(engine->statePath()); }
  // Marks the phone link as tested, which strict locks and strict schedules need first.
  void confirmPhone() { expectJSON(post("/api/phone/confirm"), 200); }

  ScopedTZ tz;
  ScratchDir dir;
  FakeClock clock;
  RecordingBlocker blocker;
  RecordingEffects fx;
  std::unique_ptr<Engine> engine;
  // Members are destroyed in reverse order of declaration, so the server stops while the engine it
  // serves still exists.
  std::unique_ptr<Server> srv;  // ends before the engine
  int port = 0;
};

// ---- the request guard ----

using GuardTest = MuxTest;

TEST_F(GuardTest, RefusesForeignOriginsHostsAndUnmarkedPostsBeforeTheHandler) {
  const std::string own = "127.0.0.1:47615";  // the guard looks at the prefix only
  struct Case {
    std::string what;
    std::string method;
    HeaderList headers;
  } cases[] = {
      {"opaque origin", "GET", {{"Host", own}, {"Origin", "null"}}},
      {"origin with a trailing slash",
       "GET",
       {{"Host", own}, {"Origin", "http://127.0.0.1:47615/"}}},
      {"secure scheme", "GET", {{"Host", own}, {"Origin", "https://127.0.0.1:47615"}}},
      {"other port", "GET", {{"Host", own}, {"Origin", "http://127.0.0.1:8080"}}},
      {"foreign site", "GET", {{"Host", own}, {"Origin", "http://evil.example"}}},
      {"capitals", "GET", {{"Host", own}, {"Origin", "HTTP://LOCALHOST:47615"}}},
      {"foreign origin, marked POST",
       "POST",
       {{"Host", own}, {"Origin", "http://evil.example"}, {"X-TarnVell", "1"}}},
      {"opaque origin, marked POST",
       "POST",
       {{"Host", own}, {"Origin", "null"}, {"X-TarnVell", "1"}}},
      {"POST without marker", "POST", {{"Host", own}}},
      {"marker true", "POST", {{"Host", own}, {"X-TarnVell", "true"}}},
      {"marker 01", "POST", {{"Host", own}, {"X-TarnVell", "01"}}},
      {"marker empty", "POST", {{"Host", own}, {"X-TarnVell", ""}}},
      {"own origin, no marker", "POST", {{"Host", own}, {"Origin", "http://127.0.0.1:47615"}}},
      {"localhost without port", "GET", {{"Host", "localhost"}}},
      {"address without port", "GET", {{"Host", "127.0.0.1"}}},
      {"IPv6 loopback", "GET", {{"Host", "[::1]:47615"}}},
      {"foreign name", "GET", {{"Host", "evil.example:47615"}}},
      {"name under the address", "GET", {{"Host", "127.0.0.1.evil.example:47615"}}},
      {"name under localhost", "GET", {{"Host", "localhost.evil.example:47615"}}},
      {"capital LOCALHOST", "GET", {{"Host", "LOCALHOST:47615"}}},
      {"empty Host", "GET", {{"Host", ""}}},
      {"no Host", "GET", {}},
      {"foreign Host, marked POST", "POST", {{"Host", "evil.example:47615"}, {"X-TarnVell", "1"}}},
  };
  // Kept to show that none of the refused requests reached the state file.
  const std::string before = stateFile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A POST asks for a lock, a GET for the state: neither may reach its handler.
    const Answer a = c.method == "POST"
                         ? raw(wire("POST", "/api/start", c.headers, R"({"minutes":5})"))
                         : raw(wire("GET", "/api/state", c.headers));
    expectForbidden(a);
    // Unlike the JSON answers, a refusal carries no Cache-Control header.
    EXPECT_FALSE(a.has("Cache-Control"));
    // The files are guarded too.
    expectForbidden(raw(wire(c.method, "/", c.headers)));
  }
  // No lock started, the blocker was never applied, and the file is byte for byte the same.
  EXPECT_FALSE(engine->snapshot().lock.active);
  EXPECT_EQ(blocker.applies, 0);
  EXPECT_EQ(stateFile(), before);
}

// Requests the guard lets through; for /api/stop the expected 400 is the engine's own refusal,
// because no lock is running, and that refusal proves the handler ran.
TEST_F(GuardTest, AdmitsTheInterfaceAndPlainReads) {
  struct Case {
    std::string what;
    std::string method;
    std::string target;
    HeaderList headers;
    int status;
  } cases[] = {
      {"read without Origin or marker", "GET", "/api/state", {{"Host", "127.0.0.1:47615"}}, 200},
      {"first load of the page", "GET", "/", {{"Host", "127.0.0.1:47615"}}, 200},
      {"read by name", "GET", "/api/state", {{"Host", "localhost:47615"}}, 200},
      {"another port passes the host check",
       "GET",
       "/api/state",
       {{"Host", "127.0.0.1:8080"}},
       200},
      {"empty Origin", "GET", "/api/state", {{"Host", "127.0.0.1:47615"}, {"Origin", ""}}, 200},
      {"own origin by address",
       "POST",
       "/api/stop",
       {{"Host", "127.0.0.1:47615"}, {"Origin", "http://127.0.0.1:47615"}, {"X-TarnVell", "1"}},
       400},
      {"own origin by name",
       "POST",
       "/api/stop",
       {{"Host", "localhost:47615"}, {"Origin", "http://localhost:47615"}, {"X-TarnVell", "1"}},
       400},
      {"marker name in other letter case",
       "POST",
       "/api/stop",
       {{"Host", "127.0.0.1:47615"}, {"x-tarnvell", "1"}},
       400},
      {"a GET needs no marker",
       "GET",
       "/api/state",
       {{"Host", "127.0.0.1:47615"}, {"X-TarnVell", "0"}},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = raw(wire(c.method, c.target, c.headers));
    // The cases show that the Host port is not compared, that an empty Origin counts as none, that
    // the marker's header name matches in any letter case, and that a GET ignores the marker's
    // value.
    EXPECT_EQ(a.status, c.status) << a.body;
    // The handler ran: the state, the page, or the engine's own refusal to stop.
    if (c.target == "/api/stop") expectFailure(a, kNotLocked);
    if (c.target == "/api/state") {
      // A fresh engine has no lock, so each admitted read of the state shows locked as false.
      EXPECT_EQ(expectJSON(a, 200)["locked"], false);
    }
    if (c.target == "/") {
      EXPECT_THAT(a.header("Content-Type"), StartsWith("text/html"));
    }
  }
  // And a marked POST from the interface really starts a lock.
  const Answer a = raw(
      wire("POST", "/api/start",
           {{"Host", "127.0.0.1:47615"}, {"Origin", "http://127.0.0.1:47615"}, {"X-TarnVell", "1"}},
           R"({"minutes":5})"));
  // Same own Origin and marker as the admitted stop, now with a body, so the lock really starts.
  EXPECT_EQ(expectJSON(a, 200)["locked"], true);
}

// Only part of the promised body is ever sent, so if the server waited for the body before
// refusing, c.read() would block until the client's timeout.
TEST_F(GuardTest, RefusesWithoutWaitingForTheBody) {
  // The headers promise 100,000 bytes that never come: the refusal is sent all the same.
  for (const HeaderList& h : {HeaderList{{"Host", host()}, {"Content-Length", "100000"}},
                              HeaderList{{"Host", host()},
                                         {"Origin", "http://evil.example"},
                                         {"X-TarnVell", "1"},
                                         {"Content-Length", "100000"}}}) {
    Conn c(port);
    std::string head = "POST /api/start HTTP/1.1\r\n";
    for (const auto& [k, v] : h) head += k + ": " + v + "\r\n";
    c.send(head + "\r\n{\"minutes\":");
    expectForbidden(c.read());
  }
  EXPECT_FALSE(engine->snapshot().lock.active);
}

TEST_F(GuardTest, TheBodyOfARefusedRequestIsNeverTakenForARequest) {
  // A page elsewhere cannot send the marker, but it can choose the bytes of its body. Were
  // the unread body taken for the connection's next request, that request would carry the
  // marker and no Origin, and would pass.
  const std::string inner =
      wire("POST", "/api/start", {{"Host", host()}, {"X-TarnVell", "1"}}, R"({"minutes":720})");
  const std::string before = stateFile();
  for (const HeaderList& h : {HeaderList{{"Host", host()}, {"Origin", "http://evil.example"}},
                              HeaderList{{"Host", "evil.example:47615"}, {"X-TarnVell", "1"}}}) {
    Conn c(port);
    std::string head = "POST /api/start HTTP/1.1\r\nContent-Type: text/plain\r\n";
    for (const auto& [k, v] : h) head += k + ": " + v + "\r\n";
    // Only the headers go first, with Content-Length equal to the inner request's size, so the
    // inner request would fill the body exactly.
    c.send(head + "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n");
    const Answer a = c.read();
    expectForbidden(a);
    // The refusal announces the close, and the server then drops the connection instead of parsing
    // the late bytes as a request.
    EXPECT_EQ(a.header("Connection"), "close");
    // The body comes after the answer, as a browser's upload may.
    c.send(inner);
    EXPECT_TRUE(c.closedByServer());
  }
  EXPECT_FALSE(engine->snapshot().lock.active);
  EXPECT_EQ(stateFile(), before);
  // The service still answers ordinary reads afterwards.
  expectJSON(state(), 200);
}

// ---- routing and files ----

using RoutingTest = MuxTest;

// Trailing slashes, capitals, other methods and bare prefixes all answer 404; an unmarked POST to
// /api/state answers 403 instead, because the guard runs before routing.
TEST_F(RoutingTest, OnlyExactMethodAndPathReachAnEndpoint) {
  struct Case {
    std::string method;
    std::string target;
    bool marker;
    int status;
  } cases[] = {
      {"GET", "/api/start", false, 404},
      {"GET", "/api/stop", false, 404},
      {"GET", "/api/emergency/request", false, 404},
      {"GET", "/api/emergency/verify", false, 404},
      {"GET", "/api/settings", false, 404},
      {"GET", "/api/schedules", false, 404},
      {"GET", "/api/phone/confirm", false, 404},
      {"GET", "/api/phone/test", false, 404},
      {"PUT", "/api/state", false, 404},
      {"DELETE", "/api/state", false, 404},
      {"PATCH", "/api/state", false, 404},
      {"OPTIONS", "/api/state", false, 404},
      {"POST", "/api/state", true, 404},
      {"POST", "/api/state", false, 403},
      {"GET", "/api/state/", false, 404},
      {"POST", "/api/start/", true, 404},
      {"POST", "/api/phone/test/", true, 404},
      {"GET", "/API/STATE", false, 404},
      {"GET", "/api", false, 404},
      {"GET", "/api/", false, 404},
      {"POST", "/api", true, 404},
      {"GET", "/nothing.txt", false, 404},
      {"GET", "/ui/index.html", false, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Every POST carries a start body, so a POST wrongly routed to /api/start would start a lock;
    // the check after the loop would catch that.
    const Answer a =
        call(c.method, c.target, c.method == "POST" ? R"({"minutes":5})" : "", c.marker);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A 404 is cached under no-cache, unlike the no-store of JSON answers.
    if (c.status == 404) {
      EXPECT_EQ(a.header("Cache-Control"), "no-cache");
    }
  }
  EXPECT_FALSE(engine->snapshot().lock.active);
}

// The engine does not change between the two requests, so the HEAD must announce the same length
// as the earlier GET's body.
TEST_F(RoutingTest, HeadOfTheStateSendsTheHeadersOnly) {
  const Answer get = state();
  Conn c(port);
  c.send(wire("HEAD", "/api/state", {{"Host", host()}}));
  const Answer head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), kJSONType);
  EXPECT_EQ(head.header("Cache-Control"), "no-store");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  // Were a body sent after all, the next answer on the connection would start inside it.
  c.send(wire("GET", "/api/state", {{"Host", host()}}));
  // The GET on the same connection must parse as the earlier state, which only works if the HEAD
  // sent no body bytes.
  EXPECT_EQ(expectJSON(c.read(), 200), Json::parse(get.body));
}

// Maps a file name to the content type the server should send for it; the name must be longer than
// the extension, and any other kind maps to "?", so such a file fails the type check below.
std::string expectedType(const std::string& name) {
  const auto ends = [&](const std::string& ext) {
    return name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "?";
}

TEST_F(RoutingTest, ServesTheBuiltInFiles) {
  std::string index;
  // Each built-in file is served at "/" plus its name, with its embedded bytes unchanged and no
  // Last-Modified header.
  for (const auto& f : uiFiles()) {
    const std::string name(f.name);
    SCOPED_TRACE(name);
    if (name == "index.html") index = std::string(f.bytes);
    if (name == "index.html") continue;  // redirected, below
    const Answer a = call("GET", "/" + name);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), expectedType(name));
    EXPECT_EQ(a.header("Cache-Control"), "no-cache");
    EXPECT_FALSE(a.has("Last-Modified"));
    EXPECT_EQ(a.body, f.bytes);
  }
  ASSERT_FALSE(index.empty());

  // "/" is the page, whatever the method.
  for (const std::string method :
       {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "PROPFIND", "BREW"}) {
    SCOPED_TRACE(method);
    const Answer a = call(method, "/", method == "GET" ? "" : "{}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.header("Cache-Control"), "no-cache");
    EXPECT_EQ(a.body, index);
  }
  // The redirect target "./" is relative, so it resolves to the folder the page was loaded from.
  const Answer redirect = call("GET", "/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "./");
  EXPECT_EQ(redirect.header("Cache-Control"), "no-cache");

  const Answer missing = call("GET", "/missing.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Cache-Control"), "no-cache");
}

// ---- answers and bodies ----

using BodyTest = MuxTest;

TEST_F(BodyTest, AnswersAreCompactEscapedAndSorted) {
  const Answer a = post("/api/settings", R"({"customGames":["<&>", "a\u2028b"]})");
  const Json doc = expectJSON(a, 200);
  EXPECT_THAT(a.body, HasSubstr(R"("customGames":["\u003c\u0026\u003e","a\u2028b"])"));
  // "by" sorts before "categories", so the answer opens with those two keys.
  EXPECT_THAT(a.body, StartsWith(R"({"by":"","categories":[{"desc":")"));
  EXPECT_EQ(doc["customGames"], Json({"<&>", "a\u2028b"}));

  // The schedules are records and keep their field order.
  const Answer s = post("/api/schedules",
                        R"({"schedules":[{"on":true,"end":"08:00","start":"07:00","days":[1]}]})");
  expectJSON(s, 200);
  const std::string id = Json::parse(s.body)["schedules"][0]["id"];
  EXPECT_THAT(
      s.body,
      HasSubstr(R"("schedules":[{"id":")" + id +
                R"(","days":[1],"start":"07:00","end":"08:00","strict":false,"on":true}])"));
}

TEST_F(BodyTest, UnreadableBodiesAnswer400AndChangeNothing) {
  // The confirmation and one custom site create a known state file first, and the custom site then
  // shows after each case that the settings survived.
  confirmPhone();
  ASSERT_EQ(post("/api/settings", R"({"customSites":["example.com"]})").status, 200);
  // The string value alone is 100 KiB, so any cut at 64 KiB falls inside the string and leaves the
  // document unreadable.
  const std::string big = R"({"minutes":5,"pad":")" + std::string(100 * 1024, 'a') + R"("})";
  struct Case {
    std::string what;
    std::string target;
    std::string body;
  } cases[] = {
      {"empty", "/api/start", ""},
      {"truncated", "/api/start", R"({"minutes":)"},
      {"binary", "/api/start", std::string("\x00\x01\xfe\xff{", 5)},
      {"invalid UTF-8", "/api/start", "{\"minutes\":5,\"x\":\"\xff\xfe\"}"},
      {"text for minutes", "/api/start", R"({"minutes":"5"})"},
      {"fraction for minutes", "/api/start", R"({"minutes":25.5})"},
      {"number for strict", "/api/start", R"({"minutes":5,"strict":1})"},
      {"text for strict", "/api/start", R"({"minutes":5,"strict":"true"})"},
      {"array", "/api/start", R"([{"minutes":5}])"},
      {"number", "/api/start", "5"},
      {"value past 64 KiB", "/api/start", big},
      {"text for a list", "/api/settings", R"({"customSites":"a.example"})"},
      {"number in a list", "/api/settings", R"({"customSites":[1]})"},
      {"text for a switch", "/api/settings", R"({"enabled":{"news":"yes"}})"},
      {"list for the switches", "/api/settings", R"({"enabled":["news"]})"},
      {"empty settings", "/api/settings", ""},
      {"object for the schedules", "/api/schedules", R"({"schedules":{}})"},
      {"text for the days", "/api/schedules", R"({"schedules":[{"days":"mon"}]})"},
      {"fraction for a day", "/api/schedules", R"({"schedules":[{"days":[0.5]}]})"},
      {"number for the code", "/api/emergency/verify", R"({"code":123456})"},
      {"empty verification", "/api/emergency/verify", ""},
  };
  const std::string before = stateFile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case covers an unreadable body, a wrong type, or an empty body on an endpoint that
    // needs one, and all of them must be answered alike.
    const Answer a = post(c.target, c.body);
    const Json v = expectJSON(a, 400);
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.size(), 1u) << a.body;  // `error` alone: no `triesLeft` for a body error
    ASSERT_TRUE(v.contains("error"));
    EXPECT_TRUE(v["error"].is_string());
    EXPECT_NE(v["error"], "");
    // Checked after every case, so a single partial write is pinned to the case that made it.
    EXPECT_EQ(stateFile(), before);
    // The next ordinary request is answered.
    EXPECT_EQ(expectJSON(state(), 200)["customSites"], Json({"example.com"}));
  }
  EXPECT_EQ(blocker.applies, 0);
}

// Expected total seconds are minutes times 60, for example 12 × 60 = 720; keys match in any letter
// case, unknown keys are dropped, null counts as absent, and "by" and "totalSec" in the body are
// ignored.
TEST_F(BodyTest, ReadsTheFirstValueLeniently) {
  struct Case {
    std::string what;
    std::string body;
    int64_t totalSec;
  } cases[] = {
      {"trailing bytes ignored", R"({"minutes":5} garbage)", 300},
      {"second value ignored", R"({"minutes":6}{"minutes":"x"})", 360},
      {"key in capitals", R"({"MINUTES":7})", 420},
      {"key in mixed case", R"({"Minutes":8,"Strict":false})", 480},
      {"extra keys", R"({"minutes":9,"extra":{"a":[1,null]},"by":"予約","totalSec":1})", 540},
      {"white space around", " \n {\"minutes\" : 10 } \n", 600},
      {"whole number with a null", R"({"minutes":11,"strict":null})", 660},
      // A body of any length is decoded from its first 64 KiB.
      {"2 MiB of spaces after the value", R"({"minutes":12})" + std::string(2 << 20, ' '), 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json doc = expectJSON(post("/api/start", c.body), 200);
    EXPECT_EQ(doc["locked"], true);
    EXPECT_EQ(doc["strict"], false);
    EXPECT_EQ(doc["by"], "");
    EXPECT_EQ(doc["totalSec"], c.totalSec);
    // Stopping after each case keeps the next start from being refused as already locked.
    EXPECT_EQ(expectJSON(post("/api/stop"), 200)["locked"], false);
  }
  // Missing keys are zero: no minutes is 0 minutes, which the engine refuses.
  for (const std::string body : {"{}", "null", R"({"strict":false})"}) {
    SCOPED_TRACE(body);
    expectFailure(post("/api/start", body), kRange);
  }
}

// The client sends the value plus kMaxBody spaces, more than the limit, but declares ten MiB; the
// server must answer from what it has instead of waiting for the rest.
TEST_F(BodyTest, ABodyIsDecodedFromItsFirst64KiBWithoutWaitingForTheRest) {
  // Ten MiB declared, the value and 64 KiB of spaces sent, the rest never.
  Conn c(port);
  c.send("POST /api/start HTTP/1.1\r\nHost: " + host() +
         "\r\nX-TarnVell: 1\r\nContent-Length: 10485760\r\n\r\n" + R"({"minutes":9})" +
         std::string(kMaxBody, ' '));
  const Answer a = c.read();
  // 9 minutes × 60 = 540 seconds.
  EXPECT_EQ(expectJSON(a, 200)["totalSec"], 540);
  // Since the body was not read to its end, the connection is closed after the answer.
  EXPECT_EQ(a.header("Connection"), "close");
  // The rest of the body is never taken for a request.
  c.send(wire("POST", "/api/stop", {{"Host", host()}, {"X-TarnVell", "1"}}));
  EXPECT_TRUE(c.closedByServer());
  EXPECT_TRUE(engine->snapshot().lock.active);
}

// Malformed framing either gets a plain 400 with a close, a JSON body error, or no answer at all;
// in every case the connection is closed afterwards and the service keeps answering new
// connections.
TEST_F(BodyTest, MalformedRequestsLeaveTheServiceAnswering) {
  const std::string h = "Host: " + host() + "\r\nX-TarnVell: 1\r\n";
  const std::string post = "POST /api/start HTTP/1.1\r\n" + h;
  enum Outcome { kBodyError, kBadRequest, kNoAnswer };
  struct Case {
    std::string what;
    std::string bytes;
    bool endWrite;  // the client sends nothing more
    Outcome outcome;
  } cases[] = {
      {"no request line", "GARBAGE\r\n\r\n", false, kBadRequest},
      {"TLS greeting", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
       false, kBadRequest},
      {"negative length", post + "Content-Length: -5\r\n\r\n{}", false, kBadRequest},
      {"length not a number", post + "Content-Length: 12ab\r\n\r\n{}", false, kBadRequest},
      {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", false,
       kBadRequest},
      {"length past 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n{}", false,
       kBadRequest},
      {"request line only", "POST /api/start HTTP/1.1\r\n", true, kNoAnswer},
      {"body cut short by the client's end",
       post + "Content-Length: 100\r\n\r\n{\"minutes\":", true, kBodyError},
      {"broken chunks", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n", false, kBodyError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      Conn conn(port);
      conn.send(c.bytes);
      // Half-closes the connection so the server sees the end of the stream while the client can
      // still read.
      if (c.endWrite) conn.shutdownWrite();
      const Answer a = conn.read();
      switch (c.outcome) {
        case kBodyError: {
          const Json v = expectJSON(a, 400);
          EXPECT_TRUE(v.is_object() && v.contains("error")) << a.body;
          break;
        }
        case kBadRequest:
          EXPECT_EQ(a.status, 400) << a.body;
          EXPECT_EQ(a.header("Connection"), "close");
          break;
        case kNoAnswer:
          // Status 0 means the reader got no answer before the connection ended.
          EXPECT_EQ(a.status, 0) << a.body;
          break;
      }
      // Whatever came, the connection takes no further request.
      EXPECT_TRUE(conn.closedByServer());
    }
    // A new connection is still answered, and no case started a lock.
    EXPECT_EQ(expectJSON(state(), 200)["locked"], false);
  }
  // A well-formed chunked body is read like any other.
  const Answer a =
      raw("POST /api/start HTTP/1.1\r\n" + h +
          "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"min\r\n8\r\nutes\":5}\r\n0\r\n\r\n");
  EXPECT_EQ(expectJSON(a, 200)["totalSec"], 300);
}

// ---- the endpoints ----

using EndpointTest = MuxTest;

TEST_F(EndpointTest, StartAndStop) {
  // 25 minutes gives 1500 seconds, all of them left right at the start.
  const Json started = expectJSON(post("/api/start", R"({"minutes":25})"), 200);
  EXPECT_EQ(started["locked"], true);
  EXPECT_EQ(started["strict"], false);
  EXPECT_EQ(started["totalSec"], 1500);
  EXPECT_EQ(started["remainingSec"], 1500);
  EXPECT_EQ(started["endAt"], "19:25");  // 10:00 UTC is 19:00 in Tokyo
  // The blocker received the block as part of the start.
  EXPECT_TRUE(blocker.hasBlock);
  EXPECT_EQ(expectJSON(state(), 200), started);

  // While a lock runs, a second start, changes to the block list and changes to the schedules are
  // all refused.
  expectFailure(post("/api/start", R"({"minutes":5})"), "すでに集中中です");
  expectFailure(post("/api/settings", R"({"customSites":[]})"),
                "集中中はブロックリストを変更できません");
  expectFailure(post("/api/schedules", "{}"), "集中中は予約を変更できません");

  // Sixty one-second ticks make one minute, the amount that todayMin reports after the stop.
  for (int i = 0; i < 60; ++i) {
    clock.advance(1);
    engine->Tick();
  }
  // The stop endpoint ignores its body, so even text that is not JSON is accepted.
  const Json stopped = expectJSON(post("/api/stop", "this body is not read"), 200);
  EXPECT_EQ(stopped["locked"], false);
  EXPECT_FALSE(stopped.contains("endAt"));
  EXPECT_EQ(stopped["stats"]["sessions"], 1);
  EXPECT_EQ(stopped["stats"]["todayMin"], 1);
  EXPECT_FALSE(blocker.hasBlock);
  Data d;
  ASSERT_TRUE(decodeState(stateFile(), &d).ok());
  ASSERT_EQ(items(d.sessions).size(), 1u);
  // The stopped session was written to the state file with result "stopped".
  EXPECT_EQ(d.sessions->front().result, "stopped");

  expectFailure(post("/api/stop"), kNotLocked);
  // 721 and 0 both fall outside 1 to 720.
  expectFailure(post("/api/start", R"({"minutes":721})"), kRange);
  expectFailure(post("/api/start", R"({"minutes":0})"), kRange);
  // The fixture never confirmed the phone, so a strict lock is refused.
  expectFailure(
      post("/api/start", R"({"minutes":25,"strict":true})"),
      "外せないロックは、スマホ連携のテストが済んでから使えます（「スマホ」の画面で設定できます）");

  // A start whose block cannot be written starts nothing.
  blocker.failApply = true;
  expectFailure(post("/api/start", R"({"minutes":5})"),
                "サイトのブロックに失敗しました: open /etc/hosts: permission denied");
  EXPECT_EQ(expectJSON(state(), 200)["locked"], false);
}

TEST_F(EndpointTest, SettingsChangeOnlyWhatIsGiven) {
  // Finds a category by id and returns its enabled flag; a missing id fails the test.
  const auto category = [](const Json& doc, const std::string& id) {
    for (const auto& c : doc["categories"]) {
      if (c["id"] == id) return c["enabled"].get<bool>();
    }
    ADD_FAILURE() << "no category " << id;
    return false;
  };
  Json doc = expectJSON(
      post("/api/settings", R"({"customSites":["https://Example.com/x", "maps.example.com"],
                                                  "customGames":["Minecraft"]})"),
      200);
  EXPECT_EQ(doc["customSites"], Json({"example.com"}));  // a protected host is dropped
  EXPECT_EQ(doc["customGames"], Json({"Minecraft"}));
  EXPECT_FALSE(category(doc, "news"));

  doc = expectJSON(post("/api/settings", R"({"enabled":{"news":true}})"), 200);
  EXPECT_TRUE(category(doc, "news"));
  EXPECT_EQ(doc["customSites"], Json({"example.com"}));
  EXPECT_EQ(doc["customGames"], Json({"Minecraft"}));

  // Unknown categories, an empty object and null lists change nothing.
  for (const std::string body :
       {R"({"enabled":{"nothing":true}})", R"({"enabled":{}})",
        R"({"customSites":null,"customGames":null,"enabled":null})", "{}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(expectJSON(post("/api/settings", body), 200), doc);
  }

  // An empty list clears the sites and leaves the games as they were.
  doc = expectJSON(post("/api/settings", R"({"customSites":[]})"), 200);
  EXPECT_EQ(doc["customSites"], Json::array());
  EXPECT_EQ(doc["customGames"], Json({"Minecraft"}));
  Data d;
  ASSERT_TRUE(decodeState(stateFile(), &d).ok());
  EXPECT_TRUE(d.settings.enabled["news"]);
  EXPECT_EQ(items(d.settings.customSites).size(), 0u);
}

// Days are sorted and deduplicated ([6,0,0] becomes [0,6]), "7:00" is padded to "07:00", a
// schedule without an id gets eight hex digits, and a given id is kept.
TEST_F(EndpointTest, SchedulesReplaceTheList) {
  Json doc =
      expectJSON(post("/api/schedules",
                      R"({"schedules":[{"days":[6,0,0],"start":"7:00","end":"08:30","on":true},
                                               {"id":"abc","days":[2],"start":"22:00","end":"06:00"}]})"),
                 200);
  ASSERT_EQ(doc["schedules"].size(), 2u);
  EXPECT_THAT(doc["schedules"][0]["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{8}"));
  EXPECT_EQ(doc["schedules"][0]["days"], Json({0, 6}));
  EXPECT_EQ(doc["schedules"][0]["start"], "07:00");
  EXPECT_EQ(doc["schedules"][1]["id"], "abc");

  // One bad time, or a strict schedule before the phone is confirmed, refuses the whole list, so
  // the two schedules stay in place.
  expectFailure(
      post("/api/schedules", R"({"schedules":[{"days":[1],"start":"25:00","end":"08:00"}]})"),
      "時刻は 00:00〜23:59 で入れてください");
  expectFailure(post("/api/schedules",
                     R"({"schedules":[{"days":[1],"start":"07:00","end":"08:00","strict":true}]})"),
                "外せない予約は、スマホ連携のテストが済んでから使えます");
  EXPECT_EQ(expectJSON(state(), 200)["schedules"].size(), 2u);

  // An empty object is an empty list.
  doc = expectJSON(post("/api/schedules", "{}"), 200);
  EXPECT_EQ(doc["schedules"], Json::array());
  Data d;
  ASSERT_TRUE(decodeState(stateFile(), &d).ok());
  EXPECT_EQ(items(d.settings.schedules).size(), 0u);
}

TEST_F(EndpointTest, PhoneTestAndConfirmation) {
  const Answer ok = post("/api/phone/test");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  expectJSON(ok, 200);
  // The recording effects keep the text of each message sent to the phone.
  EXPECT_THAT(fx.texts(),
              ::testing::ElementsAre("テスト通知です。これが届けば緊急解除コードも受け取れます。"));

  fx.sendResult = Status::Error("Post \"https://ntfy.sh/x\": dial tcp: i/o timeout");
  // A send error is passed back word for word as the error.
  expectFailure(post("/api/phone/test"), "Post \"https://ntfy.sh/x\": dial tcp: i/o timeout");

  const std::string before = stateFile();
  const Json doc = expectJSON(post("/api/phone/confirm"), 200);
  EXPECT_EQ(doc["phone"]["ok"], true);
  EXPECT_TRUE(doc.contains("stats"));
  // The confirmation is saved, so the state file changes and phoneOk becomes true.
  EXPECT_NE(stateFile(), before);
  EXPECT_TRUE(engine->snapshot().settings.phoneOk);
}

TEST_F(EndpointTest, EmergencyCodeEndsAStrictLock) {
  expectFailure(post("/api/emergency/request"), "緊急解除は外せないロック中だけ使えます");
  // The code follows the marker as two groups of three characters with one character between them;
  // the two groups are joined, so a text ending in "123 456" gives "123456".
  const auto lastCode = [&] {
    const std::vector<std::string> texts = fx.texts();
    const std::string marker = "緊急解除コード：";
    const std::string& t = texts.back();
    EXPECT_THAT(t, StartsWith(marker));
    return t.substr(marker.size(), 3) + t.substr(marker.size() + 4, 3);
  };
  // Returns a six-digit code that is sure to differ from the real one.
  const auto wrong = [](const std::string& code) { return code == "000000" ? "111111" : "000000"; };

  const auto verify = [&](const std::string& code) {
    return post("/api/emergency/verify", Json({{"code", code}}).dump());
  };
  const auto pending = [&] {
    const Json doc = expectJSON(state(), 200);
    return doc.contains("emergency") ? doc["emergency"] : Json();
  };

  confirmPhone();
  EXPECT_EQ(expectJSON(post("/api/start", R"({"minutes":30,"strict":true})"), 200)["strict"], true);
  expectFailure(post("/api/stop"), "外せないロック中です。緊急解除を使ってください");
  // Verifying before any code was requested is refused with triesLeft 0.
  Answer a = verify("123456");
  EXPECT_EQ(a.body, R"({"error":"先にコードを送信してください","triesLeft":0})"
                    "\n");
  expectJSON(a, 400);

  // Three wrong codes void the code.
  Json doc = expectJSON(post("/api/emergency/request"), 200);
  // A new code lasts 300 seconds and allows 3 tries.
  EXPECT_EQ(doc["emergency"], Json::parse(R"({"expiresInSec":300,"pending":true,"triesLeft":3})"));
  std::string code = lastCode();
  // A number in place of the text is a body error, so it costs no try.
  expectJSON(post("/api/emergency/verify", R"({"code":123456})"), 400);  // no try counted
  EXPECT_EQ(pending()["triesLeft"], 3);
  a = verify(wrong(code));
  EXPECT_EQ(a.body, R"({"error":"コードが違います（あと 2 回）","triesLeft":2})"
                    "\n");
  a = verify(wrong(code));
  EXPECT_EQ(a.body, R"({"error":"コードが違います（あと 1 回）","triesLeft":1})"
                    "\n");
  EXPECT_EQ(pending()["triesLeft"], 1);
  a = verify(wrong(code));
  EXPECT_EQ(
      a.body,
      R"({"error":"3 回まちがえたのでコードを無効にしました。もう一度送信してください","triesLeft":0})"
      "\n");
  // The third wrong try clears the pending code, so even the right code is now refused.
  EXPECT_EQ(pending(), Json());
  EXPECT_FALSE(engine->snapshot().emergency.has_value());
  a = verify(code);
  EXPECT_EQ(a.body, R"({"error":"先にコードを送信してください","triesLeft":0})"
                    "\n");

  // A code that was not delivered is withdrawn.
  fx.sendResult = Status::Error("dial tcp: i/o timeout");
  expectFailure(post("/api/emergency/request"),
                "スマホに送れませんでした。ネット接続を確認してください（dial tcp: i/o timeout）");
  EXPECT_EQ(pending(), Json());
  fx.sendResult = Status::OK();

  // An expired code is refused.
  expectJSON(post("/api/emergency/request"), 200);
  code = lastCode();
  // 301 seconds is one second past the 300 the code is valid for.
  clock.advance(301);
  EXPECT_EQ(verify(code).body,
            R"({"error":"コードの期限が切れました。もう一度送信してください","triesLeft":0})"
            "\n");

  // The right code, typed with spaces, ends the lock.
  expectJSON(post("/api/emergency/request"), 200);
  code = lastCode();
  // Spaces before, inside and after the code are accepted.
  doc = expectJSON(verify(" " + code.substr(0, 3) + " " + code.substr(3) + " "), 200);
  EXPECT_EQ(doc["locked"], false);
  EXPECT_FALSE(doc.contains("emergency"));
  EXPECT_EQ(doc["stats"]["emergenciesThisWeek"], 1);
  EXPECT_FALSE(blocker.hasBlock);
  Data d;
  ASSERT_TRUE(decodeState(stateFile(), &d).ok());
  ASSERT_EQ(items(d.sessions).size(), 1u);
  // The session ends with result "emergency", which is also counted in emergenciesThisWeek.
  EXPECT_EQ(d.sessions->back().result, "emergency");
}

}  // namespace
}  // namespace tarnvell
