#include "app/runtime.h"

#include <errno.h>
#include <fcntl.h>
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
constexpr size_t kMaxConnections = 256;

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
  if (clockThread_.joinable() || srv_) Stop();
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

  Server::Limits limits;
  limits.header = kHeaderTimeout;
  limits.maxConnections = kMaxConnections;
  srv_ = std::make_unique<Server>(*newMux(*engine_), limits);
  // A port that is taken leaves the service running without its API.
  if (Status s = srv_->Listen(kListenHost, kListenPort); !s.ok()) {
    logLine("http: " + s.message());
    srv_.reset();
  }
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

  // Stop listening, close idle connections and let running requests finish, for at most three
  // seconds.
  if (srv_->Shutdown(kShutdownTimeout)) {
    srv_.reset();
    return Status::OK();
  }
  // A request still running (a message on its way to the phone) keeps the server and the engine
  // alive: a task of their own owns them until it ends.
  std::thread([srv = std::move(srv_), engine = engine_, hosts = hosts_, clock = clock_]() mutable {
    srv->Wait();
    srv.reset();
    engine.reset();
  }).detach();
  return Status::Error("context deadline exceeded");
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
