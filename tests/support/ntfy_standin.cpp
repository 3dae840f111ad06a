#include "support/ntfy_standin.h"

#include <httplib.h>
#include <strings.h>

#include <stdexcept>

namespace tarnvell::testing {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

NtfyStandin::NtfyStandin() : server_(std::make_unique<httplib::Server>()) { start(); }

NtfyStandin::NtfyStandin(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("ntfy stand-in: cannot load " + certFile);
  start();
}

void NtfyStandin::start() {
  httplib::Server::Handler handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.method, req.target, req.path, {}, req.body};
    for (const auto& [key, value] : req.headers) {
      // The server files the peer's and its own address among the headers; they were not sent.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" ||
          key == "LOCAL_PORT") {
        continue;
      }
      r.headers.emplace_back(key, value);
    }
    std::unique_lock<std::mutex> lock(mu_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hang_ || stopping_; });
    if (!redirect_.empty()) {
      res.set_redirect(redirect_, 302);
      return;
    }
    res.status = status_;
    if (status_ >= 400) {
      res.set_content("error", "text/plain");
    } else if (status_ != 204 && status_ != 304) {
      res.set_content("{\"id\":\"standin\"}", "application/json");
    }
  };
  // One request per connection, so that stopping never waits for an idle client.
  server_->set_keep_alive_max_count(1);
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);
  server_->Options(".*", handle);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("ntfy stand-in: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the server runs; wait so that the destructor always ends it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

NtfyStandin::~NtfyStandin() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string NtfyStandin::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> NtfyStandin::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool NtfyStandin::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void NtfyStandin::setStatus(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
}

void NtfyStandin::setHang(bool hang) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hang_ = hang;
  }
  cv_.notify_all();
}

void NtfyStandin::setRedirect(const std::string& location) {
  std::lock_guard<std::mutex> lock(mu_);
  redirect_ = location;
}

}  // namespace tarnvell::testing
