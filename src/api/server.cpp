#include "api/server.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

namespace tarnvell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The most of a request's header that is read; a longer one is answered 431.
constexpr std::uint32_t kMaxHeader = 64 * 1024;
// A refused or broken request's connection is read and dropped for at most this long after the
// answer, so that the client reads the answer before the connection ends.
constexpr auto kLinger = std::chrono::milliseconds(500);

// A request body of which only the first kMaxBody bytes are kept; the rest is read and
// dropped, so that a body of any declared length can be decoded from its start and the
// connection still carries the next request.
struct CappedBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
           ++it) {
        const net::const_buffer b = *it;
        n += b.size();
        if (body_.size() < kMaxBody) {
          body_.append(static_cast<const char*>(b.data()),
                       std::min(b.size(), kMaxBody - body_.size()));
        }
      }
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<CappedBody>;

class Connection;

}  // namespace

struct Server::Impl {
  Impl(Mux m, Limits l) : mux(m), limits(l) {}

  // Loop only.
  void accept();
  void onAccept(error_code ec, tcp::socket socket);
  void remove(Connection* s);
  void markIdle(Connection* s);
  void unmarkIdle(Connection* s);
  void beginShutdown();
  void abortAll();

  const Mux mux;
  const Limits limits;

  // Read by the caller's thread when the loop is not running, written on the loop.
  std::unordered_set<Connection*> connections;
  std::list<Connection*> idle;  // oldest first
  bool accepting = false;
  bool stopping = false;

