// The shared client, the session token, sign-in and the saved session.
#include "apiclient/cloud.h"

#include <cstdio>
#include <ctime>

#include "apiclient/auth.h"
#include "config/session.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/format.h"

namespace tavio::apiclient {

// ---- log ----

namespace {
// Builds the cloud client with its routes, then runs sign-in, logout and session restore on top of
// it. startRouteSelection() needs a client from attach() and uses the context given to
// configure(); operations get the client from api(), which waits for a running selection. The
// token lives behind hooks, which are copied under setupMu_ and called after it is released.
// sessionMu_ keeps the token and the saved session in step during password login, logout and
// restore.
std::mutex g_logMu;
std::function<void(std::string_view)> g_logSink;
}  // namespace

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(g_logMu);
  g_logSink = std::move(sink);
}

// The sink runs with g_logMu held, so it must not call logLine or setLogSink itself: the mutex is
// not recursive.
void logLine(std::string_view message) {
  std::lock_guard lk(g_logMu);
  if (g_logSink) {
    g_logSink(message);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  // A string_view need not end in a null byte, so the precision argument limits how much is
  // printed.
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(message.size()), message.data());
}

// ---- construction ----

SessionStore sessionFileStore() {
  return SessionStore{[](std::string_view server, std::string_view token) { return config::SaveSession(server, token); },
                      [](std::string_view server) { return config::LoadSession(server); },
                      [] { return config::ClearSession(); }};
}

BuiltClient buildClient(const RouteSettings& rs, std::string_view configuredServerURL, const Seams& seams) {
  // Placeholder only: each path that reaches the check below assigns a real result first.
  Result<Client> made = fail(Error("API 客户端尚未初始化"));
  // A built-in address wins; the configured address is used only when there is none.
  if (!rs.builtinServerURL.empty()) {
    if (!rs.builtinCA.empty()) {
      auto pem = crypto::base64Decode(rs.builtinCA);
      if (!pem) return BuiltClient{nullptr, "illegal base64 data in the built-in certificate authority"};
      made = Client::NewWithPrivateCA(rs.builtinServerURL, *pem, seams);
    } else {
      made = Client::NewPublicHTTPS(rs.builtinServerURL, seams);
    }
  } else {
    made = Client::New(configuredServerURL);
  }
  if (!made) return BuiltClient{nullptr, made.error().message()};
  return BuiltClient{std::make_shared<Client>(std::move(*made)), ""};
}

void addCloudFallbacks(Client& c, const RouteSettings& rs) {
  if (!rs.directURL.empty()) {
    auto ca = crypto::base64Decode(rs.directCA);
    // Without a certificate that decodes to something non-empty, the direct route is left out and
    // the client keeps its other routes.
    if (!ca || ca->empty()) {
      logLine("direct cloud address ignored: invalid bundled CA");
    } else if (auto st = c.AddFallback(rs.directURL, *ca); !st) {
      logLine(format("direct cloud address ignored: %v", st.error()));
    }
  }
  // The comparison is on the exact text of the active address, so the legacy route joins only a
  // client that currently points at production.
  if (!rs.productionURL.empty() && c.ActiveServerURL() == rs.productionURL) {
    if (auto st = c.AddFallback(rs.legacyURL); !st) logLine(format("legacy cloud address ignored: %v", st.error()));
  }
}

// ---- the service ----

Cloud::~Cloud() {
  // Destruction waits here for a probe that is still running, before the other members go away.
  if (selection_.joinable()) selection_.join();
}

void Cloud::configure(CloudHooks hooks) {
  std::lock_guard lk(setupMu_);
  // A starter plugged in earlier stays unless the new hooks bring one.
  if (!hooks.startMediaToolsDownload) hooks.startMediaToolsDownload = std::move(hooks_.startMediaToolsDownload);
  hooks_ = std::move(hooks);
}

void Cloud::setMediaToolsStarter(std::function<void()> start) {
  std::lock_guard lk(setupMu_);
  hooks_.startMediaToolsDownload = std::move(start);
}

void Cloud::attach(std::shared_ptr<Client> client, std::string initErr) {
  std::lock_guard lk(setupMu_);
  client_ = std::move(client);
  initErr_ = std::move(initErr);
}

