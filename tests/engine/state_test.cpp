/*
 * Checks how the engine starts from its data directory. It creates the directory and a default
 * state.json. A file that fails to decode is renamed aside under a timestamped name and the engine
 * starts afresh. Out-of-range numbers are repaired, the user's settings are kept, a running lock
 * is restored by applying its block, and a stale temporary file is overwritten by the next save.
 * The fixture builds engines over a data subdirectory with a fake clock in Tokyo time and counts
 * the blocker's applies and removes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "engine/catalogue.h"
#include "engine/engine.h"
#include "support/recording.h"

namespace tarnvell {
namespace {

using namespace tarnvell::testing;
namespace fs = std::filesystem;

class ConstructionTest : public ::testing::Test {
 protected:
  // tz is declared first, so the zone is set before the clock and the engines use it.
  ConstructionTest() : tz("Asia/Tokyo"), clock(testEpoch()) {}

  // The data directory starts out missing, so construction has to create it.
  std::string dataDir() const { return dir.file("data"); }
  std::string statePath() const { return dir.file("data/state.json"); }

  std::unique_ptr<Engine> build() {
    std::unique_ptr<Engine> e;
    Status s = Engine::NewEngine(dataDir(), &blocker, &clock, fx.effects(), &e);
    EXPECT_TRUE(s.ok()) << s.message();
    return e;
  }
  void seed(const std::string& content) {
    fs::create_directories(dataDir());
    writeFile(statePath(), content);
  }
  std::vector<std::string> brokenFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dataDir())) {
      const std::string name = e.path().filename().string();
      // rfind at position 0 matches only at the start, so this keeps the names that begin with the
      // prefix.
      if (name.rfind("state.json.broken-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  ScopedTZ tz;
  ScratchDir dir;
  FakeClock clock;
  RecordingBlocker blocker;
  RecordingEffects fx;
};

TEST_F(ConstructionTest, FirstStartWritesTheDefaults) {
  auto e = build();
  const std::string file = readFile(statePath());
  // The topic is random, twelve hex digits, so it is masked before the whole file is compared.
  const std::regex topic("\"tarnvell-[0-9a-f]{12}\"");
  EXPECT_TRUE(std::regex_search(file, topic));
  EXPECT_EQ(std::regex_replace(file, topic, "\"TOPIC\""), R"({
  "settings": {
    "enabled": {
      "bbs": false,
      "browsergames": true,
      "chat": false,
      "games": true,
      "manga": false,
      "news": false,
      "shopping": false,
      "sns": true,
      "video": true
    },
    "customSites": null,
    "customGames": null,
    "ntfyServer": "https://ntfy.sh",
    "ntfyTopic": "TOPIC",
    "phoneOk": false,
    "schedules": null
  },
  "lock": {
    "active": false,
    "strict": false,
    "totalSec": 0,
    "remainingSec": 0,
    "startedAt": "0001-01-01T00:00:00Z"
  },
  "sessions": null
})");
  struct stat st {};
  ASSERT_EQ(stat(dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(statePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No lock was found, so a block left behind is cleared.
  EXPECT_EQ(blocker.removes, 1);
  EXPECT_EQ(blocker.applies, 0);
}

// The second construction reads the first file and writes it back unchanged, topic included.
TEST_F(ConstructionTest, TwoConstructionsWriteIdenticalBytes) {
  build();
  const std::string first = readFile(statePath());
  build();
  EXPECT_EQ(readFile(statePath()), first);
}

TEST_F(ConstructionTest, EmptyObjectIsAFreshStartWithoutLogOrRename) {
  // "{}" decodes, so missing fields take their defaults without a log line or a renamed copy.
  seed("{}");
  ::testing::internal::CaptureStderr();
  build();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(brokenFiles().empty());
  EXPECT_NE(readFile(statePath()).find("\"ntfyServer\": \"https://ntfy.sh\""), std::string::npos);
}

TEST_F(ConstructionTest, UndecodableFilesAreRenamedAsideAndLogged) {
  // Each case fails to decode in a different way: empty input, a cut-off value, a string where a
  // bool belongs, binary bytes, 100000 unclosed brackets, and a byte that is not UTF-8.
  const std::string cases[] = {
      "",                                                 // zero bytes
      R"({"settings": {"enabled": {"video": tr)",         // truncated
      R"({"lock": {"active": "true"}, "sessions": []})",  // wrong type, rest valid
      std::string("\x00\xff\xfe garbage", 11),
      std::string(100000, '['),                        // deeply nested, never closed
      "{\"settings\": {\"ntfyTopic\": \"bad\xff\"}}",  // not UTF-8
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content.substr(0, 40));
    // Clearing the directory gives every case a single renamed file under the same timestamp.
    fs::remove_all(dataDir());
    seed(content);
    ::testing::internal::CaptureStderr();
    build();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, ::testing::MatchesRegex(
                         "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                         "state.json を読めませんでした（退避して新しく始めます）: .+\n"));
    // The local time of the fake clock is 2026-03-04 19:00:00 in Tokyo.
    EXPECT_THAT(brokenFiles(), ::testing::ElementsAre("state.json.broken-20260304-190000"));
    // The renamed copy keeps the original bytes, and a fresh default state takes the file's place.
    EXPECT_EQ(readFile(dataDir() + "/state.json.broken-20260304-190000"), content);
    EXPECT_NE(readFile(statePath()).find("\"active\": false"), std::string::npos);
  }
}

// A file that fails only after its settings and most of its lock were read: nothing of what
// was read survives, neither the lock with its block nor the confirmed phone link.
TEST_F(ConstructionTest, AFileThatFailsHalfWayIsThrownAwayWhole) {
  // remainingSec as a string fails only after the settings and most of the lock were decoded.
  seed(R"({"settings": {"phoneOk": true, "customSites": ["example.com"], "ntfyTopic": "mine"},
           "lock": {"active": true, "strict": true, "totalSec": 1500, "remainingSec": "700",
                    "startedAt": "2026-03-04T18:50:00+09:00"}})");
  ::testing::internal::CaptureStderr();
  auto e = build();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log,
              ::testing::HasSubstr("state.json を読めませんでした（退避して新しく始めます）: "));
  EXPECT_THAT(brokenFiles(), ::testing::ElementsAre("state.json.broken-20260304-190000"));

  // No lock was restored, so the block was never applied and any old block was removed once.
  EXPECT_EQ(blocker.applies, 0);
  EXPECT_EQ(blocker.removes, 1);
  Data d = e->snapshot();
  EXPECT_FALSE(d.lock.active);
  EXPECT_FALSE(d.lock.strict);
  EXPECT_EQ(d.lock.totalSec, 0);
  EXPECT_FALSE(d.settings.phoneOk);
  EXPECT_TRUE(items(d.settings.customSites).empty());
  EXPECT_THAT(d.settings.ntfyTopic, ::testing::MatchesRegex("tarnvell-[0-9a-f]{12}"));

  // A tick after the start records no session for the discarded lock and saves the default phoneOk
  // false.
  clock.advance(1);
  e->Tick();
  d = e->snapshot();
  EXPECT_TRUE(items(d.sessions).empty());
  EXPECT_FALSE(d.lock.active);
  EXPECT_EQ(blocker.applies, 0);
  EXPECT_NE(readFile(statePath()).find("\"phoneOk\": false"), std::string::npos);
}

// Numbers that the service never writes are brought back into its range when read, so that a
// lock still ends and the statistics stay whole.
TEST_F(ConstructionTest, ExtremeNumbersAreRepairedWhenRead) {
  // In the lock, remainingSec is clamped into 0..totalSec and totalSec into 60..43200 seconds. In
  // sessions, plannedMin is clamped into 1..720 and actualSec into 0..plannedMin*60+5, so 25
  // minutes allow 1505 s. Emergency tries below zero become zero.
  struct Case {
    const char* name;
    std::string lock;
    double remaining;
    int64_t total;
  } cases[] = {
      {"remaining far beyond the length", R"("totalSec": 1500, "remainingSec": 1e308)", 1500, 1500},
      {"remaining far below zero", R"("totalSec": 1500, "remainingSec": -1e308)", 0, 1500},
      {"length beyond 720 minutes", R"("totalSec": 9223372036854775807, "remainingSec": 5e6)",
       43200, 43200},
      {"negative length", R"("totalSec": -9223372036854775807, "remainingSec": 10)", 10, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.setWall(testEpoch());
    fs::remove_all(dataDir());
    seed(R"({"lock": {"active": true, )" + c.lock +
         R"(, "startedAt": "2026-03-04T18:50:00+09:00"},
              "sessions": [
                {"start": "2026-03-04T08:00:00+09:00", "plannedMin": 25,
                 "actualSec": 9223372036854775000, "result": "done"},
                {"start": "2026-03-04T09:00:00+09:00", "plannedMin": 9223372036854775807,
                 "actualSec": 9223372036854775000, "result": "done"},
                {"start": "2026-03-04T10:00:00+09:00", "plannedMin": -4,
                 "actualSec": -9223372036854775807, "result": "stopped"}],
              "emergency": {"hash": "00", "expires": "2026-03-04T19:05:00+09:00",
                            "tries": -9223372036854775807}})");
    auto e = build();
    const Data d = e->snapshot();
    EXPECT_EQ(d.lock.totalSec, c.total);
    EXPECT_EQ(d.lock.remainingSec, c.remaining);
    ASSERT_EQ(items(d.sessions).size(), 3u);
    EXPECT_EQ((*d.sessions)[0].actualSec, 25 * 60 + 5);
    EXPECT_EQ((*d.sessions)[1].plannedMin, 720);
    EXPECT_EQ((*d.sessions)[1].actualSec, 720 * 60 + 5);
    EXPECT_EQ((*d.sessions)[2].plannedMin, 1);
    EXPECT_EQ((*d.sessions)[2].actualSec, 0);
    EXPECT_EQ(d.emergency->tries, 0);

    const Json view = e->View();
    EXPECT_GE(view["remainingSec"].get<int64_t>(), 0);
    // These are the seconds the current lock has run. todayMin adds them to the sessions' 1505 +
    // 43205 + 0 s and divides by 60. That gives 44710 / 60 = 745 when nothing has run, and 44760 /
    // 60 = 746 for the 60 s lock with 10 s left.
    const int64_t running = c.total - static_cast<int64_t>(c.remaining);
    EXPECT_EQ(view["stats"]["todayMin"].get<int64_t>(),
              (25 * 60 + 5 + 720 * 60 + 5 + running) / 60);
    // The lock ends within its (repaired) length.
    for (int64_t left = c.total; left >= 0 && e->snapshot().lock.active; left -= 5) {
      // At most total/5 + 1 steps of 5 s are taken, so a lock its repaired length did not bound
      // would still be active below.
      clock.advance(5);
      e->Tick();
    }
    EXPECT_FALSE(e->snapshot().lock.active);
  }
}

TEST_F(ConstructionTest, RepairsAndKeepsWhatTheFileHolds) {
  seed(R"({
    "settings": {"enabled": {"video": false, "retro": true}, "ntfyTopic": "mine",
                 "ntfyServer": "https://push.example.org/base"},
    "sessions": [{"start": "2026-03-01T10:00:00+09:00", "plannedMin": 25, "actualSec": 0,
                  "result": "emergency"}],
    "unknown": 1
  })");
  auto e = build();
  const Data d = e->snapshot();
  EXPECT_FALSE(d.settings.enabled.at("video"));  // the user's choice stays
  EXPECT_TRUE(d.settings.enabled.at("retro"));   // unknown keys survive
  EXPECT_TRUE(d.settings.enabled.at("sns"));     // missing ones get their default
  EXPECT_FALSE(d.settings.enabled.at("news"));
  EXPECT_EQ(d.settings.enabled.size(), catalogue().size() + 1);
  EXPECT_EQ(d.settings.ntfyTopic, "mine");
  EXPECT_EQ(d.settings.ntfyServer, "https://push.example.org/base");
  EXPECT_TRUE(d.settings.phoneOk);  // an emergency session proves the link worked
  const std::string file = readFile(statePath());
  EXPECT_NE(file.find("\"retro\": true"), std::string::npos);
  EXPECT_NE(file.find("\"phoneOk\": true"), std::string::npos);
  // Unknown top-level fields are not written back when the repaired state is saved.
  EXPECT_EQ(file.find("unknown"), std::string::npos);
}

// An empty topic gets a random one, which is saved, so the second construction reads it and keeps
// it.
TEST_F(ConstructionTest, AnEmptyTopicIsFilledOnceAndThenKept) {
  seed(R"({"settings": {"ntfyTopic": ""}})");
  const std::string topic = build()->snapshot().settings.ntfyTopic;
  EXPECT_THAT(topic, ::testing::MatchesRegex("tarnvell-[0-9a-f]{12}"));
  EXPECT_EQ(build()->snapshot().settings.ntfyTopic, topic);
}

TEST_F(ConstructionTest, ARunningLockIsRestoredWithItsBlock) {
  seed(R"({"settings": {"customSites": ["example.com"]},
           "lock": {"active": true, "totalSec": 1500, "remainingSec": 700.5,
                    "startedAt": "2026-03-04T18:50:00+09:00"}})");
  auto e = build();
  EXPECT_EQ(blocker.applies, 1);
  EXPECT_EQ(blocker.removes, 0);
  // 61 entries come before the custom site and its www form, which is last. The fractional
  // remaining time is kept as read.
  EXPECT_EQ(blocker.blocked.size(), 61u + 2);
  EXPECT_EQ(blocker.blocked.back(), "www.example.com");
  EXPECT_EQ(e->snapshot().lock.remainingSec, 700.5);
}

// Construction still succeeds when the remove fails at a fresh start or when the apply fails for a
// restored lock.
TEST_F(ConstructionTest, BlockerErrorsDoNotStopConstruction) {
  blocker.failRemove = true;
  EXPECT_NE(build(), nullptr);
  seed(R"({"lock": {"active": true, "totalSec": 60, "remainingSec": 60}})");
  blocker.failApply = true;
  EXPECT_NE(build(), nullptr);
}

TEST_F(ConstructionTest, ADataDirectoryThatCannotBeCreatedFailsConstruction) {
  // A plain file stands where the data directory's parent should be, so creation fails and no
  // engine is handed out.
  writeFile(dir.file("plain"), "x");
  std::unique_ptr<Engine> e;
  Status s = Engine::NewEngine(dir.file("plain/data"), &blocker, &clock, fx.effects(), &e);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(e, nullptr);
}

TEST_F(ConstructionTest, SavingReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  build();
  EXPECT_FALSE(fs::exists(statePath() + ".tmp"));
  // A stale temporary file from an interrupted save is simply overwritten.
  writeFile(statePath() + ".tmp", "half a fi");
  auto e = build();
  ASSERT_TRUE(e->Start(25, false).ok());
  // The stale .tmp is gone after the save, and the file holds the new lock.
  EXPECT_FALSE(fs::exists(statePath() + ".tmp"));
  EXPECT_NE(readFile(statePath()).find("\"active\": true"), std::string::npos);
}

}  // namespace
}  // namespace tarnvell
