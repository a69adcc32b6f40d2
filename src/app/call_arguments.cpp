// The reader of a bound call's arguments and the errors the argument codecs
// give (declared in app/app.h and app/methods.h).
#include <algorithm>
#include <vector>

#include "app/methods.h"
#include "core/format.h"
#include "core/json_limits.h"

namespace tavio::app {

namespace {

// JavaScript strings may hold lone surrogates, which JSON.stringify writes as
// \uD8xx escapes that no JSON reader accepts. Replace such escapes by U+FFFD.
std::string replaceLoneSurrogateEscapes(std::string_view s) {
  auto hexAt = [&](std::size_t i, unsigned& out) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
    out = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      char c = s[k];
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      out = out * 16 + d;
    }
    return true;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != 'u') {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    unsigned u;
    if (hexAt(i, u)) {
      if (u >= 0xD800 && u <= 0xDBFF) {
        unsigned lo;
        if (hexAt(i + 6, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
          continue;
        }
        out.append("\\ufffd");
        i += 6;
        continue;
      }
      if (u >= 0xDC00 && u <= 0xDFFF) {
        out.append("\\ufffd");
        i += 6;
        continue;
      }
      out.append(s.substr(i, 6));
      i += 6;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// True when s holds an escape of a UTF-16 surrogate (\uD800 to \uDFFF), the
// only text the retry above can mend: any other text that fails to read is
// refused without a copy of it.
bool holdsSurrogateEscape(std::string_view s) {
  for (auto at = s.find("\\u"); at != std::string_view::npos; at = s.find("\\u", at + 1)) {
    if (at + 3 >= s.size()) return false;
    const char hi = s[at + 2], next = s[at + 3];
    if ((hi == 'd' || hi == 'D') && ((next >= '8' && next <= '9') || (next >= 'a' && next <= 'f') || (next >= 'A' && next <= 'F')))
      return true;
  }
  return false;
}

// Where the first string longer than `bound` (in bytes as written, an
// escape counting as its characters) lies in a JSON text of arguments,
// found without building anything: the argument (0 for the first; -1 when
// the text is no list) and the key of the member it belongs to (empty when
// none, or when the key is no plain name).
struct LongText {
  bool found = false;
  int argument = -1;
  std::string_view key;
};

bool plainName(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  return std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

LongText firstTextPast(std::string_view s, std::size_t bound) {
  // The open arrays and objects, down to a depth worth naming a key from;
  // an object's entry holds its last key.
  struct Open {
    char kind;
    std::string_view key;
  };
  constexpr std::size_t kTracked = 300;
  std::vector<Open> open;
  std::size_t depth = 0;
  int argument = 0;
  const std::size_t first = s.find_first_not_of(" \t\r\n");
  const bool list = first != std::string_view::npos && s[first] == '[';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      const std::size_t start = i + 1;
      std::size_t at = s.find_first_of("\\\"", start);
      while (at != std::string_view::npos && s[at] == '\\') at = s.find_first_of("\\\"", at + 2);
      const std::size_t end = at == std::string_view::npos ? s.size() : at;
      const std::size_t next = s.find_first_not_of(" \t\r\n", std::min(end + 1, s.size()));
      const bool isKey = next != std::string_view::npos && s[next] == ':';
      if (end - start > bound) {
        LongText out{true, list && depth >= 1 ? argument : -1, {}};
        if (!isKey && depth <= open.size())
          for (auto it = open.rbegin(); it != open.rend(); ++it)
            if (it->kind == '{') {
              if (plainName(it->key)) out.key = it->key;
              break;
            }
        return out;
      }
      if (isKey && depth >= 1 && depth <= open.size() && open[depth - 1].kind == '{')
        open[depth - 1].key = s.substr(start, end - start);
      i = end;
    } else if (c == '[' || c == '{') {
      ++depth;
      if (open.size() < kTracked && depth == open.size() + 1) open.push_back({c, {}});
    } else if (c == ']' || c == '}') {
      if (depth > 0 && depth == open.size()) open.pop_back();
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 1) {
      ++argument;
    }
  }
  return {};
}

}  // namespace

Error argTypeError(std::size_t index, std::string_view expected) {
  return Error(format("第 %d 个参数应为%s", static_cast<int>(index + 1), std::string(expected)));
}

Error argCountError(std::size_t want, std::size_t got) {
  return Error(format("参数个数不正确：需要 %d 个，收到 %d 个", static_cast<int>(want), static_cast<int>(got)));
}

Result<Json> decodeCallArguments(std::string_view argsJson) {
  if (argsJson.empty()) return Json::array();
  // Refused before it is read: reading a text costs some times its length.
  if (LongText at = firstTextPast(argsJson, kMaxArgumentText); at.found) {
    const int mib = static_cast<int>(kMaxArgumentText >> 20);
    if (at.argument < 0) return fail(format("调用参数中的文本超过 %d MiB", mib));
    if (at.key.empty()) return fail(format("第 %d 个参数的文本超过 %d MiB", at.argument + 1, mib));
    return fail(format("第 %d 个参数的 %s 字段超过 %d MiB", at.argument + 1, at.key, mib));
  }
  auto parsed = json::parse(argsJson);
  if (!parsed && !is(parsed.error(), json::ErrTooDeep) && !is(parsed.error(), json::ErrTooMany) &&
      holdsSurrogateEscape(argsJson))
    parsed = json::parse(replaceLoneSurrogateEscapes(argsJson));
  if (!parsed && is(parsed.error(), json::ErrTooDeep))
    return fail(format("调用参数的嵌套层数超过 %d 层", json::kMaxDepth));
  if (!parsed && is(parsed.error(), json::ErrTooMany))
    return fail(format("调用参数包含的值超过 %d 个", json::kMaxValues));
  if (!parsed && is(parsed.error(), json::ErrNumberRange)) return fail("调用参数中的" + parsed.error().message());
  if (!parsed || !parsed->is_array()) return fail("调用参数必须是 JSON 数组");
  return std::move(*parsed);
}

}  // namespace tavio::app
