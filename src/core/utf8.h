// UTF-8 text helpers. Lengths are named by unit: `count` is code points,
// `.size()` is bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavio::utf8 {

// Length in bytes of the valid UTF-8 sequence at the start of s, or 0.
size_t validSequenceLength(std::string_view s);
bool valid(std::string_view s);
// Code points; an invalid byte counts as one.
size_t count(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string sanitize(std::string_view s);
// The first n code points.
std::string_view prefix(std::string_view s, size_t n);
// At most maxBytes bytes, cut at a character boundary.
std::string_view truncateBytes(std::string_view s, size_t maxBytes);
// The last at most maxBytes bytes, starting at a character boundary.
std::string_view tailBytes(std::string_view s, size_t maxBytes);
// Unicode white space (the White_Space property) trimmed from both ends.
std::string_view trimSpace(std::string_view s);
inline std::string trim(std::string_view s) { return std::string(trimSpace(s)); }
// The same in place, without a second copy of a long text.
inline void trimInPlace(std::string& s) {
  const std::string_view kept = trimSpace(s);
  const auto from = static_cast<std::size_t>(kept.data() - s.data());
  s.erase(from + kept.size());
  s.erase(0, from);
}
bool isSpace(char32_t cp);
// Decodes the code point at s[i], advancing i; U+FFFD for an invalid byte.
char32_t decode(std::string_view s, size_t& i);
void append(std::string& out, char32_t cp);

std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
bool hasPrefixFoldASCII(std::string_view s, std::string_view prefix);

}  // namespace tavio::utf8
