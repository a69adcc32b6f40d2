// Health, sign-in (SMS code and password), registration, profile, client
// configuration and capabilities.
#include <algorithm>
#include <charconv>

#include "core/crypto.h"
#include "core/format.h"
#include "core/id.h"
#include "core/utf8.h"
#include "service.h"

namespace tavio::demo {

namespace {

constexpr std::int64_t kSmsValidSeconds = 300;
constexpr std::int64_t kSmsResendSeconds = 60;
constexpr int kSmsMaxAttempts = 5;
// Each password attempt costs a slow hash: one source, and one phone, may
// make only a few in a window; past them password logins are refused at
// once until the window ends (SMS sign-in stays open).
constexpr int kAddressAttempts = 10;
constexpr int kPhoneAttempts = 5;
constexpr std::int64_t kAttemptWindowSeconds = 15 * 60;
// Windows kept at most; ended ones are dropped first.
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
  SmsCode code{phone, codeHash(phone, secrets_.smsCode), now + kSmsValidSeconds, now, 0};
  auto claimed = store_->claimSmsSend(code, kSmsResendSeconds);
  if (!claimed) return std::unexpected(internalError(claimed.error()));
  if (!*claimed) return apiFail(429, "SMS_RATE_LIMITED", "验证码发送过于频繁，请 60 秒后重试");
  return Json{{"dev_code", secrets_.smsCode},
              {"notice", "演示环境不发送短信，验证码显示在登录框下方"},
              {"expires_in", kSmsValidSeconds},
              {"resend_after", kSmsResendSeconds}};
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

std::int64_t Service::claimPasswordAttempt(const std::string& address, const std::string& phone) {
  const std::int64_t now = unixNow();
  std::lock_guard lock(attemptsMu_);
  if (attempts_.size() >= kAttemptRecords)
    std::erase_if(attempts_, [&](const auto& kv) { return now - kv.second.since >= kAttemptWindowSeconds; });
  std::int64_t wait = 0;
  const std::pair<std::string, int> keys[] = {{"address " + address, kAddressAttempts}, {"phone " + phone, kPhoneAttempts}};
  for (const auto& [key, allowed] : keys) {
    auto it = attempts_.find(key);
    if (it == attempts_.end() || now - it->second.since >= kAttemptWindowSeconds) continue;
    if (it->second.count >= allowed) wait = std::max(wait, it->second.since + kAttemptWindowSeconds - now);
  }
  if (wait > 0) return (wait + 59) / 60;
  if (attempts_.size() >= kAttemptRecords) return (kAttemptWindowSeconds + 59) / 60;  // all windows still open
  for (const auto& [key, allowed] : keys) {
    Attempts& a = attempts_[key];
    if (a.count == 0 || now - a.since >= kAttemptWindowSeconds) a = {0, now};
    ++a.count;
  }
  return 0;
}

void Service::passwordAttemptSucceeded(const std::string& address, const std::string& phone) {
  std::lock_guard lock(attemptsMu_);
  attempts_.erase("phone " + phone);
  if (auto it = attempts_.find("address " + address); it != attempts_.end() && --it->second.count <= 0)
    attempts_.erase(it);
}

ApiResult<Json> Service::login(Call& c) {
  TRY(auto phone, phoneOf(c.body));
  const bool byPassword = c.body.contains("password");
  if (byPassword) {
    TRY(auto password, bodyString(c.body, "password", true, 1024));
    // Counted before the hash, so that attempts made side by side count too.
    if (std::int64_t minutes = claimPasswordAttempt(c.req.remote_addr, phone))
      return apiFail(429, "LOGIN_RATE_LIMITED", format("密码登录尝试过于频繁，请 %d 分钟后重试或使用验证码登录", minutes));
    auto user = store_->userByPhone(phone);
    if (!user) return std::unexpected(internalError(user.error()));
    const User* u = *user ? &**user : nullptr;
    bool ok = u && !u->passwordHash.empty() &&
              checkPassword(password, {u->passwordHash, u->passwordSalt, u->kdfIterations});
    if (!u) hashPassword(password);  // same cost whether or not the phone has an account
    if (!ok) return apiFail(401, "INVALID_CREDENTIALS", "手机号或密码错误");
    passwordAttemptSucceeded(c.req.remote_addr, phone);
    return issueSession(*u, c.body);
  }

  TRY(auto code, bodyString(c.body, "code", true, 64));
  if (!cfg_.demo) return apiFail(503, "SMS_UNAVAILABLE", "当前服务未开通短信验证码，请使用密码登录");
  auto sent = store_->smsCode(phone);
  if (!sent) return std::unexpected(internalError(sent.error()));
  bool ok = *sent && (*sent)->expiresAt > unixNow() && (*sent)->attempts < kSmsMaxAttempts &&
            crypto::constantTimeEqual(codeHash(phone, utf8::trim(code)), (*sent)->codeHash);
  if (!ok) {
    if (*sent) (void)store_->countSmsAttempt(phone);
    return apiFail(401, "SMS_CODE_INVALID", "验证码错误或已过期，请重新获取");
  }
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
  PasswordHash h = hashPassword(password);
  User u;
  u.phone = phone;
  u.passwordHash = h.hashHex;
  u.passwordSalt = h.saltHex;
  u.kdfIterations = h.iterations;
  auto made = store_->createUser(u);
  if (!made) return std::unexpected(internalError(made.error()));
  if (!*made) return apiFail(409, "PHONE_EXISTS", "该手机号已注册，请直接登录");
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
