/*
 * Reads and writes the JSON of the state file and of the API with nlohmann's ordered_json. Reading
 * parses text into a tree, and the field readers copy it into a Data record field by field; they
 * throw JSONFieldError, which decodeState turns into a Status. Writing either walks a tree
 * (writeJSON) or streams values straight into a string (JsonText). Both use appendJSONString and
 * formatDouble, so their bytes match. The state file is built from member texts written at depth
 * 1, which joinStateMembers joins into the indented top-level object.
 */
#include "engine/jsoncodec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tarnvell {

namespace {

const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // cont checks the bound, so a sequence cut off at the end of s gives 0 instead of reading past
  // it.
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to 0, as do 0x80 to
  // 0xC1 and 0xF5 and above.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // F0 followed by a byte below 0x90 is overlong, and F4 followed by 0x90 or above lies past
    // U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// depth is the nesting level used for indentation. Empty containers are written as [] or {} with
// no line break in both layouts.
void writeValue(std::string& out, const Json& v, int indent, int depth) {
  const auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    // A discarded value, like binary below, is written as null.
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      out += formatDouble(v.get<double>());
      break;
    case Json::value_t::string:
      appendJSONString(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        // With indent 0 no line breaks are written. With indent 2, [1,2] at depth 0 becomes "[\n
        // 1,\n  2\n]".
        if (indent) newline(depth + 1);
        writeValue(out, e, indent, depth + 1);
      }
      if (indent) newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        appendJSONString(out, key);
        out += indent ? ": " : ":";
        writeValue(out, e, indent, depth + 1);
      }
      if (indent) newline(depth);
      out += '}';
      break;
    }
  }
}

// Type names as they appear in the error text. Null and every other kind are reported as "null".
std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// For example: "json: cannot unmarshal string into lock.totalSec of type int64".
[[noreturn]] void wrongType(const Json& v, const char* what, const char* want) {
  throw JSONFieldError{"json: cannot unmarshal " + typeName(v) + " into " + what + " of type " +
                       want};
}

// Only A to Z are folded; every other byte must match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string field(const char* parent, const char* name) { return std::string(parent) + "." + name; }

void requireObject(const Json& v, const char* what) {
  if (!v.is_object()) wrongType(v, what, "object");
}

// A missing or null settings member leaves the defaults. A wrong type throws midway, after earlier
// fields have already been written.
void readSettings(const Json* v, Settings* s) {
  if (!v || v->is_null()) return;
  requireObject(*v, "settings");
  const Json& o = *v;
  readBoolMap(member(o, "enabled"), "settings.enabled", &s->enabled);
  readStringList(member(o, "customSites"), "settings.customSites", &s->customSites);
  readStringList(member(o, "customGames"), "settings.customGames", &s->customGames);
  readString(member(o, "ntfyServer"), "settings.ntfyServer", &s->ntfyServer);
  readString(member(o, "ntfyTopic"), "settings.ntfyTopic", &s->ntfyTopic);
  readBool(member(o, "phoneOk"), "settings.phoneOk", &s->phoneOk);
  readSchedules(member(o, "schedules"), "settings.schedules", &s->schedules);
}

// Any JSON number is accepted, integer or fraction.
void readDouble(const Json* v, const char* what, double* out) {
  if (!v || v->is_null()) return;
  if (!v->is_number()) wrongType(*v, what, "float64");
  *out = v->get<double>();
}

void readLock(const Json* v, LockState* l) {
  if (!v || v->is_null()) return;
  requireObject(*v, "lock");
  const Json& o = *v;
  readBool(member(o, "active"), "lock.active", &l->active);
  readBool(member(o, "strict"), "lock.strict", &l->strict);
  readInt(member(o, "totalSec"), "lock.totalSec", &l->totalSec);
  readDouble(member(o, "remainingSec"), "lock.remainingSec", &l->remainingSec);
  readTime(member(o, "startedAt"), "lock.startedAt", &l->startedAt);
  readString(member(o, "by"), "lock.by", &l->by);
}

void readSessions(const Json* v, List<Session>* out) {
  if (!v || v->is_null()) return;
  if (!v->is_array()) wrongType(*v, "sessions", "[]Session");
  std::vector<Session> list;
  list.reserve(v->size());
  // A null element becomes a default Session. *out is replaced only after every element has been
  // read, so a throw leaves the old list.
  for (const auto& e : *v) {
    Session s;
    if (!e.is_null()) {
      requireObject(e, "sessions");
      readTime(member(e, "start"), "sessions.start", &s.start);
      readInt(member(e, "plannedMin"), "sessions.plannedMin", &s.plannedMin);
      readInt(member(e, "actualSec"), "sessions.actualSec", &s.actualSec);
      readString(member(e, "result"), "sessions.result", &s.result);
    }
    list.push_back(std::move(s));
  }
  *out = std::move(list);
}