std::shared_future<void> Cloud::startRouteSelection() {
  std::lock_guard lk(setupMu_);
  // The future is invalid without a client or with a single route. Once a selection has started,
  // later calls get the same future, so it runs at most once.
  if (!client_ || client_->RouteCount() < 2 || routeReady_.valid()) return routeReady_;
  auto done = std::make_shared<std::promise<void>>();
  routeReady_ = done->get_future().share();
  // The thread holds its own references to the client and the promise and does not touch this
  // object, so a later attach() cannot pull the client from under it.
  selection_ = std::jthread([client = client_, ctx = hooks_.ctx, done] {
    auto chosen = client->SelectRoute(ctx);
    if (!chosen)
      logLine(format("cloud address probe failed, keeping %s: %v", client->ActiveServerURL(), chosen.error()));
    else
      logLine(format("cloud address selected: %s", *chosen));
    // Set after a failed probe too; otherwise callers of api() would sit out the whole wait each
    // time.
    done->set_value();
  });
  return routeReady_;
}

Result<std::shared_ptr<Client>> Cloud::api() const {
  std::shared_ptr<Client> c;
  std::string err;
  std::shared_future<void> ready;
  {
    std::lock_guard lk(setupMu_);
    c = client_;
    err = initErr_;
    ready = routeReady_;
  }
  // The outcome of the wait is ignored: after a timeout the caller still gets the client, on
  // whichever route it has then. The lock is already released, so a slow probe does not block
  // configure() or token().
  if (c && ready.valid()) ready.wait_for(clock::scaled(kRouteReadyWait));
  if (!c) return fail(Error(err.empty() ? std::string("API 客户端尚未初始化") : format("API 客户端不可用：%s", err)));
  return c;
}

std::shared_ptr<Client> Cloud::client() const {
  std::lock_guard lk(setupMu_);
  return client_;
}

std::string Cloud::token() const {
  std::function<std::string()> get;
  {
    // The hook is only copied under the lock. Called inside it, a hook that used this object again
    // would deadlock.
    std::lock_guard lk(setupMu_);
    get = hooks_.token;
  }
  return get ? get() : std::string();
}

Result<std::string> Cloud::currentToken() const {
  std::string t = token();
  if (t.empty()) return fail(apiError("AUTH_REQUIRED", "请先登录"));
  return t;
}

void Cloud::setToken(std::string t) const {
  std::function<void(std::string)> set;
  {
    std::lock_guard lk(setupMu_);
    set = hooks_.setToken;
  }
  if (set) set(std::move(t));
}

void Cloud::clearTokenIfUnauthorized(const Error& err) const {
  // Other failures, such as a 500 or a lost connection, keep the token. The saved session is not
  // touched here.
  if (hasHTTPStatus(err, 401)) setToken("");
}

Context Cloud::context() const {
  std::lock_guard lk(setupMu_);
  return hooks_.ctx;
}

bool Cloud::cloudEdition() const {
  std::lock_guard lk(setupMu_);
  return hooks_.cloudEdition;
}

std::optional<std::string> Cloud::sessionKey() const {
  std::function<std::optional<std::string>()> server;
  std::string production, legacy;
  {
    std::lock_guard lk(setupMu_);
    server = hooks_.serverURL;
    production = hooks_.productionURL;
    legacy = hooks_.legacyURL;
  }
  if (!server) return std::nullopt;
  auto key = server();
  // With production A and legacy B, a configuration naming A saves and loads its session under B.
  // Other addresses are their own key.
  if (key && !production.empty() && *key == production) return legacy;
  return key;
}

namespace {
void callHook(const std::function<void()>& f) {
  // Calling an empty std::function throws, so hooks left unset are skipped.
  if (f) f();
}
}  // namespace

Result<SMSResult> Cloud::SendLoginSMS(std::string_view phone) {
  TRY(auto c, api());
  return apiclient::SendLoginSMS(*c, context(), phone);
}

