/*
 * Validates server addresses, builds one HTTP client per route, and turns a JSON call into either
 * decoded data or an APIError. The factories and AddFallback pass addresses through makeRoute,
 * which normalises them and picks the transport. A call then runs through request: it checks the
 * path, assembles headers and body, hands them to dispatch, and reads the envelope of the answer.
 * Copies of a Client share the cell holding the active route's index, but each has its own route
 * list.
 */
#include "apiclient/client.h"

#include <map>

#include "core/format.h"
#include "core/utf8.h"

namespace tavio::apiclient {

// Code and message are stored twice: joined as the error's text, and apart in the detail, where
// asAPIError finds them. The text is built from the detail because the arguments have been moved
// from by then.
Error apiError(std::string code, std::string message, int httpStatus) {
  auto d = std::make_shared<APIError>();
  d->Code = std::move(code);
  d->Message = std::move(message);
  d->HTTPStatus = httpStatus;
  std::string text = d->Code.empty() ? d->Message : d->Code + ": " + d->Message;
  Error e(std::move(text), ErrAPI);
  e.withDetail(d);
  return e;
}

bool hasHTTPStatus(const Error& e, int status) {
  const APIError* a = asAPIError(e);
  return a && a->HTTPStatus == status;
}

Json toJson(const APIError& e) {
  Json j = Json::object();
  j["code"] = e.Code;
  j["message"] = e.Message;
  j["http_status"] = e.HTTPStatus;
  return j;
}

Result<http::Url> parseServerAddress(std::string_view address) {
  auto text = utf8::trimSpace(address);
  if (text.empty()) return fail(apiError("SERVER_URL_INVALID", "服务端地址为空"));
  auto parsed = http::parseUrl(text);
  if (!parsed || parsed->host.empty()) return fail(apiError("SERVER_URL_INVALID", "服务端地址格式无效"));
  http::Url u = std::move(*parsed);
  // The result becomes the base of every endpoint URL, so credentials, a query or a fragment in it
  // would be carried into each call.
  if (u.hasUser || !u.rawQuery.empty() || !u.fragment.empty())
    return fail(apiError("SERVER_URL_INVALID", "服务端地址不能包含凭据、查询参数或片段"));
  if (u.scheme == "http") {
    if (!http::isLoopbackHost(u.hostname()))
      return fail(apiError("SERVER_URL_INSECURE", "远程服务端必须使用 HTTPS；HTTP 仅允许 localhost 开发地址"));
  } else if (u.scheme != "https") {
    return fail(apiError("SERVER_URL_INVALID", "服务端地址仅支持 HTTPS，或 localhost HTTP 开发地址"));
  }
  while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  // The path may just have lost its trailing slashes ("/v1//" becomes "/v1"), so a kept raw form
  // could disagree with it.
  u.rawPath.clear();
  u.forceQuery = false;
  return u;
}

namespace {

// The HTTP facility's default transport: proxies from the environment,
// 30 s dial, 10 s TLS handshake, keep-alive.
http::TransportOptions defaultTransportOptions() {
  http::TransportOptions o;
  o.proxy = http::environmentProxy();
  o.connectTimeout = milliseconds(30'000);
  o.tlsHandshakeTimeout = milliseconds(10'000);
  o.keepAliveSeconds = kKeepAliveSeconds;
  return o;
}

// The hardened transport of the HTTPS-only clients.
http::TransportOptions hardenedTransportOptions(std::string_view pem, const Seams& seams) {
  http::TransportOptions o;
  o.trust.onlyPem = std::string(pem);
  // An empty pem selects the system's roots, which is why privatePool must never hand on an empty
  // pool.
  if (pem.empty()) {
    o.trust.systemBundle = seams.systemRoots;
    o.proxy = http::environmentProxy();  // a private CA means no proxy at all
  }
  o.tls12Floor = true;
  o.http11Only = true;
  o.tlsHandshakeTimeout = kTLSHandshakeTimeout;
  o.connectTimeout = kDialTimeout;
  o.preferIPv4 = true;
  o.keepAliveSeconds = kKeepAliveSeconds;
  o.resolve = seams.resolve;
  return o;
}

Result<Route> makeRoute(std::string_view address, bool httpsOnly, std::string_view pem, const Seams& seams) {
  TRY(http::Url u, parseServerAddress(address));
  Route r;
  if (!httpsOnly) {
    r.http = http::Client(http::makeTransport(defaultTransportOptions()), kDevClientTimeout, http::RedirectPolicy{10});
  } else {
    // parseServerAddress also lets plain HTTP through for loopback hosts, so the HTTPS-only
    // clients need this check of their own.
    if (u.scheme != "https") return fail(apiError("SERVER_URL_INSECURE", "云端服务必须使用 HTTPS"));
    r.http = http::Client(http::makeTransport(hardenedTransportOptions(pem, seams)), kHTTPSClientTimeout,
                          http::RedirectPolicy{0});
  }
  // The text must be taken before u is moved into the route. AddFallback compares it to spot
  // duplicates.
  r.text = u.str();
  r.base = std::move(u);
  return r;
}

Result<std::string> privatePool(std::string_view pem) {
  int n = 0;
  std::string pool = http::pemCertificates(pem, &n);
  // A PEM text without a usable certificate is refused here. Passed on as an empty pool, it would
  // make hardenedTransportOptions trust the system's roots instead of the private CA.
  if (n == 0) return fail(apiError("SERVER_CA_INVALID", "云端服务证书配置无效"));
  return pool;
}

}  // namespace

Result<Client> Client::New(std::string_view address) {
  TRY(Route r, makeRoute(address, false, {}, {}));
  Client c;
  c.routes_.push_back(std::move(r));
  // The cell lives on the heap so that copies of the client point to the same one. Every factory
  // must set it, since activeIndex reads through it unchecked.
  c.active_ = std::make_shared<std::atomic<int>>(0);
  return c;
}

Result<Client> Client::NewPublicHTTPS(std::string_view address, const Seams& seams) {
  TRY(Route r, makeRoute(address, true, {}, seams));
  Client c;
  c.routes_.push_back(std::move(r));
  c.active_ = std::make_shared<std::atomic<int>>(0);
  c.seams_ = seams;
  return c;
}

Result<Client> Client::NewWithPrivateCA(std::string_view address, std::string_view caPEM, const Seams& seams) {
  TRY(std::string pool, privatePool(caPEM));
  TRY(Route r, makeRoute(address, true, pool, seams));
  Client c;
  c.routes_.push_back(std::move(r));
  c.active_ = std::make_shared<std::atomic<int>>(0);
  c.seams_ = seams;
  return c;
}

Client Client::WithTimeout(milliseconds d) const {
  Client c = *this;
  // Only the HTTP clients in the copy's own route list are replaced; the original keeps its
  // limits.
  for (auto& r : c.routes_) r.http = r.http.withTimeout(d);
  return c;
}

http::Client Client::DesktopDownloadsClient() const {
  return primary().http.withTimeout(kDownloadsClientTimeout).withRedirects(http::RedirectPolicy{0});
}

Status Client::AddFallback(std::string_view address, std::string_view caPEM) {
  Route r;
  // Both branches ask for HTTPS only, even when the primary route came from New with a loopback
  // HTTP address.
  if (!caPEM.empty()) {
    TRY(std::string pool, privatePool(caPEM));
    TRY(Route made, makeRoute(address, true, pool, seams_));
    r = std::move(made);
  } else {
    TRY(Route made, makeRoute(address, true, {}, seams_));
    r = std::move(made);
  }
  // Addresses are compared in normalised form, so one differing only by a trailing slash counts as
  // present. The certificates play no part in the comparison: the first entry for an address
  // stays.
  for (const auto& existing : routes_)
    if (existing.text == r.text) return {};
  routes_.push_back(std::move(r));
  return {};
}

int Client::activeIndex(int count) const {
  int i = active_->load();
  // An index outside the list falls back to the primary route, so callers can use the result as a
  // subscript as long as count is the size of their list.
  if (i < 0 || i >= count) return 0;
  return i;
}

std::string Client::ActiveServerURL() const { return routes_[activeIndex(RouteCount())].text; }

// Joins base and path with exactly one slash and splits at the first '?'. Base path "/v1" with
// "/users?b=2&a=1" gives "/v1/users?a=1&b=2". A query that cannot be parsed is an error, while a
// bare trailing '?' is dropped.
Result<std::string> endpointURLFor(const http::Url& route, std::string_view path) {
  auto q = path.find('?');
  std::string_view pathPart = path.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : path.substr(q + 1);
  http::Url u = route;
  std::string base = u.path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  while (!pathPart.empty() && pathPart.front() == '/') pathPart.remove_prefix(1);
  u.path = base + "/" + std::string(pathPart);
  u.rawPath.clear();
  if (!query.empty()) {
    auto parsed = http::parseQuery(query);
    if (!parsed) return fail(apiError("REQUEST_URL_INVALID", "请求地址无效"));
    u.rawQuery = http::encodeQuery(*parsed);
  }
  return u.str();
}

namespace {

struct Envelope {
  bool hasData = false;
  Json data;
  bool hasError = false;
  std::string code, message;
};

// The envelope of an answer; false when the body is not one.
bool readEnvelope(const std::string& body, Envelope& env) {
  auto parsed = json::parse(body);
  if (!parsed) return false;
  const Json& v = *parsed;
  // A body of JSON null counts as an envelope with neither data nor error: enough for a 2xx answer
  // when the caller wants no data.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  if (auto it = v.find("data"); it != v.end()) {
    // "data": null is treated like a missing field, so a caller with a sink gets RESPONSE_INVALID
    // rather than a null to decode.
    env.hasData = !it->is_null();
    env.data = *it;
  }
  if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    json::Fields f(*it, json::Mode::Lenient, false);
    if (!f.get("code", env.code) || !f.get("message", env.message)) return false;
    env.hasError = true;
  }
  return true;
}

}  // namespace

Status Client::request(const Context& ctx, std::string_view method, std::string_view path, std::string_view token,
                       const Json* body, const DataSink& out, const Headers& headers,
                       const RequestOptions& opts) const {
  // Built only to refuse a bad path before anything is sent. The text is dropped, because dispatch
  // receives the relative path and each route has its own base.
  TRY(std::string url, endpointURLFor(primary().base, path));
  (void)url;
  std::optional<std::string> encoded;
  if (body) encoded = json::encode(*body);

  // Caller headers under their canonical names, then the fixed ones.
  std::map<std::string, std::string> hs;
  for (const auto& [k, v] : headers) {
    // The token argument is the only source of Authorization. A header with CR or LF in its name
    // or value is left out, as it could break the header block into extra lines.
    if (utf8::equalFoldASCII(k, "Authorization")) continue;
    if (k.find_first_of("\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    hs[http::canonicalHeaderKey(k)] = v;
  }
  // Set after the caller's headers so that these values win over the caller's. The map holds one
  // value per canonical name, so of two spellings of a name the later one stays.
  hs["Accept"] = "application/json";
  if (encoded) hs["Content-Type"] = "application/json";
  if (!token.empty()) hs["Authorization"] = "Bearer " + std::string(token);

  DispatchRequest dr;
  dr.method = std::string(method);
  dr.path = std::string(path);
  dr.headers.assign(hs.begin(), hs.end());
  // Moves the body away, so the Content-Type test on encoded has to come earlier.
  dr.body = std::move(encoded);
  dr.perTryCap = opts.perTryCap;
  dr.timeLimit = opts.timeLimit;
  dr.loneRoute = opts.loneRoute;
  dr.noRedirect = opts.noRedirect;
  dr.maxBody = kMaxResponseBytes;
  Dispatched d = dispatch(ctx, dr);
  if (!d.answer) {
    // An APIError from dispatch goes back unchanged, ahead of the mapper. The mapper comes next,
    // and only when it has no opinion is the general error made, with the original failure as its
    // cause.
    if (d.err && asAPIError(*d.err)) return fail(*d.err);
    if (opts.connectionErrorMapper && d.err) {
      if (auto mapped = opts.connectionErrorMapper(*d.err, d.connected)) return fail(*mapped);
    }
    Error e = apiError("SERVER_UNAVAILABLE", "无法连接服务端，请确认服务已启动并检查网络");
    if (d.err) e.withCause(*d.err);
    return fail(e);
  }
  const http::Response& resp = *d.answer;
  const int status = resp.status;
  // Size and read errors are tested before parsing; otherwise a cut-off body would be reported as
  // invalid JSON.
  if (resp.bodyOverLimit) return fail(apiError("RESPONSE_TOO_LARGE", "服务端响应超过大小限制", status));
  if (resp.bodyError) return fail(apiError("RESPONSE_READ_FAILED", "读取服务端响应失败", status).withCause(*resp.bodyError));
  Envelope env;
  if (!readEnvelope(resp.body, env)) return fail(apiError("RESPONSE_INVALID", "服务端返回了无效响应", status));
  // An error object decides the outcome whatever the status, so a 200 answer carrying one still
  // fails.
  if (env.hasError) {
    std::string msg(utf8::trimSpace(env.message));
    if (msg.empty()) msg = "服务端请求失败";
    return fail(apiError(env.code, msg, status));
  }
  if (status >= 200 && status <= 299) {
    if (!out) return {};
    if (!env.hasData) return fail(apiError("RESPONSE_INVALID", "服务端响应缺少 data", status));
    if (auto st = out(env.data); !st) return fail(apiError("RESPONSE_INVALID", "服务端 data 格式无效", status));
    return {};
  }
  // Reached by an answer outside 200 to 299 whose body is a valid envelope without an error. A 502
  // with an HTML page ends earlier, as RESPONSE_INVALID with status 502.
  return fail(apiError("HTTP_ERROR", format("服务端请求失败（HTTP %d）", status), status));
}

}  // namespace tavio::apiclient
