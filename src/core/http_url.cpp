/*
 * Splits the text of an address into a Url, writes a Url back as text, and converts each part
 * between its plain and percent-escaped form. parseUrl cuts off the fragment, scheme, query and
 * authority in that order and decodes what is left as the path; Url::str joins the parts again.
 * Which bytes are escaped depends on the Escape mode and is decided in shouldEscape, which the
 * host check in unescape shares. Host and path are held decoded, while user information and query
 * stay as written, the query until parseQuery splits it. The IP helpers at the end read literals
 * only and look up no name.
 */
#include "core/http_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/format.h"
#include "core/utf8.h"

namespace tavio::http {

namespace {

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Gives -1 for anything but a hex digit, so callers test both digits before combining them.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a byte must be written as %XX in that part. "/" shows why the mode matters: it stays
// in a Path, where it separates segments, but is escaped in a PathSegment, where it is data. "%"
// and bytes from 0x80 up reach the final return and are escaped in every mode.
bool shouldEscape(unsigned char c, Escape mode) {
  if (isAlnum(c)) return false;
  // The host text also carries brackets and port, so "[", "]" and ":" have to stay. unescape
  // refuses plain ASCII characters outside this set, so widening it also widens which hosts parse.
  if (mode == Escape::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Escape::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Escape::Path:
          return c == '?';
        case Escape::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Escape::QueryComponent:
          return true;
        case Escape::Fragment:
          return false;
        case Escape::Host:
          return true;
      }
      return true;
    default:
      break;
  }
  if (mode == Escape::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// An escaped text with what may not stand unescaped in that part of an
// address escaped too (a blank, a quote, a byte outside ASCII); its escapes
// and the characters RFC 3986 (Appendix A) allows there are kept as written.
std::string escapeRest(std::string_view s, Escape mode) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // "%" passes untouched because the text is already escaped: "a%2Fb c" becomes "a%2Fb%20c",
    // where escaping the "%" too would give "%252F".
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        out += ch;
        continue;
      default:
        break;
    }
    if (!shouldEscape(c, mode)) {
      out += ch;
      continue;
    }
    out += '%';
    out += hexd[c >> 4];
    out += hexd[c & 15];
  }
  return out;
}

bool hasCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // The cast matters where char is signed: a byte from 0x80 up would be negative and count as a
    // control character.
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// Checks the form only, with the colon included: "", ":" and ":8080" pass, ":80a" does not. The
// size of the number is not looked at here.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return fail("missing ']' in host");
    auto colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return fail(format("invalid port %q after host", colonPort));
    auto inner = host.substr(1, i - 1);
    // A zone ("%25eth0") may follow the address; everything else must be an address.
    auto pct = inner.find('%');
    auto addr = inner.substr(0, pct);
    if (!parseIP(addr) || addr.find(':') == std::string_view::npos) return fail(format("invalid IPv6 host %q", host));
    if (pct == std::string_view::npos) return std::string(host);
    // Kept decoded like every other host ("%25eth0" as "%eth0"), so that
    // writing it escapes it once.
    TRY(auto zone, unescape(inner.substr(pct), Escape::Host));
    return "[" + std::string(addr) + zone + "]" + std::string(colonPort);
  }
  auto i = host.rfind(':');
  if (i != std::string_view::npos && !validOptionalPort(host.substr(i)))
    return fail(format("invalid port %q after host", host.substr(i)));
  TRY(auto h, unescape(host, Escape::Host));
  return h;
}

// "@" is allowed because parseUrl splits at the last one. The text is neither decoded here nor
// escaped by str(), so what passes is written back unchanged.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::string escape(std::string_view s, Escape mode) {
  static const char* hexd = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (shouldEscape(c, mode)) {
      // A blank becomes "+" only in a query, where a real "+" is escaped so that the two stay
      // distinct: "a b+c" gives "a+b%2Bc".
      if (c == ' ' && mode == Escape::QueryComponent) {
        out += '+';
      } else {
        out += '%';
        out += hexd[c >> 4];
        out += hexd[c & 15];
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Escape mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The length test comes first, so that a text ending in "%" or "%4" fails before the missing
      // digits are read.
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0)
        return fail(format("invalid URL escape %q", s.substr(i, std::min<size_t>(3, s.size() - i))));
      // In a host only "%25" (the zone separator) and escapes of non-ASCII bytes may appear.
      if (mode == Escape::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return fail(format("invalid URL escape %q", s.substr(i, 3)));
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += mode == Escape::QueryComponent ? ' ' : '+';
    } else {
      // Bytes outside ASCII may stand unescaped in a host; an ASCII character that would need
      // escaping, such as a blank, is an error.
      if (mode == Escape::Host && c < 0x80 && shouldEscape(c, mode))
        return fail(format("invalid character %q in host name", std::string(1, static_cast<char>(c))));
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Drops port and brackets: "[::1]:8080" gives "::1". This bare form is the one parseIP and
// isLoopbackIP can read.
std::string Url::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    auto i = h.find(']');
    if (i != std::string_view::npos) return std::string(h.substr(1, i - 1));
    return std::string(h.substr(1));
  }
  auto i = h.rfind(':');
  if (i != std::string_view::npos) return std::string(h.substr(0, i));
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h = host;
  size_t from = 0;
  if (!h.empty() && h[0] == '[') {
    auto i = h.find(']');
    if (i == std::string_view::npos) return "";
    // The search starts behind the bracket, or the colons of the IPv6 address would be taken for
    // the port's.
    from = i + 1;
  }
  auto i = h.find(':', from);
  if (i == std::string_view::npos) return "";
  return std::string(h.substr(i + 1));
}

