// The engine's hot paths: a tick of a running lock, and the state document with a full history.
// Prints "ROW|..." lines for bench/run; Google Benchmark's own table goes to the log.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "engine/engine.h"
#include "support/fakes.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;

// A state file with this many sessions and own sites.
std::string stateWith(int sessions, int sites) {
  std::string s = R"({"settings":{"customSites":[)";
  for (int i = 0; i < sites; ++i)
    s += (i ? ",\"" : "\"") + std::string("site") + std::to_string(i) + ".example.com\"";
  s += R"(]},"sessions":[)";
  for (int i = 0; i < sessions; ++i) {
    s += (i ? "," : "") + std::string(R"({"start":")") +
         formatRFC3339(testEpoch().plusSeconds(-3600.0 * i)) +
         R"(","plannedMin":25,"actualSec":1500,"result":"done"})";
  }
  return s + "]}";
}

struct Fixture {
  ScratchDir dir;
  FakeClock clock{testEpoch()};
  RecordingBlocker blocker;
  std::unique_ptr<Engine> engine;
  explicit Fixture(const std::string& state) {
    writeFile(dir.file("state.json"), state);
    // Sweeps start a real task each, as in the service, that finds nothing to do.
    Effects fx;
    fx.killGames = [](std::vector<std::string>) {};
    Engine::NewEngine(dir.path().string(), &blocker, &clock, fx, &engine);
  }
};

// Ten ticks of a running lock: the countdown, five sweep starts, one re-application of the
// block and two saves of the state file (written to disk and synced).
void BM_TenTicks(benchmark::State& st) {
  Fixture f(stateWith(200, 20));
  f.engine->Start(720, false);
  for (auto _ : st) {
    for (int i = 0; i < 10; ++i) {
      f.clock.advance(1);
      f.engine->Tick();
    }
  }
}
BENCHMARK(BM_TenTicks)->Unit(benchmark::kMicrosecond);

// The reference for a tick: what any tick costs at least, a clock read under a mutex.
void BM_MutexAndClock(benchmark::State& st) {
  std::mutex mu;
  for (auto _ : st) {
    std::lock_guard<std::mutex> l(mu);
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  }
}
BENCHMARK(BM_MutexAndClock);

// A tick while no lock runs: the schedule check.
void BM_TickIdle(benchmark::State& st) {
  Fixture f(stateWith(200, 20));
  for (auto _ : st) {
    f.clock.advance(1);
    f.engine->Tick();
  }
}
BENCHMARK(BM_TickIdle);

void BM_View(benchmark::State& st) {
  Fixture f(stateWith(static_cast<int>(st.range(0)), 1000));
  for (auto _ : st) benchmark::DoNotOptimize(f.engine->View());
}
BENCHMARK(BM_View)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

class Capture : public benchmark::ConsoleReporter {
 public:
  // No colours: the "ROW|" lines after the table must start their lines.
  Capture() : ConsoleReporter(OO_None) {}
  std::map<std::string, double> ns;  // benchmark name -> real time per iteration, ns
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      ns[r.benchmark_name()] = r.GetAdjustedRealTime() * unitNs(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  static double unitNs(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1;
    }
  }
};

std::string fmt(double ns) {
  char buf[64];
  if (ns >= 1e6)
    std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  else if (ns >= 1e3)
    std::snprintf(buf, sizeof buf, "%.2f us", ns / 1e3);
  else
    std::snprintf(buf, sizeof buf, "%.0f ns", ns);
  return buf;
}

}  // namespace
}  // namespace tarnvell

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarnvell::Capture rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto& ns = rep.ns;
  const double tick10 = ns["BM_TenTicks"], idle = ns["BM_TickIdle"], base = ns["BM_MutexAndClock"];
  const double v200 = ns["BM_View/200"], v2000 = ns["BM_View/2000"];
  std::printf(
      "ROW|engine: Tick, running lock (mean of 10, 2 synced saves)|%s|mutex + clock "
      "read|%s|%.0fx\n",
      tarnvell::fmt(tick10 / 10).c_str(), tarnvell::fmt(base).c_str(), tick10 / 10 / base);
  std::printf("ROW|engine: Tick, no lock (idle)|%s|mutex + clock read|%s|%.1fx\n",
              tarnvell::fmt(idle).c_str(), tarnvell::fmt(base).c_str(), idle / base);
  std::printf(
      "ROW|engine: View, 2000 sessions, 1000 sites|%s|View, 200 sessions|%s|%.2fx (10x data)\n",
      tarnvell::fmt(v2000).c_str(), tarnvell::fmt(v200).c_str(), v2000 / v200);
  return 0;
}
