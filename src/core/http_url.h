// URLs as the HTTP layer and the cloud client read and write them: parsing by
// the generic syntax (scheme, authority, path, query, fragment), percent
// escapes, query encoding with sorted keys, and host tests (loopback, IP).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavio::http {

struct Url {
  std::string scheme;    // lower-cased
  std::string opaque;    // "mailto:x" style remainder when there is no "//" authority
  bool hasUser = false;  // an "@" was present in the authority (even an empty user)
  std::string userinfo;  // raw text before "@"
  std::string host;      // host with port ("[::1]:8080"), escapes decoded ("%25eth0" as "%eth0")
  std::string path;      // decoded
  std::string rawPath;   // the escaped form as written, when it differs from escape(path)
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;
  std::string fragment;  // decoded

  // The host without port and brackets.
  std::string hostname() const;
  // The port as written, or empty.
  std::string port() const;
  // The port number, or the scheme's default (80, 443), or 0.
  int portOrDefault() const;
  // The escaped path: rawPath when it is a valid escape of path (with what
  // may not stand unescaped in a path, such as a blank, a quote or a byte
  // outside ASCII, escaped too), else path escaped.
  std::string escapedPath() const;
  // The full address text.
  std::string str() const;
};

// Parses an absolute or relative URL. Errors name the problem ("invalid port", ...).
Result<Url> parseUrl(std::string_view text);

enum class Escape { Path, PathSegment, QueryComponent, Fragment, Host, UserPassword };
std::string escape(std::string_view s, Escape mode);
Result<std::string> unescape(std::string_view s, Escape mode);

// A path segment escaped so that "/" and friends cannot split it.
inline std::string pathEscape(std::string_view s) { return escape(s, Escape::PathSegment); }
inline std::string queryEscape(std::string_view s) { return escape(s, Escape::QueryComponent); }

// key -> values in the order given.
using Query = std::map<std::string, std::vector<std::string>>;
// "a=1&b=2" (";" refused, "+" is a blank, empty pieces skipped).
Result<Query> parseQuery(std::string_view raw);
// Encoded with keys in ascending order.
std::string encodeQuery(const Query& q);

// An IPv4 or IPv6 address literal (no brackets, no zone), as 4 or 16 bytes.
std::optional<std::string> parseIP(std::string_view host);
// 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool isLoopbackIP(std::string_view host);
// "localhost" in any letter case, or a loopback address literal.
bool isLoopbackHost(std::string_view host);

}  // namespace tavio::http
