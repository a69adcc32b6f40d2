// The two platforms whose share links the clone fetches: their labels, web
// origins and the host tables that decide which addresses belong to them.
// The tables are fixed at start; a test build may replace them before any
// link is read (setHosts).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavio::linkfetch {

// "douyin" or "xiaohongshu"; any other text is carried unchanged.
using Platform = std::string;

inline constexpr std::string_view kDouyin = "douyin";
inline constexpr std::string_view kXiaohongshu = "xiaohongshu";

struct PlatformHosts {
  std::string webOrigin;                 // "https://www.douyin.com"
  std::vector<std::string> domains;      // host equals one or is a subdomain of one
  std::vector<std::string> shortHosts;   // short-link hosts
  bool shortSubdomains = false;          // a subdomain of a short-link host counts too
  std::vector<std::string> cdnSuffixes;  // host ends with "." + suffix
  std::string videoOrigin;               // where a bare video key is fetched (Xiaohongshu)
};

struct Hosts {
  PlatformHosts douyin;
  PlatformHosts xiaohongshu;
};

// The platforms' real hosts.
Hosts defaultHosts();
// The table in use.
Hosts hosts();
// Replaces the table (test builds, before any link is read).
void setHosts(Hosts h);

// "抖音", "小红书", or the text itself.
std::string Label(std::string_view p);
// The site home that a login window opens.
std::string Home(std::string_view p);
// The Referer sent with video downloads.
std::string Referer(std::string_view p);
// The web origin of the platform (Douyin's for any other text).
std::string webOrigin(std::string_view p);

// The platform of a host (port removed by the caller), or empty.
Platform platformOf(std::string_view host);
// Whether the host ends in one of the platform's CDN suffixes.
bool cdnHost(std::string_view platform, std::string_view host);
// Whether the host is a short-link host of either platform.
bool isShortHost(std::string_view host);

}  // namespace tavio::linkfetch
