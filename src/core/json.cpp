#include "core/json.h"
#include "core/json_first.h"
#include "core/json_limits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/format.h"
#include "core/keyed_hash.h"
#include "core/utf8.h"

namespace tavio::json {
namespace {

struct FieldDetail : ErrorDetail {
  std::string field;
  explicit FieldDetail(std::string f) : field(std::move(f)) {}
};

void encodeString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8::validSequenceLength(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void encodeValue(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent <= 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += formatNumber(v.get<double>()); break;
    case Json::value_t::string: encodeString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::binary: out += "null"; break;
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
        newline(depth + 1);
        encodeValue(out, e, indent, depth + 1);
      }
      newline(depth);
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
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        encodeString(out, it.key());
        out += indent > 0 ? ": " : ":";
        encodeValue(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string formatNumber(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  if (a < 1e-6 || a >= 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7", "1e+21" -> "1e+21"
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    return s;
  }
  r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find('e') != std::string::npos) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    s.assign(buf, r.ptr);
  }
  return s;
}

std::string encode(const Json& v) {
  std::string out;
  encodeValue(out, v, 0, 0);
  return out;
}

std::string encodeIndent(const Json& v, int indent) {
  std::string out;
  encodeValue(out, v, indent, 0);
  return out;
}

namespace {

// The members of an object as a plain list: appending to it skips the search
// for an equal key that every insertion into the object makes.
Json::object_t::Container& membersOf(Json& object) { return object.get_ref<Json::object_t&>(); }

}  // namespace

Json sorted(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, const Json*> m;
    for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = &it.value();
    Json o = Json::object();
    auto& members = membersOf(o);
    members.reserve(m.size());
    for (auto& [k, p] : m) members.emplace_back(k, sorted(*p));  // the keys of a map differ
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(sorted(e));
    return a;
  }
  return v;
}

namespace {

enum class Shape { Fine, TooDeep, TooMany };

// Counts brackets and commas outside strings, without recursion: whether more
// than kMaxDepth arrays and objects are open at once anywhere in t, or t holds
// more than maxValues values. For a valid text these are its nesting depth
// and (at least) its number of values; for an invalid one they are never less
// than the depth and the number of values the parser reaches before it stops,
// since every value but the first follows an opening bracket or a comma.
Shape shapeOf(std::string_view t, std::size_t maxValues) {
  int depth = 0;
  std::size_t values = 1;
  bool inString = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return Shape::TooDeep;
      if (++values > maxValues) return Shape::TooMany;
    } else if (c == ',') {
      if (++values > maxValues) return Shape::TooMany;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return Shape::Fine;
}

// Builds the value from the parser's events as the library's own builder
// does (a repeated key keeps its first place and takes its last value), but
// finds an object's keys through an index once it has more than a few, so a
// wide object is read in time linear in its size.
class Builder {
 public:
  explicit Builder(Json& root) : root_(root) {}

  bool null() { return place(nullptr), true; }
  bool boolean(bool v) { return place(v), true; }
  bool number_integer(Json::number_integer_t v) { return place(v), true; }
  bool number_unsigned(Json::number_unsigned_t v) { return place(v), true; }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return place(v), true; }
  bool string(Json::string_t& v) { return place(std::move(v)), true; }
  bool binary(Json::binary_t&) { return false; }  // never in JSON text
  bool start_object(std::size_t) { return open(place(Json::value_t::object)), true; }
  bool end_object() { return close(), true; }
  bool start_array(std::size_t) { return open(place(Json::value_t::array)), true; }
  bool end_array() { return close(), true; }

  bool key(Json::string_t& k) {
    Open& o = open_.back();
    auto& members = membersOf(*o.value);
    if (members.size() == members.capacity()) grow(members);
    if (!o.index && members.size() >= kIndexFrom) {
      o.index = std::make_unique<Index>(0, PositionHash{&members}, PositionEqual{&members});
      for (std::size_t i = 0; i < members.size(); ++i) o.index->insert(i);
    }
    if (o.index) {
      members.emplace_back(std::move(k), nullptr);
      auto [at, fresh] = o.index->insert(members.size() - 1);
      if (!fresh) members.pop_back();
      member_ = &members[*at].second;
      return true;
    }
    for (auto& m : members) {
      if (m.first == k) {
        member_ = &m.second;
        return true;
      }
    }
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }

  bool parse_error(std::size_t, const std::string& last, const nlohmann::detail::exception& e) {
    error = e.what();
    // The reader's "number overflow" (out_of_range.406): the number's text.
    if (e.id == 406) overflow = last.empty() ? "?" : last;
    return false;
  }

  std::string error;
  std::string overflow;

 private:
  static constexpr std::size_t kIndexFrom = 16;
  using Members = Json::object_t::Container;
  // Positions in an object's members, hashed and compared by their keys. The
  // keys come from outside: their hash is keyed per process, so that nobody
  // can choose keys that all fall into one bucket.
  struct PositionHash {
    const Members* members;
    std::size_t operator()(std::size_t i) const { return keyedHash((*members)[i].first); }
  };
  struct PositionEqual {
    const Members* members;
    bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first == (*members)[b].first; }
  };
  using Index = std::unordered_set<std::size_t, PositionHash, PositionEqual>;
  struct Open {
    Json* value;
    std::unique_ptr<Index> index;  // objects past kIndexFrom members
  };

  // Members hold a constant key, so a growing list copies them, values and
  // all, instead of moving them: the values step aside while it grows, and
  // only the keys are copied.
  static void grow(Members& members) {
    std::vector<Json> values;
    values.reserve(members.size());
    for (auto& m : members) values.push_back(std::move(m.second));
    members.reserve(std::max<std::size_t>(4, 2 * members.capacity()));
    for (std::size_t i = 0; i < values.size(); ++i) members[i].second = std::move(values[i]);
  }

  // The new value's place: the root, the end of the open array, or the
  // member whose key came last.
  Json* place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back().value;
    if (top.is_array()) {
      auto& a = top.get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  // An open value is the last one of the value open around it, which does
  // not grow until it closes: its address holds.
  void open(Json* v) { open_.push_back(Open{v, nullptr}); }
  void close() { open_.pop_back(); }

  Json& root_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
};

}  // namespace

Result<Json> parse(std::string_view text) { return parse(text, kMaxValues); }

Result<Json> parse(std::string_view text, std::size_t maxValues) {
  maxValues = std::min(maxValues, kMaxValues);
  std::string_view t = text;
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  if (i == t.size()) return fail(Error("unexpected end of JSON input", ErrEmpty));
  switch (shapeOf(t, maxValues)) {
    case Shape::TooDeep: return fail(Error(format("数据的嵌套层数超过 %d 层", kMaxDepth), ErrTooDeep));
    case Shape::TooMany: return fail(Error(format("数据包含的值超过 %d 个", maxValues), ErrTooMany));
    case Shape::Fine: break;
  }
  std::string clean;
  if (!utf8::valid(t)) {
    clean = utf8::sanitize(t);
    t = clean;
  }
  Json v;
  Builder builder(v);
  try {
    if (Json::sax_parse(t.begin(), t.end(), &builder)) return v;
  } catch (const std::exception& e) {
    return fail(Error(std::string("invalid JSON: ") + e.what(), ErrSyntax));
  }
  if (!builder.overflow.empty()) {
    std::string number = builder.overflow;
    if (number.size() > 24) number = number.substr(0, 24) + "…";
    return fail(Error(format("数字 %s 超出可表示的范围", number), ErrNumberRange));
  }
  if (builder.error.find("; expected end of input") != std::string::npos)
    return fail(Error("invalid character after top-level value", ErrTrailing));
  return fail(Error("invalid JSON: " + builder.error, ErrSyntax));
}

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the value that starts at i ends: after its closing bracket or quote,
// or, for a number or a literal, at the first space or structural character.
// Only the extent is found here; parse judges the value itself.
size_t valueEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] != '{' && t[i] != '[' && t[i] != '"') {
    while (i < t.size() && !jsonSpace(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}' && t[i] != '{' &&
           t[i] != '[' && t[i] != '"' && t[i] != ':')
      ++i;
    return i;
  }
  int depth = 0;
  bool inString = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return t.size();
}

}  // namespace