// A present object always sets *out, even when its members are missing and so stay zero.
void readEmergency(const Json* v, std::optional<Emergency>* out) {
  if (!v || v->is_null()) return;
  requireObject(*v, "emergency");
  Emergency e;
  readString(member(*v, "hash"), "emergency.hash", &e.hash);
  readTime(member(*v, "expires"), "emergency.expires", &e.expires);
  readInt(member(*v, "tries"), "emergency.tries", &e.tries);
  *out = std::move(e);
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy a run of bytes that need no escape in one go.
    size_t run = i;
    while (run < s.size()) {
      const unsigned char b = static_cast<unsigned char>(s[run]);
      // The run stops at bytes that need an escape or a UTF-8 check: control bytes, any byte of
      // 0x80 or above, quote, backslash, <, > and &. The byte 0x7F passes through as it is.
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8Length(s, i);
      // Only the one bad byte is replaced, and scanning resumes at the next byte: C3 41 gives
      // U+FFFD followed by "A".
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9.
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string formatDouble(double d) {
  // NaN and the infinities have no JSON form, so they are written as 0. Negative zero keeps its
  // sign.
  if (!std::isfinite(d)) return "0";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  const double a = std::fabs(d);
  // to_chars without a precision gives the shortest text that reads back to the same double. 1e21
  // is written as "1e+21", 1e20 as "100000000000000000000", 0.5 as "0.5" and 123.0 as "123".
  if (a < 1e-6 || a >= 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7": exponents without leading zeros.
    const size_t e = s.find('e');
    // Trace for 1e-7: s is "1e-07", e is 1, s[3] is '0' and the size exceeds e by 4, so the zero
    // is erased. "1e+21" is left unchanged.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e > 3) {
      s.erase(e + 2, 1);
    }
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string writeJSON(const Json& value, int indent) {
  std::string out;
  writeValue(out, value, indent, 0);
  return out;
}

const Json* member(const Json& object, std::string_view name) {
  // A non-object yields nullptr, which every reader treats as a missing member.
  if (!object.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (const auto& [key, v] : object.items()) {
    if (key == name) return &v;
    if (asciiEqualFold(key, name)) folded = &v;
  }
  return folded;
}

void readBool(const Json* v, const char* what, bool* out) {
  if (!v || v->is_null()) return;
  if (!v->is_boolean()) wrongType(*v, what, "bool");
  *out = v->get<bool>();
}

void readInt(const Json* v, const char* what, int64_t* out) {
  if (!v || v->is_null()) return;
  // nlohmann counts unsigned values as integers too, so unsigned ones are excluded here and
  // range-checked below. A fraction, even 3.0, is an error, as is anything above INT64_MAX.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    *out = v->get<int64_t>();
  } else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v->get<uint64_t>());
  } else {
    wrongType(*v, what, "int64");
  }
}

void readString(const Json* v, const char* what, std::string* out) {
  if (!v || v->is_null()) return;
  if (!v->is_string()) wrongType(*v, what, "string");
  *out = v->get<std::string>();
}

void readTime(const Json* v, const char* what, Time* out) {
  if (!v || v->is_null()) return;
  if (!v->is_string()) wrongType(*v, what, "time");
  // get_ref reads the stored string without copying it.
  auto t = parseRFC3339(v->get_ref<const std::string&>());
  if (!t) {
    throw JSONFieldError{std::string("parsing time \"") + v->get<std::string>() + "\" in " + what +
                         ": not an RFC 3339 time"};
  }
  *out = *t;
}

void readStringList(const Json* v, const char* what, List<std::string>* out) {
  if (!v || v->is_null()) return;
  if (!v->is_array()) wrongType(*v, what, "[]string");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    std::string s;
    readString(&e, what, &s);
    list.push_back(std::move(s));
  }
  *out = std::move(list);
}

void readBoolMap(const Json* v, const char* what, std::map<std::string, bool>* out) {
  if (!v || v->is_null()) return;
  if (!v->is_object()) wrongType(*v, what, "map[string]bool");
  for (const auto& [key, e] : v->items()) {
    bool b = false;
    // Entries are merged into the existing map, which is never cleared, so keys missing from the
    // JSON keep their old values. A wrong type throws after earlier keys have been written.
    readBool(&e, what, &b);
    (*out)[key] = b;
  }
}

