#include "system/phone.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnvell {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Where one message goes: the server's scheme, host and port, and the request target (the
// server's own path, "/" and the topic).
struct Destination {
  bool https = false;
  std::string host;  // an IPv6 address without its brackets
  int port = 0;
  std::string target;
};

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Splits scheme://host[:port][/path] with every trailing "/" removed, and puts the topic after
// the path. The topic is taken as it is, not escaped; on the wire the client percent-encodes
// the bytes that cannot stand in a request line (space, CR, LF, non-ASCII and a few others).
Status parseDestination(const std::string& server, const std::string& topic, Destination* d) {
  auto bad = [&](const std::string& why) {
    return Status::Error("invalid server address \"" + server + "\": " + why);
  };
  std::string_view s = server;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);

  const size_t sep = s.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  std::string scheme(s.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return bad("the scheme must be http or https");
  d->https = scheme == "https";

  const std::string_view rest = s.substr(sep + 3);
  const size_t pathStart = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, pathStart);
  const std::string_view path =
      pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (!path.empty() && path.front() != '/') return bad("a query or fragment before the topic");
  if (authority.find('@') != std::string_view::npos) return bad("user information in the address");

  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in the host");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the IPv6 address");
      port = after.substr(1);
      hasPort = true;
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return bad("bad IPv6 address");
    }
  } else {
    const size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      hasPort = true;
    }
    if (host.empty()) return bad("no host");
    for (char c : host) {
      if (!isHostChar(c)) return bad("bad host name");
    }
  }

  d->port = d->https ? 443 : 80;
  if (hasPort && !port.empty()) {
    // At most five digits, so that the conversion cannot overflow; then within 1 to 65535.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return bad("bad port");
    }
    d->port = std::stoi(std::string(port));
    if (d->port < 1 || d->port > 65535) return bad("bad port");
  }

  d->host = std::string(host);
  d->target = std::string(path) + "/" + topic;
  return Status::OK();
}

// The request target as it goes on the wire: bytes that cannot stand in a request line
// (controls, space, non-ASCII and a few others) are percent-encoded, so that no topic can end
// the line or add a header of its own.
std::string wireTarget(std::string_view target) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || std::strchr("\"#<>\\^`{|}", ch) != nullptr) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool isAddress(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Looks the host name up on a thread of its own and waits for it until the deadline: the
// system's resolver cannot be interrupted, so one that hangs is left to finish by itself and
// its answer dropped.
Status resolve(const Destination& d, std::chrono::steady_clock::time_point deadline,
               std::vector<tcp::endpoint>* out) {
  error_code ec;
  const net::ip::address address = net::ip::make_address(d.host, ec);
  if (!ec) {
    out->emplace_back(address, static_cast<unsigned short>(d.port));
    return Status::OK();
  }
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int error = 0;
    std::vector<tcp::endpoint> endpoints;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host = d.host, port = d.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int err = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::vector<tcp::endpoint> endpoints;
    for (addrinfo* ai = err == 0 ? res : nullptr; ai != nullptr; ai = ai->ai_next) {
      tcp::endpoint ep;
      if (ai->ai_addrlen <= ep.capacity()) {
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        endpoints.push_back(ep);
      }
    }
    if (res != nullptr) ::freeaddrinfo(res);
    std::lock_guard<std::mutex> l(lookup->mu);
    lookup->done = true;
    lookup->error = err;
    lookup->endpoints = std::move(endpoints);
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> l(lookup->mu);
  if (!lookup->cv.wait_until(l, deadline, [&] { return lookup->done; })) {
    return Status::Error("lookup " + d.host + ": timed out");
  }
  if (lookup->error != 0) {
    return Status::Error("lookup " + d.host + ": " + ::gai_strerror(lookup->error));
  }
  if (lookup->endpoints.empty()) return Status::Error("lookup " + d.host + ": no address");
  *out = std::move(lookup->endpoints);
  return Status::OK();
}

// One exchange over a plain or a TLS stream: connect, (handshake,) write the request, read the
// status line and headers. The stream's one expiry, set before the first step, bounds them all.
template <class Stream>
class Exchange {
 public:
  Exchange(Stream& stream, http::request<http::string_body>& req) : stream_(stream), req_(req) {}

  void connect(const std::vector<tcp::endpoint>& endpoints) {
    beast::get_lowest_layer(stream_).async_connect(endpoints,
                                                   [this](error_code ec, const tcp::endpoint&) {
                                                     if (ec) return fail(ec, "connect");
                                                     handshake();
                                                   });
  }

  Status result() const { return result_; }

 private:
  void handshake() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      write();
    } else {
      stream_.async_handshake(ssl::stream_base::client, [this](error_code ec) {
        if (ec) return fail(ec, "tls handshake");
        write();
      });
    }
  }

  void write() {
    http::async_write(stream_, req_, [this](error_code ec, std::size_t) {
      if (ec) return fail(ec, "write");
      // The status line and the headers decide; the body is never read.
      http::async_read_header(stream_, buffer_, parser_, [this](error_code ec, std::size_t) {
        if (ec) return fail(ec, "read");
        const auto& res = parser_.get();
        const unsigned status = res.result_int();
        const std::string_view reason(res.reason().data(), res.reason().size());
        result_ = status < 300 ? Status::OK()
                               : Status::Error(statusText(static_cast<int>(status), reason));
      });
    });
  }

  void fail(error_code ec, const char* step) {
    if (ec == beast::error::timeout) {
      result_ = Status::Error(std::string(step) + ": time limit exceeded");
      return;
    }
    std::string text = std::string(step) + ": " + ec.message();
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      const long verify = SSL_get_verify_result(stream_.native_handle());
      if (verify != X509_V_OK)
        text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    }
    result_ = Status::Error(text);
  }

  Stream& stream_;
  http::request<http::string_body>& req_;
  beast::flat_buffer buffer_;
  http::response_parser<http::empty_body> parser_;
  Status result_ = Status::Error("no answer");
};

}  // namespace

