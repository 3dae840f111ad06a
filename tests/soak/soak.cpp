// The crash soak: the real program started with `run` on scratch paths, a lock started or
// stopped through its API, the process killed with SIGKILL at a random moment (now and then
// while the request is still on its way), and started again. After every kill the state file
// must decode, no session may be lost or recorded twice, the hosts block must stand exactly
// while a lock runs, and a running lock must resume from no more than it had left and count on
// down. The rounds run once on a plain hosts file and once on a hosts file that is a bind mount
// in a private mount namespace (the blocker then writes in place).
//
//   soak [--rounds N] [--max-delay SECONDS] [--mode plain|bind|both] [--seed S]
//        [--program PATH]
//
// Prints one line per round and a summary per mode; exits 1 when any round failed.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/httpclient.h"
#include "engine/jsoncodec.h"
#include "support/child.h"
#include "support/fakes.h"
#include "system/hosts.h"

namespace tarnvell {
namespace {

using testing::Child;
using testing::readFile;
using testing::writeFile;

constexpr int kPort = 47615;
constexpr const char* kStartLine = "メカツロを起動しました";
// The user's part of the scratch hosts file: it must come through every round byte for byte.
const std::string kHostsText =
    "127.0.0.1\tlocalhost\r\n::1 localhost ip6-localhost\n\n# the user's own lines\n"
    "10.1.2.3 nas.home   \r\n";

struct Options {
  int rounds = 200;
  double maxDelay = 7.0;
  std::string mode = "both";
  uint64_t seed = 0;
  bool seedGiven = false;
  std::string program = TARNVELL_BINARY;
};

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A round's faults, gathered so that one round reports all it found.
struct Faults {
  std::vector<std::string> list;
  void add(const std::string& f) { list.push_back(f); }
  bool empty() const { return list.empty(); }
};

// What the soak knows of the service's state: the sessions recorded so far and the running lock.
struct Model {
  int64_t sessions = 0;
  bool active = false;
  int64_t totalSec = 0;
  Time startedAt;
  double remainingBound = 0;  // the most the saved remaining time may be
};

// What an operation left open when its process was killed before the answer came.
enum class Pending { none, startMaybe, stopMaybe };

class Soak {
 public:
  // `hostsPath` is the file the program works on; `hostsSeen` the one the checks read (the
  // same file, or the source of a bind mount).
  Soak(const Options& opt, std::string name, std::string dir, std::string hostsPath,
       std::string hostsSeen, std::mt19937_64& rng)
      : opt_(opt),
        name_(std::move(name)),
        dir_(std::move(dir)),
        hosts_(std::move(hostsPath)),
        hostsSeen_(std::move(hostsSeen)),
        rng_(rng) {}

  // Runs the rounds; gives the number of rounds that failed.
  int run() {
    std::filesystem::create_directories(dataDir());
    Faults first;
    if (!startProgram(first)) {
      report(0, "first start", first);
      return opt_.rounds;
    }
    checkAfterStart(Pending::none, model_, first);
    if (!first.empty()) report(0, "first start", first);
    int failed = first.empty() ? 0 : 1;
    for (int round = 1; round <= opt_.rounds; ++round) {
      Faults f;
      const std::string what = oneRound(f);
      if (!f.empty()) ++failed;
      report(round, what, f);
    }
    if (child_) {
      child_->signal(SIGKILL);
      child_->wait();
      child_.reset();
    }
    printf("%s: %d rounds, %d failures\n", name_.c_str(), opt_.rounds, failed);
    fflush(stdout);
    return failed;
  }

 private:
  std::string dataDir() const { return dir_ + "/data"; }
  std::string statePath() const { return dataDir() + "/state.json"; }

  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }

  void report(int round, const std::string& what, const Faults& f) {
    printf("%s round %d/%d: %s: %s\n", name_.c_str(), round, opt_.rounds, what.c_str(),
           f.empty() ? "ok" : "FAILED");
    for (const auto& line : f.list) printf("    %s\n", line.c_str());
    fflush(stdout);
  }

