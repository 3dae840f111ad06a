#include "api/server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include <vector>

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

// One event loop on a thread of its own, and the connections it serves. Everything here but
// the context is touched on the loop's thread only.
struct Loop {
  explicit Loop(Server::Impl& s) : srv(s) {}

  void watch(std::chrono::steady_clock::time_point due);
  void sweepDeadlines();
  void shutDown();
  void abortAll();

  Server::Impl& srv;
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  std::unordered_set<Connection*> connections;
  // The connections' deadlines share one timer, set for the earliest of them, so that arming
  // and disarming a deadline for every request costs no call into the kernel.
  net::steady_timer deadlines{ioc};
  bool deadlinesSet = false;
  std::chrono::steady_clock::time_point deadlinesAt;
};

struct Server::Impl {
  Impl(Mux m, Limits l) : mux(m), limits(l), loops(makeLoops(*this, l.loops)) {}

  static std::vector<std::unique_ptr<Loop>> makeLoops(Impl& s, size_t n) {
    std::vector<std::unique_ptr<Loop>> loops;
    for (size_t i = 0; i < std::max<size_t>(1, n); ++i) loops.push_back(std::make_unique<Loop>(s));
    return loops;
  }

  // On the first loop, which also accepts.
  void accept();
  void onAccept(error_code ec, tcp::socket socket);
  void resumeAccepting();
  Loop* nearLoop(tcp::socket& socket);
  // On the connection's loop.
  void remove(Connection* s);
  void markIdle(Connection* s);
  void unmarkIdle(Connection* s);

  const Mux mux;
  const Limits limits;
  std::vector<std::unique_ptr<Loop>> loops;
  size_t nextLoop = 0;  // first loop only

  std::atomic<bool> stopping{false};
  std::mutex mu;  // guards what follows, and each connection's place among the idle ones
  std::condition_variable cv;
  size_t open = 0;              // connections, on every loop
  std::list<Connection*> idle;  // oldest first
  bool paused = false;          // accepting waits for a connection to end or turn idle
  bool ended = false;           // stopping, and every connection gone