Result<Json> parseFirst(std::string_view text, std::string_view& rest) {
  size_t i = 0;
  while (i < text.size() && jsonSpace(text[i])) ++i;
  size_t end = valueEnd(text, i);
  rest = text.substr(end);
  return parse(text.substr(0, end));
}

Fields::Fields(const Json& obj, Mode mode, bool caseBlind) : obj_(obj), mode_(mode), caseBlind_(caseBlind) {
  if (obj_.is_object()) {
    for (auto it = obj_.begin(); it != obj_.end(); ++it) keys_.push_back(it.key());
  }
  used_.assign(keys_.size(), false);
}

const Json* Fields::peek(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  if (!caseBlind_) {
    auto it = obj_.find(std::string(key));
    return it != obj_.end() ? &it.value() : nullptr;
  }
  // Keys that differ only in letter case name the same field: as with a
  // repeated key, the last one wins.
  const Json* found = nullptr;
  for (auto jt = obj_.begin(); jt != obj_.end(); ++jt) {
    if (utf8::equalFoldASCII(jt.key(), key)) found = &jt.value();
  }
  return found;
}

const Json* Fields::find(std::string_view key) {
  const Json* v = peek(key);
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key || (caseBlind_ && utf8::equalFoldASCII(keys_[i], key))) used_[i] = true;
  }
  return v;
}

static Error typeError(std::string_view key, std::string_view want) {
  Error e(format("json: cannot read %q as %s", key, want), ErrType);
  e.withDetail(std::make_shared<FieldDetail>(std::string(key)));
  return e;
}

Status Fields::get(std::string_view key, std::string& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(key, "string"));
  out = v->get<std::string>();
  return {};
}

Status Fields::get(std::string_view key, bool& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return fail(typeError(key, "bool"));
  out = v->get<bool>();
  return {};
}

Status Fields::get(std::string_view key, std::int64_t& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return fail(typeError(key, "int64"));
    out = static_cast<std::int64_t>(u);
    return {};
  }
  return fail(typeError(key, "integer"));
}

Status Fields::get(std::string_view key, int& out) {
  std::int64_t tmp = out;
  auto st = get(key, tmp);
  if (!st) return st;
  if (tmp < INT32_MIN || tmp > INT32_MAX) return fail(typeError(key, "int"));
  out = static_cast<int>(tmp);
  return {};
}

Status Fields::get(std::string_view key, double& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return fail(typeError(key, "number"));
  out = v->get<double>();
  return {};
}

Status Fields::get(std::string_view key, std::vector<std::string>& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail(typeError(key, "array of strings"));
  std::vector<std::string> tmp;
  for (const auto& e : *v) {
    if (!e.is_string()) return fail(typeError(key, "array of strings"));
    tmp.push_back(e.get<std::string>());
  }
  out = std::move(tmp);
  return {};
}

Status Fields::get(std::string_view key, Json& out) {
  const Json* v = find(key);
  if (!v) return {};
  out = *v;
  return {};
}

std::vector<std::string> Fields::unusedKeys() const {
  std::vector<std::string> r;
  for (size_t i = 0; i < keys_.size(); ++i)
    if (!used_[i]) r.push_back(keys_[i]);
  return r;
}

Status Fields::finish() const {
  if (mode_ != Mode::Strict) return {};
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (!used_[i]) {
      Error e(format("json: unknown field %q", keys_[i]), ErrUnknownField);
      e.withDetail(std::make_shared<FieldDetail>(keys_[i]));
      return fail(e);
    }
  }
  return {};
}

std::string errorField(const Error& e) {
  if (auto d = as<FieldDetail>(e)) return d->field;
  return {};
}

}  // namespace tavio::json
