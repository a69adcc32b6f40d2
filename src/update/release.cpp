/*
 * Fetches client releases from the cloud as JSON, decodes them into ClientRelease, and then pages
 * them or judges them against the running version. GetAnnouncements and GetChangelogs share
 * getList, while GetLatestRelease decodes a single object. changelogPage and desktopUpdateCheck
 * make no calls; they take a fetched result and rely on desktopVersionNewer, which answers false
 * for unreadable versions, so a malformed version is not offered as an update. The toJson
 * functions write the results out again.
 */
#include "update/release.h"

#include <charconv>

#include "apiclient/api_error.h"
#include "apiclient/records.h"
#include "core/json_record.h"
#include "core/utf8.h"

namespace tavio::update {

Status decode(const Json& j, ClientRelease& out) {
  using json::field;
  static const json::Record<ClientRelease> record("ClientRelease", json::Mode::Lenient,
                                                  {
                                                      field("title", &ClientRelease::title),
                                                      field("id", &ClientRelease::id),
                                                      field("version_code", &ClientRelease::version_code),
                                                      field("version_name", &ClientRelease::version_name),
                                                      field("download_url", &ClientRelease::download_url),
                                                      field("sha256", &ClientRelease::sha256),
                                                      field("msi_url", &ClientRelease::msi_url),
                                                      field("msi_sha256", &ClientRelease::msi_sha256),
                                                      field("force_update", &ClientRelease::force_update),
                                                      field("changelog", &ClientRelease::changelog),
                                                      field("published_at", &ClientRelease::published_at),
                                                  });
  return record.read(j, out);
}

Json toJson(const ClientRelease& r) {
  Json j = Json::object();
  if (!r.title.empty()) j["title"] = r.title;
  j["id"] = r.id;
  j["version_code"] = r.version_code;
  j["version_name"] = r.version_name;
  j["download_url"] = r.download_url;
  j["sha256"] = r.sha256;
  if (!r.msi_url.empty()) j["msi_url"] = r.msi_url;
  if (!r.msi_sha256.empty()) j["msi_sha256"] = r.msi_sha256;
  j["force_update"] = r.force_update;
  j["changelog"] = r.changelog;
  j["published_at"] = r.published_at;
  return j;
}

Json toJson(const ChangelogPage& p) {
  Json items = Json::array();
  for (const auto& r : p.items) items.push_back(toJson(r));
  return Json{{"items", std::move(items)},
              {"page", p.page},
              {"page_size", p.page_size},
              {"total", p.total},
              {"total_pages", p.total_pages}};
}

Json toJson(const DesktopUpdateCheck& c) {
  Json j = Json::object();
  j["current"] = c.current;
  j["latest"] = c.latest;
  j["available"] = c.available;
  // desktopUpdateCheck sets release only together with available, so the key is missing when there
  // is nothing newer to install.
  if (c.release) j["release"] = toJson(*c.release);
  return j;
}

namespace {
Result<std::vector<ClientRelease>> getList(const apiclient::Client& c, const Context& ctx, std::string_view path) {
  std::vector<ClientRelease> out;
  // The callback fills out by reference; a failed call or decode returns its error from here, so a
  // half-read list isn't handed on.
  TRY_STATUS(c.doCall(ctx, "GET", path, "", nullptr, [&out](const Json& data) {
    return json::readList(data, out, "data");
  }));
  return out;
}
}  // namespace

Result<std::vector<ClientRelease>> GetChangelogs(const apiclient::Client& c, const Context& ctx) {
  return getList(c, ctx, kChangelogsPath);
}

Result<std::vector<ClientRelease>> GetAnnouncements(const apiclient::Client& c, const Context& ctx) {
  auto r = getList(c, ctx, kAnnouncementsPath);
  // Only a 404 switches to the changelogs, whose own result or error then replaces this one; other
  // failures, such as a 500, go back unchanged.
  if (!r && apiclient::hasHTTPStatus(r.error(), 404)) return GetChangelogs(c, ctx);
  return r;
}

Result<ClientRelease> GetLatestRelease(const apiclient::Client& c, const Context& ctx) {
  ClientRelease out;
  TRY_STATUS(c.doCall(ctx, "GET", kLatestReleasePath, "", nullptr, apiclient::into(out)));
  return out;
}

VersionParts desktopVersionParts(std::string_view text) {
  VersionParts out;
  std::string_view s = utf8::trimSpace(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    std::string_view part = i < 2 ? s.substr(0, dot) : s;
    if (i < 2 && dot == std::string_view::npos) return {};
    // The standard integer parse: an optional sign, then decimal digits.
    std::string_view digits = part;
    // from_chars doesn't accept a leading plus, so the sign is taken off here and applied below:
    // "+1" reads as 1, "-1" is refused and "-0" passes as 0.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A part too large for 64 bits sets ec, making the version invalid instead of wrapping.
    if (ec != std::errc() || p != digits.data() + digits.size()) return {};
    if (part.front() == '-') v = -v;
    if (v < 0) return {};
    out.n[i] = v;
    if (i < 2) s.remove_prefix(dot + 1);
  }
  out.valid = true;
  return out;
}

bool desktopVersionNewer(std::string_view a, std::string_view b) {
  VersionParts pa = desktopVersionParts(a), pb = desktopVersionParts(b);
  if (!pa.valid || !pb.valid) return false;
  // The first differing part decides, as a number: "1.10.0" beats "1.9.9" because 10 > 9, which a
  // text comparison would get wrong.
  for (int i = 0; i < 3; ++i)
    if (pa.n[i] != pb.n[i]) return pa.n[i] > pb.n[i];
  return false;
}

Result<ChangelogPage> changelogPage(Result<std::vector<ClientRelease>> notices, int page, int pageSize,
                                    std::string_view running) {
  const int n = notices ? static_cast<int>(notices->size()) : 0;
  if (pageSize <= 0) pageSize = 3;
  if (pageSize > 50) pageSize = 50;
  // Rounds up: 7 notices at 3 a page give (7 + 2) / 3 = 3 pages. Page 9 is then clamped to 3,
  // where from is 6 and to is min(7, 9) = 7, leaving one item. Without notices the page is 1 of 0
  // and the loop doesn't run.
  const int totalPages = n == 0 ? 0 : (n + pageSize - 1) / pageSize;
  if (page <= 0) page = 1;
  page = n == 0 ? 1 : std::min(page, totalPages);
  if (!notices) return fail(notices.error());
  ChangelogPage out;
  const int from = pageSize * (page - 1), to = std::min(n, pageSize * page);
  for (int i = from; i < to; ++i) {
    ClientRelease r = (*notices)[static_cast<std::size_t>(i)];
    if (!desktopVersionNewer(r.version_name, running)) r.download_url.clear();
    out.items.push_back(std::move(r));
  }
  out.page = page;
  out.page_size = pageSize;
  out.total = n;
  out.total_pages = totalPages;
  return out;
}

DesktopUpdateCheck desktopUpdateCheck(const ClientRelease& latest, std::string_view running) {
  DesktopUpdateCheck out;
  // running is expected without a "v": "1.2.3" becomes "v1.2.3", whereas latest keeps the
  // published text.
  out.current = "v" + std::string(running);
  // A release without a version name leaves latest blank and available false; a named one that
  // isn't newer still fills latest.
  if (!latest.version_name.empty()) {
    out.latest = latest.version_name;
    if (desktopVersionNewer(latest.version_name, running)) {
      out.available = true;
      out.release = latest;
    }
  }
  return out;
}

Result<http::Url> parseExternalHTTPS(std::string_view text) {
  const Error bad("链接必须是有效的 HTTPS 地址");
  auto u = http::parseUrl(utf8::trimSpace(text));
  // The parser lower-cases the scheme, so "HTTPS://" is accepted.
  if (!u || u->scheme != "https" || u->hostname().empty() || u->hasUser) return fail(bad);
  return *u;
}

}  // namespace tavio::update
