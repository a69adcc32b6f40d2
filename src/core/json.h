// JSON: nlohmann's ordered_json for values, one encoder for every byte the
// program writes (shortest round-trip numbers, invalid UTF-8 replaced), and a
// field reader for the three reading modes: strict (unknown keys refused),
// lenient (unknown keys ignored), and keys matched without regard to ASCII
// letter case. Trailing data is always refused. A repeated key takes its last
// value. Nesting deeper than kMaxDepth is refused before a value is built, so
// the recursive steps on values (copy, compare, encode, sort) never meet a
// value deep enough to exhaust a thread's stack.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavio {

using Json = nlohmann::ordered_json;

namespace json {

inline const ErrorId ErrSyntax{"json: syntax error"};
inline const ErrorId ErrTrailing{"json: trailing data"};
inline const ErrorId ErrUnknownField{"json: unknown field"};
inline const ErrorId ErrType{"json: wrong type"};
inline const ErrorId ErrEmpty{"json: empty input"};
inline const ErrorId ErrTooDeep{"json: nested too deep"};

// The deepest nesting of arrays and objects that parse accepts. Every format
// this program and its service write nests less than 16 levels deep.
inline constexpr int kMaxDepth = 256;

// Compact text. Object keys keep their order.
std::string encode(const Json& v);
// Indented text (indent blanks per level), no trailing newline.
std::string encodeIndent(const Json& v, int indent);
// The same value with object keys sorted at every level (for documents whose
// format wants sorted keys).
Json sorted(const Json& v);
// A double in the shortest text that reads back as the same value ("60", "0.3", "1e-7").
std::string formatNumber(double d);

// Parses one JSON text. Errors carry ErrEmpty, ErrSyntax, ErrTrailing or
// ErrTooDeep (more than kMaxDepth arrays and objects open at once).
// Invalid UTF-8 inside strings is replaced by U+FFFD.
Result<Json> parse(std::string_view text);
// The same with a bound of its own on the values (at most kMaxValues): a
// text of more is refused with ErrTooMany before a value is built.
Result<Json> parse(std::string_view text, std::size_t maxValues);

enum class Mode {
  Strict,   // unknown keys refused
  Lenient,  // unknown keys ignored
};

// Reads the fields of one JSON object. Each get* consumes a key; finish()
// reports, in strict mode, the first key that no get* asked for.
// A null value leaves the target unchanged. Integer targets accept only
// integer literals ("5", not "5.0" or "1e2").
class Fields {
 public:
  Fields(const Json& obj, Mode mode, bool caseBlind);

  // The value for key (exact match first, then ASCII case-blind when enabled),
  // or nullptr. Marks the key used.
  const Json* find(std::string_view key);

  Status get(std::string_view key, std::string& out);
  Status get(std::string_view key, bool& out);
  Status get(std::string_view key, std::int64_t& out);
  Status get(std::string_view key, int& out);
  Status get(std::string_view key, double& out);
  Status get(std::string_view key, std::vector<std::string>& out);
  Status get(std::string_view key, Json& out);  // any value, copied
  template <class T>
  Status get(std::string_view key, std::optional<T>& out) {
    const Json* v = peek(key);
    if (!v || v->is_null()) {
      find(key);
      return {};
    }
    T tmp{};
    auto st = get(key, tmp);
    if (st) out = std::move(tmp);
    return st;
  }

  // In strict mode: ErrUnknownField naming the first unused key.
  Status finish() const;
  // Keys present but never asked for.
  std::vector<std::string> unusedKeys() const;

 private:
  const Json* peek(std::string_view key) const;
  const Json& obj_;
  Mode mode_;
  bool caseBlind_;
  std::vector<bool> used_;
  std::vector<std::string> keys_;
};

// Errors produced by Fields name the field: `json: unknown field "x"`,
// `json: cannot read "x" as string`.
// The offending key of an ErrUnknownField/ErrType error (empty when not such an error).
std::string errorField(const Error& e);

// Helpers for building values.
inline Json object() { return Json::object(); }
inline Json array() { return Json::array(); }

}  // namespace json
}  // namespace tavio
