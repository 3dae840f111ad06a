#include "api/mux.h"

#include <map>
#include <sstream>
#include <string_view>

#include "api/ui_files.h"
#include "engine/jsoncodec.h"

namespace tarnvell {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---- answers ----

Answer writeJSON(int status, const Json& value) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  a.body = tarnvell::writeJSON(value) + "\n";
  return a;
}

// The state document as the engine writes it: JSON text with its final line feed, its largest
// part shared with the engine.
Answer stateDocument(Engine& e) {
  Answer a;
  a.status = 200;
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  ViewPieces v = e.ViewDocument();
  a.body = std::move(v.head);
  a.keeper = std::move(v.keeper);
  a.shared = v.kept;
  a.tail = std::move(v.rest);
  return a;
}

Answer fail(const std::string& error, const Json& extra = Json::object()) {
  // Keys in byte order: "error" and the extras sorted together.
  std::map<std::string, Json> members{{"error", error}};
  for (const auto& [k, v] : extra.items()) members[k] = v;
  Json o = Json::object();
  for (auto& [k, v] : members) o[k] = std::move(v);
  return writeJSON(400, o);
}

// The refusal also ends the connection: the refused request's body is never read, so on a
// kept-alive connection its bytes would be parsed as the next request, one that the sender
// chose freely (no Origin, the marker header), and the guard would be bypassed.
Answer refusal() {
  Answer a;
  a.status = 403;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  a.body = "forbidden\n";
  a.close = true;
  return a;
}

// ---- reading a body ----

// Decodes the first JSON value of the body (of which only the first 64 KiB were kept); what
// follows the value is ignored.
Status decode(const Request& req, Json* out) {
  if (!req.bodyError.empty()) return Status::Error(req.bodyError);
  std::istringstream in(req.body.substr(0, kMaxBody));
  try {
    in >> *out;
  } catch (const Json::exception& e) {
    return Status::Error(e.what());
  }
  return Status::OK();
}

// Runs the field readers over a decoded body; a wrong type is the body's error.
template <class F>
Status readBody(const Json& body, F read) {
  if (!body.is_null() && !body.is_object()) {
    return Status::Error("json: cannot unmarshal " + std::string(body.type_name()) +
                         " into a request body object");
  }
  try {
    read();
  } catch (const JSONFieldError& e) {
    return Status::Error(e.message);
  }
  return Status::OK();
}

// ---- built-in files ----

std::string contentType(std::string_view name) {
  const auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target: the query cut off and %XX escapes decoded. A broken escape
// stays as it was.
std::string pathOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size()) {
      const int hi = hexDigit(target[i + 1]), lo = hexDigit(target[i + 2]);
      if (hi >= 0 && lo >= 0) {
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    path += target[i];
  }
  return path;
}

// Any method is answered as a GET would be.
Answer serveStatic(const std::string& path) {
  Answer a;
  a.headers = {{"Cache-Control", "no-cache"}};
  if (path == "/index.html") {
    a.status = 301;
    a.headers.emplace_back("Location", "./");
    return a;
  }
  const std::string_view name = path == "/" ? std::string_view("index.html")
                                            : std::string_view(path).substr(path.empty() ? 0 : 1);
  for (const auto& f : uiFiles()) {
    if (f.name == name) {
      a.headers.emplace_back("Content-Type", contentType(f.name));
      a.body = std::string(f.bytes);
      return a;
    }
  }
  a.status = 404;
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = "404 page not found\n";
  return a;
}

// ---- the endpoints ----

Answer stateOr(Engine& e, const Status& s) {
  if (!s.ok()) return fail(s.message());
  return stateDocument(e);
}

Answer start(Engine& e, const Request& req) {
  Json body;
  int64_t minutes = 0;
  bool strict = false;
  Status s = decode(req, &body);
  if (s.ok()) {
    s = readBody(body, [&] {
      readInt(member(body, "minutes"), "minutes", &minutes);
      readBool(member(body, "strict"), "strict", &strict);
    });
  }
  if (!s.ok()) return fail(s.message());
  return stateOr(e, e.Start(minutes, strict));
}

