// The application's side of the cloud: the shared client and route
// selection, the session token, sign-in, registration, logout and the saved
// session, and the published client configuration with its per-user cache.
//
// One Cloud lives in the application object (app.state<apiclient::Cloud>()),
// configured at start-up with hooks into the application object's fields.
// Every cloud operation of every feature takes its client from api() and its
// token from currentToken().
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/records.h"
#include "core/context.h"

namespace tavio::apiclient {

inline constexpr milliseconds kRouteReadyWait{11'000};

// Where the saved session lives.
struct SessionStore {
  std::function<Status(std::string_view server, std::string_view token)> save;
  std::function<Result<std::string>(std::string_view server)> load;  // empty: none saved
  std::function<Status()> clear;
};
// The protected session file beside the configuration.
SessionStore sessionFileStore();

// Build settings of the cloud routes.
struct RouteSettings {
  std::string builtinServerURL;  // non-empty: the cloud edition
  std::string builtinCA;         // base64 of PEM certificates; empty: system roots
  std::string directURL;         // second route (with an explicit port)
  std::string directCA;          // base64 of its one PEM certificate
  std::string productionURL;     // decides the legacy route and the session key
  std::string legacyURL;
  // The edition's two settings with the route settings this program was built with.
  static RouteSettings fromBuild(std::string builtinServerURL, std::string builtinCA);
};

struct CloudHooks {
  bool cloudEdition = false;
  std::string productionURL, legacyURL;
  Context ctx = Context::background();
  std::function<std::string()> token;         // the session token (empty: signed out)
  std::function<void(std::string)> setToken;
  std::function<std::optional<std::string>()> serverURL;  // the configuration's; nullopt without one
  std::function<std::filesystem::path()> configDir;       // the folder of the configuration file
  SessionStore sessions;
  std::function<void()> startMediaToolsDownload, startScheduler, stopScheduler;
};

// One field rule of the published configuration (the keys the program reads).
struct CloudFieldRule {
  std::optional<Json> defaultValue;
  std::optional<Json> fixed;
  std::vector<Json> options;
  std::optional<double> min, max;
};
using CloudFieldRules = std::map<std::string, CloudFieldRule>;

// The client built for an edition, or the construction error's text.
struct BuiltClient {
  std::shared_ptr<Client> client;
  std::string initErr;
};
// Cloud edition: HTTPS only for the built-in address (private CA when set);
// other edition: New(configured address).
BuiltClient buildClient(const RouteSettings& rs, std::string_view configuredServerURL, const Seams& seams = {});
// Adds the direct and legacy routes (cloud edition); failures only drop a route and log.
void addCloudFallbacks(Client& c, const RouteSettings& rs);

// The program's standard log: "YYYY/MM/DD HH:MM:SS message" on standard error.
void logLine(std::string_view message);
// Tests may capture the log lines.
void setLogSink(std::function<void(std::string_view)> sink);

class Cloud {
 public:
  Cloud() = default;
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  void configure(CloudHooks hooks);
  // Replaces the hook that starts the media-tools download once a session
  // exists (the download's own module plugs itself in).
  void setMediaToolsStarter(std::function<void()> start);
  // The client (absent: initErr holds the construction error's text).
  void attach(std::shared_ptr<Client> client, std::string initErr);
  // Starts route selection when the client has two routes or more; the
  // future becomes ready when it ends (invalid when none runs).
  std::shared_future<void> startRouteSelection();

  // ---- client and token ----
  // The client, after waiting up to 11 s for a running route selection.
  Result<std::shared_ptr<Client>> api() const;
  // The client without waiting (may be null).
  std::shared_ptr<Client> client() const;
  std::string token() const;
  // The token, or AUTH_REQUIRED "请先登录" when signed out.
  Result<std::string> currentToken() const;
  void setToken(std::string token) const;
  // A 401 answer signs the user out in memory.
  void clearTokenIfUnauthorized(const Error& err) const;
  Context context() const;
  bool cloudEdition() const;

  // ---- sign-in (bound methods) ----
  Result<SMSResult> SendLoginSMS(std::string_view phone);
  Result<LoginResponse> Login(std::string_view phone, std::string_view code);
  Result<LoginResponse> LoginWithPassword(std::string_view phone, std::string_view password);
  Result<LoginResponse> RegisterAccount(std::string_view phone, std::string_view password);
  Status Logout();
  Result<Profile> GetUserProfile();
  Result<std::optional<Profile>> RestoreSession();
  // The server address that keys the saved session (nullopt without configuration).
  std::optional<std::string> sessionKey() const;

  // ---- published configuration ----
  Result<DesktopCloudConfig> RefreshCloudConfig();
  // The cache file for a token, or empty.
  std::filesystem::path cloudCacheFile(std::string_view token) const;
  // The field rules of a scope for the current session, or nullopt.
  std::optional<CloudFieldRules> cloudFields(std::string_view scope) const;
  std::int64_t cloudInt(std::string_view scope, std::string_view key, std::int64_t fallback, bool useDefault) const;
  std::string cloudString(std::string_view scope, std::string_view key, std::string_view fallback, bool useDefault) const;
  bool cloudBool(std::string_view scope, std::string_view key, bool fallback, bool useDefault) const;
  // False only when the signed-in user's current document switches the view's module off.
  bool cloudModuleEnabled(std::string_view view) const;
  // The project settings under the category's published rules (keys sorted).
  Result<std::string> projectCloudSettings(std::string_view category, std::string_view settings, bool creating) const;
  Result<std::string> existingCloudSettings(std::string_view category, std::string_view settings) const {
    return projectCloudSettings(category, settings, false);
  }
  // The kept document (for tests and diagnostics).
  std::optional<DesktopCloudConfig> keptCloudConfig() const;

 private:
  Result<LoginResponse> authenticateAccount(std::string_view phone, std::string_view password, bool registering);
  std::optional<Json> ruleValue(std::string_view scope, std::string_view key, bool useDefault) const;

  mutable std::mutex setupMu_;  // guards hooks_, client_, initErr_, routeReady_
  CloudHooks hooks_;
  std::shared_ptr<Client> client_;
  std::string initErr_;
  std::shared_future<void> routeReady_;
  std::jthread selection_;

  std::mutex sessionMu_;  // password login, registration, logout and restore
  mutable std::shared_mutex cloudConfigMu_;
  std::optional<DesktopCloudConfig> cloudConfig_;
  std::string cloudConfigToken_;
};

// ---- helpers of the published configuration ----
bool validDesktopCloudConfig(const DesktopCloudConfig& c);
// Writes the cache file through a temporary file; failures are ignored.
void saveCloudConfig(const std::filesystem::path& path, const DesktopCloudConfig& c);
// The user id in the token's middle part (unpadded base64url JSON), or 0.
std::int64_t tokenUserID(std::string_view token);
// The module key of a view ("" outside the table).
std::string_view cloudModuleKey(std::string_view view);
bool cloudValueAllowed(const Json& value, const CloudFieldRule& rule);
// The document's modules and field rules; nullopt when it does not decode.
struct CloudDocument {
  std::map<std::string, bool> modules;
  std::map<std::string, CloudFieldRules> fields;
};
std::optional<CloudDocument> decodeCloudDocument(const Json& config);

}  // namespace tavio::apiclient