  tcp::acceptor acceptor{loops.front()->ioc};
  net::steady_timer acceptRetry{loops.front()->ioc};
  int port = 0;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Loop& loop, tcp::socket socket)
      : srv_(loop.srv), loop_(&loop), socket_(std::move(socket)) {}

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

  // The deadline, while one is armed; the server's sweep ends the connection once it passed.
  bool deadlineArmed() const { return deadlineArmed_; }
  std::chrono::steady_clock::time_point due() const { return due_; }

  Loop& loop() { return *loop_; }

  // Guarded by the server's mutex.
  std::list<Connection*>::iterator idleAt;
  bool isIdle = false;

 private:
  // Waits for the first bytes of the next request, without a time limit, holding no buffer but
  // the connection's own small array.
  void awaitRequest() {
    if (closed_) return;
    if (srv_.stopping) return close();
    if (buffer_.size() > 0) {  // pipelined: the next request is already here
      if (!deadlineArmed_) armDeadline(srv_.limits.header);
      return readHeader();
    }
    buffer_.shrink_to_fit();
    // Now and then, between requests, the connection follows its client to the loop matching
    // the processor its packets now arrive on (a client thread may have moved since it
    // connected).
    if (++answered_ % 64 == 0) {
      Loop* near = srv_.nearLoop(socket_);
      if (near && near != loop_) return moveTo(*near);
    }
    awaitRequestHere();
  }

  // The wait itself, on the loop that serves the connection now.
  void awaitRequestHere() {
    if (closed_) return;
    if (srv_.stopping) return close();
    srv_.markIdle(this);
    socket_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->srv_.unmarkIdle(self.get());
                              if (ec || self->closed_) return self->close();
                              self->buffer_.commit(net::buffer_copy(self->buffer_.prepare(n),
                                                                    net::buffer(self->scratch_, n)));
                              if (!self->deadlineArmed_) {
                                self->armDeadline(self->srv_.limits.header);
                              }
                              self->readHeader();
                            });
  }

  // Hands the socket over to another loop, which goes on waiting for the next request. Only
  // between requests: nothing is pending on the socket, nothing is buffered, no deadline runs.
  void moveTo(Loop& to) {
    error_code ec;
    const auto protocol = socket_.local_endpoint(ec).protocol();
    if (ec) return awaitRequestHere();
    const int fd = socket_.release(ec);
    if (ec) return awaitRequestHere();
    loop_->connections.erase(this);
    loop_ = &to;
    net::post(to.ioc, [self = shared_from_this(), protocol, fd] {
      self->loop_->connections.insert(self.get());
      error_code e;
      self->socket_ = tcp::socket(self->loop_->ioc);
      self->socket_.assign(protocol, fd, e);
      if (e) {
        ::close(fd);
        return self->close();
      }
      self->awaitRequestHere();
    });
  }

  // One deadline for the whole header (or for the last reads before closing); when it passes,
  // the connection is closed.
  void armDeadline(std::chrono::steady_clock::duration limit) {
    deadlineArmed_ = true;
    due_ = std::chrono::steady_clock::now() + limit;
    loop_->watch(due_);
  }
  void disarmDeadline() { deadlineArmed_ = false; }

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
      net::io_context& ioc = self->loop_->ioc;
      net::post(ioc, [self = std::move(self), a = std::move(a)]() mutable {
        self->worker_.join();
        self->working_ = false;
        if (self->closed_) return self->srv_.remove(self.get());
        self->send(std::move(a));
      });
    });
  }

  // Writes the answer: its header put together here, and the body as it is, in one gathering
  // write.
  void send(Answer a) {
    const bool keep = keepAlive_ && !a.close && !lastRequest_;
    std::string& h = outHead_;
    h.clear();
    h += "HTTP/";
    h += static_cast<char>('0' + version_ / 10 % 10);
    h += '.';
    h += static_cast<char>('0' + version_ % 10);
    h += ' ';
    h += std::to_string(a.status);
    h += ' ';
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(a.status)));
    h.append(reason.data(), reason.size());
    h += "\r\n";
    for (const auto& [name, value] : a.headers) {
      h += name;
      h += ": ";
      h += value;
      h += "\r\n";
    }
    h += "Content-Length: ";
    h += std::to_string(a.size());
    h += "\r\n";
    if (version_ >= 11 && !keep) h += "Connection: close\r\n";
    if (version_ < 11 && keep) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    out_ = std::move(a);
    req_ = Request();
    std::array<net::const_buffer, 4> out = {net::buffer(outHead_)};
    // A HEAD answer carries the headers of the GET, Content-Length included, and no body.
    if (!head_) {
      out[1] = net::buffer(out_.body);
      out[2] = net::buffer(out_.shared.data(), out_.shared.size());
      out[3] = net::buffer(out_.tail);
    }
    net::async_write(socket_, out, [self = shared_from_this(), keep](error_code ec, std::size_t) {
      self->out_ = Answer();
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
  Loop* loop_;
  unsigned answered_ = 0;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request req_;
  bool head_ = false;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool lastRequest_ = false;
  bool deadlineArmed_ = false;
  std::chrono::steady_clock::time_point due_;
  std::string outHead_;
  Answer out_;  // while it is written
  bool closed_ = false;
  bool working_ = false;
  std::thread worker_;
  char scratch_[512];
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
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
  Loop* near = nearLoop(socket);
  if (!near) nextLoop = (nextLoop + 1) % loops.size();
  Loop& loop = near ? *near : *loops[nextLoop];
  if (&loop != loops.front().get()) {
    const auto protocol = socket.local_endpoint(ignored).protocol();
    tcp::socket moved(loop.ioc);
    moved.assign(protocol, socket.release(ignored), ignored);
    socket = std::move(moved);
  }
  auto s = std::make_shared<Connection>(loop, std::move(socket));
  std::shared_ptr<Connection> oldest;
  bool more;
  {
    std::lock_guard<std::mutex> l(mu);
    ++open;
    if (open > limits.maxConnections && !idle.empty()) {
      Connection* c = idle.front();
      c->isIdle = false;
      idle.pop_front();
      oldest = c->shared_from_this();
    }
    // At the cap with nobody idle, new connections wait in the listen queue until one ends.
    more = open < limits.maxConnections || !idle.empty();
    paused = !more;
  }
  net::post(loop.ioc, [s] {
    s->loop().connections.insert(s.get());
    s->start();
  });
  if (oldest) net::post(oldest->loop().ioc, [oldest] { oldest->close(); });
  if (more) accept();
}

// The loop matching the processor that the connection's packets arrive on, where the system
// tells. A new connection goes there, so that the connections of one client thread share a
// loop and the scheduler can keep each pair of threads on one processor instead of waking
// across processors for every answer; new connections are otherwise handed out in turn.
Loop* Server::Impl::nearLoop(tcp::socket& socket) {
  if (loops.size() == 1) return loops.front().get();
#if defined(SO_INCOMING_CPU)
  int cpu = -1;
  socklen_t len = sizeof cpu;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_INCOMING_CPU, &cpu, &len) == 0 &&
      cpu >= 0) {
    return loops[static_cast<size_t>(cpu) % loops.size()].get();
  }
