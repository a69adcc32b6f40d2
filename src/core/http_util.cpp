// Helpers of the HTTP layer: the proxy rule, PEM certificates, media types
// and header names.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "core/http.h"
#include "core/utf8.h"

namespace tavio::http {

namespace {

std::string envAny(const char* upper, const char* lower) {
  for (const char* k : {upper, lower}) {
    const char* v = std::getenv(k);
    if (v && *v) return v;
  }
  return "";
}

// host[:port] or [v6]:port split like a dialler would; false when it does not split.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    auto end = s.find(']');
    // "[::1]:8080" gives "::1" and "8080". A bare "[::1]" does not split, and proxyFor strips its
    // brackets itself.
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    host = std::string(s.substr(1, end - 1));
    port = std::string(s.substr(end + 2));
    return true;
  }
  auto c = s.find(':');
  // A second colon means a bare IPv6 literal such as "fe80::1", whose last group must not be taken
  // for a port.
  if (c == std::string_view::npos || s.find(':', c + 1) != std::string_view::npos) return false;
  host = std::string(s.substr(0, c));
  port = std::string(s.substr(c + 1));
  return true;
}

// An address prefix in CIDR notation: "10.0.0.0/8", "fd00::/8".
bool parseCIDR(std::string_view s, std::string& net, int& bits) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  auto ip = parseIP(s.substr(0, slash));
  if (!ip) return false;
  std::string b(s.substr(slash + 1));
  if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos) return false;
  bits = std::atoi(b.c_str());
  if (bits > static_cast<int>(ip->size() * 8)) return false;
  net = *ip;
  return true;
}

// IPv4-mapped IPv6 addresses compare as IPv4.
std::string ip16(const std::string& ip) {
  if (ip.size() == 16) return ip;
  std::string r(10, '\0');
  r += "\xff\xff";
  return r + ip;
}

bool cidrContains(const std::string& net, int bits, const std::string& ip) {
  std::string a = net, b = ip;
  if (a.size() != b.size()) {
    // Compare an IPv4 network with a mapped address and the reverse.
    int add = a.size() == 4 ? 96 : 0;
    a = ip16(a);
    b = ip16(b);
    bits += add;
  }
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  return ProxyEnv{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"), envAny("NO_PROXY", "no_proxy")};
}

// Picks the proxy by the target's scheme, then walks the NO_PROXY entries, trying each as a
// network, then as an address, then as a host name. The first match gives an empty string, meaning
// no proxy.
std::string proxyFor(const ProxyEnv& env, const Url& target) {
  std::string proxy;
  if (target.scheme == "https") proxy = env.httpsProxy;
  else if (target.scheme == "http") proxy = env.httpProxy;
  proxy = std::string(utf8::trimSpace(proxy));
  if (proxy.empty()) return "";

  std::string host = utf8::toLowerASCII(target.hostname());
  std::string port = target.port();
  if (port.empty()) port = std::to_string(target.portOrDefault());
  // Tested before NO_PROXY, so a loopback target gets no proxy even when that list is empty.
  if (host == "localhost" || isLoopbackIP(host)) return "";
  auto hostIP = parseIP(host);

  std::string_view rest = env.noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string p = utf8::toLowerASCII(utf8::trimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (p.empty()) continue;
    if (p == "*") return "";
    std::string net;
    int bits = 0;
    if (parseCIDR(p, net, bits)) {
      if (hostIP && cidrContains(net, bits, *hostIP)) return "";
      // A network entry ends here even without a match, or its text would go on to be compared as
      // a host name.
      continue;
    }
    std::string phost, pport;
    if (splitHostPort(p, phost, pport)) {
      if (phost.empty()) continue;
    } else {
      phost = p;
      pport.clear();
      if (phost.size() > 2 && phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    }
    if (auto pip = parseIP(phost)) {
      if (hostIP && ip16(*pip) == ip16(*hostIP) && (pport.empty() || pport == port)) return "";
      continue;
    }
    if (phost.starts_with("*.")) phost = phost.substr(1);
    bool matchHost = false;
    // ".example.com" and "*.example.com" match subdomains only. "example.com" matches itself too,
    // and the dot put in front keeps it from matching "badexample.com".
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    if (host.ends_with(phost) || (matchHost && host == phost.substr(1))) {
      if (pport.empty() || pport == port) return "";
    }
  }
  // A proxy written without a scheme is an HTTP proxy.
  auto pu = parseUrl(proxy);
  if (!pu || (pu->scheme != "http" && pu->scheme != "https" && pu->scheme != "socks5" && pu->scheme != "socks5h")) {
    auto withScheme = parseUrl("http://" + proxy);
    if (withScheme) return withScheme->str();
  }
  return proxy;
}

// The environment is read again on each call of the returned function, so a changed variable
// applies from the next call.
ProxyFunc environmentProxy() {
  return [](const Url& target) { return proxyFor(ProxyEnv::fromEnvironment(), target); };
}

// Keeps the certificates of a PEM bundle and drops other blocks and those that do not parse as
// X.509. Each is written anew from its parsed form, so text between blocks is lost. Reading stops
// at the first block OpenSSL cannot read.
std::string pemCertificates(std::string_view pem, int* count) {
  int n = 0;
  std::string out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  BIO* w = BIO_new(BIO_s_mem());
  if (in && w) {
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(in, &name, &header, &data, &len) != 1) break;
      if (std::strcmp(name, "CERTIFICATE") == 0) {
        const unsigned char* p = data;
        if (X509* cert = d2i_X509(nullptr, &p, len)) {
          if (PEM_write_bio_X509(w, cert) == 1) ++n;
          X509_free(cert);
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    // The loop ends on a failed read, which leaves an entry in this thread's OpenSSL error queue
    // that a later call could take for its own.
    ERR_clear_error();
    char* buf = nullptr;
    long l = BIO_get_mem_data(w, &buf);
    if (l > 0) out.assign(buf, static_cast<size_t>(l));
  }
  BIO_free(in);
  BIO_free(w);
  if (count) *count = n;
  return out;
}

// Gives "text/html" for "Text/HTML; charset=utf-8", and an empty string when the type or a
// parameter is malformed, as in "text/html; charset". A trailing ";" is accepted.
std::string mediaType(std::string_view contentType) {
  auto semi = contentType.find(';');
  std::string t = utf8::toLowerASCII(utf8::trimSpace(contentType.substr(0, semi)));
  auto slash = t.find('/');
  if (t.empty() || slash == std::string::npos || slash == 0 || slash + 1 == t.size()) return "";
  for (unsigned char c : t) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"[]?={}", c)) return "";
  }
  if (t.find('/', slash + 1) != std::string::npos) return "";
  // Parameters must be name=value pairs.
  std::string_view params = semi == std::string_view::npos ? std::string_view() : contentType.substr(semi + 1);
  while (!params.empty()) {
    auto next = params.find(';');
    auto p = utf8::trimSpace(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    if (p.empty()) continue;
    auto eq = p.find('=');
    if (eq == std::string_view::npos || eq == 0) return "";
  }
  return t;
}

// "x-REQUEST-id" becomes "X-Request-Id"; a name holding a character not allowed in a token comes
// back unchanged.
std::string canonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating zero, so a NUL byte would pass as a token character
    // without the second test.
    if (!token || c == 0) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace tavio::http
