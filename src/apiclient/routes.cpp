// Sending over the route list with failover, the connect-error rules, the
// health probe and the route selection.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "apiclient/client.h"
#include "core/format.h"

namespace tavio::apiclient {

namespace {

// These methods may be sent again after a connection was made. The comparison is case-sensitive,
// so "get" would count as not repeatable.
bool idempotent(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

bool isCertificateError(const Error& err) {
  auto* d = http::transportError(err);
  return d && d->kind == http::FailKind::Certificate;
}

bool isTimeoutError(const Error& err) {
  auto* d = http::transportError(err);
  return d && d->kind == http::FailKind::Timeout;
}

// Certificate failures and timeouts fall to the default and are refused. A DNS failure counts only
// when marked temporary, since a name that does not exist will not appear on a second try.
bool retryableLoginConnectionError(const Error& err) {
  auto* d = http::transportError(err);
  if (!d) return false;
  switch (d->kind) {
    case http::FailKind::DNS:
      return d->dnsTemporary;
    case http::FailKind::Network:
    case http::FailKind::EndOfStream:
      return true;
    default:
      return false;
  }
}

// The login rule widened by timeouts. A certificate failure stays final: a second try would most
// likely meet the same certificate.
bool retryableConnectError(const Error& err) {
  if (isCertificateError(err)) return false;
  if (isTimeoutError(err)) return true;
  return retryableLoginConnectionError(err);
}

// Tries the routes in turn and returns the first HTTP answer whatever its status, so a 500 also
// ends the failover. When no try is answered, `err` and `connected` describe the last one.
Dispatched Client::dispatch(const Context& ctx, const DispatchRequest& req) const {
  Dispatched out;
  const int count = RouteCount();
  const int start = activeIndex(count);
  std::vector<int> order;
  // The list is rotated to begin at the active route: with 3 routes and start 2 the order is 2, 0,
  // 1.
  for (int i = 0; i < count; ++i) order.push_back((i + start) % count);
  // A single route is listed twice, giving 0, 0. The loop knows the second entry as a repeat
  // because it equals the one before it.
  if (req.loneRoute && count == 1) order.push_back(order.front());

  std::optional<Error> lastErr;
  bool lastConnected = false;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k > 0) {
      if (ctx.done()) break;
      // Once a connection stood, a POST may already have been carried out, and sending it to
      // another route could do the work twice. If connecting itself failed, any method may move
      // on.
      if (lastConnected && !idempotent(req.method)) break;
      // Only a repeat of the same route needs a retryable error; moving to a different route does
      // not.
      if (order[k] == order[k - 1] && !(lastErr && retryableConnectError(*lastErr))) break;
    }
    const Route& route = routes_[order[k]];
    auto url = endpointURLFor(route.base, req.path);
    if (!url) {
      out.err = url.error();
      out.connected = false;
      return out;
    }
    http::Request hr;
    hr.method = req.method;
    hr.url = *url;
    hr.headers = req.headers;
    hr.body = req.body;
    hr.noRedirect = req.noRedirect;
    hr.maxBody = req.maxBody;
    bool connected = false;
    hr.onConnected = [&connected] { connected = true; };

    http::Client client = route.http;
    if (req.timeLimit.count() > 0) client = client.withTimeout(req.timeLimit);
    // The cap only ever shortens: with a cap of 10 s, a timeout of 30 s becomes 10 s and one of 5
    // s stays. A timeout of 0 counts as no limit, so it takes the cap too.
    if (req.perTryCap.count() > 0 && (client.timeout().count() == 0 || client.timeout() > req.perTryCap))
      client = client.withTimeout(req.perTryCap);

    auto resp = client.send(ctx, std::move(hr));
    if (resp) {
      setActive(order[k]);
      out.answer = std::move(*resp);
      out.connected = true;
      out.err.reset();
      return out;
    }
    auto* te = http::transportError(resp.error());
    if (!te) {
      // The request could not be made at all.
      out.err = apiError("REQUEST_CREATE_FAILED", "无法创建服务端请求");
      out.err->withCause(resp.error());
      out.connected = false;
      return out;
    }
    lastErr = resp.error();
    // Either the callback or the error's own flag is enough. The value decides at the next turn
    // whether a method that is not idempotent may go on.
    lastConnected = connected || te->connected;
  }
  out.err = lastErr;
  out.connected = lastConnected;
  return out;
}

Status Client::probeHealth(const Context& ctx, const Route& route) {
  TRY(std::string url, endpointURLFor(route.base, "api/v1/health"));
  http::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  req.maxBody = kMaxHealthBytes;
  // Redirects are turned off so that the answer comes from this route itself; a 3xx then fails the
  // status check below.
  http::Client client = route.http.withTimeout(kHealthProbeTimeout).withRedirects(http::RedirectPolicy{0});
  TRY(http::Response resp, client.send(ctx, std::move(req)));
  if (resp.status != 200) return fail(Error(format("health check returned HTTP %d", resp.status)));
  auto unexpected = [] { return fail(Error("health check returned an unexpected body")); };
  if (resp.bodyError || resp.bodyOverLimit) return unexpected();
  auto parsed = json::parse(resp.body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return unexpected();
  // A null body, or an object without `data`, leaves both texts empty and so fails the final
  // comparison.
  std::string status, service;
  if (parsed->is_object()) {
    auto it = parsed->find("data");
    if (it != parsed->end() && !it->is_null()) {
      if (!it->is_object()) return unexpected();
      json::Fields f(*it, json::Mode::Lenient, false);
      if (!f.get("status", status) || !f.get("service", service)) return unexpected();
    }
  }
  if (status != "ok" || service != "tavio-ai-server") return unexpected();
  return {};
}

// Probes all routes at once and makes the first healthy one to report the active route, so arrival
// decides, not the place in the list. With fewer than two routes it returns the primary's text
// without a probe.
Result<std::string> Client::SelectRoute(const Context& ctx) const {
  const int count = RouteCount();
  if (count < 2) return primary().text;
  Context probeCtx = ctx.withTimeout(kRouteSelectionTimeout);

  struct Probe {
    int index;
    std::optional<Error> err;
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Probe> items;
  };
  auto q = std::make_shared<Queue>();
  std::vector<std::jthread> workers;
  for (int i = 0; i < count; ++i) {
    // Everything is captured by value, so a worker touches no local of this function. Each pushes
    // exactly one Probe, healthy or not, which lets the loop below wait for `count` of them
    // without hanging.
    workers.emplace_back([q, i, probeCtx, route = routes_[i]] {
      auto st = probeHealth(probeCtx, route);
      std::lock_guard lk(q->mu);
      q->items.push_back(Probe{i, st ? std::nullopt : std::optional<Error>(st.error())});
      q->cv.notify_one();
    });
  }
  std::optional<Error> lastErr;
  Result<std::string> result = fail(Error("route selection ended without an answer"));
  for (int received = 0; received < count; ++received) {
    std::unique_lock lk(q->mu);
    q->cv.wait(lk, [&] { return !q->items.empty(); });
    Probe p = std::move(q->items.front());
    q->items.pop_front();
    lk.unlock();
    if (!p.err) {
      setActive(p.index);
      result = routes_[p.index].text;
      break;
    }
    lastErr = p.err;
  }
  // With no healthy route the caller gets the error of the probe that reported last.
  if (!result && lastErr) result = fail(*lastErr);
  // Ends the probes still running; their answers are dropped.
  probeCtx.cancel();
  // Destroying a jthread joins it. Without the cancel just before, a quick winner would still have
  // to wait for the slowest probe.
  workers.clear();
  return result;
}

}  // namespace tavio::apiclient
