// A small blocking HTTP/1.1 client for the service's own API on the loopback: one request, one
// answer, one time limit for the whole exchange. Used by `status` and by the installer's wait
// for the service. Thread-compatible: every call has its own connection.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/status.h"

namespace tarnvell {

struct HttpRequest {
  std::string method = "GET";
  std::string host = "127.0.0.1";
  int port = 47615;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // besides Host and User-Agent
  std::string body;
  std::chrono::milliseconds limit{10000};
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Sends the request and reads the whole answer, whatever its status. Fails when no answer
// comes: the connection is refused, the time runs out, or what comes back is not HTTP. The
// error reads like `Get "http://127.0.0.1:47615/api/state": connect: Connection refused`.
Status httpExchange(const HttpRequest& req, HttpAnswer* answer);

}  // namespace tarnvell
