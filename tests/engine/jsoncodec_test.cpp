/*
 * Fixes the state file format. encodeState writes a two-space-indented object with fields in
 * declaration order and maps ordered by key bytes; it leaves out optional records that are unset
 * and writes unset lists as null. decodeState reads the file back, and encoding the result must
 * give the same bytes. sampleData and kSampleFile describe the same state, so a change to one
 * needs the same change to the other. Further tests cover case-insensitive keys, type errors, a
 * very large map, and the writer helpers for strings, numbers and compact JSON.
 */
#include "engine/jsoncodec.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/recording.h"

namespace tarnvell {
namespace {

using testing::ScopedTZ;

Data sampleData() {
  Data d;
  // Every record is set, including the optional emergency record and a key that needs escaping, so
  // the encoder's whole output is compared.
  d.settings.enabled = {{"video", true}, {"a<b", false}};
  d.settings.customSites = std::vector<std::string>{"example.com"};
  d.settings.ntfyServer = "https://ntfy.sh";
  d.settings.ntfyTopic = "tarnvell-0123456789ab";
  d.settings.phoneOk = true;
  d.settings.schedules = std::vector<Schedule>{
      {"ab12cd34", std::vector<int64_t>{0, 6}, "07:05", "22:00", false, true}};
  // Times are seconds plus nanoseconds: 123450000 ns is written as .12345 with trailing zeros
  // dropped, and the offset comes from the local zone.
  d.lock = LockState{true, false, 1500, 1499.25, Time{1772618400, 123450000}, "予約"};
  d.sessions = std::vector<Session>{{Time{1772618400, 0}, 25, 1500, "done"}};
  d.emergency = Emergency{std::string(64, 'a'), Time{1772618700, 500000000}, 1};
  d.lastScheduled = {{"ab12cd34@2026-03-04", true}};
  return d;
}

const char kSampleFile[] = R"({
  "settings": {
    "enabled": {
      "a\u003cb": false,
      "video": true
    },
    "customSites": [
      "example.com"
    ],
    "customGames": null,
    "ntfyServer": "https://ntfy.sh",
    "ntfyTopic": "tarnvell-0123456789ab",
    "phoneOk": true,
    "schedules": [
      {
        "id": "ab12cd34",
        "days": [
          0,
          6
        ],
        "start": "07:05",
        "end": "22:00",
        "strict": false,
        "on": true
      }
    ]
  },
  "lock": {
    "active": true,
    "strict": false,
    "totalSec": 1500,
    "remainingSec": 1499.25,
    "startedAt": "2026-03-04T19:00:00.12345+09:00",
    "by": "予約"
  },
  "sessions": [
    {
      "start": "2026-03-04T19:00:00+09:00",
      "plannedMin": 25,
      "actualSec": 1500,
      "result": "done"
    }
  ],
  "emergency": {
    "hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "expires": "2026-03-04T19:05:00.5+09:00",
    "tries": 1
  },
  "lastScheduled": {
    "ab12cd34@2026-03-04": true
  }
})";

TEST(StateFileTest, EncodesEveryRecordInFieldOrderWithByteOrderedMaps) {
  // Times are written in the local zone, so the zone is fixed; Tokyo gives the +09:00 offsets in
  // the sample.
  ScopedTZ tz("Asia/Tokyo");
  EXPECT_EQ(encodeState(sampleData()), kSampleFile);
}

TEST(StateFileTest, DecodeThenEncodeGivesTheSameBytes) {
  ScopedTZ tz("Asia/Tokyo");
  Data d;
  ASSERT_TRUE(decodeState(kSampleFile, &d).ok());
  // The round trip must be byte-identical, so decoding has to keep the fraction digits of times
  // and of remainingSec.
  EXPECT_EQ(encodeState(d), kSampleFile);
}