void readSchedules(const Json* v, const char* what, List<Schedule>* out) {
  if (!v || v->is_null()) return;
  if (!v->is_array()) wrongType(*v, what, "[]Schedule");
  const std::string w(what);
  std::vector<Schedule> list;
  for (const auto& e : *v) {
    Schedule s;
    if (!e.is_null()) {
      requireObject(e, what);
      readString(member(e, "id"), field(what, "id").c_str(), &s.id);
      const Json* days = member(e, "days");
      // s.days is set only when "days" is present and not null; otherwise it stays unset.
      if (days && !days->is_null()) {
        if (!days->is_array()) wrongType(*days, field(what, "days").c_str(), "[]int");
        std::vector<int64_t> d;
        for (const auto& x : *days) {
          int64_t n = 0;
          readInt(&x, field(what, "days").c_str(), &n);
          d.push_back(n);
        }
        s.days = std::move(d);
      }
      readString(member(e, "start"), field(what, "start").c_str(), &s.start);
      readString(member(e, "end"), field(what, "end").c_str(), &s.end);
      readBool(member(e, "strict"), field(what, "strict").c_str(), &s.strict);
      readBool(member(e, "on"), field(what, "on").c_str(), &s.on);
    }
    list.push_back(std::move(s));
  }
  *out = std::move(list);
}

void JsonText::newline(int depth) {
  out_ += '\n';
  out_.append(static_cast<size_t>(indent_ * depth), ' ');
}

void JsonText::separate() {
  // empty_ records, for each depth, whether the open container has had an item yet. This decides
  // whether a comma is needed.
  bool& empty = empty_[std::min(depth_, kMaxDepth)];
  if (!empty) out_ += ',';
  empty = false;
  if (indent_) newline(depth_);
}

void JsonText::item() {
  // A value right after a key needs no separator, because key() has already written it. At the
  // base depth the value stands alone, so nothing precedes it.
  if (afterKey_) {
    afterKey_ = false;
  } else if (depth_ > base_) {
    separate();
  }
}

void JsonText::open(char c) {
  item();
  out_ += c;
  ++depth_;
  // Each new container starts as empty.
  empty_[std::min(depth_, kMaxDepth)] = true;
}

void JsonText::close(char c) {
  // A container that stays empty closes on the same line, which matches writeValue's "[]" and
  // "{}".
  if (!empty_[std::min(depth_, kMaxDepth)] && indent_) newline(depth_ - 1);
  out_ += c;
  --depth_;
}

