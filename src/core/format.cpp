/*
 * Turns a template with printf-like verbs and a list of typed arguments into text. formatImpl
 * walks the template once, parses a directive into a Spec, takes the next argument in order and
 * passes it to render, which chooses by the argument's type first and by the verb second; pad then
 * fits the result to the width. vformat and verrorf share this walk, the latter also picking up
 * the Error behind %w. A directive without a verb or an argument leaves a marker in the output, so
 * a message still comes out.
 */
#include "core/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/utf8.h"

namespace tavio {
namespace {

// One parsed directive. -1 means "not given", which differs from 0: "%.0f" has prec 0, while "%f"
// keeps -1 and gets six decimals.
struct Spec {
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// The width is measured with utf8::count, not in bytes, so that non-ASCII text lines up. A missing
// width (-1) is below any length and leaves the body as it is; a body wider than the width is not
// cut.
void pad(std::string& out, std::string body, const Spec& s, bool numeric) {
  int n = static_cast<int>(utf8::count(body));
  if (s.width <= n) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(s.width - n);
  if (s.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (s.zero && numeric) {
    // Zeros go between the sign and the digits: -7 under %04d has two characters to fill and
    // becomes "-", "00", "7", that is -007.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string fmtInt(std::int64_t v, const Spec& s) {
  std::string r;
  bool neg = v < 0;
  // Negating the smallest int64 directly would overflow, so 1 is added before the negation and
  // again after it, in unsigned arithmetic: -5 gives -(-4) = 4, then 5.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  char buf[32];
  int base = (s.verb == 'x' || s.verb == 'X') ? 16 : 10;
  auto res = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string digits(buf, res.ptr);
  if (s.verb == 'X')
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // For integers the precision is a minimum number of digits, the sign not counted: -7 under %.3d
  // gives -007.
  if (s.prec >= 0 && static_cast<int>(digits.size()) < s.prec) digits.insert(0, s.prec - digits.size(), '0');
  if (neg) r = "-";
  else if (s.plus) r = "+";
  else if (s.space) r = " ";
  return r + digits;
}

std::string fmtUint(std::uint64_t u, const Spec& s) {
  char buf[32];
  int base = (s.verb == 'x' || s.verb == 'X') ? 16 : 10;
  auto res = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string digits(buf, res.ptr);
  if (s.verb == 'X')
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s.prec >= 0 && static_cast<int>(digits.size()) < s.prec) digits.insert(0, s.prec - digits.size(), '0');
  return (s.plus ? "+" : "") + digits;
}

// Shortest text that reads back as the same double, in the %v/%g manner.
std::string shortestDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result res;
  // 0.0001 stays in fixed form, 0.00001 becomes 1e-05, and from 1e21 on the exponent form is used.
  // Zero is excluded because it would pass the "smaller than 1e-4" test.
  if (a != 0 && (a < 1e-4 || a >= 1e21))
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  else
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string fmtDouble(double d, const Spec& s) {
  std::string body;
  // %v takes the shortest form even when a precision was given; %g does so only without one.
  if (s.verb == 'v' || (s.verb == 'g' && s.prec < 0)) {
    body = shortestDouble(d);
  } else {
    char fmt[16];
    // Verbs without a meaning for a double, such as %s, fall back to the fixed form of %f.
    char verb = (s.verb == 'e' || s.verb == 'E' || s.verb == 'g' || s.verb == 'G') ? s.verb : 'f';
    std::snprintf(fmt, sizeof fmt, "%%.%d%c", s.prec < 0 ? 6 : s.prec, verb);
    // At the default precision the longest text is a sign, 309 digits, the point and 6 decimals,
    // 317 characters in all.
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, d);
    body = buf;
  }
  if (s.plus && d >= 0) body = "+" + body;
  else if (s.space && d >= 0) body = " " + body;
  return body;
}

std::string hexBytes(std::string_view sv, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* digits = upper ? up : lo;
  std::string r;
  r.reserve(sv.size() * 2);
  for (unsigned char c : sv) {
    r += digits[c >> 4];
    r += digits[c & 15];
  }
  return r;
}

std::string render(const FmtArg& a, const Spec& s) {
  return std::visit(
      [&](auto&& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          // Integers accept the float verbs by conversion, so a caller may pass a count to %.1f
          // without a cast.
          if (s.verb == 'f' || s.verb == 'g' || s.verb == 'e') return fmtDouble(static_cast<double>(v), s);
          if (s.verb == 'q') return quote(std::to_string(v));
          return fmtInt(v, s);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          if (s.verb == 'f' || s.verb == 'g' || s.verb == 'e') return fmtDouble(static_cast<double>(v), s);
          return fmtUint(v, s);
        } else if constexpr (std::is_same_v<T, double>) {
          // The cast drops the fraction: 2.9 under %d prints 2.
          if (s.verb == 'd') return fmtInt(static_cast<std::int64_t>(v), s);
          return fmtDouble(v, s);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, const Error*>) {
          std::string m = v ? v->message() : "<nil>";
          if (s.verb == 'q') return quote(m);
          return m;
        } else {
          std::string_view sv = v;
          if (s.verb == 'q') return quote(sv);
          if (s.verb == 'x' || s.verb == 'X') return hexBytes(sv, s.verb == 'X');
          // For text the precision is an upper bound, cut by utf8::prefix rather than at a raw
          // byte offset.
          if (s.prec >= 0) return std::string(utf8::prefix(sv, static_cast<size_t>(s.prec)));
          return std::string(sv);
        }
      },
      a.v);
}

// Decides whether the 0 flag counts in pad: text under %05s is filled with spaces instead.
bool numericArg(const FmtArg& a) {
  return std::holds_alternative<std::int64_t>(a.v) || std::holds_alternative<std::uint64_t>(a.v) ||
         std::holds_alternative<double>(a.v);
}

// `cause` is null for plain formatting; otherwise it receives the first Error given to %w.
// Arguments left over at the end are ignored.
std::string formatImpl(std::string_view t, const std::vector<FmtArg>& args, const Error** cause) {
  std::string out;
  out.reserve(t.size() + 32);
  size_t ai = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= t.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (t[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec s;
    size_t j = i + 1;
    // A 0 here is a flag, not the start of the width, so "%02d" parses as zero fill with width 2.
    // The flags may come in any order.
    for (; j < t.size(); ++j) {
      char f = t[j];
      if (f == '-') s.minus = true;
      else if (f == '0') s.zero = true;
      else if (f == '+') s.plus = true;
      else if (f == ' ') s.space = true;
      else if (f == '#') s.sharp = true;
      else break;
    }
    if (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) {
      s.width = 0;
      while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) s.width = s.width * 10 + (t[j++] - '0');
    }
    if (j < t.size() && t[j] == '.') {
      ++j;
      // A point without digits means precision 0, as in "%.f".
      s.prec = 0;
      while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j]))) s.prec = s.prec * 10 + (t[j++] - '0');
    }
    if (j >= t.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = t[j];
    // Leaves i on the verb; the loop's own ++i then steps past the directive.
    i = j;
    if (ai >= args.size()) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[ai++];
    if (s.verb == 'w' && cause && !*cause) {
      if (auto p = std::get_if<const Error*>(&a.v)) *cause = *p;
    }
    // Done after the cause was looked for, so that render need not know %w.
    if (s.verb == 'w') s.verb = 'v';
    pad(out, render(a, s), s, numericArg(a));
  }
  return out;
}

}  // namespace

std::string vformat(std::string_view tmpl, const std::vector<FmtArg>& args) {
  return formatImpl(tmpl, args, nullptr);
}

Error verrorf(std::string_view tmpl, const std::vector<FmtArg>& args) {
  // Points into the caller's Error, so the arguments must stay alive until this returns.
  const Error* cause = nullptr;
  Error e(formatImpl(tmpl, args, &cause));
  if (cause) e.withCause(*cause);
  return e;
}

std::string quote(std::string_view s) {
  std::string r = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      r += "\\n";
      ++i;
    } else if (c == '\r') {
      r += "\\r";
      ++i;
    } else if (c == '\t') {
      r += "\\t";
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      r += buf;
      ++i;
    } else if (c < 0x80) {
      r += static_cast<char>(c);
      ++i;
    } else {
      size_t n = utf8::validSequenceLength(s.substr(i));
      // A byte that starts no valid sequence is escaped alone and the scan resumes at the next
      // byte, so one bad byte doesn't swallow the valid text after it.
      if (n == 0) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        r += buf;
        ++i;
      } else {
        r.append(s.substr(i, n));
        i += n;
      }
    }
  }
  r += '"';
  return r;
}

}  // namespace tavio
