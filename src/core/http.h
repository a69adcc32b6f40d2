// The one HTTP client of the program, over libcurl: every cloud call and
// every download goes through it.
//
// A Transport holds what connections share: trust roots, the proxy rule, the
// connect and TLS-handshake limits, IPv4-before-IPv6 dialling, keep-alive and
// a pool of idle connections. A Client is a cheap value over a transport with
// its own total time limit and redirect rule; copies share the transport and
// so its open connections.
//
// Durations given here are nominal: they are shortened by the test time scale
// (core/clock.h) when applied, like Context::withTimeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http_url.h"

namespace tavio::http {

using std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Every transport failure carries ErrTransport and a TransportError detail.
inline const ErrorId ErrTransport{"http transport failure"};

enum class FailKind {
  Timeout,      // a time limit or the context's deadline passed
  Certificate,  // the server's certificate did not verify
  TLS,          // another TLS failure (protocol, version)
  DNS,          // the host name did not resolve
  Network,      // refused, reset, unreachable, send or receive failure
  EndOfStream,  // the server closed the connection without (a whole) answer
  Canceled,     // the context was cancelled
  Redirect,     // a redirect the client's rule refuses
  Aborted,      // a caller's callback stopped the transfer
  Other,
};

// Where a time-out struck.
enum class Phase { Connect, TLS, Request };

struct TransportError : ErrorDetail {
  FailKind kind = FailKind::Other;
  Phase phase = Phase::Request;
  bool connected = false;     // a connection had been obtained (pooled or new, after TLS)
  bool dnsTemporary = false;  // for DNS: the failure may go away by itself
  int curlCode = 0;
  int osErrno = 0;
};

// The detail of a transport failure, or nullptr.
const TransportError* transportError(const Error& e);

// Trust roots of a transport.
struct Trust {
  // PEM text of the only certificates trusted. Empty: the system's roots.
  std::string onlyPem;
  // In place of the system's roots (tests): a CA bundle file. Ignored with onlyPem.
  std::filesystem::path systemBundle;
};

// The certificates of a PEM text, normalised to PEM again; empty when none reads.
std::string pemCertificates(std::string_view pem, int* count = nullptr);

// Proxy decision for one URL: the proxy address, or empty for a direct connection.
using ProxyFunc = std::function<std::string(const Url& target)>;

// The proxy settings of the environment: HTTP_PROXY/http_proxy,
// HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy (upper case first).
struct ProxyEnv {
  std::string httpProxy, httpsProxy, noProxy;
  static ProxyEnv fromEnvironment();
};
// The proxy for a target under these settings: none for loopback hosts, none
// when NO_PROXY matches (host, domain suffix, ".suffix", "*.suffix", IP,
// CIDR, optional port, "*"). A proxy written without scheme gets "http://".
std::string proxyFor(const ProxyEnv& env, const Url& target);
// A ProxyFunc that reads the environment at each request.
ProxyFunc environmentProxy();

struct TransportOptions {
  Trust trust;
  // Empty function: no proxy at all.
  ProxyFunc proxy;
  bool tls12Floor = true;
  bool http11Only = false;
  milliseconds connectTimeout{0};       // TCP connect (per address family pass); 0: only the total
  milliseconds tlsHandshakeTimeout{0};  // from the TCP connect to the end of the TLS handshake
  bool preferIPv4 = false;              // dial IPv4 first, IPv6 only when that found no connection
  int keepAliveSeconds = 30;            // TCP keep-alive probes; 0: off
  size_t maxIdleConnections = 4;
  // Test seam: "host:port:address[,address]" pins (curl's resolve form).
  std::vector<std::string> resolve;
};

class Transport;

struct RedirectPolicy {
  int maxRedirects = 0;         // 0: never follow; a 3xx answer is the answer
  bool httpsOnly = false;       // refuse a hop to anything but https
  bool refuseUserInfo = false;  // refuse a hop whose address carries user information
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  std::filesystem::path bodyFile;  // sent as the body instead (uploads)
  std::string range;               // "N-" sends "Range: bytes=N-"
  milliseconds timeout{0};         // replaces the client's total limit when > 0
  milliseconds responseHeaderTimeout{0};  // from the request sent to the status line; 0: none
  bool noRedirect = false;         // return a redirect answer as the answer
  // Keep at most this many body bytes; one more sets bodyOverLimit and ends the transfer.
  std::uint64_t maxBody = UINT64_MAX;
  // The final answer's status and headers, before its body; false stops the transfer.
  std::function<bool(const Response&)> onHeaders;
  // Streams the body instead of keeping it; false stops the transfer.
  std::function<bool(std::string_view)> onBody;
  // Called once a connection was obtained for this request (pooled or new, after TLS).
  std::function<void()> onConnected;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final answer
  std::int64_t contentLength = -1;  // declared length, -1 when absent
  std::string body;
  bool bodyOverLimit = false;
  // The transfer failed after the headers had arrived (read failure, time-out).
  std::optional<Error> bodyError;
  std::string url;  // address of the final answer

  // The first header of that name (ASCII case-blind), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

class Client {
 public:
  Client() = default;
  Client(std::shared_ptr<Transport> t, milliseconds timeout, RedirectPolicy redirects = {})
      : transport_(std::move(t)), timeout_(timeout), redirects_(redirects) {}

  // Sends one request. An error means no answer arrived (ErrTransport with a
  // TransportError detail, or the request could not be made).
  Result<Response> send(const Context& ctx, Request req) const;

  milliseconds timeout() const { return timeout_; }
  const RedirectPolicy& redirects() const { return redirects_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  bool valid() const { return transport_ != nullptr; }

  Client withTimeout(milliseconds d) const { return Client(transport_, d, redirects_); }
  Client withRedirects(RedirectPolicy r) const { return Client(transport_, timeout_, r); }

 private:
  std::shared_ptr<Transport> transport_;
  milliseconds timeout_{0};
  RedirectPolicy redirects_;
};

// Makes a transport; libcurl is initialised on first use.
std::shared_ptr<Transport> makeTransport(TransportOptions opts);
// Closes the idle connections of a transport.
void closeIdleConnections(Transport& t);
const TransportOptions& transportOptions(const Transport& t);

// The media type of a Content-Type value, lower-cased, without parameters;
// empty when it does not parse.
std::string mediaType(std::string_view contentType);

// The canonical form of a header name ("idempotency-key" -> "Idempotency-Key");
// a name holding a character outside the token set stays as it is.
std::string canonicalHeaderKey(std::string_view key);

}  // namespace tavio::http
