// The HTTP server of the API: a few event loops (`loops`), each on a thread of its own, serve
// the connections, which are handed to them in turn as they come; idle and slow clients cost a
// socket and a small array, never a thread, and wake nothing while they wait. Requests that
// wait for the network (Mux::slow) run on a thread of their own and hand their answer back to
// their connection's loop.
//
// Time limits: the whole header of a request must arrive within `header` of the connection
// being ready for it (its opening, or the first byte of the next request on a kept-alive
// connection); bodies, answers and idle connections have no limit. Beyond `maxConnections`
// open connections the one idle the longest is closed.
//
// Listen, Shutdown and Wait are called from one thread; the server's own work runs on its loops.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "api/mux.h"
#include "engine/status.h"

namespace tarnvell {

class Server {
 public:
  struct Limits {
    std::chrono::milliseconds header{5000};
    size_t maxConnections = 256;
    // Event loops, each on a thread of its own; new connections are handed to them in turn.
    size_t loops = 2;
  };

  explicit Server(Mux mux) : Server(mux, Limits{}) {}
  Server(Mux mux, Limits limits);
  // Ends every connection and waits for the requests still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host:port (port 0: a free one) and starts serving. The error reads like
  // "listen tcp 127.0.0.1:47615: bind: Address already in use".
  Status Listen(const std::string& host, int port);
  // The port listened on, once Listen succeeded.
  int port() const;

  // Stops listening, closes the idle connections and lets each of the others finish the request
  // it is in. True when every connection ended within the limit; otherwise the remaining
  // connections are cut off, and requests still running go on until they end (see Wait).
  bool Shutdown(std::chrono::milliseconds limit);
  // Waits until every connection has ended and every request has finished, then stops the loop.
  void Wait();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnvell
