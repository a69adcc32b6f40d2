// Sign-in calls of the cloud client: the device identity sent with every
// login and registration, the SMS code, the SMS and password logins, the
// registration and the profile; and the rules that turn a password login's
// connection failure into a sign-in error.
#pragma once

#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "apiclient/records.h"

namespace tavio::apiclient {

inline constexpr milliseconds kLoginPerTryCap{15'000};

struct DeviceInfo {
  std::string fingerprint;  // 64 lower-case hex digits
  std::string name;         // the host name, or "Tavio Desktop"
  std::string platform;     // "linux"
};

// SHA-256 of host name, configuration folder, platform and architecture,
// joined by NUL bytes.
Result<DeviceInfo> DeviceIdentity();
// The same from given parts (blank host: "Tavio Desktop"; empty folder: "unknown-config-dir").
Result<DeviceInfo> deviceIdentityFrom(std::string_view hostName, std::string_view configDir);
// The architecture name the fingerprint uses ("amd64", "arm64", ...).
std::string_view buildArchitecture();

Result<SMSResult> SendLoginSMS(const Client& c, const Context& ctx, std::string_view phone);
Result<LoginResult> Login(const Client& c, const Context& ctx, std::string_view phone, std::string_view code,
                          const DeviceInfo& device);
// Registration is a plain call; password login allows max(2, routes) x 15 s,
// 15 s per try, a lone route twice, and maps connection failures.
Result<LoginResult> AuthenticateAccount(const Client& c, const Context& ctx, std::string_view phone,
                                        std::string_view password, const DeviceInfo& device, bool registering);
Result<Profile> GetUserProfile(const Client& c, const Context& ctx, std::string_view token);

// LOGIN_CERTIFICATE_INVALID / LOGIN_CONNECTION_TIMEOUT / LOGIN_CONNECTION_FAILED
// for a failure whose last try obtained no connection; nullopt otherwise.
std::optional<Error> loginConnectionError(const Error& err, bool connected);

}  // namespace tavio::apiclient
