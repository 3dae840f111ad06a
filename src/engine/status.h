// Status: the outcome of an operation that can fail. A failure carries the text meant for the
// user (a Japanese sentence for engine operations, a system message for host actions); the API
// and the command line pass that text on unchanged. Values are immutable and thread-compatible.
#pragma once

#include <string>
#include <utility>

namespace tarnvell {

class Status {
 public:
  Status() = default;  // success
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  explicit operator bool() const = delete;  // say ok() or !ok()
  const std::string& message() const { return message_; }

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}
  std::string message_;
  bool failed_ = false;
};

}  // namespace tarnvell
