#include "support/ntfy_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <set>
#include <stdexcept>

namespace tarnvell::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// Socket-level state kept out of the header. Its mu covers only the thread list and the open
// descriptors; recorded requests and settings sit under the class's mu_.
struct NtfyStandin::Impl {
  net::io_context io;  // never run: the connections use blocking calls on threads of their own
  // Filled only by the HTTPS constructor; serve does a TLS handshake exactly when this holds a
  // value.
  std::optional<ssl::context> tls;
  int listenFd = -1;
  int wake[2] = {-1, -1};  // written to end the accepting thread
  std::thread acceptor;
  std::mutex mu;  // guards threads and open
  std::vector<std::thread> threads;
  // Descriptors of connections still in serve; the destructor shuts these down so that blocked
  // reads return.
  std::set<int> open;
};

namespace {

// Value of one hex digit in either case, or -1, which decodePath takes as a reason to copy the
// percent sign literally.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Drops any query and percent-decodes the rest, leaving '+' as is. Example: '/a%20b?x=1' gives '/a
// b'.
std::string decodePath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    // Both digits must be present and valid: in '/a%2' (size 4) the '%' sits at i = 2, and 2 + 2 <
    // 4 fails, so '%2' is copied unchanged.
    if (target[i] == '%' && i + 2 < target.size() && hexDigit(target[i + 1]) >= 0 &&
        hexDigit(target[i + 2]) >= 0) {
      // Example: '%2F' gives 2 * 16 + 15 = 47, a '/', so an encoded slash becomes a separator in
      // the decoded path.
      out += static_cast<char>(hexDigit(target[i + 1]) * 16 + hexDigit(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

}  // namespace

// Linear scan with a case-insensitive compare; among duplicate headers the first one received
// wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

NtfyStandin::NtfyStandin() : impl_(std::make_unique<Impl>()) { start(); }

NtfyStandin::NtfyStandin(const std::string& certFile, const std::string& keyFile)
    : impl_(std::make_unique<Impl>()), tls_(true) {
  // The certificate chain is loaded first, and the key only if that worked. Either failure throws
  // naming certFile, before any socket or thread exists.
  impl_->tls.emplace(ssl::context::tls_server);
  beast::error_code ec;
  impl_->tls->use_certificate_chain_file(certFile, ec);
  if (!ec) impl_->tls->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("ntfy stand-in: cannot load " + certFile + ": " + ec.message());
  start();
}

void NtfyStandin::start() {
  Impl& s = *impl_;
  // The zeroed address leaves port 0, so the kernel chooses one; getsockname then writes the
  // chosen port back into addr.
  s.listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Short-circuit order: each step runs only if the ones before succeeded, and any failure throws.
  if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(s.listenFd, 64) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe(s.wake) != 0) {
    throw std::runtime_error("ntfy stand-in: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Waits in poll on the listening socket and the wake pipe together, so the destructor can end
  // the loop without a connection arriving.
  s.acceptor = std::thread([this] {
    Impl& s = *impl_;
    for (;;) {
      pollfd fds[2] = {{s.listenFd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
      // A failed poll, for example one interrupted by a signal, is simply retried.
      if (::poll(fds, 2, -1) < 0) continue;
      // The wake pipe is checked before accept, so shutdown wins even when a connection is also
      // pending.
      if (fds[1].revents != 0) return;
      const int fd = ::accept(s.listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      // serve takes the same lock to remove fd from open, so insert and erase never race.
      std::lock_guard<std::mutex> l(s.mu);
      s.open.insert(fd);
      s.threads.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// Order matters. stopping_ is set and notified first so that every waitWhile returns false. The
// acceptor is then joined so no thread is added while the list is swapped out.
NtfyStandin::~NtfyStandin() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  Impl& s = *impl_;
  const char byte = 0;
  (void)!::write(s.wake[1], &byte, 1);
  s.acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(s.mu);
    // Ends the reads of clients that went quiet.
    for (int fd : s.open) ::shutdown(fd, SHUT_RDWR);
    threads.swap(s.threads);
  }
  // Joined outside s.mu because each serve takes s.mu as it ends; joining under the lock would
  // deadlock.
  for (auto& t : threads) t.join();
  ::close(s.listenFd);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
}

// flag must be a member guarded by mu_ (hang_ or holdBody_), since the predicate reads it under
// the lock. Returns false once destruction began, telling serve to drop the answer.
bool NtfyStandin::waitWhile(const bool& flag) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !flag || stopping_; });
  return !stopping_;
}

void NtfyStandin::serve(int fd) {
  Impl& s = *impl_;
  tcp::socket socket(s.io);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  const auto exchange = [&](auto& stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Lifts Beast's default body limit so large bodies are recorded whole instead of failing the
    // read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A read error, including the one the destructor's shutdown causes, ends the exchange with
    // nothing recorded.
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    RecordedRequest r{std::string(req.method_string()),
                      std::string(req.target()),
                      decodePath(std::string(req.target())),
                      {},
                      req.body()};
    for (const auto& f : req)
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(std::move(r));
    }
    // The request is stored and announced before any hang, so tests see requests that never get an
    // answer.
    cv_.notify_all();
    // The response is built only after the hang ends, so setStatus or setRedirect calls made
    // during the hang apply to it.
    if (!waitWhile(hang_)) return;

    http::response<http::string_body> res;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A non-empty redirect overrides the status: 302 with Location and no body.
      if (!redirect_.empty()) {
        res.result(http::status::found);
        res.set(http::field::location, redirect_);
      } else {
        res.result(static_cast<unsigned>(status_));
        if (status_ >= 400) {
          res.set(http::field::content_type, "text/plain");
          res.body() = "error";
        } else if (status_ != 204 && status_ != 304) {
          res.set(http::field::content_type, "application/json");
          res.body() = "{\"id\":\"standin\"}";
        }
      }
    }
    res.version(11);
    res.keep_alive(false);
    // Sets Content-Length from the body, so with holdBody_ the headers already announce a length
    // the client must then wait for.
    res.prepare_payload();
    http::response_serializer<http::string_body> sr(res);
    // Sends only the status line and headers; the serializer keeps its place, so the later write
    // sends just the body.
    http::write_header(stream, sr, ec);
    if (ec || !waitWhile(holdBody_)) return;
    http::write(stream, sr, ec);
  };
  // The TLS stream wraps the socket by reference, so the shutdown and close below act on the same
  // descriptor.
  if (s.tls) {
    ssl::stream<tcp::socket&> stream(socket, *s.tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) exchange(stream);
  } else {
    exchange(socket);
  }
  {
    // fd leaves open before the close, so the destructor never shuts down a descriptor number
    // already released here.
    std::lock_guard<std::mutex> l(s.mu);
    s.open.erase(fd);
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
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
  // The predicate is rechecked on each notify; the result is whether the count was reached, not
  // whether time ran out.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void NtfyStandin::setStatus(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
}

void NtfyStandin::setHang(bool hang) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Clearing releases every connection held in waitWhile at once through the notify below.
    hang_ = hang;
  }
  cv_.notify_all();
}

void NtfyStandin::setHoldBody(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    holdBody_ = hold;
  }
  cv_.notify_all();
}

void NtfyStandin::setRedirect(const std::string& location) {
  std::lock_guard<std::mutex> lock(mu_);
  redirect_ = location;
}

}  // namespace tarnvell::testing
