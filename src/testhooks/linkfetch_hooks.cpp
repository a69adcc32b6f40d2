// Test hooks of the clone's link fetch (test variant only): the platforms'
// host table and the clone's HTTP client taken from a JSON file named by
// TAVIO_TEST_LINK_HOSTS, so that fetch windows and downloads reach loopback
// stand-ins of the platforms instead of the outside sites.
//
// The file: {"douyin": hosts, "xiaohongshu": hosts, "ca_pem_file": path,
// "resolve": ["host:port:address", ...]} with hosts {"web_origin",
// "domains", "short_hosts", "short_subdomains", "cdn_suffixes", "video_origin"}.
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/clone/clone_fetch.h"
#include "app/lifecycle.h"
#include "core/files.h"
#include "core/json.h"
#include "linkfetch/hosts.h"

namespace tavio::testhooks {
namespace {

linkfetch::PlatformHosts readHosts(const Json& j, linkfetch::PlatformHosts h) {
  if (!j.is_object()) return h;
  h.webOrigin = j.value("web_origin", h.webOrigin);
  h.domains = j.value("domains", h.domains);
  h.shortHosts = j.value("short_hosts", h.shortHosts);
  h.shortSubdomains = j.value("short_subdomains", h.shortSubdomains);
  h.cdnSuffixes = j.value("cdn_suffixes", h.cdnSuffixes);
  h.videoOrigin = j.value("video_origin", h.videoOrigin);
  return h;
}

TAVIO_STARTUP_STEP(Config, [](app::App& app) -> Status {
  const char* file = std::getenv("TAVIO_TEST_LINK_HOSTS");
  if (!file || !*file) return {};
  TRY(std::string text, files::readFile(file));
  TRY(Json j, json::parse(text));
  linkfetch::Hosts h = linkfetch::defaultHosts();
  h.douyin = readHosts(j.value("douyin", Json()), h.douyin);
  h.xiaohongshu = readHosts(j.value("xiaohongshu", Json()), h.xiaohongshu);
  linkfetch::setHosts(std::move(h));
  http::TransportOptions o;
  if (auto ca = j.value("ca_pem_file", std::string()); !ca.empty()) {
    TRY(o.trust.onlyPem, files::readFile(ca));
  }
  o.resolve = j.value("resolve", std::vector<std::string>{});
  app::setCloneHTTPClient(app, http::Client(http::makeTransport(std::move(o)), app::kCloneClientTimeout));
  return {};
});

}  // namespace
}  // namespace tavio::testhooks
