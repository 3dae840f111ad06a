#include "api/mux.h"

#include <httplib.h>

#include <sstream>
#include <string_view>

#include "api/ui_files.h"
#include "engine/jsoncodec.h"

namespace tarnvell {

namespace {

using httplib::Request;
using httplib::Response;

// The most of a request body that is ever read; a JSON value must end within it.
constexpr size_t kMaxBody = 65536;
// Larger bodies are refused by the server before anything of them is read.
constexpr size_t kMaxPayload = 1 << 20;

// ---- answers ----

void writeJSON(Response& res, int status, const Json& value) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(tarnvell::writeJSON(value) + "\n", "application/json; charset=utf-8");
}

void fail(Response& res, const std::string& error, const Json& extra = Json::object()) {
  // Keys in byte order: "error" and the extras sorted together.
  std::map<std::string, Json> members{{"error", error}};
  for (const auto& [k, v] : extra.items()) members[k] = v;
  Json o = Json::object();
  for (auto& [k, v] : members) o[k] = std::move(v);
  writeJSON(res, 400, o);
}

// The refusal also ends the connection. The refused request's body is never read, so on a
// kept-alive connection its bytes would be parsed as the next request, one that the sender
// chose freely (no Origin, the marker header): the guard would be bypassed. httplib keeps a
// connection open whatever the answer's Connection header says and closes it only when writing
// the answer fails, so the body is written by a provider that reports failure once it has
// written everything.
void refuse(Response& res) {
  static constexpr std::string_view kBody = "forbidden\n";
  res.status = 403;
  res.set_header("Connection", "close");
  res.set_content_provider(kBody.size(), "text/plain; charset=utf-8",
                           [](size_t offset, size_t length, httplib::DataSink& sink) {
                             sink.write(kBody.data() + offset, length);
                             return false;
                           });
}

// ---- the request guard ----

// Only the interface's own origin (or none), a marker header on every POST, and a loopback
// host name: this keeps other web pages, and pages that rebind a name of theirs to this
// address, from driving the service through the user's browser.
bool admitted(const Request& req) {
  const std::string origin = req.get_header_value("Origin");
  if (!origin.empty() && origin != "http://127.0.0.1:47615" && origin != "http://localhost:47615") {
    return false;
  }
  if (req.method == "POST" && req.get_header_value("X-TarnVell") != "1") return false;
  const std::string host = req.get_header_value("Host");
  return host.rfind("127.0.0.1:", 0) == 0 || host.rfind("localhost:", 0) == 0;
}

// ---- reading a body ----

// Reads at most kMaxBody bytes of the body and decodes the first JSON value in them; what
// follows the value is ignored.
Status decode(const httplib::ContentReader& reader, Json* out) {
  std::string body;
  reader([&](const char* data, size_t len) {
    if (body.size() < kMaxBody) body.append(data, std::min(len, kMaxBody - body.size()));
    return true;  // the rest is drained unread
  });
  std::istringstream in(body);
  try {
    in >> *out;
  } catch (const Json::exception& e) {
    return Status::Error(e.what());
  }
  return Status::OK();
}

// Reads a body that the endpoint does not use, so that the connection can carry the next
// request.
void drain(const httplib::ContentReader& reader) {
  reader([](const char*, size_t) { return true; });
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

void serveStatic(const Request& req, Response& res) {
  res.set_header("Cache-Control", "no-cache");
  if (req.path == "/index.html") {
    res.set_redirect("./", 301);
    return;
  }
  const std::string name = req.path == "/" ? "index.html" : req.path.substr(1);
  for (const auto& f : uiFiles()) {
    if (f.name == name) {
      res.status = 200;
      res.set_content(std::string(f.bytes), contentType(f.name));
      return;
    }
  }
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace

std::unique_ptr<httplib::Server> newMux(Engine& engine) {
  auto srv = std::make_unique<httplib::Server>();
  srv->set_payload_max_length(kMaxPayload);
  // A browser keeps its connection for the interface's polling; don't make it reconnect.
  srv->set_keep_alive_max_count(1000);
  // An answer goes out in several writes (headers, then body); without this the last segment
  // of a larger answer waits for the client's delayed acknowledgement, some 40 ms each time.
  srv->set_tcp_nodelay(true);

  // The guard runs before routing, so a refused request never has its body read.
  srv->set_pre_routing_handler([](const Request& req, Response& res) {
    if (admitted(req)) return httplib::Server::HandlerResponse::Unhandled;
    refuse(res);
    return httplib::Server::HandlerResponse::Handled;
  });

  Engine* e = &engine;
  const auto answer = [e](Response& res, const Status& s) {
    if (!s.ok()) return fail(res, s.message());
    writeJSON(res, 200, e->View());
  };

  // GET also answers HEAD: the server sends the headers and leaves the body out.
  srv->Get("/api/state", [e](const Request&, Response& res) { writeJSON(res, 200, e->View()); });

  srv->Post("/api/start",
            [e, answer](const Request&, Response& res, const httplib::ContentReader& reader) {
              Json body;
              int64_t minutes = 0;
              bool strict = false;
              Status s = decode(reader, &body);
              if (s.ok())
                s = readBody(body, [&] {
                  readInt(member(body, "minutes"), "minutes", &minutes);
                  readBool(member(body, "strict"), "strict", &strict);
                });
              if (!s.ok()) return fail(res, s.message());
              answer(res, e->Start(minutes, strict));
            });

  srv->Post("/api/stop",
            [e, answer](const Request&, Response& res, const httplib::ContentReader& reader) {
              drain(reader);
              answer(res, e->Stop());
            });

  srv->Post("/api/emergency/request",
            [e, answer](const Request&, Response& res, const httplib::ContentReader& reader) {
              drain(reader);
              answer(res, e->RequestEmergency());
            });

  srv->Post("/api/emergency/verify",
            [e](const Request&, Response& res, const httplib::ContentReader& reader) {
              Json body;
              std::string code;
              Status s = decode(reader, &body);
              if (s.ok())
                s = readBody(body, [&] { readString(member(body, "code"), "code", &code); });
              if (!s.ok()) return fail(res, s.message());
              const VerifyResult r = e->VerifyEmergency(code);
              if (!r.status.ok())
                return fail(res, r.status.message(), {{"triesLeft", r.triesLeft}});
              writeJSON(res, 200, e->View());
            });

  srv->Post("/api/settings",
            [e, answer](const Request&, Response& res, const httplib::ContentReader& reader) {
              Json body;
              SettingsUpdate u;
              Status s = decode(reader, &body);
              if (s.ok())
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
              if (!s.ok()) return fail(res, s.message());
              answer(res, e->UpdateSettings(u));
            });

  srv->Post("/api/schedules", [e, answer](const Request&, Response& res,
                                          const httplib::ContentReader& reader) {
    Json body;
    List<Schedule> list;
    Status s = decode(reader, &body);
    if (s.ok()) {
      s = readBody(body, [&] { readSchedules(member(body, "schedules"), "schedules", &list); });
    }
    if (!s.ok()) return fail(res, s.message());
    answer(res, e->UpdateSchedules(items(list)));
  });

  srv->Post("/api/phone/confirm",
            [e, answer](const Request&, Response& res, const httplib::ContentReader& reader) {
              drain(reader);
              answer(res, e->ConfirmPhone());
            });

  srv->Post("/api/phone/test",
            [e](const Request&, Response& res, const httplib::ContentReader& reader) {
              drain(reader);
              Status s = e->TestPhone();
              if (!s.ok()) return fail(res, s.message());
              writeJSON(res, 200, Json{{"ok", true}});
            });

  // Everything else, whatever the method, is a request for a built-in file.
  const auto staticWithBody = [](const Request& req, Response& res,
                                 const httplib::ContentReader& reader) {
    drain(reader);
    serveStatic(req, res);
  };
  srv->Get(".*", serveStatic);
  srv->Post(".*", staticWithBody);
  srv->Put(".*", staticWithBody);
  srv->Patch(".*", staticWithBody);
  srv->Delete(".*", staticWithBody);
  srv->Options(".*", serveStatic);
  return srv;
}

}  // namespace tarnvell
