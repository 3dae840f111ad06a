/*
 * Performs one blocking HTTP/1.1 exchange with Boost.Beast on a private io_context. Connect, write
 * and read are chained as nested completion handlers; the first step that fails stores its error
 * and name in `failure` and `step` and ends the chain. ioc.run() returns when the chain stops, and
 * one deadline set on the stream covers all three steps. Error texts join the method, URL, step
 * and reason.
 */
#include "app/httpclient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

#include "app/runtime.h"

namespace tarnvell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The largest answer read; the state document is far smaller.
constexpr uint64_t kMaxAnswerBody = 64ull << 20;

// Keeps the first character and lowercases the rest: "POST" becomes "Post". An empty method gives
// an empty string.
std::string methodName(const std::string& m) {
  // "GET" -> "Get", as the error names the exchange.
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    out.push_back(i == 0 ? m[i]
                         : static_cast<char>(std::tolower(static_cast<unsigned char>(m[i]))));
  }
  return out;
}

}  // namespace

Status httpExchange(const HttpRequest& req, HttpAnswer* answer) {
  const std::string hostPort = req.host + ":" + std::to_string(req.port);
  const std::string what = methodName(req.method) + " \"http://" + hostPort + req.target + "\": ";
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::response_parser<http::string_body> parser;
  // An answer whose body is larger than this fails in the read step.
  parser.body_limit(kMaxAnswerBody);
  beast::error_code failure;
  std::string step;

  beast::error_code ec;
  // The host must be a literal IP address; names are not resolved, so "localhost" fails here.
  const auto address = asio::ip::make_address(req.host, ec);
  if (ec) return Status::Error(what + "bad address: " + ec.message());
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(req.port));

  request.method_string(req.method);
  request.target(req.target);
  request.version(11);
  request.set(http::field::host, hostPort);
  request.set(http::field::user_agent, std::string("tarnvell/") + kVersion);
  // The server closes the connection after its answer, so the exchange ends with the read.
  request.set(http::field::connection, "close");
  // set replaces a field of the same name, so an entry here can override Host or User-Agent.
  for (const auto& [k, v] : req.headers) request.set(k, v);
  // A POST with an empty body still gets a Content-Length of 0.
  if (!req.body.empty() || req.method == "POST") {
    request.body() = req.body;
    request.prepare_payload();
  }

  // One deadline for connecting, writing and reading together.
  stream.expires_after(req.limit);
  // The handlers capture the locals by reference; they stay alive because ioc.run() below returns
  // only when no handler is left to run.
  stream.async_connect(endpoint, [&](beast::error_code e) {
    if (e) {
      failure = e;
      step = "connect";
      return;
    }
    http::async_write(stream, request, [&](beast::error_code e, size_t) {
      if (e) {
        failure = e;
        step = "write";
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code e, size_t) {
        if (e) {
          failure = e;
          step = "read";
        }
      });
    });
  });
  // When the deadline passes, the pending operation completes with beast::error::timeout and
  // reaches its handler like any other error.
  ioc.run();

  beast::error_code ignored;
  // Shutdown errors are ignored, for example when the connect step failed.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  if (failure) {
    const std::string why =
        failure == beast::error::timeout ? std::string("time limit exceeded") : failure.message();
    return Status::Error(what + step + ": " + why);
  }
  // Any status, 404 or 500 included, counts as success.
  answer->status = static_cast<int>(parser.get().result_int());
  answer->body = std::move(parser.get().body());
  return Status::OK();
}

}  // namespace tarnvell
