// HTTP on loopback for the tests: RawConn writes a request byte for byte and reads answers off
// the wire, so that tests can send what no well-behaved client would; HttpClient is a small
// client on Beast that keeps its connection alive between requests.
//
// Neither is thread-safe; use one per thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnvell::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One answer as it came over the wire.
struct WireAnswer {
  int status = 0;  // 0: no whole answer came
  Fields headers;  // names in lower case
  std::string body;

  // The first value of the header (any letter case), or "" when there is none.
  std::string header(std::string name) const;
  bool has(std::string name) const;
};

// A request in its wire form. Content-Length is added for a body, and for the methods that may
// carry one, as browsers send it.
std::string wire(const std::string& method, const std::string& target, const Fields& headers,
                 const std::string& body = "");

class RawConn {
 public:
  // Connects to 127.0.0.1:port. Reads give up after `silence` without a byte.
  explicit RawConn(int port, std::chrono::seconds silence = std::chrono::seconds(10));
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes);
  // No more bytes from this side.
  void shutdownWrite();

  // Reads one answer. A HEAD answer has no body whatever its Content-Length says.
  WireAnswer read(bool head = false);
  // True when the server ends the connection without sending anything more; false when more
  // bytes come, or nothing at all within the silence limit.
  bool closedByServer();
  // Every byte still to come, as sent, until the server ends the connection; nothing when it
  // falls silent for the silence limit first.
  std::optional<std::string> readToEnd();
  // True when the connection is still open and nothing has come: looked at without waiting.
  bool openAndQuiet();

 private:
  bool fill();
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

class HttpClient {
 public:
  HttpClient(std::string host, int port,
             std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  ~HttpClient();

  // One request on the client's connection (opened or reopened as needed). Nothing when no
  // answer came within the limit.
  std::optional<WireAnswer> request(const std::string& method, const std::string& target,
                                    const Fields& headers = {}, const std::string& body = "");
  std::optional<WireAnswer> get(const std::string& target) { return request("GET", target); }
  // A POST with the interface's marker header and a JSON body.
  std::optional<WireAnswer> post(const std::string& target, const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnvell::testing
