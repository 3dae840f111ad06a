/*
 * Implements two loopback HTTP clients and wire(), which composes request text. RawConn is a
 * blocking socket with a receive timeout. It keeps unread bytes in buf_ across calls, so
 * back-to-back answers are split one by one: read() takes the head up to the blank line, then the
 * body by Content-Length. HttpClient::Impl drives Beast operations on its own io_context, running
 * the loop to completion on each call. Its open flag records whether the connection may be used
 * again, and request() retries once when a reused connection fails.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <limits>

namespace tarnvell::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Characters go through unsigned char so that tolower never sees a negative value.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string WireAnswer::header(std::string name) const {
  name = lower(name);
  for (const auto& [k, v] : headers) {
    // The first match wins; stored names are already lower-cased by read() and exchange().
    if (k == name) return v;
  }
  return "";
}

bool WireAnswer::has(std::string name) const {
  name = lower(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return h.first == name; });
}

std::string wire(const std::string& method, const std::string& target, const Fields& headers,
                 const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // An empty DELETE still gets "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH" ||
      method == "DELETE") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

// ---- RawConn ----

RawConn::RawConn(int port, std::chrono::seconds silence) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Every blocking recv on this socket gives up after `silence` seconds without a byte; fill,
  // closedByServer and readToEnd all depend on this.
  timeval tv{static_cast<time_t>(silence.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConn::~RawConn() { ::close(fd_); }

void RawConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE; after an error, the rest
    // of the bytes are dropped.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void RawConn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

WireAnswer RawConn::read(bool head) {
  WireAnswer a;
  size_t end;
  // On close or timeout before the blank line, the answer keeps status 0.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return a;
  }
  const std::string headText = buf_.substr(0, end);
  // Bytes after the head stay in buf_ for the body or for the next answer.
  buf_.erase(0, end + 4);
  size_t pos = headText.find("\r\n");
  const std::string statusLine = headText.substr(0, pos);
  // "HTTP/1.1 200" has 12 characters; anything shorter cannot hold a code at positions 9 to 11.
  if (statusLine.size() < 12) return a;
  // pos points at the CRLF before each header line; the loop stops after the last line, where next
  // is npos.
  while (pos != std::string::npos) {
    const size_t next = headText.find("\r\n", pos + 2);
    const std::string line =
        headText.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const size_t colon = line.find(':');
    // A line without a colon becomes a name with an empty value.
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    a.headers.emplace_back(lower(line.substr(0, colon)), value);
    pos = next;
  }
  size_t length = 0;
  // Without Content-Length the body is empty; chunked bodies are not decoded.
  if (!head && a.has("Content-Length")) length = std::stoul(a.header("Content-Length"));
  while (buf_.size() < length) {
    if (!fill()) return a;
  }
  a.body = buf_.substr(0, length);
  buf_.erase(0, length);
  // The status is set only once the whole body has arrived, so a cut-off answer keeps status 0.
  a.status = std::stoi(statusLine.substr(9, 3));
  return a;
}

bool RawConn::closedByServer() {
  if (!buf_.empty()) return false;
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, 0);
  // A timeout (EAGAIN) gives false; other errors, such as a reset, count as closed.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::optional<std::string> RawConn::readToEnd() {
  while (true) {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // The buffered remainder is returned along with the new bytes, and buf_ is left empty.
    if (n == 0) return std::exchange(buf_, std::string());
    if (n < 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

bool RawConn::openAndQuiet() {
  if (!connected_ || !buf_.empty()) return false;
  char c;
  // MSG_PEEK leaves any byte for later reads; a closed connection (0) or waiting data gives false.
  const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool RawConn::fill() {
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

// ---- HttpClient ----

struct HttpClient::Impl {
  Impl(std::string h, int p, std::chrono::milliseconds l) : host(std::move(h)), port(p), limit(l) {}

  // Runs the loop until the operations started end; false when they failed.
  bool exchange(const http::request<http::string_body>& req, WireAnswer* out) {
    // The handlers capture locals by reference; io.run() returns before exchange does.
    bool ok = false;
    // One deadline covers both the write and the read; when it expires the operation is cancelled
    // and ok stays false.
    stream.expires_after(limit);
    auto parser = std::make_shared<http::response_parser<http::string_body>>();
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // skip(true) stops the parser from waiting for the body that a HEAD answer's Content-Length
    // announces.
    if (req.method() == http::verb::head) parser->skip(true);
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      http::async_read(stream, buffer, *parser, [&](beast::error_code ec, std::size_t) {
        if (ec) return;
        const auto& res = parser->get();
        out->status = static_cast<int>(res.result_int());
        for (const auto& f : res) {
          out->headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
        }
        out->body = res.body();
        ok = true;
        // The server asked to close, so request() closes the connection after this answer.
        if (!res.keep_alive()) open = false;
      });
    });
    // run() stops once it runs out of work, so the context must be restarted before each use.
    io.restart();
    io.run();
    return ok;
  }

  bool connect() {
    // If the handler never runs, the result stays timed_out and the connect counts as failed.
    beast::error_code result = net::error::timed_out;
    stream.expires_after(limit);
    stream.async_connect(
        tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(port)),
        [&](beast::error_code ec) { result = ec; });
    io.restart();
    io.run();
    open = !result;
    return open;
  }

  void close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
    // Drops bytes left over from the old connection so they cannot mix into the next one.
    buffer.clear();
    open = false;
  }

  std::string host;
  int port;
  std::chrono::milliseconds limit;
  net::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  bool open = false;
};

HttpClient::HttpClient(std::string host, int port, std::chrono::milliseconds limit)
    : impl_(std::make_unique<Impl>(std::move(host), port, limit)) {}

HttpClient::~HttpClient() { impl_->close(); }

std::optional<WireAnswer> HttpClient::request(const std::string& method, const std::string& target,
                                              const Fields& headers, const std::string& body) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, impl_->host + ":" + std::to_string(impl_->port));
  for (const auto& [k, v] : headers) req.insert(k, v);
  // A POST always gets Content-Length, even "0"; other methods get it only with a body.
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  // A kept-alive connection that the server has closed meanwhile is opened once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only a connection kept from an earlier request earns a second attempt; a fresh one that
    // fails ends the call.
    const bool reused = impl_->open;
    if (!impl_->open && !impl_->connect()) return std::nullopt;
    WireAnswer a;
    if (impl_->exchange(req, &a)) {
      if (!impl_->open) impl_->close();
      return a;
    }
    impl_->close();
    if (!reused) break;
  }
  return std::nullopt;
}

std::optional<WireAnswer> HttpClient::post(const std::string& target, const std::string& body) {
  // Sends the interface's marker header.
  return request("POST", target, {{"X-TarnVell", "1"}, {"Content-Type", "application/json"}}, body);
}

}  // namespace tarnvell::testing
