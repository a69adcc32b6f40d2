#include "shell/browser_road.h"

#include <arpa/inet.h>

#include <cstdio>

#include "app/app.h"
#include "app/methods.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/format.h"
#include "core/id.h"
#include "core/json.h"
#include "shell/assets.h"
#include "shell/http_adapter.h"

namespace tavio::shell {

namespace {

constexpr std::size_t kKeptMessages = 64;
constexpr std::chrono::seconds kKeepAlive{15};
constexpr const char* kCookieName = "tavio_bridge";

bool isLoopback(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The value of one cookie of the Cookie header, or empty.
std::string cookieValue(const std::string& header, std::string_view name) {
  std::string_view h = header;
  while (!h.empty()) {
    auto semi = h.find(';');
    std::string_view part = h.substr(0, semi);
    h = semi == std::string_view::npos ? std::string_view() : h.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
  }
  return {};
}

void refuse(httplib::Response& res, int status) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(status == 405 ? "method not allowed\n" : "forbidden\n", "text/plain; charset=utf-8");
}

void commonHeaders(httplib::Response& res) {
  if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
}

}  // namespace

// ---- HeadlessHost ----

Status HeadlessHost::clipboardSetText(const std::string& text) {
  std::lock_guard lock(mu_);
  clipboard_ = text;
  return {};
}

// Nothing can be opened without a display: the answer names what the user
// may open by hand.
Status HeadlessHost::openURL(const std::string& url) {
  return fail(format("当前为浏览器访问模式，无法打开系统浏览器，请手动访问：%s", url));
}
Status HeadlessHost::openPath(const std::string& path) {
  return fail(format("当前为浏览器访问模式，无法打开文件管理器：%s", path));
}

void HeadlessHost::push(std::string msg) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    messages_.push_back(std::move(msg));
    if (messages_.size() > kKeptMessages) messages_.pop_front();
    ++next_;
  }
  cv_.notify_all();
}

void HeadlessHost::emit(const std::string& name, const std::string& dataJson) {
  auto data = json::parse(dataJson);
  Json m = Json::object();
  m["name"] = name;
  m["data"] = data ? *data : Json();
  push(json::encode(m));
}

void HeadlessHost::fileDrop(double x, double y, const std::vector<std::string>& paths) {
  Json m = Json::object();
  m["drop"] = Json{{"x", x}, {"y", y}, {"paths", paths}};
  push(json::encode(m));
}

std::optional<std::string> HeadlessHost::nextMessage(std::uint64_t& cursor, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return closed_ || cursor < next_; })) return std::nullopt;
  if (closed_) return std::nullopt;
  std::uint64_t oldest = next_ - messages_.size();
  if (cursor < oldest) cursor = oldest;  // lost messages: loss is tolerable
  std::string m = messages_[static_cast<std::size_t>(cursor - oldest)];
  ++cursor;
  return m;
}

std::uint64_t HeadlessHost::cursorNow() const {
  std::lock_guard lock(mu_);
  return next_;
}

void HeadlessHost::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void HeadlessHost::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

bool HeadlessHost::quitRequested() const {
  std::lock_guard lock(mu_);
  return quit_;
}

void HeadlessHost::waitForQuit() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return quit_ || closed_; });
}

// ---- BrowserRoad ----

bool BrowserRoad::takeTicket(std::string_view ticket) {
  std::lock_guard lock(ticketMu_);
  if (ticket_.empty() || std::chrono::steady_clock::now() > ticketDeadline_) return false;
  if (!crypto::constantTimeEqual(ticket, ticket_)) return false;
  ticket_.clear();  // single use
  return true;
}

std::string BrowserRoad::ticketURL() const {
  std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  std::lock_guard lock(const_cast<std::mutex&>(ticketMu_));
  return "http://" + host + ":" + std::to_string(port_) + "/__tavio/ticket/" + ticket_;
}

