/*
 * Validates, decodes, encodes and cuts UTF-8 text. The forward walks rest on one strict sequence
 * check and treat a byte that starts no valid sequence as a unit of its own, so they advance on
 * malformed input too. The byte-limit cuts look only at continuation bits. Functions that return a
 * view point into the caller's text, which must outlive the result.
 */
#include "core/utf8.h"

namespace tavio::utf8 {

// Gives 1 to 4 for a well-formed sequence at the start of s, and 0 for empty, cut-off or malformed
// input. The lead byte fixes the length, the smallest code point allowed for it and the first
// payload bits.
size_t validSequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  char32_t min;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
    cp = c & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms (C0 80 would give 0, below 0x80), values past the Unicode range and
  // UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Decodes the character at i and moves i past it; i must be below s.size(). Malformed input gives
// U+FFFD and moves one byte, while a real U+FFFD moves three, so callers can tell them apart by i.
char32_t decode(std::string_view s, size_t& i) {
  size_t n = validSequenceLength(s.substr(i));
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  unsigned char c = static_cast<unsigned char>(s[i]);
  char32_t cp;
  if (n == 1) cp = c;
  else if (n == 2) cp = c & 0x1F;
  else if (n == 3) cp = c & 0x0F;
  else cp = c & 0x07;
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Expects a valid code point and does not check it. The ranges pick the shortest form: 0xE9
// becomes C3 A9.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = validSequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t count(std::string_view s) {
  size_t c = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = validSequenceLength(s.substr(i));
    // A malformed byte counts as one character, in step with decode and prefix.
    i += n == 0 ? 1 : n;
    ++c;
  }
  return c;
}

std::string sanitize(std::string_view s) {
  std::string out;
  // Only a first estimate: each malformed byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = validSequenceLength(s.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Counts characters, not bytes; a text with fewer than n comes back whole.
std::string_view prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len = validSequenceLength(s.substr(i));
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

std::string_view truncateBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s[end] is the first byte cut off, and it exists because s is longer than maxBytes. While it is
  // a continuation byte, the cut would split a character: "a" plus E2 82 AC with a limit of 3
  // backs up from 3 to 1 and keeps "a".
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string_view tailBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // Moves forward instead, so the result stays within the limit: E2 82 AC plus "a" with a limit of
  // 3 starts at 1, skips to 3 and keeps "a".
  size_t start = s.size() - maxBytes;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return s.substr(start);
}

bool isSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    char32_t cp = decode(s, i);
    if (!isSpace(cp)) break;
    start = i;
  }
  size_t end = s.size();
  while (end > start) {
    // Steps back to the likely lead byte of the last character, never before start, then decodes
    // forward from there.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    size_t i = b;
    char32_t cp = decode(s, i);
    // If decoding does not land exactly on end, the tail is malformed and trimming stops there.
    if (i != end || !isSpace(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string toLowerASCII(std::string_view s) {
  std::string r(s);
  // Bytes from 0x80 up are left alone, so multi-byte characters survive.
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different sizes cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool hasPrefixFoldASCII(std::string_view s, std::string_view p) {
  // The size test comes first so that the cut has exactly p.size() bytes; an empty p matches every
  // text.
  return s.size() >= p.size() && equalFoldASCII(s.substr(0, p.size()), p);
}

}  // namespace tavio::utf8
