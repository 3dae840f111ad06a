// The JSON form of the state file and of the API's answers, byte for byte.
//
// Writing: records keep their field order and maps their keys in ascending byte order (the
// builders insert them so; the writer keeps insertion order). Inside strings <, > and & are
// written as \u003c, \u003e and \u0026, U+2028 and U+2029 as escapes, control characters as
// JSON requires, and bytes that are not UTF-8 as U+FFFD. A number with a fraction is written
// as the shortest decimal that reads back to the same double, a whole one without a fraction.
//
// Reading: keys are matched to fields by name, or failing that regardless of letter case;
// unknown keys are ignored, missing keys and null leave the zero value, and a value of the
// wrong type (text for a number, a fraction for an integer) is an error.
//
// Everything here is a pure function.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/data.h"
#include "engine/status.h"

namespace tarnvell {

using Json = nlohmann::ordered_json;

// Compact (indent 0) or indented by that many spaces per level, with no final line feed.
std::string writeJSON(const Json& value, int indent = 0);
void appendJSONString(std::string& out, std::string_view s);
std::string formatDouble(double d);

// Writes JSON text in the layout of writeJSON, compact (indent 0) or indented, straight from
// values: no tree is built. Keys are written in the order they are given. The writer may start
// inside a document at a given depth, with no container open, to write one member or value
// that is later placed at that depth.
class JsonText {
 public:
  explicit JsonText(std::string& out, int indent = 0, int depth = 0)
      : out_(out), indent_(indent), base_(depth), depth_(depth) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view k);
  void string(std::string_view s);
  void integer(int64_t n);
  void number(double d);
  void boolean(bool b);
  void null();
  // A value written before as text by a writer of the same indent at this depth.
  void raw(std::string_view text);

 private:
  static constexpr int kMaxDepth = 16;
  void open(char c);
  void close(char c);
  void item();
  void separate();
  void newline(int depth);

  std::string& out_;
  const int indent_;
  const int base_;
  int depth_;
  bool empty_[kMaxDepth + 1] = {};
  bool afterKey_ = false;
};

void writeSchedule(JsonText& w, const Schedule& s);

// The state file's top-level members, each written as `"key": value` at the first level of
// indentation; joinStateMembers makes the file of them. The engine keeps some of them as text
// from one save to the next.
std::string settingsMember(const Settings& settings);
std::string lockMember(const LockState& lock);
std::string sessionsMember(const List<Session>& sessions);
std::string emergencyMember(const Emergency& emergency);
std::string lastScheduledMember(const std::map<std::string, bool>& started);
std::string joinStateMembers(std::initializer_list<std::string_view> members);

// The whole state file in its indented form.
std::string encodeState(const Data& data);
// Decodes a state file. On error `data` is left in an unspecified state.
Status decodeState(std::string_view text, Data* data);

// Field readers shared by the state file and the API's request bodies. Each throws
// JSONFieldError for a value of the wrong type; null leaves the target untouched.
struct JSONFieldError {
  std::string message;
};
// The member for a field: the exact key if present, else the last key equal regardless of
// ASCII letter case; nullptr when neither exists.
const Json* member(const Json& object, std::string_view name);
void readBool(const Json* v, const char* what, bool* out);
void readInt(const Json* v, const char* what, int64_t* out);
void readString(const Json* v, const char* what, std::string* out);
void readTime(const Json* v, const char* what, Time* out);
void readStringList(const Json* v, const char* what, List<std::string>* out);
void readBoolMap(const Json* v, const char* what, std::map<std::string, bool>* out);
void readSchedules(const Json* v, const char* what, List<Schedule>* out);

}  // namespace tarnvell