Result<LoginResponse> Cloud::Login(std::string_view phone, std::string_view code) {
  TRY(auto c, api());
  TRY(DeviceInfo device, DeviceIdentity());
  TRY(LoginResult r, apiclient::Login(*c, context(), phone, code, device));
  // An empty token means signed out, so it is refused before it can replace the current one.
  if (r.token.empty()) return fail(apiError("RESPONSE_INVALID", "登录响应缺少令牌"));
  setToken(r.token);
  return LoginResponse{r.profile, "登录成功"};
}

Result<LoginResponse> Cloud::LoginWithPassword(std::string_view phone, std::string_view password) {
  return authenticateAccount(phone, password, false);
}

Result<LoginResponse> Cloud::RegisterAccount(std::string_view phone, std::string_view password) {
  return authenticateAccount(phone, password, true);
}

Result<LoginResponse> Cloud::authenticateAccount(std::string_view phone, std::string_view password, bool registering) {
  TRY(auto c, api());
  TRY(DeviceInfo device, DeviceIdentity());
  TRY(LoginResult r, AuthenticateAccount(*c, context(), phone, password, device, registering));
  // The profile must carry the same phone text that was sent, or the answer is rejected before any
  // state changes.
  if (r.token.empty() || r.profile.user_id <= 0 || r.profile.phone != phone)
    return fail(apiError("RESPONSE_INVALID", "认证响应缺少有效账号或令牌"));
  CloudHooks h;
  {
    std::lock_guard lk(setupMu_);
    h = hooks_;
  }
  std::optional<Error> saveErr;
  {
    // Held across both steps so that a logout cannot fall between setting the token and saving it.
    std::lock_guard lk(sessionMu_);
    setToken(r.token);
    if (h.cloudEdition) {
      if (auto key = sessionKey()) {
        auto st = h.sessions.save ? h.sessions.save(*key, r.token) : Status{};
        // A failed save does not undo the sign-in; it only adds a sentence to the notice.
        if (!st) saveErr = st.error();
      }
      callHook(h.startMediaToolsDownload);
    }
  }
  if (h.cloudEdition) callHook(h.startScheduler);
  std::string notice = registering ? "注册成功" : "登录成功";
  if (saveErr) notice += "，本次登录未能保存在此电脑";
  return LoginResponse{r.profile, notice};
}

Status Cloud::Logout() {
  CloudHooks h;
  {
    std::lock_guard lk(setupMu_);
    h = hooks_;
  }
  std::lock_guard lk(sessionMu_);
  // Cleared first, so the user is signed out in memory even when removing the saved session fails
  // and that error is returned.
  setToken("");
  if (!h.cloudEdition) return {};
  callHook(h.stopScheduler);
  if (sessionKey() && h.sessions.clear) return h.sessions.clear();
  return {};
}

Result<Profile> Cloud::GetUserProfile() {
  TRY(auto c, api());
  TRY(std::string t, currentToken());
  auto p = apiclient::GetUserProfile(*c, context(), t);
  if (!p) clearTokenIfUnauthorized(p.error());
  return p;
}

Result<std::optional<Profile>> Cloud::RestoreSession() {
  CloudHooks h;
  {
    std::lock_guard lk(setupMu_);
    h = hooks_;
  }
  auto key = sessionKey();
  if (!h.cloudEdition || !key || !h.sessions.load) return std::optional<Profile>();
  // Held through the profile request as well, so a password login or logout waits until the
  // restore has finished.
  std::lock_guard lk(sessionMu_);
  TRY(std::string saved, h.sessions.load(*key));
  if (saved.empty()) return std::optional<Profile>();
  TRY(auto c, api());
  auto p = apiclient::GetUserProfile(*c, h.ctx, saved);
  if (!p) {
    // The server no longer accepts the token, so the saved copy is removed and the result is "no
    // session", not an error. Other failures keep it for a later attempt.
    if (hasHTTPStatus(p.error(), 401)) {
      if (h.sessions.clear) TRY_STATUS(h.sessions.clear());
      return std::optional<Profile>();
    }
    return fail(p.error());
  }
  if (p->user_id <= 0 || p->phone.empty()) return fail(Error("保存的登录会话无法验证"));
  // The saved token becomes current only after the server has returned a usable profile for it.
  setToken(saved);
  callHook(h.startMediaToolsDownload);
  callHook(h.startScheduler);
  return std::optional<Profile>(*p);
}

}  // namespace tavio::apiclient