  // One round: an operation, a kill, a start and the checks after it. Gives what was done.
  std::string oneRound(Faults& f) {
    std::ostringstream what;
    const Model before = model_;
    Pending pending = Pending::none;
    const bool duringRequest = uniform(0, 1) < 0.2;
    std::string op;
    if (!model_.active) {
      op = "start";
    } else {
      op = uniform(0, 1) < 0.7 ? "stop" : "none";
    }
    what << op;
    if (op == "none") {
      const double delay = uniform(0, opt_.maxDelay);
      what << ", kill after " << fmt(delay) << " s";
      sleepSeconds(delay);
      kill();
    } else {
      const int64_t minutes = std::uniform_int_distribution<int64_t>(600, 720)(rng_);
      const std::string target = op == "start" ? "/api/start" : "/api/stop";
      const std::string body =
          op == "start" ? "{\"minutes\":" + std::to_string(minutes) + ",\"strict\":false}" : "{}";
      if (duringRequest) {
        // The request on a thread of its own, the kill a few milliseconds after it left.
        const double delay = uniform(0, 0.008);
        HttpAnswer answer;
        Status sent;
        std::thread client([&] { sent = post(target, body, &answer); });
        sleepSeconds(delay);
        kill();
        client.join();
        what << ", kill " << fmt(delay * 1000) << " ms into the request";
        if (sent.ok() && answer.status == 200) {
          what << " (answered first)";
          applyAnswer(op, minutes, answer, f);
        } else if (sent.ok()) {
          f.add(op + " answered " + std::to_string(answer.status) + ": " + answer.body);
        } else {
          pending = op == "start" ? Pending::startMaybe : Pending::stopMaybe;
          if (op == "start") pendingMinutes_ = minutes;
        }
      } else {
        HttpAnswer answer;
        const Status sent = post(target, body, &answer);
        if (!sent.ok()) {
          f.add(op + " failed: " + sent.message());
        } else if (answer.status != 200) {
          f.add(op + " answered " + std::to_string(answer.status) + ": " + answer.body);
        } else {
          applyAnswer(op, minutes, answer, f);
        }
        const double delay = uniform(0, opt_.maxDelay);
        what << ", kill after " << fmt(delay) << " s";
        sleepSeconds(delay);
        kill();
      }
    }
    checkOnDisk(f);
    if (!startProgram(f)) return what.str();
    const std::string settled = checkAfterStart(pending, before, f);
    return what.str() + settled;
  }

  static std::string fmt(double v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
  }

  // The model after an answered start or stop.
  void applyAnswer(const std::string& op, int64_t minutes, const HttpAnswer& answer, Faults& f) {
    nlohmann::json doc = nlohmann::json::parse(answer.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      f.add(op + ": the answer is no JSON object: " + answer.body);
      return;
    }
    // The answer comes after the hosts file was written: the block stands or is gone already.
    const std::string hostsText = readFile(hostsSeen_);
    if ((stripBlock(hostsText) != hostsText) != (op == "start")) {
      f.add(op + " answered, and the hosts block is " +
            (op == "start" ? "not there" : "still there"));
    }
    if (op == "start") {
      model_.active = true;
      model_.totalSec = minutes * 60;
      model_.startedAt = Time{};  // learnt from the state file after the restart
      model_.remainingBound = static_cast<double>(minutes * 60);
      if (doc.value("locked", false) != true) f.add("start answered a state without a lock");
    } else {
      model_.active = false;
      model_.sessions += 1;
      if (doc.value("locked", true) != false) f.add("stop answered a state with a lock");
    }
  }

  Status post(const std::string& target, const std::string& body, HttpAnswer* answer) {
    HttpRequest req;
    req.method = "POST";
    req.port = kPort;
    req.target = target;
    req.headers = {{"X-TarnVell", "1"}, {"Content-Type", "application/json"}};
    req.body = body;
    req.limit = std::chrono::milliseconds(10000);
    return httpExchange(req, answer);
  }

  Status getState(nlohmann::json* doc) {
    HttpRequest req;
    req.port = kPort;
    req.target = "/api/state";
    req.limit = std::chrono::milliseconds(3000);
    HttpAnswer answer;
    Status s = httpExchange(req, &answer);
    if (!s.ok()) return s;
    if (answer.status != 200) return Status::Error("status " + std::to_string(answer.status));
    *doc = nlohmann::json::parse(answer.body, nullptr, false);
    if (doc->is_discarded()) return Status::Error("no JSON: " + answer.body);
    return Status::OK();
  }

