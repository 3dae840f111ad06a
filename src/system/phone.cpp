#include "system/phone.h"

#include <httplib.h>
#include <openssl/x509.h>

#include <cctype>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tarnvell {
namespace {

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

// The client's text for a failed exchange.
std::string clientError(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "Could not establish connection";
    case httplib::Error::BindIPAddress:
      return "Failed to bind IP address";
    case httplib::Error::Read:
      return "Failed to read connection";
    case httplib::Error::Write:
      return "Failed to write connection";
    case httplib::Error::ExceedRedirectCount:
      return "Maximum redirect count exceeded";
    case httplib::Error::Canceled:
      return "Connection handling canceled";
    case httplib::Error::SSLConnection:
      return "SSL connection failed";
    case httplib::Error::SSLLoadingCerts:
      return "SSL certificate loading failed";
    case httplib::Error::SSLServerVerification:
      return "SSL server verification failed";
    case httplib::Error::UnsupportedMultipartBoundaryChars:
      return "Unsupported HTTP multipart boundary characters";
    case httplib::Error::Compression:
      return "Compression failed";
    case httplib::Error::ConnectionTimeout:
      return "Connection timed out";
    default:
      return httplib::to_string(error);
  }
}

// Ends a client's exchange when the time limit runs out. The client's own time limits apply to
// each connect, read and write on its own; this one bounds the whole exchange, so that a server
// that answers a byte at a time cannot hold the sender. Calling ClientImpl::stop from another
// thread is the client's supported way of breaking off a request in flight.
class Watchdog {
 public:
  Watchdog(httplib::ClientImpl& client, std::chrono::milliseconds limit)
      : thread_([this, &client, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
          expired_ = true;
          lock.unlock();
          client.stop();
        }) {}
  ~Watchdog() { disarm(); }

  // Stops the watch; says whether the time limit ran out before.
  bool disarm() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return expired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;  // last: starts once the members above exist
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
    // A new client for every message; nothing is shared between sends.
    std::unique_ptr<httplib::ClientImpl> client;
    httplib::SSLClient* tls = nullptr;
    if (dest.https) {
      auto c = std::make_unique<httplib::SSLClient>(dest.host, dest.port);
      // With no CA file set, the client loads OpenSSL's default locations: the system's
      // trusted certificates.
      c->enable_server_certificate_verification(true);
      tls = c.get();
      client = std::move(c);
    } else {
      client = std::make_unique<httplib::ClientImpl>(dest.host, dest.port);
    }
    if (!client->is_valid()) return Status::Error(clientError(httplib::Error::SSLConnection));
    client->set_connection_timeout(timeLimit_);
    client->set_read_timeout(timeLimit_);
    client->set_write_timeout(timeLimit_);
    client->set_follow_location(false);
    client->set_keep_alive(false);

    const httplib::Headers headers = {
        {"Title", "Mekatsuro"},
        {"Priority", "high"},
        {"Tags", "lock"},
    };
    // The body goes through a content provider of known length: given a body as a string, the
    // client adds "Content-Type: text/plain" by itself, while a provider with an empty content
    // type sends none. The length is still declared in Content-Length.
    auto body = [&message](size_t offset, size_t length, httplib::DataSink& sink) {
      return sink.write(message.data() + offset, length);
    };

    Watchdog watchdog(*client, timeLimit_);
    httplib::Result result = client->Post(dest.target, headers, message.size(), body, "");
    const bool expired = watchdog.disarm();

    if (!result) {
      if (expired) return Status::Error("Request timed out");
      std::string text = clientError(result.error());
      if (result.error() == httplib::Error::SSLServerVerification && tls != nullptr) {
        const long verify = tls->get_openssl_verify_result();
        if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
      }
      return Status::Error(text);
    }
    if (result->status < 300) return Status::OK();
    return Status::Error(statusText(result->status, result->reason));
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