Result<std::unique_ptr<BrowserRoad>> BrowserRoad::start(app::App& app, const AssetHandler& assets,
                                                        std::shared_ptr<HeadlessHost> host,
                                                        const std::string& address, int port) {
  if (!isLoopback(address)) return fail("页面服务只能监听本机回环地址");
  std::unique_ptr<BrowserRoad> road(new BrowserRoad());
  road->host_ = std::move(host);
  road->address_ = address;
  road->secret_ = randomHex(32);
  road->ticket_ = randomHex(32);
  road->ticketDeadline_ = std::chrono::steady_clock::now() + clock::scaled(kTicketLifetime);
  road->svr_ = std::make_unique<httplib::Server>();
  auto& svr = *road->svr_;
  useManyThreads(svr);
  svr.set_payload_max_length(64u << 20);
  BrowserRoad* self = road.get();

  std::vector<std::string> names = app.methods().names();
  std::string bridge = bridgeScript({"http", names, ""});

  auto handler = [self, &app, &assets, bridge](const httplib::Request& req, httplib::Response& res) {
    disableLibraryRanges(req);
    std::string hostName = self->address_.find(':') != std::string::npos ? "[" + self->address_ + "]" : self->address_;
    std::string origin = "http://" + hostName + ":" + std::to_string(self->port_);
    if (req.get_header_value("Host") != hostName + ":" + std::to_string(self->port_)) return refuse(res, 403);

    constexpr std::string_view ticketPrefix = "/__tavio/ticket/";
    if (req.path.rfind(ticketPrefix, 0) == 0) {
      if (req.method != "GET" || !self->takeTicket(std::string_view(req.path).substr(ticketPrefix.size())))
        return refuse(res, 403);
      res.status = 303;
      res.set_header("Set-Cookie", std::string(kCookieName) + "=" + self->secret_ +
                                       "; Path=/; HttpOnly; SameSite=Strict");
      res.set_header("Location", "/");
      commonHeaders(res);
      return;
    }
    if (!crypto::constantTimeEqual(cookieValue(req.get_header_value("Cookie"), kCookieName), self->secret_))
      return refuse(res, 403);
    // Cross-origin requests are never answered for the page's own use.
    std::string reqOrigin = req.get_header_value("Origin");
    if (!reqOrigin.empty() && reqOrigin != origin) return refuse(res, 403);
    if (req.method == "OPTIONS") return refuse(res, 405);

    constexpr std::string_view callPrefix = "/__tavio/call/";
    if (req.path.rfind(callPrefix, 0) == 0) {
      if (req.method != "POST") return refuse(res, 405);
      if (reqOrigin != origin || req.get_header_value("X-Tavio-Bridge") != "1") return refuse(res, 403);
      auto out = app.call(std::string_view(req.path).substr(callPrefix.size()), req.body);
      res.set_content(callReply(out), "application/json");
      commonHeaders(res);
      return;
    }
    if (req.path == "/__tavio/bridge.js") {
      if (req.method != "GET" && req.method != "HEAD") return refuse(res, 405);
      res.set_content(bridge, "text/javascript; charset=utf-8");
      commonHeaders(res);
      return;
    }
    if (req.path == "/__tavio/events") {
      if (req.method != "GET") return refuse(res, 405);
      commonHeaders(res);
      auto host = self->host_;
      // A new stream starts after the messages already sent.
      auto cursor = std::make_shared<std::uint64_t>(host->cursorNow());
      res.set_chunked_content_provider("text/event-stream", [host, cursor](std::size_t, httplib::DataSink& sink) {
        if (host->quitRequested()) return false;
        auto msg = host->nextMessage(*cursor, kKeepAlive);
        std::string chunk = msg ? "data: " + *msg + "\n\n" : std::string(": keep-alive\n\n");
        if (!msg && host->quitRequested()) return false;
        return sink.write(chunk.data(), chunk.size());
      });
      return;
    }
    if (req.path.rfind("/__tavio/", 0) == 0) {
      writeAssetResponse(app::textResponse(404, "404 page not found"), res);
      commonHeaders(res);
      return;
    }
    auto areq = toAssetRequest(req, req.path);
    app::AssetResponse a = assets.handle(areq);
    if ((req.path == "/" || req.path == "/index.html") && a.status == 200) {
      // The bridge comes first, before any page script.
      std::string page = a.body;
      auto at = page.find("<head>");
      if (at != std::string::npos) page.insert(at + 6, "\n  <script src=\"/__tavio/bridge.js\"></script>");
      a.body = page;
      a.contentLength = static_cast<std::int64_t>(page.size());
      if (req.method == "HEAD") a.body.clear();
      a.setHeader("Content-Security-Policy", pagePolicy());
      a.setHeader("Cache-Control", "no-store");
    }
    writeAssetResponse(a, res);
    commonHeaders(res);
  };
  routeAllMethods(svr, handler);

  bool bound = port == 0 ? (road->port_ = svr.bind_to_any_port(address)) > 0 : svr.bind_to_port(address, port);
  if (port != 0 && bound) road->port_ = port;
  if (!bound) return fail(format("无法监听页面服务地址 %s:%d", address, port));
  road->thread_ = std::thread([self] { self->svr_->listen_after_bind(); });
  return road;
}

void BrowserRoad::stop() {
  if (host_) host_->close();
  if (svr_) svr_->stop();
  if (thread_.joinable()) thread_.join();
}

BrowserRoad::~BrowserRoad() { stop(); }

}  // namespace tavio::shell
