#include "app/httpclient.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tarnvell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A one-connection server on a loopback port of the system's choosing: it reads the request's
// header, records it and sends back `reply` (or nothing when `silent`).
class OneShotServer {
 public:
  // The zero-initialised address has port 0, so the system picks a free loopback port; getsockname
  // then reads back which one was chosen.
  OneShotServer(std::string reply, bool silent = false) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this, silent] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // Reads only until the blank line that ends the header, so any request body is not read; a
      // read of 0 or an error stops early.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      if (!silent) {
        (void)!write(c, reply_.data(), reply_.size());
      } else {
        // Hold the connection until the client gives up.
        while (read(c, buf, sizeof buf) > 0) {
        }
      }
      close(c);
    });
  }
  // shutdown wakes a thread still blocked in accept when no client ever connected, so join cannot
  // hang; the socket is closed only after the thread is done with it.
  ~OneShotServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Valid after the exchange.
  const std::string& request() const { return request_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(HttpClientTest, AGetCarriesTheHostAndNoOriginOrMarker) {
  // Content-Length 8 matches the eight bytes of {"a":1}\n.
  OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n");
  HttpRequest req;
  req.port = srv.port();
  req.target = "/api/state";
  HttpAnswer a;
  ASSERT_TRUE(httpExchange(req, &a).ok());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"a\":1}\n");
  EXPECT_THAT(srv.request(), StartsWith("GET /api/state HTTP/1.1\r\n"));
  EXPECT_THAT(srv.request(), HasSubstr("Host: 127.0.0.1:" + std::to_string(srv.port()) + "\r\n"));
  // A plain GET sends neither an Origin header nor the X-TarnVell marker.
  EXPECT_THAT(srv.request(), Not(HasSubstr("Origin")));
  EXPECT_THAT(srv.request(), Not(HasSubstr("X-TarnVell")));
}

TEST(HttpClientTest, AnyStatusIsAnAnswer) {
  OneShotServer srv(
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 10\r\nConnection: close\r\n\r\nforbidden\n");
  HttpRequest req;
  req.port = srv.port();
  HttpAnswer a;
  ASSERT_TRUE(httpExchange(req, &a).ok());
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "forbidden\n");
}

TEST(HttpClientTest, ABodyUntilTheConnectionCloses) {
  // With no Content-Length, the body runs until the server closes the connection.
  OneShotServer srv("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nwhole body");
  HttpRequest req;
  req.port = srv.port();
  HttpAnswer a;
  ASSERT_TRUE(httpExchange(req, &a).ok());
  EXPECT_EQ(a.body, "whole body");
}

TEST(HttpClientTest, NoAnswerIsAnError) {
  const struct {
    const char* reply;
    const char* error;
  } cases[] = {
      {"", "read: "},
      {"SSH-2.0-OpenSSH_9.2\r\n", "read: "},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", "read: "},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "read: "},
  };
  for (const auto& c : cases) {
    OneShotServer srv(c.reply);
    HttpRequest req;
    req.port = srv.port();
    HttpAnswer a;
    const Status s = httpExchange(req, &a);
    EXPECT_THAT(s.message(), StartsWith("Get \"http://127.0.0.1:" + std::to_string(srv.port()) +
                                        "/\": " + c.error))
        << c.reply;
  }
}

TEST(HttpClientTest, ASilentServerRunsIntoTheTimeLimit) {
  OneShotServer srv("", true);
  HttpRequest req;
  req.port = srv.port();
  // A 200 ms limit keeps the test short; the silent server holds the connection open until the
  // client closes it.
  req.limit = std::chrono::milliseconds(200);
  HttpAnswer a;
  EXPECT_THAT(httpExchange(req, &a).message(), HasSubstr("read: time limit exceeded"));
}

TEST(HttpClientTest, ARefusedConnection) {
  int port = 0;
  {
    OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    port = srv.port();
    HttpRequest req;
    req.port = port;
    HttpAnswer a;
    ASSERT_TRUE(httpExchange(req, &a).ok());
  }
  HttpRequest req;
  req.port = port;
  HttpAnswer a;
  EXPECT_EQ(httpExchange(req, &a).message(),
            "Get \"http://127.0.0.1:" + std::to_string(port) + "/\": connect: Connection refused");
}

}  // namespace
}  // namespace tarnvell
