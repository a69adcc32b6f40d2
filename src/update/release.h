// Client releases and notices as the cloud publishes them, the three release
// calls, the version comparison of the update check, and the check of outside
// links that the program opens in the system browser.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "core/error.h"
#include "core/http_url.h"
#include "core/json.h"

namespace tavio::update {

struct ClientRelease {
  std::string title;  // omitted from JSON when empty
  std::int64_t id = 0;
  std::int64_t version_code = 0;
  std::string version_name;
  std::string download_url;
  std::string sha256;
  std::string msi_url;     // omitted when empty
  std::string msi_sha256;  // omitted when empty
  bool force_update = false;
  std::string changelog;
  std::string published_at;
};

struct ChangelogPage {
  std::vector<ClientRelease> items;
  int page = 0;
  int page_size = 0;
  int total = 0;
  int total_pages = 0;
};

struct DesktopUpdateCheck {
  std::string current;
  std::string latest;
  bool available = false;
  std::optional<ClientRelease> release;  // omitted when absent
};

Status decode(const Json& j, ClientRelease& out);
Json toJson(const ClientRelease& r);
Json toJson(const ChangelogPage& p);
Json toJson(const DesktopUpdateCheck& c);

// ---- cloud calls (no session token; the client's routes and failover) ----
inline constexpr std::string_view kAnnouncementsPath = "api/v1/announcements?history=1&limit=100";
inline constexpr std::string_view kChangelogsPath = "api/v1/releases/changelogs?limit=50";
inline constexpr std::string_view kLatestReleasePath = "api/v1/releases/latest";

// The notices; a cloud error with HTTP status 404 answers the changelogs instead.
Result<std::vector<ClientRelease>> GetAnnouncements(const apiclient::Client& c, const Context& ctx);
Result<std::vector<ClientRelease>> GetChangelogs(const apiclient::Client& c, const Context& ctx);
Result<ClientRelease> GetLatestRelease(const apiclient::Client& c, const Context& ctx);

// ---- versions ----
struct VersionParts {
  std::array<std::int64_t, 3> n{};
  bool valid = false;
};
// "X.Y.Z" with an optional leading lower-case "v", blanks around ignored.
VersionParts desktopVersionParts(std::string_view text);
// a is newer than b; false when either is invalid.
bool desktopVersionNewer(std::string_view a, std::string_view b);

// One page of notices (the fetch's error, if any, comes back after clamping).
// Releases not newer than `running` lose their download link.
Result<ChangelogPage> changelogPage(Result<std::vector<ClientRelease>> notices, int page, int pageSize,
                                    std::string_view running);
// The answer of the update check for the latest release.
DesktopUpdateCheck desktopUpdateCheck(const ClientRelease& latest, std::string_view running);

// An https address with a host and without user information, else
// "链接必须是有效的 HTTPS 地址".
Result<http::Url> parseExternalHTTPS(std::string_view text);

}  // namespace tavio::update
