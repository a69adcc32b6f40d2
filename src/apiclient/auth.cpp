/*
 * Derives the device identity and makes the sign-in, registration and profile calls to the cloud.
 * The host name and configuration folder are hashed into a fingerprint, which loginBody sends
 * beside the phone number and the code or password. Most calls go through doCall with its default
 * options, while password login calls request directly, with its own time limits and a mapper for
 * connection failures. No state is kept here between calls.
 */
#include "apiclient/auth.h"

#include <unistd.h>

#include <algorithm>

#include "core/crypto.h"
#include "core/utf8.h"
#include "platform/folders.h"

namespace tavio::apiclient {

std::string_view buildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Result<DeviceInfo> deviceIdentityFrom(std::string_view hostName, std::string_view configDir) {
  std::string host(utf8::trimSpace(hostName));
  if (host.empty()) host = "Tavio Desktop";
  std::string dir = configDir.empty() ? std::string("unknown-config-dir") : std::string(configDir);
  // Each '\0' is added as a single char, so the NUL bytes really are in the hashed text and "ab" +
  // "c" cannot equal "a" + "bc". Changing the order, the separators or a fallback text gives
  // existing machines a new fingerprint.
  std::string joined = host + '\0' + dir + '\0' + "linux" + '\0' + std::string(buildArchitecture());
  if (joined.empty()) return fail(Error("无法生成设备指纹"));
  return DeviceInfo{crypto::sha256Hex(joined), host, "linux"};
}

Result<DeviceInfo> DeviceIdentity() {
  char buf[256] = {0};
  std::string host;
  // One byte less than the zeroed buffer is offered, so even a cut-off name ends in NUL. On
  // failure host stays empty and deviceIdentityFrom puts in its fallback name.
  if (::gethostname(buf, sizeof buf - 1) == 0) host = buf;
  auto dir = platform::userConfigDir();
  return deviceIdentityFrom(host, dir ? dir->string() : std::string());
}

namespace {

Json loginBody(std::string_view phone, std::string_view secretKey, std::string_view secret, const DeviceInfo& d) {
  Json b = Json::object();
  b["phone"] = std::string(phone);
  // The caller picks the key, "code" or "password", so both kinds of login share one body layout.
  b[std::string(secretKey)] = std::string(secret);
  b["device_fingerprint"] = d.fingerprint;
  b["device_name"] = d.name;
  b["platform"] = d.platform;
  return b;
}

}  // namespace

Result<SMSResult> SendLoginSMS(const Client& c, const Context& ctx, std::string_view phone) {
  Json body = {{"phone", std::string(phone)}};
  SMSResult out;
  TRY_STATUS(c.doCall(ctx, "POST", "api/v1/auth/sms/send", "", &body, into(out)));
  return out;
}

Result<LoginResult> Login(const Client& c, const Context& ctx, std::string_view phone, std::string_view code,
                          const DeviceInfo& device) {
  Json body = loginBody(phone, "code", code, device);
  LoginResult out;
  TRY_STATUS(c.doCall(ctx, "POST", "api/v1/auth/login", "", &body, into(out)));
  return out;
}

std::optional<Error> loginConnectionError(const Error& err, bool connected) {
  // Once a connection existed, the failure is not a sign-in matter: nullopt lets request fall back
  // to its general SERVER_UNAVAILABLE error.
  if (connected) return std::nullopt;
  if (isCertificateError(err)) return apiError("LOGIN_CERTIFICATE_INVALID", "无法验证登录服务的安全证书");
  if (isTimeoutError(err)) return apiError("LOGIN_CONNECTION_TIMEOUT", "连接登录服务超时，请重试");
  if (retryableLoginConnectionError(err)) return apiError("LOGIN_CONNECTION_FAILED", "暂时无法连接登录服务，请重试");
  return std::nullopt;
}

Result<LoginResult> AuthenticateAccount(const Client& c, const Context& ctx, std::string_view phone,
                                        std::string_view password, const DeviceInfo& device, bool registering) {
  Json body = loginBody(phone, "password", password, device);
  LoginResult out;
  if (registering) {
    TRY_STATUS(c.doCall(ctx, "POST", "api/v1/auth/register", "", &body, into(out)));
    return out;
  }
  // With one route this gives 2 x 15 = 30 s, enough for the second try that loneRoute permits;
  // three routes get 45 s.
  Context limited = ctx.withTimeout(kLoginPerTryCap * std::max(2, c.RouteCount()));
  RequestOptions opts;
  opts.perTryCap = kLoginPerTryCap;
  opts.loneRoute = true;
  opts.connectionErrorMapper = loginConnectionError;
  auto st = c.request(limited, "POST", "api/v1/auth/login", "", &body, into(out), {}, opts);
  limited.cancel();
  if (!st) return fail(st.error());
  return out;
}

Result<Profile> GetUserProfile(const Client& c, const Context& ctx, std::string_view token) {
  Profile p;
  TRY_STATUS(c.doCall(ctx, "GET", "api/v1/user/profile", token, nullptr, into(p)));
  return p;
}

}  // namespace tavio::apiclient
