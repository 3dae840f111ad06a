// The request handler: the interface's built-in files and the JSON API, every route behind
// the request guard. It is a plain function from a request to an answer; the server (server.h)
// reads requests off the wire and writes the answers back.
//
// A Mux is immutable once built and may be called from any number of threads at once; it
// shares only the engine, whose operations serialise on its mutex.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace tarnvell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of this name (names compare in any letter case), or nothing.
std::optional<std::string_view> headerValue(const HeaderList& headers, std::string_view name);

struct Request {
  std::string method;  // as sent: "GET", "TRACE", ...
  std::string target;  // as sent: path and query
  HeaderList headers;  // as sent, in order
  std::string body;    // the first 64 KiB of the body; the rest was never kept
  // Set when the body could not be read to its end (broken chunks, the client's end): the
  // reader's message, which a route that reads its body answers with.
  std::string bodyError;

  std::optional<std::string_view> header(std::string_view name) const {
    return headerValue(headers, name);
  }
};

struct Answer {
  int status = 200;
  HeaderList headers;  // Content-Length is the server's business
  // The body: `body`, then `shared` (text kept elsewhere and alive as long as `keeper`, sent
  // without a copy), then `tail`. Most answers have `body` alone.
  std::string body;
  std::shared_ptr<const void> keeper;
  std::string_view shared;
  std::string tail;
  bool close = false;  // end the connection after this answer

  size_t size() const { return body.size() + shared.size() + tail.size(); }
};

// The most of a request body that is ever looked at.
inline constexpr size_t kMaxBody = 65536;

class Mux {
 public:
  // The engine must outlive the handler.
  explicit Mux(Engine& engine) : engine_(&engine) {}

  // The request guard on the method and headers alone: the refusal, or nothing when the request
  // is admitted. The server asks before it reads any of the body; a refusal ends the
  // connection, so that the unread body is never taken for a request.
  std::optional<Answer> guard(const Request& head) const;

  // Whether the request waits for the network (the phone test, the emergency code): the server
  // runs such requests off its event loop.
  bool slow(const Request& head) const;

  // The whole handler: the guard, then the route.
  Answer operator()(const Request& req) const;

 private:
  Answer route(const Request& req) const;
  Engine* engine_;
};

std::unique_ptr<Mux> newMux(Engine& engine);

}  // namespace tarnvell
