// Health, sign-in (SMS code and password), registration, profile, client
// configuration and capabilities.
#include <algorithm>
#include <charconv>
#include <vector>

#include "core/crypto.h"
#include "core/format.h"
#include "core/id.h"
#include "core/utf8.h"
#include "service.h"

namespace tavio::demo {

namespace {

constexpr std::int64_t kSmsValidSeconds = 300;
constexpr std::int64_t kSmsResendSeconds = 60;
// Wrong codes are not counted: the demo edition answers its code to whoever
// asks, so a bound on guesses would guard nothing asking does not give, and
// the only use anybody could make of it is to spend the owner's code.

// Each password attempt costs a slow hash, and the hashes share a few slots.
// A phone may fail a few times in a row; past them each further failure
// pauses its password sign-in, a little longer each time up to a minute
// (SMS sign-in stays open). Only the phone's own failures count: not those
// for other phones, nor those from the same address (every local client
// shares one, and any local process may choose its own).
constexpr int kFreeFailures = 5;
constexpr std::int64_t kFirstPauseSeconds = 5;
constexpr std::int64_t kLongestPauseSeconds = 60;
// A phone's failures are forgotten this long after its last one.
constexpr std::int64_t kFailureMemorySeconds = 15 * 60;
// Phones whose failures are kept at most; the longest forgotten go first.
constexpr std::size_t kAttemptRecords = 100000;

bool validPhone(const std::string& p) {
  if (p.size() != 11 || p[0] != '1') return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return true;
}

ApiResult<std::string> phoneOf(const Json& body) {
  auto phone = bodyString(body, "phone", true, 64);
  if (!phone) return phone;
  std::string p = utf8::trim(*phone);
  if (!validPhone(p)) return apiFail(400, "PHONE_INVALID", "请输入有效的 11 位手机号");
  return p;
}

// A wait as a user reads it: its seconds under a minute, else whole minutes
// (rounded up, so that the wait has ended when they are over).
std::string waitText(std::int64_t seconds) {
  if (seconds < 60) return format("%d 秒", std::max<std::int64_t>(seconds, 1));
  return format("%d 分钟", (seconds + 59) / 60);
}

// A password call while its phone's password sign-in pauses.
ApiError passwordPaused(std::int64_t seconds) {
  return {429, "LOGIN_RATE_LIMITED", format("密码登录尝试过于频繁，请 %s后重试或使用验证码登录", waitText(seconds))};
}

std::string codeHash(const std::string& phone, const std::string& code) {
  return crypto::sha256Hex(phone + ":" + code);
}

std::string nonceProof(const std::string& key, const httplib::Request& req) {
  if (!req.has_param("nonce")) return {};
  std::string nonce = req.get_param_value("nonce");
  if (nonce.empty() || nonce.size() > 256) return {};
  return sign(key, nonce);
}

}  // namespace

ApiResult<Json> Service::health(Call& c) {
  Json data = {{"status", "ok"}, {"service", kService}, {"demo", cfg_.demo}};
  if (std::string proof = nonceProof(secrets_.healthKey, c.req); !proof.empty()) data["proof"] = proof;
  return data;
}

ApiResult<Json> Service::smsSend(Call& c) {
  TRY(auto phone, phoneOf(c.body));
  if (!cfg_.demo) return apiFail(503, "SMS_UNAVAILABLE", "当前服务未开通短信验证码，请使用密码登录");
  std::int64_t now = unixNow();
  SmsCode code{phone, codeHash(phone, secrets_.smsCode), now + kSmsValidSeconds, now};
  // Within the resend wait the code still in force is answered again, not a
  // new one: whoever else asks for the phone's code, its owner gets it (the
  // answer stands in for the message to the owner's phone). An expired code
  // gives way to a new one at once.
  auto held = store_->claimSmsSend(code, kSmsResendSeconds);
  if (!held) return std::unexpected(internalError(held.error()));
  return Json{{"dev_code", secrets_.smsCode},
              {"notice", "演示环境不发送短信，验证码显示在登录框下方"},
              {"expires_in", held->expiresAt - now},
              {"resend_after", std::max<std::int64_t>(held->lastSentAt + kSmsResendSeconds - now, 1)}};
}

ApiResult<Json> Service::issueSession(const User& u, const Json& body) {
  auto fingerprint = bodyString(body, "device_fingerprint", false, 256);
  auto name = bodyString(body, "device_name", false, 512);
  auto platform = bodyString(body, "platform", false, 64);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  if (!name) return std::unexpected(name.error());
  if (!platform) return std::unexpected(platform.error());
  std::int64_t now = unixNow();
  Session s{randomHex(16), u.id, now + cfg_.tokenTTLSeconds, false};
  if (auto st = store_->createSession(s, *fingerprint, *name, *platform); !st)
    return std::unexpected(internalError(st.error()));
  std::string token = signToken({u.id, u.phone, s.sid, now, s.expiresAt}, secrets_.jwtSecret);
  return Json{{"token", token}, {"profile", {{"user_id", u.id}, {"phone", u.phone}}}};
}

bool HashGate::enter() {
  std::unique_lock lock(mu_);
  if (inside_ >= running_) {
    if (queued_ >= waiting_) return false;
    ++queued_;
    freed_.wait(lock, [&] { return inside_ < running_; });
    --queued_;
  }
  ++inside_;
  return true;
}

void HashGate::leave() {
  {
    std::lock_guard lock(mu_);
    --inside_;
  }
  freed_.notify_one();
}

std::int64_t Service::claimPasswordAttempt(const std::string& phone) {
  const std::int64_t now = unixNow();
  std::lock_guard lock(attemptsMu_);
  if (attempts_.size() >= kAttemptRecords) {
    std::erase_if(attempts_, [&](const auto& kv) { return now - kv.second.last >= kFailureMemorySeconds; });
    if (attempts_.size() >= kAttemptRecords) {
      std::vector<std::int64_t> lasts;
      lasts.reserve(attempts_.size());
      for (const auto& kv : attempts_) lasts.push_back(kv.second.last);
      auto middle = lasts.begin() + static_cast<std::ptrdiff_t>(lasts.size() / 2);
      std::nth_element(lasts.begin(), middle, lasts.end());
      std::erase_if(attempts_, [&](const auto& kv) { return kv.second.last <= *middle; });
    }
  }
  auto it = attempts_.find(phone);
  if (it != attempts_.end() && now - it->second.last >= kFailureMemorySeconds) attempts_.erase(it);
  Attempts& a = attempts_[phone];
  if (a.pausedUntil > now) return a.pausedUntil - now;
  ++a.failures;
  a.last = now;
  if (a.failures >= kFreeFailures) {
    const int past = std::min(a.failures - kFreeFailures, 8);
    a.pausedUntil = now + std::min(kFirstPauseSeconds << past, kLongestPauseSeconds);
  }
  return 0;
}

void Service::passwordAttemptSucceeded(const std::string& phone) {
  std::lock_guard lock(attemptsMu_);
  attempts_.erase(phone);
}

void Service::passwordAttemptNotMade(const std::string& phone) {
  std::lock_guard lock(attemptsMu_);
  auto it = attempts_.find(phone);
  if (it == attempts_.end()) return;
  if (--it->second.failures <= 0) attempts_.erase(it);
  else if (it->second.failures < kFreeFailures) it->second.pausedUntil = 0;
}

ApiResult<Json> Service::login(Call& c) {
  TRY(auto phone, phoneOf(c.body));
  const bool byPassword = c.body.contains("password");
  if (byPassword) {
    TRY(auto password, bodyString(c.body, "password", true, 1024));
    // Counted before the hash, so that attempts made side by side count too.
    if (std::int64_t seconds = claimPasswordAttempt(phone)) return std::unexpected(passwordPaused(seconds));
    auto user = store_->userByPhone(phone);
    if (!user) return std::unexpected(internalError(user.error()));
    const User* u = *user ? &**user : nullptr;
    bool ok = false;
    {
      HashGate::Turn turn(hashing_);
      if (!turn) {
        passwordAttemptNotMade(phone);
        return std::unexpected(serverBusy());
      }
      ok = u && !u->passwordHash.empty() &&
           checkPassword(password, {u->passwordHash, u->passwordSalt, u->kdfIterations});
      if (!u) hashPassword(password);  // same cost whether or not the phone has an account
    }
    if (!ok) return apiFail(401, "INVALID_CREDENTIALS", "手机号或密码错误");
    passwordAttemptSucceeded(phone);
    return issueSession(*u, c.body);
  }

  TRY(auto code, bodyString(c.body, "code", true, 64));
  if (!cfg_.demo) return apiFail(503, "SMS_UNAVAILABLE", "当前服务未开通短信验证码，请使用密码登录");
  auto sent = store_->smsCode(phone);
  if (!sent) return std::unexpected(internalError(sent.error()));
  // A wrong code is answered as wrong and changes nothing of the code in
  // force, whoever sends it and however often.
  bool ok = *sent && (*sent)->expiresAt > unixNow() &&
            crypto::constantTimeEqual(codeHash(phone, utf8::trim(code)), (*sent)->codeHash);
  if (!ok) return apiFail(401, "SMS_CODE_INVALID", "验证码错误或已过期，请重新获取");
  auto user = store_->userByPhone(phone);
  if (!user) return std::unexpected(internalError(user.error()));
  if (!*user) {
    User fresh;
    fresh.phone = phone;
    auto made = store_->createUser(fresh);
    if (!made) return std::unexpected(internalError(made.error()));
    if (!*made) user = store_->userByPhone(phone);  // made by a concurrent login
    else user = std::move(made);
    if (!user || !*user) return std::unexpected(internalError(Error("user vanished")));
  }
  return issueSession(**user, c.body);
}

ApiResult<Json> Service::registerAccount(Call& c) {
  TRY(auto phone, phoneOf(c.body));
  TRY(auto password, bodyString(c.body, "password", true, 1024));
  if (password.size() < 10 || password.size() > 72) return apiFail(400, "PASSWORD_INVALID", "密码长度须为 10 至 72 字节");
  auto exists = [] { return apiFail(409, "PHONE_EXISTS", "该手机号已注册，请直接登录"); };
  // A phone that has an account is refused before any hash.
  auto existing = store_->userByPhone(phone);
  if (!existing) return std::unexpected(internalError(existing.error()));
  if (*existing) return exists();
  // Bounded as password sign-in is: the phone's allowance, then a hash slot.
  if (std::int64_t seconds = claimPasswordAttempt(phone)) return std::unexpected(passwordPaused(seconds));
  PasswordHash h;
  {
    HashGate::Turn turn(hashing_);
    if (!turn) {
      passwordAttemptNotMade(phone);
      return std::unexpected(serverBusy());
    }
    h = hashPassword(password);
  }
  User u;
  u.phone = phone;
  u.passwordHash = h.hashHex;
  u.passwordSalt = h.saltHex;
  u.kdfIterations = h.iterations;
  auto made = store_->createUser(u);
  if (!made) return std::unexpected(internalError(made.error()));
  passwordAttemptSucceeded(phone);
  if (!*made) return exists();  // made by a registration side by side
  return issueSession(**made, c.body);
}

ApiResult<Json> Service::profile(Call& c) {
  return Json{{"user_id", c.caller.user->id}, {"phone", c.caller.user->phone}};
}

ApiResult<Json> Service::clientConfig(Call& c) {
  std::int64_t asked = 0;
  if (c.req.has_param("revision")) {
    std::string v = c.req.get_param_value("revision");
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), asked);
    if (ec != std::errc() || p != v.data() + v.size() || asked < 0)
      return std::unexpected(badRequest("revision 必须是非负整数"));
  }
  if (asked == catalog_.configRevision)
    return Json{{"schema", 1}, {"revision", catalog_.configRevision}, {"unchanged", true}};
  return Json{{"schema", 1}, {"revision", catalog_.configRevision}, {"config", catalog_.config}};
}