  void kill() {
    if (!child_) return;
    child_->signal(SIGKILL);
    child_->wait();
    child_.reset();
  }

  // The state file as it lies on the disk with no process running: it decodes, and the lock
  // it holds may run no longer than the model allows.
  void checkOnDisk(Faults& f) {
    const std::string text = readFile(statePath());
    Data d;
    const Status s = decodeState(text, &d);
    if (!s.ok()) {
      f.add("state.json does not decode after the kill: " + s.message());
      return;
    }
    if (d.lock.active && d.lock.remainingSec <= 0) {
      f.add("the saved lock has no time left: " + formatDouble(d.lock.remainingSec));
    }
  }

  // Starts the program and waits until our own service answers on the port.
  bool startProgram(Faults& f) {
    const auto outDir = dir_ + "/out";
    std::filesystem::create_directories(outDir);
    child_ = std::make_unique<Child>(std::vector<std::string>{opt_.program, "run"},
                                     std::map<std::string, std::string>{
                                         {"TARNVELL_DATA", dataDir()}, {"TARNVELL_HOSTS", hosts_}},
                                     outDir);
    if (!child_->waitForOutput(kStartLine, 15)) {
      f.add("no start line; stderr: " + child_->err());
      kill();
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
      nlohmann::json doc;
      const Status s = getState(&doc);
      if (s.ok()) {
        Data d;
        if (!decodeState(readFile(statePath()), &d).ok()) {
          f.add("state.json does not decode after the start");
          return true;
        }
        const auto topic = doc.contains("phone") ? doc["phone"].value("topic", "") : "";
        if (topic == d.settings.ntfyTopic) return true;
        f.add("another service answers on the port (topic " + topic + ")");
        kill();
        return false;
      }
      last = s.message();
      if (!child_->running()) break;
      sleepSeconds(0.05);
    }
    f.add("the service does not answer: " + last + "; stderr: " + child_->err());
    kill();
    return false;
  }

  // After a start: the state file, the state document and the hosts file agree with each other
  // and with the model; an open outcome of a killed request is settled here, and told.
  std::string checkAfterStart(Pending pending, const Model& before, Faults& f) {
    Data d;
    const Status s = decodeState(readFile(statePath()), &d);
    if (!s.ok()) {
      f.add("state.json does not decode: " + s.message());
      return "";
    }
    checkLockAfterStart(d, pending, before, f);
    if (pending == Pending::startMaybe) return d.lock.active ? " (it started)" : " (no lock)";
    if (pending == Pending::stopMaybe) return d.lock.active ? " (still running)" : " (it stopped)";
    return "";
  }