Answer verify(Engine& e, const Request& req) {
  Json body;
  std::string code;
  Status s = decode(req, &body);
  if (s.ok()) s = readBody(body, [&] { readString(member(body, "code"), "code", &code); });
  if (!s.ok()) return fail(s.message());
  const VerifyResult r = e.VerifyEmergency(code);
  if (!r.status.ok()) return fail(r.status.message(), {{"triesLeft", r.triesLeft}});
  return stateDocument(e);
}

Answer settings(Engine& e, const Request& req) {
  Json body;
  SettingsUpdate u;
  Status s = decode(req, &body);
  if (s.ok()) {
    s = readBody(body, [&] {
      const Json* enabled = member(body, "enabled");
      if (enabled && !enabled->is_null()) {
        u.enabled.emplace();
        readBoolMap(enabled, "enabled", &*u.enabled);
      }
      List<std::string> sites, games;
      readStringList(member(body, "customSites"), "customSites", &sites);
      readStringList(member(body, "customGames"), "customGames", &games);
      u.customSites = std::move(sites);
      u.customGames = std::move(games);
    });
  }
  if (!s.ok()) return fail(s.message());
  return stateOr(e, e.UpdateSettings(u));
}

Answer schedules(Engine& e, const Request& req) {
  Json body;
  List<Schedule> list;
  Status s = decode(req, &body);
  if (s.ok()) {
    s = readBody(body, [&] { readSchedules(member(body, "schedules"), "schedules", &list); });
  }
  if (!s.ok()) return fail(s.message());
  return stateOr(e, e.UpdateSchedules(items(list)));
}

Answer phoneTest(Engine& e, const Request&) {
  const Status s = e.TestPhone();
  if (!s.ok()) return fail(s.message());
  return writeJSON(200, Json{{"ok", true}});
}

struct Route {
  std::string_view method;
  std::string_view path;
  Answer (*run)(Engine&, const Request&);
  bool slow;  // waits for the network
};

// The API routes: exact method and exact path. Everything else goes to the built-in files.
constexpr Route kRoutes[] = {
    {"GET", "/api/state", [](Engine& e, const Request&) { return stateDocument(e); }, false},
    {"POST", "/api/start", start, false},
    {"POST", "/api/stop", [](Engine& e, const Request&) { return stateOr(e, e.Stop()); }, false},
    {"POST", "/api/emergency/request",
     [](Engine& e, const Request&) { return stateOr(e, e.RequestEmergency()); }, true},
    {"POST", "/api/emergency/verify", verify, false},
    {"POST", "/api/settings", settings, false},
    {"POST", "/api/schedules", schedules, false},
    {"POST", "/api/phone/confirm",
     [](Engine& e, const Request&) { return stateOr(e, e.ConfirmPhone()); }, false},
    {"POST", "/api/phone/test", phoneTest, true},
};

const Route* findRoute(const Request& req) {
  // The state read also answers HEAD; the server leaves the body out.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
  const std::string path = pathOf(req.target);
  for (const Route& r : kRoutes) {
    if (r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> headerValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Only the interface's own origin (or none), a marker header on every POST, and a loopback
// host name: this keeps other web pages, and pages that rebind a name of theirs to this
// address, from driving the service through the user's browser.
std::optional<Answer> Mux::guard(const Request& head) const {
  const std::string_view origin = head.header("Origin").value_or("");
  if (!origin.empty() && origin != "http://127.0.0.1:47615" && origin != "http://localhost:47615") {
    return refusal();
  }
  if (head.method == "POST" && head.header("X-TarnVell") != std::optional<std::string_view>("1")) {
    return refusal();
  }
  const std::string_view host = head.header("Host").value_or("");
  if (host.substr(0, 10) != "127.0.0.1:" && host.substr(0, 10) != "localhost:") return refusal();
  return std::nullopt;
}

bool Mux::slow(const Request& head) const {
  const Route* r = findRoute(head);
  return r != nullptr && r->slow;
}

Answer Mux::route(const Request& req) const {
  if (const Route* r = findRoute(req)) return r->run(*engine_, req);
  return serveStatic(pathOf(req.target));
}

Answer Mux::operator()(const Request& req) const {
  if (auto refused = guard(req)) return *std::move(refused);
  return route(req);
}

std::unique_ptr<Mux> newMux(Engine& engine) { return std::make_unique<Mux>(engine); }

}  // namespace tarnvell