TEST(StateFileTest, ZeroRecordLeavesOutOptionalKeysAndWritesNullLists) {
  // The zero Time is written as "0001-01-01T00:00:00Z" even under Berlin's zone. The absent
  // emergency record and the empty lastScheduled are left out, unset lists are null and a set but
  // empty list is [].
  ScopedTZ tz("Europe/Berlin");
  Data d;
  d.settings.customGames = std::vector<std::string>{};  // set, but empty
  EXPECT_EQ(encodeState(d), R"({
  "settings": {
    "enabled": {},
    "customSites": null,
    "customGames": [],
    "ntfyServer": "",
    "ntfyTopic": "",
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
}

TEST(StateFileTest, MapsOfManyKeysAreWrittenWholeInOnePass) {
  // 600,000 keys: an encoder that searches what it has written for every key it adds (as the
  // JSON library's ordered object does) needs minutes for this, far past the test's time
  // limit; one pass over the map needs a fraction of a second.
  constexpr int kKeys = 600000;
  Data d;
  std::string expected = "{\n  \"settings\": {\n    \"enabled\": {";
  std::string started;
  char key[16];
  for (int i = 0; i < kKeys; ++i) {
    std::snprintf(key, sizeof key, "%07d", i);
    const bool on = i % 3 == 0;
    if (i < kKeys / 6) {
      // Keys are zero-padded to seven digits, so byte order matches numeric order and inserting at
      // end() is always the right position. enabled gets the first 100,000 keys and lastScheduled
      // all 600,000.
      d.settings.enabled.emplace_hint(d.settings.enabled.end(), key, on);
      expected += std::string(i ? "," : "") + "\n      \"" + key + "\": " + (on ? "true" : "false");
    }
    d.lastScheduled.emplace_hint(d.lastScheduled.end(), key, on);
    started += std::string(i ? "," : "") + "\n    \"" + key + "\": " + (on ? "true" : "false");
  }
  expected += R"(
    },
    "customSites": null,
    "customGames": null,
    "ntfyServer": "",
    "ntfyTopic": "",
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
  "sessions": null,
  "lastScheduled": {)" +
              started + "\n  }\n}";
  EXPECT_TRUE(encodeState(d) == expected);  // not printed: 20 MB
}

TEST(StateFileTest, NullEmptyAndMissingListsAllReadAsEmpty) {
  for (const char* text : {R"({"settings":{"customSites":null}})",
                           R"({"settings":{"customSites":[]}})", R"({"settings":{}})"}) {
    Data d;
    ASSERT_TRUE(decodeState(text, &d).ok()) << text;
    EXPECT_TRUE(items(d.settings.customSites).empty()) << text;
  }
}

TEST(StateFileTest, KeysMatchRegardlessOfCaseAndUnknownKeysAreIgnored) {
  Data d;
  // "LOCK", "Active" and "totalsec" still match their fields, and the unknown "extra" array is
  // skipped without an error.
  ASSERT_TRUE(decodeState(R"({"LOCK":{"Active":true,"totalsec":60},"extra":[1,2]})", &d).ok());
  EXPECT_TRUE(d.lock.active);
  EXPECT_EQ(d.lock.totalSec, 60);
}

TEST(StateFileTest, WrongTypesAreErrors) {
  const char* cases[] = {
      R"({"lock":{"active":"yes"}})",           // text for a truth value
      R"({"lock":{"totalSec":1.5}})",           // fraction for an integer
      R"({"lock":{"totalSec":"60"}})",          // text for an integer
      R"({"lock":{"remainingSec":"1"}})",       // text for a number
      R"({"lock":{"startedAt":"yesterday"}})",  // not a time
      R"({"settings":{"enabled":{"video":1}}})",
      R"({"settings":{"customSites":"a.com"}})",
      R"({"settings":{"schedules":[{"days":["mon"]}]}})",
      R"({"sessions":{}})",
      R"({"lock":{"totalSec":99999999999999999999}})",  // out of range
      R"([])",
      "",
      R"({"lock":)",
      R"({"lock":{}} trailing)",
  };
  // Each text must be rejected: wrong types, an integer out of range, a root that is not an
  // object, empty or cut-off text and trailing content.
  for (const char* text : cases) {
    Data d;
    EXPECT_FALSE(decodeState(text, &d).ok()) << text;
  }
}

TEST(JSONWriterTest, EscapesMarkupSeparatorsAndControlCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"q\"\\/", R"("q\"\\/")"},
      {std::string("\n\r\t\x01\x1f", 5), R"("\n\r\t\u0001\u001f")"},
      {"日本語", "\"日本語\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JSONWriterTest, NumbersAreShortestAndWholeNumbersHaveNoFraction) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{1500, "1500"},       {1499.25, "1499.25"}, {0.1, "0.1"},     {-3.6, "-3.6"},
               {59.0005, "59.0005"}, {1e-7, "1e-7"},       {43200, "43200"}, {0, "0"}};
  // Whole values print without a fraction part, and small values use an exponent with no plus sign
  // or leading zeros, e.g. 1e-7.
  for (const auto& c : cases) EXPECT_EQ(formatDouble(c.in), c.out) << c.in;
}

TEST(JSONWriterTest, CompactFormKeepsInsertionOrder) {
  Json o = Json::object();
  o["b"] = 1;
  o["a"] = Json::array({true, nullptr, "x"});
  o["c"] = Json::object();
  // A Json object keeps insertion order, unlike the byte-ordered maps of encodeState, and
  // writeJSON writes it without spaces or newlines.
  EXPECT_EQ(writeJSON(o), R"({"b":1,"a":[true,null,"x"],"c":{}})");
}

}  // namespace
}  // namespace tarnvell