std::string statusText(int code, std::string_view reason) {
  std::string text = std::to_string(code);
  if (!reason.empty()) return text + " " + std::string(reason);
  static const std::pair<int, const char*> kPhrases[] = {
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, phrase] : kPhrases) {
    if (c == code) return text + " " + phrase;
  }
  return text;
}

Status PushSender::sendPhone(const Settings& settings, const std::string& message) const {
  if (settings.ntfyTopic.empty()) return Status::Error("スマホ連携が設定されていません");
  Destination dest;
  Status parsed = parseDestination(settings.ntfyServer, settings.ntfyTopic, &dest);
  if (!parsed.ok()) return parsed;

  try {
    // One time limit for the whole exchange, name lookup included.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
    std::vector<tcp::endpoint> endpoints;
    if (Status s = resolve(dest, deadline, &endpoints); !s.ok()) return s;

    http::request<http::string_body> req;
    req.method(http::verb::post);
    req.target(wireTarget(dest.target));
    req.version(11);
    const bool defaultPort = dest.port == (dest.https ? 443 : 80);
    const std::string host =
        dest.host.find(':') != std::string::npos ? "[" + dest.host + "]" : dest.host;
    req.set(http::field::host, defaultPort ? host : host + ":" + std::to_string(dest.port));
    // Exactly these three of the system's own; no content type. The length is declared.
    req.set("Title", "Mekatsuro");
    req.set("Priority", "high");
    req.set("Tags", "lock");
    req.body() = message;
    req.prepare_payload();

    // A new client for every message; nothing is shared between sends.
    net::io_context io(1);
    if (!dest.https) {
      beast::tcp_stream stream(io);
      stream.expires_at(deadline);
      Exchange<beast::tcp_stream> ex(stream, req);
      ex.connect(endpoints);
      io.run();
      return ex.result();
    }
    ssl::context tls(ssl::context::tls_client);
    // The system's trusted certificates (OpenSSL's default locations).
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    // The certificate must name the server: OpenSSL checks the name (or the address) itself.
    // Without the name to check, no exchange: a trusted certificate for any other name would do.
    X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
    if (isAddress(dest.host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, dest.host.c_str()) != 1) {
        return Status::Error("tls: cannot check the address " + dest.host);
      }
    } else if (X509_VERIFY_PARAM_set1_host(param, dest.host.c_str(), 0) != 1 ||
               SSL_set_tlsext_host_name(stream.native_handle(), dest.host.c_str()) != 1) {
      return Status::Error("tls: cannot check the name " + dest.host);
    }
    beast::get_lowest_layer(stream).expires_at(deadline);
    Exchange<beast::ssl_stream<beast::tcp_stream>> ex(stream, req);
    ex.connect(endpoints);
    io.run();
    return ex.result();
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

std::function<Status(const Settings&, const std::string&)> PushSender::asEffect() const {
  return [sender = *this](const Settings& settings, const std::string& message) {
    return sender.sendPhone(settings, message);
  };
}

}  // namespace tarnvell