int Url::portOrDefault() const {
  auto p = port();
  // An empty port, as in "example.com:", falls through to the scheme's default. A number too large
  // for int makes stoi throw and yields 0.
  if (!p.empty()) {
    try {
      return std::stoi(p);
    } catch (...) {
      return 0;
    }
  }
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

std::string Url::escapedPath() const {
  // rawPath counts only while it still decodes to path, so changing path alone is enough to make
  // the old spelling drop out. With path "/a/b" and rawPath "/a%2Fb" the result is "/a%2Fb", which
  // keeps the escaped slash apart from a separator.
  if (!rawPath.empty()) {
    auto p = unescape(rawPath, Escape::Path);
    if (p && *p == path) return escapeRest(rawPath, Escape::Path);
  }
  // Without this case escape would turn the lone "*" into "%2A".
  if (path == "*") return "*";
  return escape(path, Escape::Path);
}

std::string Url::str() const {
  std::string buf;
  if (!scheme.empty()) buf += scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) buf += "//";
      if (hasUser) buf += userinfo + "@";
      if (!host.empty()) buf += escape(host, Escape::Host);
    }
    std::string p = escapedPath();
    // Keeps a relative path from running into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += "/";
    if (buf.empty()) {
      // A first segment holding ":" would read as a scheme.
      auto seg = p.substr(0, p.find('/'));
      if (seg.find(':') != std::string::npos) buf += "./";
    }
    buf += p;
  }
  if (forceQuery || !rawQuery.empty()) buf += "?" + rawQuery;
  if (!fragment.empty()) buf += "#" + escape(fragment, Escape::Fragment);
  return buf;
}

Result<Url> parseUrl(std::string_view text) {
  Url u;
  // The fragment goes first, so that a "?", "/" or ":" inside it is not taken for a delimiter of
  // another part.
  auto hash = text.find('#');
  std::string_view rest = text.substr(0, hash);
  if (hasCTL(text)) return fail("invalid control character in URL");
  if (hash != std::string_view::npos) {
    TRY(auto frag, unescape(text.substr(hash + 1), Escape::Fragment));
    u.fragment = std::move(frag);
  }
  if (rest == "*") {
    u.path = "*";
    return u;
  }
  // Scheme: a letter followed by letters, digits, "+", "-", "." and then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = utf8::toLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    // Reached once the scheme is cut off, or at a character no scheme can hold. In "/a:b" the
    // slash stops the search, so the later colon stays in the path.
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme but no leading slash the rest is opaque: "mailto:a@b" keeps "a@b" whole, with
  // host and path empty. Without a scheme, "1a:b" is refused, since a scheme cannot start with a
  // digit.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  // Without a scheme, "///x" is all path; with one, the host is empty and the path is "/x".
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    auto authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    auto at = authority.rfind('@');
    std::string_view hostPart = authority;
    if (at != std::string_view::npos) {
      auto ui = authority.substr(0, at);
      if (!validUserinfo(ui)) return fail("invalid userinfo");
      u.hasUser = true;
      u.userinfo = std::string(ui);
      hostPart = authority.substr(at + 1);
    }
    TRY(auto h, parseHost(hostPart));
    u.host = std::move(h);
  }
  TRY(auto p, unescape(rest, Escape::Path));
  u.path = std::move(p);
  // The written form is kept only when escaping the decoded path would not reproduce it, as for
  // "/a%2Fb", which decodes to "/a/b".
  if (escape(u.path, Escape::Path) != rest) u.rawPath = std::string(rest);
  return u;
}

// "a=1&b&a=2" gives a the values "1" and "2" in that order, and b one empty value. A bad piece
// does not stop the loop, but the first error is then returned in place of the whole result, so no
// partial query gets out.
Result<Query> parseQuery(std::string_view raw) {
  Query q;
  std::optional<Error> firstErr;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) {
      if (!firstErr) firstErr = Error("invalid semicolon separator in query");
      continue;
    }
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto k = unescape(piece.substr(0, eq), Escape::QueryComponent);
    if (!k) {
      if (!firstErr) firstErr = k.error();
      continue;
    }
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), Escape::QueryComponent);
    if (!v) {
      if (!firstErr) firstErr = v.error();
      continue;
    }
    q[*k].push_back(*v);
  }
  if (firstErr) return fail(*firstErr);
  return q;
}

// Values of one key keep their order. An empty value is written "k=", and a key with no values
// leaves no trace.
std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, vs] : q) {  // std::map iterates keys in ascending byte order
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += queryEscape(k) + "=" + queryEscape(v);
    }
  }
  return out;
}

std::optional<std::string> parseIP(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (h.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, h.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

bool isLoopbackIP(std::string_view host) {
  auto ip = parseIP(host);
  if (!ip) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(ip->data());
  if (ip->size() == 4) return b[0] == 127;
  static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, loop6, 16) == 0) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, mapped, 12) == 0 && b[12] == 127;
}

// Of names, only "localhost" itself matches, in any letter case; another name is not loopback even
// if it resolves to 127.0.0.1.
bool isLoopbackHost(std::string_view host) { return utf8::equalFoldASCII(host, "localhost") || isLoopbackIP(host); }

}  // namespace tavio::http