#endif
  return nullptr;
}

// Called with the mutex held: accepting goes on when it waited.
void Server::Impl::resumeAccepting() {
  if (!paused || stopping) return;
  paused = false;
  net::post(loops.front()->ioc, [this] {
    if (!stopping) accept();
  });
}

void Server::Impl::remove(Connection* s) {
  s->loop().connections.erase(s);
  std::lock_guard<std::mutex> l(mu);
  if (s->isIdle) {
    s->isIdle = false;
    idle.erase(s->idleAt);
  }
  --open;
  if (stopping) {
    if (open == 0) {
      ended = true;
      cv.notify_all();
    }
    return;
  }
  if (open < limits.maxConnections) resumeAccepting();
}

void Server::Impl::markIdle(Connection* s) {
  std::lock_guard<std::mutex> l(mu);
  if (s->isIdle) return;
  s->isIdle = true;
  s->idleAt = idle.insert(idle.end(), s);
  // There is an idle connection to make room with now.
  resumeAccepting();
}

void Server::Impl::unmarkIdle(Connection* s) {
  std::lock_guard<std::mutex> l(mu);
  if (!s->isIdle) return;
  s->isIdle = false;
  idle.erase(s->idleAt);
}

void Loop::watch(std::chrono::steady_clock::time_point due) {
  if (deadlinesSet && deadlinesAt <= due) return;
  deadlinesSet = true;
  deadlinesAt = due;
  deadlines.expires_at(due);
  deadlines.async_wait([this](error_code ec) {
    if (!ec) sweepDeadlines();
  });
}

// Ends every connection whose deadline has passed and sets the timer for the next one; with no
// deadline left, the timer rests.
void Loop::sweepDeadlines() {
  deadlinesSet = false;
  const auto now = std::chrono::steady_clock::now();
  std::vector<Connection*> late;
  std::optional<std::chrono::steady_clock::time_point> next;
  for (Connection* c : connections) {
    if (!c->deadlineArmed()) continue;
    if (c->due() <= now) {
      late.push_back(c);
    } else if (!next || c->due() < *next) {
      next = c->due();
    }
  }
  for (Connection* c : late) c->close();
  if (next) watch(*next);
}

// Closes the idle connections and lets the others finish the request they are in.
void Loop::shutDown() {
  std::vector<Connection*> idle, busy;
  {
    std::lock_guard<std::mutex> l(srv.mu);
    for (Connection* c : connections) (c->isIdle ? idle : busy).push_back(c);
  }
  for (Connection* c : busy) c->finishUp();
  for (Connection* c : idle) c->close();
}

void Loop::abortAll() {
  std::vector<Connection*> all(connections.begin(), connections.end());
  for (Connection* c : all) c->close();
}

Server::Server(Mux mux, Limits limits) : impl_(std::make_shared<Impl>(mux, limits)) {}

Server::~Server() {
  if (!impl_->loops.front()->thread.joinable()) return;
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
  s.accept();
  for (auto& loop : s.loops) {
    loop->work.emplace(loop->ioc.get_executor());
    loop->thread = std::thread([&ioc = loop->ioc] { ioc.run(); });
  }
  return Status::OK();
}

int Server::port() const { return impl_->port; }

bool Server::Shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (!s.loops.front()->thread.joinable()) return true;
  net::post(s.loops.front()->ioc, [&s] {
    if (s.stopping.exchange(true)) return;
    error_code ignored;
    s.acceptor.close(ignored);
    s.acceptRetry.cancel();
    {
      std::lock_guard<std::mutex> l(s.mu);
      if (s.open == 0) {
        s.ended = true;
        s.cv.notify_all();
      }
    }
    for (auto& loop : s.loops) net::post(loop->ioc, [&loop = *loop] { loop.shutDown(); });
  });
  std::unique_lock<std::mutex> l(s.mu);
  if (s.cv.wait_for(l, limit, [&] { return s.ended; })) return true;
  l.unlock();
  for (auto& loop : s.loops) net::post(loop->ioc, [&loop = *loop] { loop.abortAll(); });
  return false;
}

void Server::Wait() {
  Impl& s = *impl_;
  if (!s.loops.front()->thread.joinable()) return;
  {
    std::unique_lock<std::mutex> l(s.mu);
    s.cv.wait(l, [&] { return s.ended; });
  }
  for (auto& loop : s.loops) {
    loop->work.reset();
    loop->ioc.stop();
    loop->thread.join();
  }
}

}  // namespace tarnvell