// ---------------------------------------------------------------------------
// Capabilities.

std::string Service::capabilityMessage(const std::string& id) {
  const Capability& cap = catalog_.capabilities[id];
  if (!cap.enabled) return cap.message.empty() ? std::string("服务端尚未开放此功能") : cap.message;
  if (cfg_.configuredModel && id == "text" && !cfg_.textModel) return "文本" + cfg_.textModelProblem;
  if (cfg_.configuredModel && id == "vision" && !cfg_.visionModel) return "视觉" + cfg_.visionModelProblem;
  if (id == "video" && cfg_.ffmpeg.empty()) return "演示服务缺少 ffmpeg，无法生成视频";
  return {};
}

bool Service::capabilityUsable(const std::string& id) { return capabilityMessage(id).empty(); }

ApiError Service::capabilityRefusal(const std::string& id) {
  return {403, "CAPABILITY_DISABLED", capabilityMessage(id)};
}

Json Service::capabilityData(const Caller& caller) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"text", "文本模型"}, {"vision", "视觉模型"}, {"video", "视频生成"}, {"video_edit", "视频编辑"}};
  Json list = Json::array();
  Json data = Json::object();
  for (auto [id, label] : kLabels) {
    std::string message = capabilityMessage(id);
    data[id] = message.empty();
    list.push_back({{"id", id}, {"label", label}, {"state", message.empty() ? "available" : "unavailable"},
                    {"message", message}});
  }
  data["signed_in"] = caller.signedIn();
  data["demo"] = cfg_.demo;
  data["capabilities"] = list;
  std::string notice = catalog_.notice;
  if (cfg_.configuredModel && catalog_.notice.find("演示") != std::string::npos) notice = "已接入客户测试模型";
  if (!caller.signedIn()) notice = "请先登录后使用 AI 功能";
  data["notice"] = notice;
  data["video_profiles"] = catalog_.videoProfiles;
  return data;
}

ApiResult<Json> Service::capabilities(Call& c) {
  Json data = capabilityData(c.caller);
  if (std::string proof = nonceProof(secrets_.healthKey, c.req); !proof.empty()) data["proof"] = proof;
  return data;
}

}  // namespace tavio::demo
