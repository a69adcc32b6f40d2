// Share links: finding the link of a work in what the user pasted, and
// resolving it (short links followed) to the platform's work id and the
// canonical work page.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "linkfetch/hosts.h"

namespace tavio::linkfetch {

// A work of one platform, as detected (platform, url) and resolved (all four).
struct Link {
  Platform platform;
  std::string url;       // the share link as found in the text, re-serialised
  std::string page_url;  // canonical work page
  std::string id;        // the platform's work id
};
Json toJson(const Link& l);

// The user-agent every request to the platforms carries.
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 "
    "Safari/537.36 Edg/130.0.0.0";

inline constexpr const char* kUnsupportedLink = "暂只支持抖音和小红书的视频链接";

// The first link of either platform among the first eight addresses of text.
tavio::Result<Link> Detect(std::string_view text);

struct WorkPage {
  std::string pageURL;
  std::string id;
};
// The work page and id that an address names, without any request.
tavio::Result<WorkPage> pageFor(std::string_view platform, const http::Url& u);

// Follows short links (at most six redirect requests, each staying on the
// link's platform) until an address names a work.
tavio::Result<Link> Resolve(const Context& ctx, const http::Client& client, const Link& link);

// One redirect request: the target of the address's redirect answer.
tavio::Result<http::Url> redirectTarget(const Context& ctx, const http::Client& client, const http::Url& u);

// A reference (a redirect's Location) resolved against a base address.
tavio::Result<http::Url> resolveReference(const http::Url& base, std::string_view ref);

}  // namespace tavio::linkfetch