  std::mutex mu;  // guards ended
  std::condition_variable cv;
  bool ended = false;  // stopping, and every connection gone

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer acceptRetry{ioc};
  int port = 0;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread loop;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, tcp::socket socket)
      : srv_(srv), socket_(std::move(socket)), deadline_(srv.ioc) {}

  // A new connection: its first header is due within the limit from now.
  void start() {
    armDeadline(srv_.limits.header);
    awaitRequest();
  }

  // Ends the connection now; a request running off the loop keeps the session until it ends.
  void close() {
    if (closed_) return;
    closed_ = true;
    srv_.unmarkIdle(this);
    disarmDeadline();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    if (!working_) srv_.remove(this);
  }

  // Take no request after the current one.
  void finishUp() { lastRequest_ = true; }

  std::list<Connection*>::iterator idleAt;
  bool isIdle = false;

 private:
  // Waits for the first byte of the next request, without a time limit, holding no buffer.
  void awaitRequest() {
    if (closed_) return;
    if (srv_.stopping) return close();
    if (buffer_.size() > 0) {  // pipelined: the next request is already here
      if (!deadlineArmed_) armDeadline(srv_.limits.header);
      return readHeader();
    }
    buffer_.shrink_to_fit();
    srv_.markIdle(this);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->srv_.unmarkIdle(self.get());
      if (ec || self->closed_) return self->close();
      if (!self->deadlineArmed_) self->armDeadline(self->srv_.limits.header);
      self->readHeader();
    });
  }

  // One deadline for the whole header (or for the last reads before closing); when it passes,
  // the connection is closed. A deadline that fired just as it was disarmed is ignored.
  void armDeadline(std::chrono::steady_clock::duration limit) {
    deadlineArmed_ = true;
    const unsigned gen = ++deadlineGen_;
    deadline_.expires_after(limit);
    deadline_.async_wait([weak = weak_from_this(), gen](error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (self && self->deadlineArmed_ && self->deadlineGen_ == gen) self->close();
    });
  }
  void disarmDeadline() {
    deadlineArmed_ = false;
    ++deadlineGen_;
    deadline_.cancel();
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    // No limit: the body reader keeps the first 64 KiB. (Beast 1.74 takes "none" for a limit
    // of zero.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    disarmDeadline();
    if (closed_) return close();
    if (ec) {
      // The client went away, or the deadline cut it off: nothing to answer.
      if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
          ec == net::error::operation_aborted || ec == net::error::eof ||
          ec == net::error::connection_reset) {
        return close();
      }
      Answer a;
      a.status = ec == http::error::header_limit ? 431 : 400;
      a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      a.body = a.status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
      a.close = true;
      head_ = false;
      version_ = 11;
      return send(std::move(a));
    }

    const auto& msg = parser_->get();
    req_ = Request();
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    for (const auto& field : msg) {
      req_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    head_ = req_.method == "HEAD";
    version_ = msg.version();
    keepAlive_ = parser_->keep_alive();

    // The guard decides on the header alone; a refused request's body is never read.
    if (auto refused = srv_.mux.guard(req_)) return send(*std::move(refused));

    if (parser_->is_done()) return onBody({});
    if (version_ >= 11 && beast::iequals(msg[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(socket_, net::buffer(kContinue),
                              [self = shared_from_this()](error_code ec, std::size_t) {
                                if (ec) return self->close();
                                self->readBody();
                              });
    }
    readBody();
  }

  // Reads the body until it ends or its first 64 KiB are in, whichever comes first. What
  // lies beyond is never read: the connection then ends after the answer.
  void readBody() {
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (ec || self->closed_) return self->onBody(ec);
                            if (self->parser_->is_done()) return self->onBody({});
                            if (self->parser_->get().body().size() < kMaxBody) {
                              return self->readBody();
                            }
                            self->keepAlive_ = false;
                            self->onBody({});
                          });
  }

  void onBody(error_code ec) {
    if (closed_) return close();
    if (ec) {
      if (ec == net::error::operation_aborted) return close();
      // The body ended early or is broken: a route that reads it answers with the reader's
      // message, and the connection ends after the answer.
      req_.bodyError = ec.message();
      keepAlive_ = false;
    }
    req_.body = std::move(parser_->get().body());
    parser_.reset();
    if (!srv_.mux.slow(req_)) return send(srv_.mux(req_));

    // Off the loop: the answer comes back to it through post. The worker gives up its share of
    // the session before posting, and the loop joins it before answering.
    working_ = true;
    worker_ = std::thread([self = shared_from_this()]() mutable {
      Answer a = self->srv_.mux(self->req_);
      net::io_context& ioc = self->srv_.ioc;
      net::post(ioc, [self = std::move(self), a = std::move(a)]() mutable {
        self->worker_.join();
        self->working_ = false;
        if (self->closed_) return self->srv_.remove(self.get());
        self->send(std::move(a));
      });
    });
  }

  void send(Answer a) {
    const bool keep = keepAlive_ && !a.close && !lastRequest_;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(a.status));
    for (auto& [name, value] : a.headers) res->insert(name, value);
    res->body() = std::move(a.body);
    res->prepare_payload();
    res->keep_alive(keep);
    // A HEAD answer carries the headers of the GET, Content-Length included, and no body.
    if (head_) res->body().clear();
    req_ = Request();
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res, keep](error_code ec, std::size_t) {
                        if (ec || self->closed_) return self->close();
                        if (!keep) return self->linger();
                        self->awaitRequest();
                      });
  }

  // Ends the connection after a last answer: no more bytes go out, and what the client still
  // sends is read and dropped for a short while, so that the answer is not lost to a reset.
  void linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    armDeadline(kLinger);
    drain();
  }

  void drain() {
    socket_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec || self->closed_) return self->close();
                              self->drain();
                            });
  }

  Server::Impl& srv_;
  tcp::socket socket_;
  net::steady_timer deadline_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request req_;
  bool head_ = false;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool lastRequest_ = false;
  bool deadlineArmed_ = false;
  unsigned deadlineGen_ = 0;
  bool closed_ = false;
  bool working_ = false;
  std::thread worker_;
  char scratch_[512];
};

}  // namespace

void Server::Impl::accept() {
  if (stopping || accepting) return;
  accepting = true;
  acceptor.async_accept(ioc, [this](error_code ec, tcp::socket socket) {
    accepting = false;
    onAccept(ec, std::move(socket));
  });
}

