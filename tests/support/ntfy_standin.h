// A stand-in ntfy server for tests: listens on 127.0.0.1 on a free port from construction to
// destruction, records every request it receives, and answers as the test tells it: a status
// (200 unless set), a redirect, no answer at all (hang), or the status line and headers with
// the body held back, until told otherwise or destroyed. One request per connection.
//
// All members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnvell::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target as sent: not decoded, with any query
  std::string path;    // the path, decoded
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The value of the first header of this name (any case), or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

class NtfyStandin {
 public:
  // Plain HTTP.
  NtfyStandin();
  // HTTPS with the certificate and private key in these PEM files.
  NtfyStandin(const std::string& certFile, const std::string& keyFile);
  ~NtfyStandin();
  NtfyStandin(const NtfyStandin&) = delete;
  NtfyStandin& operator=(const NtfyStandin&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for the HTTPS stand-in), without a trailing slash.
  std::string url() const;

  // Every request received so far, oldest first.
  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests have arrived; false when the timeout ran out first.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // The status of the following answers.
  void setStatus(int status);
  // When set, requests are recorded and then held without an answer until cleared (or the
  // stand-in is destroyed).
  void setHang(bool hang);
  // When not empty, requests are answered 302 with this Location.
  void setRedirect(const std::string& location);
  // When set, the status line and headers (with the body's length) go out at once and the body
  // is held back until cleared (or the stand-in is destroyed).
  void setHoldBody(bool hold);

  struct Impl;

 private:
  void start();
  void serve(int fd);
  bool waitWhile(const bool& flag);  // false when the stand-in is being destroyed

  std::unique_ptr<Impl> impl_;
  bool tls_ = false;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // a request arrived, or hanging ended
  std::vector<RecordedRequest> requests_;
  int status_ = 200;
  bool hang_ = false;
  bool holdBody_ = false;
  bool stopping_ = false;
  std::string redirect_;
};

}  // namespace tarnvell::testing
