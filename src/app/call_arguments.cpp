// The reader of a bound call's arguments and the errors the argument codecs
// give (declared in app/app.h and app/methods.h).
#include <algorithm>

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

// The longest string of a JSON text, in bytes as written (an escape counts
// as its characters); read without building anything.
std::size_t longestString(std::string_view s) {
  std::size_t longest = 0;
  for (std::size_t at = s.find('"'); at != std::string_view::npos; at = s.find('"', at + 1)) {
    const std::size_t start = at + 1;
    for (at = s.find_first_of("\\\"", start); at != std::string_view::npos && s[at] == '\\';
         at = s.find_first_of("\\\"", at + 2)) {
    }
    if (at == std::string_view::npos) return std::max(longest, s.size() - start);
    longest = std::max(longest, at - start);
  }
  return longest;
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
  if (longestString(argsJson) > kMaxArgumentText)
    return fail(format("调用参数中的文本超过 %d MiB", static_cast<int>(kMaxArgumentText >> 20)));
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