void Server::Impl::onAccept(error_code ec, tcp::socket socket) {
  if (stopping) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning.
    acceptRetry.expires_after(std::chrono::milliseconds(100));
    acceptRetry.async_wait([this](error_code e) {
      if (!e) accept();
    });
    return;
  }
  error_code ignored;
  // Answers go out in several writes; without this the last segment of a larger answer waits
  // for the client's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), ignored);
  auto s = std::make_shared<Connection>(*this, std::move(socket));
  connections.insert(s.get());
  s->start();
  if (connections.size() > limits.maxConnections && !idle.empty() && idle.front() != s.get()) {
    idle.front()->close();
  }
  // At the cap with nobody idle, new connections wait in the listen queue until one ends.
  if (connections.size() < limits.maxConnections || !idle.empty()) accept();
}

void Server::Impl::remove(Connection* s) {
  unmarkIdle(s);
  connections.erase(s);
  if (stopping) {
    if (connections.empty()) {
      std::lock_guard<std::mutex> l(mu);
      ended = true;
      cv.notify_all();
    }
    return;
  }
  if (connections.size() < limits.maxConnections) accept();
}

void Server::Impl::markIdle(Connection* s) {
  if (s->isIdle) return;
  s->isIdle = true;
  s->idleAt = idle.insert(idle.end(), s);
  // Accepting paused at the cap goes on: there is an idle connection to make room with.
  accept();
}

void Server::Impl::unmarkIdle(Connection* s) {
  if (!s->isIdle) return;
  s->isIdle = false;
  idle.erase(s->idleAt);
}

void Server::Impl::beginShutdown() {
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  std::vector<Connection*> all(connections.begin(), connections.end());
  for (Connection* s : all) {
    if (s->isIdle) {
      s->close();
    } else {
      s->finishUp();
    }
  }
  if (connections.empty()) {
    std::lock_guard<std::mutex> l(mu);
    ended = true;
    cv.notify_all();
  }
}

void Server::Impl::abortAll() {
  std::vector<Connection*> all(connections.begin(), connections.end());
  for (Connection* s : all) s->close();
}

Server::Server(Mux mux, Limits limits) : impl_(std::make_shared<Impl>(mux, limits)) {}

Server::~Server() {
  if (!impl_->loop.joinable()) return;
  Shutdown(std::chrono::milliseconds(0));
  Wait();
}

Status Server::Listen(const std::string& host, int port) {
  Impl& s = *impl_;
  const std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  error_code ec;
  const net::ip::address address = net::ip::make_address(host, ec);
  if (ec) return Status::Error(where + "bad address: " + ec.message());
  const tcp::endpoint ep(address, static_cast<unsigned short>(port));
  s.acceptor.open(ep.protocol(), ec);
  if (ec) return Status::Error(where + "socket: " + ec.message());
  // Address reuse lets a restart bind while old connections linger, but never port sharing:
  // a second listener on the port must make this one fail, not split its requests.
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  s.acceptor.bind(ep, ec);
  if (ec) {
    s.acceptor.close();
    return Status::Error(where + "bind: " + ec.message());
  }
  s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    s.acceptor.close();
    return Status::Error(where + "listen: " + ec.message());
  }
  s.port = s.acceptor.local_endpoint().port();
  s.work.emplace(s.ioc.get_executor());
  s.accept();
  s.loop = std::thread([&s] { s.ioc.run(); });
  return Status::OK();
}

int Server::port() const { return impl_->port; }

bool Server::Shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (!s.loop.joinable()) return true;
  net::post(s.ioc, [&s] {
    if (!s.stopping) s.beginShutdown();
  });
  std::unique_lock<std::mutex> l(s.mu);
  if (s.cv.wait_for(l, limit, [&] { return s.ended; })) return true;
  l.unlock();
  net::post(s.ioc, [&s] { s.abortAll(); });
  return false;
}

void Server::Wait() {
  Impl& s = *impl_;
  if (!s.loop.joinable()) return;
  {
    std::unique_lock<std::mutex> l(s.mu);
    s.cv.wait(l, [&] { return s.ended; });
  }
  s.work.reset();
  s.ioc.stop();
  s.loop.join();
}

}  // namespace tarnvell