  void checkLockAfterStart(Data& d, Pending pending, const Model& before, Faults& f) {
    const int64_t sessions = static_cast<int64_t>(items(d.sessions).size());

    // Settle what a killed request left open: all or nothing.
    if (pending == Pending::startMaybe) {
      if (d.lock.active) {
        model_.active = true;
        model_.totalSec = pendingMinutes_ * 60;
        model_.startedAt = Time{};
        model_.remainingBound = static_cast<double>(model_.totalSec);
      }
    } else if (pending == Pending::stopMaybe) {
      if (!d.lock.active && sessions == model_.sessions + 1) {
        model_.active = false;
        model_.sessions += 1;
      }
    }

    if (sessions != model_.sessions) {
      f.add("sessions: " + std::to_string(sessions) + ", expected " +
            std::to_string(model_.sessions));
    }
    if (d.lock.active != model_.active) {
      f.add(std::string("lock ") + (d.lock.active ? "active" : "not active") + ", expected " +
            (model_.active ? "active" : "not active"));
    }
    // A session recorded in this round is the lock that was stopped, recorded once.
    if (sessions == model_.sessions && model_.sessions == before.sessions + 1) {
      const Session& last = items(d.sessions).back();
      if (last.result != "stopped" || last.plannedMin * 60 != before.totalSec ||
          (!before.startedAt.isZero() && last.start != before.startedAt)) {
        f.add("the new session is not the lock that was stopped: " + last.result + ", " +
              std::to_string(last.plannedMin) + " min, " + formatRFC3339(last.start));
      }
    }

    // The hosts file: the user's part whole, and a block exactly while a lock runs.
    const std::string hostsText = readFile(hostsSeen_);
    const std::string rest = stripBlock(hostsText);
    if (rest != kHostsText) f.add("the user's part of the hosts file changed: " + quoted(rest));
    const bool hasBlock = hostsText != rest;
    if (hasBlock != d.lock.active) {
      f.add(std::string("hosts block ") + (hasBlock ? "present" : "absent") +
            " while the lock is " + (d.lock.active ? "active" : "not active"));
    }
    if (hasBlock) {
      const std::string blockText = hostsText.substr(rest.size());
      const std::string start = std::string(kHostsBlockStart) + "\n";
      const std::string end = std::string(kHostsBlockEnd) + "\n";
      if (hostsText.compare(0, rest.size(), rest) != 0 || blockText.rfind(start, 0) != 0 ||
          blockText.size() < end.size() ||
          blockText.compare(blockText.size() - end.size(), end.size(), end) != 0 ||
          blockText.find(start, 1) != std::string::npos) {
        f.add("the hosts block is not one whole block at the end: " + quoted(blockText));
      }
    }

    nlohmann::json doc;
    const Status got = getState(&doc);
    if (!got.ok()) {
      f.add("state document: " + got.message());
      return;
    }
    if (doc.value("locked", !d.lock.active) != d.lock.active) {
      f.add("the state document and state.json disagree on the lock");
    }
    if (!d.lock.active) return;

    // A running lock: the same lock as before, resumed from no more than it had left.
    if (d.lock.totalSec != model_.totalSec) {
      f.add("totalSec " + std::to_string(d.lock.totalSec) + ", expected " +
            std::to_string(model_.totalSec));
    }
    if (!model_.startedAt.isZero() && d.lock.startedAt != model_.startedAt) {
      f.add("startedAt changed: " + formatRFC3339(d.lock.startedAt) + " instead of " +
            formatRFC3339(model_.startedAt));
    }
    model_.startedAt = d.lock.startedAt;
    if (d.lock.remainingSec > model_.remainingBound || d.lock.remainingSec <= 0) {
      f.add("remainingSec " + formatDouble(d.lock.remainingSec) + " after the restart, at most " +
            formatDouble(model_.remainingBound) + " expected");
    }
    const int64_t first = doc.value("remainingSec", int64_t{-1});
    if (first > static_cast<int64_t>(std::ceil(model_.remainingBound))) {
      f.add("the state document shows " + std::to_string(first) + " s left, at most " +
            formatDouble(model_.remainingBound) + " expected");
    }
    model_.remainingBound = std::min(model_.remainingBound, d.lock.remainingSec);

    // It counts on down: the state document shows less within a few seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int64_t now = first;
    while (now >= first && std::chrono::steady_clock::now() < end) {
      sleepSeconds(0.2);
      nlohmann::json later;
      if (!getState(&later).ok()) break;
      now = later.value("remainingSec", int64_t{-1});
    }
    if (now >= first || now <= 0) {
      f.add("the resumed lock does not count down: " + std::to_string(first) + " s, then " +
            std::to_string(now) + " s");
    }
  }

  static std::string quoted(const std::string& s) {
    std::string out;
    appendJSONString(out, s.size() > 400 ? s.substr(0, 400) + "..." : s);
    return out;
  }

