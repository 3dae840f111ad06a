#include "app/runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "api/mux.h"
#include "engine/files.h"
#include "engine/log.h"
#include "system/games.h"
#include "system/hosts.h"
#include "system/phone.h"

namespace tarnvell {

namespace {

constexpr auto kClockPeriod = std::chrono::seconds(1);
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kShutdownTimeout = std::chrono::seconds(3);

#if defined(__APPLE__)
constexpr const char* kSystemDataDir = "/Library/Application Support/TarnVell";
#else
constexpr const char* kSystemDataDir = "/var/lib/tarnvell";
#endif

}  // namespace

std::string defaultDataDir() {
  const char* v = std::getenv("TARNVELL_DATA");
  return v && *v ? v : kSystemDataDir;
}

Program::Program() = default;

Program::~Program() {
  if (clockThread_.joinable() || serverThread_.joinable()) Stop();
}

Status Program::Start() {
  const std::string dataDir = defaultDataDir();
  hosts_ = std::make_unique<Hosts>(defaultHostsPath());
  clock_ = std::make_unique<SystemClock>();
  Effects fx;
  fx.killGames = killGames;
  fx.sendPhone = PushSender().asEffect();
  std::unique_ptr<Engine> engine;
  if (Status s = Engine::NewEngine(dataDir, hosts_.get(), clock_.get(), fx, &engine); !s.ok()) {
    logLine("起動に失敗: " + s.message());
    return s;
  }
  engine_ = std::move(engine);
  stop_ = false;

  srv_ = newMux(*engine_);
  srv_->set_read_timeout(kHeaderTimeout);
  // Address reuse lets a restart bind while old connections linger, but never port sharing:
  // a second listener on the port must make this one fail, not split its requests.
  srv_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  serverThread_ = std::thread([srv = srv_.get()] {
    errno = 0;
    if (!srv->listen(kListenHost, kListenPort)) {
      const int err = errno;
      logLine(std::string("http: listen tcp ") + kListenHost + ":" + std::to_string(kListenPort) +
              ": " + (err ? strerror(err) : "cannot listen"));
    }
  });
  clockThread_ = std::thread([this] { clockLoop(); });
  return Status::OK();
}

void Program::clockLoop() {
  auto next = std::chrono::steady_clock::now() + kClockPeriod;
  std::unique_lock<std::mutex> l(stopMu_);
  while (!stopCv_.wait_until(l, next, [this] { return stop_; })) {
    l.unlock();
    engine_->Tick();
    l.lock();
    // A tick that fell due while Tick ran is dropped, not queued.
    const auto now = std::chrono::steady_clock::now();
    next += kClockPeriod;
    while (next <= now) next += kClockPeriod;
  }
}

Status Program::Stop() {
  {
    std::lock_guard<std::mutex> l(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  if (clockThread_.joinable()) clockThread_.join();
  if (!srv_) return Status::OK();

  // httplib's stop() closes the listener and lets running requests finish; wait for that at
  // most three seconds.
  struct Shutdown {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto sd = std::make_shared<Shutdown>();
  // The task owns the server from here on, so that requests still running after the time
  // limit keep a live server until they end.
  std::thread([sd, srv = std::move(srv_), server = std::move(serverThread_), engine = engine_,
               hosts = hosts_, clock = clock_]() mutable {
    srv->stop();
    if (server.joinable()) server.join();
    srv.reset();
    engine.reset();
    std::lock_guard<std::mutex> l(sd->mu);
    sd->done = true;
    sd->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> l(sd->mu);
  if (!sd->cv.wait_for(l, kShutdownTimeout, [&] { return sd->done; })) {
    return Status::Error("context deadline exceeded");
  }
  return Status::OK();
}

int runCommand() {
  Program p;
  if (Status s = p.Start(); !s.ok()) {
    logLine(s.message());
    return 1;
  }
  std::cout << "メカツロを起動しました: " << kInterfaceURL << std::endl;
  for (;;) pause();
}

int runService() {
  const std::string dir = defaultDataDir();
  if (makeDirs(dir).ok()) {
    const std::string logPath = dir + "/service.log";
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (FILE* f = fdopen(fd, "a")) setLogFile(f);
    }
  }
  logLine(std::string("起動します（") + kVersion + "）");

  // Block the two signals in every thread so that the main thread alone waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Program p;
  Status s = p.Start();
  if (s.ok()) {
    int sig = 0;
    sigwait(&set, &sig);
    s = p.Stop();
  }
  if (!s.ok()) {
    std::cout << "エラー: " << s.message() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace tarnvell