void JsonText::key(std::string_view k) {
  // At the base depth no comma or line break is written; the caller places the member, as
  // joinStateMembers does.
  if (depth_ > base_) separate();
  appendJSONString(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void JsonText::string(std::string_view s) {
  item();
  appendJSONString(out_, s);
}

void JsonText::integer(int64_t n) {
  item();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void JsonText::number(double d) {
  item();
  out_ += formatDouble(d);
}

void JsonText::boolean(bool b) {
  item();
  out_ += b ? "true" : "false";
}

void JsonText::null() {
  item();
  out_ += "null";
}

void JsonText::raw(std::string_view text) {
  // The text is copied unchanged; only the separator is added in front of it.
  item();
  out_ += text;
}

namespace {

constexpr int kFileIndent = 2;

void writeStringList(JsonText& w, const List<std::string>& l) {
  // A list that is not set is written as null, which differs from an empty list written as [].
  if (!l) return w.null();
  w.beginArray();
  for (const auto& s : *l) w.string(s);
  w.endArray();
}

// std::map iterates in ascending byte order, the order of every map in the file.
void writeBoolMap(JsonText& w, const std::map<std::string, bool>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    w.boolean(v);
  }
  w.endObject();
}

}  // namespace

void writeSchedule(JsonText& w, const Schedule& s) {
  w.beginObject();
  w.key("id");
  w.string(s.id);
  w.key("days");
  if (s.days) {
    w.beginArray();
    for (int64_t d : *s.days) w.integer(d);
    w.endArray();
  } else {
    w.null();
  }
  w.key("start");
  w.string(s.start);
  w.key("end");
  w.string(s.end);
  w.key("strict");
  w.boolean(s.strict);
  w.key("on");
  w.boolean(s.on);
  w.endObject();
}

std::string settingsMember(const Settings& st) {
  std::string out;
  // Starting at depth 1 with indent 2 indents nested lines as they must appear inside the file's
  // top-level object.
  JsonText w(out, kFileIndent, 1);
  w.key("settings");
  w.beginObject();
  w.key("enabled");
  writeBoolMap(w, st.enabled);
  w.key("customSites");
  writeStringList(w, st.customSites);
  w.key("customGames");
  writeStringList(w, st.customGames);
  w.key("ntfyServer");
  w.string(st.ntfyServer);
  w.key("ntfyTopic");
  w.string(st.ntfyTopic);
  w.key("phoneOk");
  w.boolean(st.phoneOk);
  w.key("schedules");
  if (st.schedules) {
    w.beginArray();
    for (const auto& s : *st.schedules) writeSchedule(w, s);
    w.endArray();
  } else {
    w.null();
  }
  w.endObject();
  return out;
}

std::string lockMember(const LockState& l) {
  std::string out;
  JsonText w(out, kFileIndent, 1);
  w.key("lock");
  w.beginObject();
  w.key("active");
  w.boolean(l.active);
  w.key("strict");
  w.boolean(l.strict);
  w.key("totalSec");
  w.integer(l.totalSec);
  w.key("remainingSec");
  w.number(l.remainingSec);
  w.key("startedAt");
  w.string(formatRFC3339(l.startedAt));
  // "by" is left out when empty.
  if (!l.by.empty()) {
    w.key("by");
    w.string(l.by);
  }
  w.endObject();
  return out;
}

std::string sessionsMember(const List<Session>& sessions) {
  std::string out;
  JsonText w(out, kFileIndent, 1);
  w.key("sessions");
  if (!sessions) {
    w.null();
    return out;
  }
  // The reservation is an estimate of about 150 bytes per session.
  out.reserve(sessions->size() * 150 + 16);
  w.beginArray();
  for (const auto& s : *sessions) {
    w.beginObject();
    w.key("start");
    w.string(formatRFC3339(s.start));
    w.key("plannedMin");
    w.integer(s.plannedMin);
    w.key("actualSec");
    w.integer(s.actualSec);
    w.key("result");
    w.string(s.result);
    w.endObject();
  }
  w.endArray();
  return out;
}

std::string emergencyMember(const Emergency& e) {
  std::string out;
  JsonText w(out, kFileIndent, 1);
  w.key("emergency");
  w.beginObject();
  w.key("hash");
  w.string(e.hash);
  w.key("expires");
  w.string(formatRFC3339(e.expires));
  w.key("tries");
  w.integer(e.tries);
  w.endObject();
  return out;
}

std::string lastScheduledMember(const std::map<std::string, bool>& started) {
  std::string out;
  JsonText w(out, kFileIndent, 1);
  w.key("lastScheduled");
  writeBoolMap(w, started);
  return out;
}

std::string joinStateMembers(std::initializer_list<std::string_view> members) {
  size_t size = 4;
  // Four bytes per member cover the comma, the line feed and the two spaces; the starting 4 covers
  // the braces and the final line feed.
  for (auto m : members) size += m.size() + 4;
  std::string out;
  out.reserve(size);
  out += '{';
  bool first = true;
  for (auto m : members) {
    // Empty texts are skipped, so an absent member leaves neither a key nor a stray comma.
    if (m.empty()) continue;
    if (!first) out += ',';
    first = false;
    out += "\n  ";
    out += m;
  }
  out += "\n}";
  return out;
}

std::string encodeState(const Data& data) {
  // The emergency member is written only when one is pending, and lastScheduled only when it is
  // not empty.
  const std::string emergency = data.emergency ? emergencyMember(*data.emergency) : "";
  const std::string started =
      data.lastScheduled.empty() ? "" : lastScheduledMember(data.lastScheduled);
  return joinStateMembers({settingsMember(data.settings), lockMember(data.lock),
                           sessionsMember(data.sessions), emergency, started});
}

Status decodeState(std::string_view text, Data* data) {
  Json root;
  try {
    root = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Syntax errors are returned as nlohmann's exception text.
    return Status::Error(e.what());
  }
  // The text "null" decodes successfully and leaves data unchanged.
  if (root.is_null()) return Status::OK();
  try {
    requireObject(root, "Data");
    readSettings(member(root, "settings"), &data->settings);
    readLock(member(root, "lock"), &data->lock);
    readSessions(member(root, "sessions"), &data->sessions);
    readEmergency(member(root, "emergency"), &data->emergency);
    readBoolMap(member(root, "lastScheduled"), "lastScheduled", &data->lastScheduled);
  } catch (const JSONFieldError& e) {
    return Status::Error(e.message);
  }
  return Status::OK();
}

}  // namespace tarnvell
