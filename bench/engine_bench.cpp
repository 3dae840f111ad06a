// The engine's hot paths: a tick of a running lock, the state document with a full history and
// the save of the state file during a lock, each beside the plain way (a JSON tree built afresh
// from the whole state) where there is one.
// Prints "ROW|..." lines for bench/run; Google Benchmark's own table goes to the log.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "engine/engine.h"
#include "engine/files.h"
#include "support/fakes.h"
#include "support/plain.h"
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

// The state document as the API sends it, with 2,000 sessions and 1,000 own sites.
void BM_ViewText(benchmark::State& st) {
  Fixture f(stateWith(static_cast<int>(st.range(0)), 1000));
  for (auto _ : st) benchmark::DoNotOptimize(f.engine->ViewText());
}
BENCHMARK(BM_ViewText)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The part of a read that holds the engine's mutex (taking it and letting it go included).
void BM_ViewParts(benchmark::State& st) {
  Fixture f(stateWith(2000, 1000));
  const std::string zone = localZoneId();
  for (auto _ : st) benchmark::DoNotOptimize(f.engine->viewParts(zone));
}
BENCHMARK(BM_ViewParts);

// The plain way, all of it under the mutex before: a JSON tree of the whole state, written out.
void BM_PlainDocument(benchmark::State& st) {
  Fixture f(stateWith(2000, 1000));
  const Data d = f.engine->snapshot();
  for (auto _ : st) benchmark::DoNotOptimize(plainDocument(d, f.clock.now()));
}
BENCHMARK(BM_PlainDocument)->Unit(benchmark::kMicrosecond);

// Five ticks of a running lock with 2,000 sessions: one save of the state file (encoded from
// the parts kept as text, written, synced and renamed) and the sweeps' task starts.
void BM_FiveTicksWithASave(benchmark::State& st) {
  Fixture f(stateWith(2000, 1000));
  f.engine->Start(720, false);
  for (auto _ : st) {
    for (int i = 0; i < 5; ++i) {
      f.clock.advance(1);
      f.engine->Tick();
    }
  }
}
BENCHMARK(BM_FiveTicksWithASave)->Unit(benchmark::kMicrosecond);

// The same save the plain way: the whole state encoded afresh through a JSON tree, written,
// synced and renamed.
void BM_PlainSave(benchmark::State& st) {
  Fixture f(stateWith(2000, 1000));
  f.engine->Start(720, false);
  const Data d = f.engine->snapshot();
  const std::string path = f.engine->statePath();
  for (auto _ : st) replaceFile(path, path + ".tmp", plainStateFile(d), 0600);
}
BENCHMARK(BM_PlainSave)->Unit(benchmark::kMicrosecond);

// Encoding alone, without the disk: the text of a save during a lock, and the plain encoding.
void BM_EncodeDuringLock(benchmark::State& st) {
  Fixture f(stateWith(2000, 1000));
  f.engine->Start(720, false);
  // The lock is encoded afresh each time, as at every save; the rest comes from kept text.
  for (auto _ : st) benchmark::DoNotOptimize(f.engine->stateFileText());
}
BENCHMARK(BM_EncodeDuringLock)->Unit(benchmark::kMicrosecond);

void BM_PlainEncode(benchmark::State& st) {
  Fixture f(stateWith(2000, 1000));
  f.engine->Start(720, false);
  const Data d = f.engine->snapshot();
  for (auto _ : st) benchmark::DoNotOptimize(plainStateFile(d));
}
BENCHMARK(BM_PlainEncode)->Unit(benchmark::kMicrosecond);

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
  const double v200 = ns["BM_ViewText/200"], v2000 = ns["BM_ViewText/2000"];
  const double plainDoc = ns["BM_PlainDocument"];
  const double parts = ns["BM_ViewParts"];
  const double save5 = ns["BM_FiveTicksWithASave"], plainSave = ns["BM_PlainSave"];
  const double encode = ns["BM_EncodeDuringLock"], plainEncode = ns["BM_PlainEncode"];
  std::printf(
      "ROW|engine: Tick, running lock (mean of 10, 2 synced saves)|%s|mutex + clock "
      "read|%s|%.0fx\n",
      tarnvell::fmt(tick10 / 10).c_str(), tarnvell::fmt(base).c_str(), tick10 / 10 / base);
  std::printf("ROW|engine: Tick, no lock (idle)|%s|mutex + clock read|%s|%.1fx\n",
              tarnvell::fmt(idle).c_str(), tarnvell::fmt(base).c_str(), idle / base);
  using tarnvell::fmt;
  std::printf("ROW|engine: state document, 2000 sessions, 1000 sites|%s|plain JSON tree|%s|%.3fx\n",
              fmt(v2000).c_str(), fmt(plainDoc).c_str(), v2000 / plainDoc);
  std::printf("ROW|engine: state document, 2000 vs 200 sessions|%s|200 sessions|%s|%.2fx\n",
              fmt(v2000).c_str(), fmt(v200).c_str(), v2000 / v200);
  std::printf("ROW|engine: mutex held per state document|%s|mutex + clock read|%s|%.1fx\n",
              fmt(parts).c_str(), fmt(base).c_str(), parts / base);
  std::printf("ROW|engine: mutex held per state document|%s|plain JSON tree (all held)|%s|%.4fx\n",
              fmt(parts).c_str(), fmt(plainDoc).c_str(), parts / plainDoc);
  std::printf(
      "ROW|engine: save in a lock, 2000 sessions (+4 ticks)|%s|plain encoding + same "
      "write|%s|%.2fx\n",
      fmt(save5).c_str(), fmt(plainSave).c_str(), save5 / plainSave);
  std::printf("ROW|engine: state file text in a lock, 2000 sessions|%s|plain JSON tree|%s|%.3fx\n",
              fmt(encode).c_str(), fmt(plainEncode).c_str(), encode / plainEncode);
  return 0;
}
