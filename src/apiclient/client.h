// The cloud client: every call that the program makes to its cloud service
// goes through one Client. It holds the route list (the primary route and
// its alternates, each with its own HTTP client because each may trust other
// certificates), the index of the route in use, and the one JSON call
// `request` with the response envelope {data, error{code,message}}.
//
// Copies made by WithTimeout share the routes' transports (so their open
// connections) and the very same active-route cell.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/api_error.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace tavio::apiclient {

using std::chrono::milliseconds;
using Headers = http::Headers;

// Time limits the cloud interface fixes (nominal; shortened in tests).
inline constexpr milliseconds kDevClientTimeout{12'000};
inline constexpr milliseconds kHTTPSClientTimeout{20'000};
inline constexpr milliseconds kTLSHandshakeTimeout{12'000};
inline constexpr milliseconds kDialTimeout{8'000};
inline constexpr int kKeepAliveSeconds = 30;
inline constexpr milliseconds kDownloadsClientTimeout{300'000};
inline constexpr milliseconds kHealthProbeTimeout{8'000};
inline constexpr milliseconds kRouteSelectionTimeout{10'000};
// Answers larger than this are refused.
inline constexpr std::uint64_t kMaxResponseBytes = 2 * 1024 * 1024;
inline constexpr std::uint64_t kMaxHealthBytes = 64 * 1024;

// Test seams of the HTTPS clients (never set by the program): a CA bundle in
// place of the system's roots, and host-name pins.
struct Seams {
  std::filesystem::path systemRoots;
  std::vector<std::string> resolve;
};

struct Route {
  http::Url base;    // scheme lower-case, path without trailing "/"
  std::string text;  // the address text
  http::Client http;
};

// Options of one request (passed to dispatch unchanged).
struct RequestOptions {
  milliseconds perTryCap{0};  // lowers each try's limit
  milliseconds timeLimit{0};  // replaces the client's total limit
  bool loneRoute = false;     // a lone route is tried twice after a retryable connect error
  bool noRedirect = false;    // a redirect answer is the answer
  // Turns a failure without an answer into an error of the caller's own
  // (failure, whether the last try had obtained a connection); nullopt: no opinion.
  std::function<std::optional<Error>(const Error&, bool)> connectionErrorMapper;
};

// One HTTP request for dispatch.
struct DispatchRequest {
  std::string method = "GET";
  std::string path;  // relative to the route, may carry a query
  Headers headers;
  std::optional<std::string> body;
  milliseconds perTryCap{0};
  milliseconds timeLimit{0};
  bool loneRoute = false;
  bool noRedirect = false;
  std::uint64_t maxBody = UINT64_MAX;
};

struct Dispatched {
  std::optional<http::Response> answer;
  bool connected = false;     // the last try obtained a connection
  std::optional<Error> err;   // the last error when no answer came back
};

// Where the envelope's data goes: called with data when the caller wants it.
using DataSink = std::function<Status(const Json& data)>;

class Client {
 public:
  // A client for an HTTPS address, or a plain HTTP address on a loopback host,
  // with a 12 s limit, proxies from the environment and redirects followed.
  static Result<Client> New(std::string_view address);
  // HTTPS-only clients: the system's roots, or only the given PEM certificates.
  static Result<Client> NewPublicHTTPS(std::string_view address, const Seams& seams = {});
  static Result<Client> NewWithPrivateCA(std::string_view address, std::string_view caPEM, const Seams& seams = {});

  // A copy whose routes have the total limit d, sharing transports and the active route.
  Client WithTimeout(milliseconds d) const;
  // The primary route's HTTP client with a 300 s limit that never follows a redirect.
  http::Client DesktopDownloadsClient() const;

  // Adds a route (private CA when PEM is given); an address already in the list adds nothing.
  Status AddFallback(std::string_view address, std::string_view caPEM = {});
  int RouteCount() const { return static_cast<int>(routes_.size()); }
  std::string ActiveServerURL() const;
  int activeIndex(int count) const;
  void setActive(int index) const { active_->store(index); }
  const std::vector<Route>& routes() const { return routes_; }
  const Route& primary() const { return routes_.front(); }

  // Probes every route's health in parallel; the fastest healthy one becomes active.
  Result<std::string> SelectRoute(const Context& ctx) const;
  static Status probeHealth(const Context& ctx, const Route& route);

  // Sends one HTTP request over the routes with failover.
  Dispatched dispatch(const Context& ctx, const DispatchRequest& req) const;

  // The one JSON call. `body` null: no body. `out` empty: no data wanted.
  Status request(const Context& ctx, std::string_view method, std::string_view path, std::string_view token,
                 const Json* body, const DataSink& out, const Headers& headers,
                 const RequestOptions& opts = {}) const;
  Status doCall(const Context& ctx, std::string_view method, std::string_view path, std::string_view token,
                const Json* body, const DataSink& out, const Headers& headers = {}) const {
    return request(ctx, method, path, token, body, out, headers);
  }
  Status DoJSON(const Context& ctx, std::string_view method, std::string_view path, std::string_view token,
                const Json* body, const DataSink& out, const Headers& headers = {}) const {
    return doCall(ctx, method, path, token, body, out, headers);
  }

 private:
  Client() = default;
  std::vector<Route> routes_;
  std::shared_ptr<std::atomic<int>> active_;
  Seams seams_;
};

// The full address for a route and a path (query re-encoded with sorted keys).
Result<std::string> endpointURLFor(const http::Url& route, std::string_view path);

// Whether a failure without an answer allows another try on the same route.
bool retryableConnectError(const Error& err);
// The same without the certificate and time-out tests (for sign-in errors).
bool retryableLoginConnectionError(const Error& err);
// A certificate verification failure anywhere in the chain.
bool isCertificateError(const Error& err);
// A network error that reports a time-out.
bool isTimeoutError(const Error& err);

// The address rules of New: the parsed, normalised address or an APIError.
Result<http::Url> parseServerAddress(std::string_view address);

// Data sinks for records with an ADL `Status decode(const Json&, T&)`, and
// for the raw data.
inline Status decode(const Json& data, Json& out) {
  out = data;
  return {};
}
template <class T>
DataSink into(T& out) {
  return [&out](const Json& data) { return decode(data, out); };
}

}  // namespace tavio::apiclient