  const Options& opt_;
  const std::string name_, dir_, hosts_, hostsSeen_;
  std::mt19937_64& rng_;
  std::unique_ptr<Child> child_;
  Model model_;
  int64_t pendingMinutes_ = 0;
};

bool parseOptions(int argc, char** argv, Options* opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    try {
      if (a == "--rounds") {
        opt->rounds = std::stoi(v);
      } else if (a == "--max-delay") {
        opt->maxDelay = std::stod(v);
      } else if (a == "--mode") {
        opt->mode = v;
      } else if (a == "--seed") {
        opt->seed = std::stoull(v);
        opt->seedGiven = true;
      } else if (a == "--program") {
        opt->program = v;
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return opt->rounds > 0 && opt->maxDelay >= 0 &&
         (opt->mode == "plain" || opt->mode == "bind" || opt->mode == "both");
}

// A scratch folder for one mode, removed when all went well.
std::string makeScratch(const std::string& name) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / ("tarnvell-soak-" + name + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    perror("mkdtemp");
    exit(2);
  }
  return tmpl;
}

int soakPlain(const Options& opt, std::mt19937_64& rng) {
  const std::string dir = makeScratch("plain");
  const std::string hosts = dir + "/hosts";
  writeFile(hosts, kHostsText);
  Soak soak(opt, "plain", dir, hosts, hosts, rng);
  const int failed = soak.run();
  if (failed == 0) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } else {
    printf("plain: scratch files kept in %s\n", dir.c_str());
  }
  return failed;
}

// The same rounds with the hosts file a bind mount, which a rename cannot replace. Gives -1
// when this machine allows no private mount namespace.
int soakBind(const Options& opt, std::mt19937_64& rng) {
#if defined(__linux__)
  if (unshare(CLONE_NEWNS) != 0) {
    printf("bind-mounted hosts file: skipped, no mount namespace here: %s\n", strerror(errno));
    return -1;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    printf("bind-mounted hosts file: skipped, cannot make the mounts private: %s\n",
           strerror(errno));
    return -1;
  }
  const std::string dir = makeScratch("bind");
  const std::string source = dir + "/outside-hosts";
  const std::string hosts = dir + "/hosts";
  writeFile(source, kHostsText);
  writeFile(hosts, "");
  if (mount(source.c_str(), hosts.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    printf("bind-mounted hosts file: skipped, cannot bind: %s\n", strerror(errno));
    return -1;
  }
  // The situation is real: a rename over the mount point fails.
  const std::string probe = dir + "/probe";
  writeFile(probe, "x");
  if (rename(probe.c_str(), hosts.c_str()) == 0) {
    printf("bind: a rename replaced the bind-mounted hosts file\n");
    return 1;
  }
  unlink(probe.c_str());
  Soak soak(opt, "bind", dir, hosts, source, rng);
  const int failed = soak.run();
  umount2(hosts.c_str(), MNT_DETACH);
  if (failed == 0) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } else {
    printf("bind: scratch files kept in %s\n", dir.c_str());
  }
  return failed;
#else
  (void)opt;
  (void)rng;
  printf("bind-mounted hosts file: skipped, no mount namespaces on this system\n");
  return -1;
#endif
}

}  // namespace
}  // namespace tarnvell

int main(int argc, char** argv) {
  using namespace tarnvell;
  Options opt;
  if (!parseOptions(argc, argv, &opt)) {
    fprintf(stderr,
            "usage: soak [--rounds N] [--max-delay SECONDS] [--mode plain|bind|both] [--seed S] "
            "[--program PATH]\n");
    return 2;
  }
  if (!opt.seedGiven) opt.seed = std::random_device{}();
  signal(SIGPIPE, SIG_IGN);
  printf("soak: %d rounds per mode, kills up to %.1f s after the operation, seed %llu\n",
         opt.rounds, opt.maxDelay, static_cast<unsigned long long>(opt.seed));
  fflush(stdout);
  std::mt19937_64 rng(opt.seed);
  int failed = 0;
  std::string summary;
  if (opt.mode != "bind") {
    const int n = soakPlain(opt, rng);
    failed += n;
    summary +=
        "plain: " + std::to_string(opt.rounds) + " rounds, " + std::to_string(n) + " failures\n";
  }
  if (opt.mode != "plain") {
    const int n = soakBind(opt, rng);
    if (n >= 0) {
      failed += n;
      summary += "bind-mounted hosts file: " + std::to_string(opt.rounds) + " rounds, " +
                 std::to_string(n) + " failures\n";
    } else {
      summary += "bind-mounted hosts file: skipped\n";
    }
  }
  printf("%s", summary.c_str());
  return failed == 0 ? 0 : 1;
}
