/*
 * Decides which platform a host belongs to and whether it serves short links or video, using one
 * shared table. The table is immutable once published: readers take a shared pointer to it under a
 * mutex and search it without the lock, while setHosts swaps in a new one. Host matching ignores
 * ASCII case and respects label boundaries.
 */
#include "linkfetch/hosts.h"

#include <memory>
#include <mutex>

#include "core/utf8.h"

namespace tavio::linkfetch {

namespace {

std::mutex& hostsMu() {
  static std::mutex mu;
  return mu;
}

// Holds the defaults from the first call on. The caller must hold hostsMu while using the returned
// reference.
std::shared_ptr<const Hosts>& current() {
  static std::shared_ptr<const Hosts> h = std::make_shared<const Hosts>(defaultHosts());
  return h;
}

// Copying the pointer keeps this table alive for the caller even if setHosts replaces it
// meanwhile.
std::shared_ptr<const Hosts> table() {
  std::lock_guard lock(hostsMu());
  return current();
}

const PlatformHosts& of(const Hosts& h, std::string_view p) { return p == kXiaohongshu ? h.xiaohongshu : h.douyin; }

bool equalOrSubdomain(std::string_view host, std::string_view domain) {
  // The dot check keeps "notdouyin.com" from matching "douyin.com", while "v.douyin.com" matches.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool strictSubdomain(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

// Short hosts also fall under domains, as "v.douyin.com" does under "douyin.com". Without that,
// Detect would not recognise the short link and Resolve would never get it.
Hosts defaultHosts() {
  Hosts h;
  h.douyin.webOrigin = "https://www.douyin.com";
  h.douyin.domains = {"douyin.com", "iesdouyin.com"};
  h.douyin.shortHosts = {"v.douyin.com"};
  h.douyin.shortSubdomains = false;
  h.douyin.cdnSuffixes = {"douyinvod.com", "douyincdn.com", "zjcdn.com", "bytecdn.cn", "amemv.com", "snssdk.com"};
  h.xiaohongshu.webOrigin = "https://www.xiaohongshu.com";
  h.xiaohongshu.domains = {"xiaohongshu.com", "xhslink.com"};
  h.xiaohongshu.shortHosts = {"xhslink.com"};
  h.xiaohongshu.shortSubdomains = true;
  h.xiaohongshu.cdnSuffixes = {"xhscdn.com", "xiaohongshu.com"};
  h.xiaohongshu.videoOrigin = "https://sns-video-bd.xhscdn.com";
  return h;
}

Hosts hosts() { return *table(); }

void setHosts(Hosts h) {
  // Built before locking, so the mutex covers only the swap.
  auto next = std::make_shared<const Hosts>(std::move(h));
  std::lock_guard lock(hostsMu());
  current() = std::move(next);
}

std::string Label(std::string_view p) {
  if (p == kDouyin) return "抖音";
  if (p == kXiaohongshu) return "小红书";
  return std::string(p);
}

std::string webOrigin(std::string_view p) { return of(*table(), p).webOrigin; }

std::string Home(std::string_view p) { return webOrigin(p) + (p == kXiaohongshu ? "/explore" : "/"); }

std::string Referer(std::string_view p) { return webOrigin(p) + "/"; }

Platform platformOf(std::string_view host) {
  if (host.starts_with("www.")) host.remove_prefix(4);
  std::string h = utf8::toLowerASCII(host);
  auto t = table();
  for (const auto& d : t->douyin.domains)
    if (equalOrSubdomain(h, d)) return Platform(kDouyin);
  for (const auto& d : t->xiaohongshu.domains)
    if (equalOrSubdomain(h, d)) return Platform(kXiaohongshu);
  return {};
}

bool cdnHost(std::string_view platform, std::string_view host) {
  // Needed because of() falls back to Douyin's table for any other platform text.
  if (platform != kDouyin && platform != kXiaohongshu) return false;
  std::string h = utf8::toLowerASCII(host);
  auto t = table();
  for (const auto& s : of(*t, platform).cdnSuffixes)
    if (strictSubdomain(h, s)) return true;
  return false;
}

bool isShortHost(std::string_view host) {
  std::string h = utf8::toLowerASCII(host);
  auto t = table();
  for (const PlatformHosts* p : {&t->douyin, &t->xiaohongshu}) {
    // With the default table "v.douyin.com" matches only exactly, while "xhslink.com" matches with
    // its subdomains too.
    for (const auto& s : p->shortHosts)
      if (p->shortSubdomains ? equalOrSubdomain(h, s) : h == s) return true;
  }
  return false;
}

}  // namespace tavio::linkfetch
