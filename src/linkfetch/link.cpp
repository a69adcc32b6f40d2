/*
 * Finds a share link in pasted text and turns it into a work id and a canonical page address.
 * Detect scans the text and keeps the first address on a known platform. Resolve then asks pageFor
 * whether the address already names a work, and otherwise follows short links one redirect at a
 * time through redirectTarget. resolveReference turns each Location into a full address, and is
 * also used by the video download.
 */
#include "linkfetch/link.h"

#include <regex>

#include "core/format.h"
#include "core/utf8.h"

namespace tavio::linkfetch {

namespace {

constexpr int kMaxURLMatches = 8;
constexpr int kMaxHops = 6;
constexpr std::uint64_t kDiscardBody = 65536;

// A character that ends an address in pasted text.
size_t stopLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\f': case '"': case '\'': case '<': case '>':
      return 1;
    default:
      break;
  }
  // These marks take several bytes in UTF-8, so the whole sequence is compared and its length
  // returned. An ASCII comma or full stop does not end an address here; trimTrailing removes those
  // at the end.
  for (std::string_view p : {"，", "。", "！", "？", "、"})
    if (s.substr(i, p.size()) == p) return p.size();
  return 0;
}

std::vector<std::string_view> findURLs(std::string_view text, int limit) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size() && static_cast<int>(out.size()) < limit) {
    size_t head = 0;
    if (text.substr(i, 8) == "https://") head = 8;
    else if (text.substr(i, 7) == "http://") head = 7;
    if (head == 0) {
      ++i;
      continue;
    }
    size_t end = i + head;
    while (end < text.size() && stopLength(text, end) == 0) ++end;
    if (end == i + head) {
      ++i;
      continue;
    }
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string_view trimTrailing(std::string_view s) {
  static const std::vector<std::string_view> cut = {".", ",", ";", ":", ")", "]", "}", "》", "」"};
  // Passes repeat until one removes nothing, since the marks may come in any order: "x.)," loses
  // "," and ")" in the first pass and "." in the second.
  for (bool again = true; again;) {
    again = false;
    for (auto c : cut) {
      if (s.ends_with(c)) {
        s.remove_suffix(c.size());
        again = true;
      }
    }
  }
  return s;
}

// The first value of a query key, ignoring pieces that do not read.
std::string firstQueryValue(std::string_view raw, std::string_view key) {
  // For "a=1&modal_id=7&modal_id=8" and the key "modal_id" the result is "7". A piece containing
  // ";" or failing to unescape is skipped, so a later piece with the same key can still supply the
  // value.
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    auto eq = piece.find('=');
    auto k = http::unescape(piece.substr(0, eq), http::Escape::QueryComponent);
    if (!k || *k != key) continue;
    auto v = http::unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1),
                            http::Escape::QueryComponent);
    if (v) return *v;
  }
  return {};
}

// Both length bounds are inclusive.
bool allDigits(std::string_view s, size_t lo, size_t hi) {
  if (s.size() < lo || s.size() > hi) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The merged path of a reference with its dot segments removed.
std::string resolvePath(const std::string& base, const std::string& ref) {
  // An empty ref normalises base itself; a relative ref replaces what follows the last slash of
  // base. For "/a/b/c" and "../d" the merged path is "/a/b/../d" and the result is "/a/d".
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    auto i = base.rfind('/');
    full = (i == std::string::npos ? std::string() : base.substr(0, i + 1)) + ref;
  } else {
    full = ref;
  }
  if (full.empty()) return {};
  std::string dst = "/";
  // Declared outside the loop because the last element is examined after it.
  std::string elem;
  bool first = true;
  std::string_view remaining = full;
  for (bool found = true; found;) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = std::string(remaining.substr(0, slash));
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    // Drops the last element already written. At the root nothing is left to drop, so extra ".."
    // elements cannot climb higher.
    if (elem == "..") {
      std::string str = dst.substr(1);
      auto index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path ending in a dot segment names a directory and keeps its slash: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  // A leading slash yields an empty first element, so dst starts with "//" at this point and one
  // slash is removed.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

Json toJson(const Link& l) {
  return Json{{"platform", l.platform}, {"url", l.url}, {"page_url", l.page_url}, {"id", l.id}};
}

// Only platform and url are filled in; page_url and id stay empty until Resolve. Addresses that do
// not parse or belong elsewhere are passed over.
tavio::Result<Link> Detect(std::string_view text) {
  for (std::string_view m : findURLs(text, kMaxURLMatches)) {
    auto u = http::parseUrl(trimTrailing(m));
    if (!u || u->host.empty()) continue;
    Platform p = platformOf(u->hostname());
    if (!p.empty()) return Link{p, u->str(), {}, {}};
  }
  return fail(kUnsupportedLink);
}

tavio::Result<WorkPage> pageFor(std::string_view platform, const http::Url& u) {
  static const std::regex douyinWork(R"(/(?:share/)?(video|note|slides)/(\d{8,25}))");
  static const std::regex xhsNote(R"(/(?:explore|discovery/item|user/profile/[0-9a-zA-Z]+)/([0-9a-f]{24}))");
  std::smatch m;
  if (platform == kDouyin) {
    if (std::regex_search(u.path, m, douyinWork)) {
      // Image works carry an id as well, but get their own message instead of the general "not
      // found" one.
      if (m[1] != "video") return fail("这是抖音图文作品，不是视频");
      return WorkPage{webOrigin(platform) + "/video/" + m[2].str(), m[2].str()};
    }
    // Consulted only when the path names no work; the id is then in the query and must have 8 to
    // 25 digits, as in the path pattern.
    std::string modal = firstQueryValue(u.rawQuery, "modal_id");
    if (allDigits(modal, 8, 25)) return WorkPage{webOrigin(platform) + "/video/" + modal, modal};
  } else if (platform == kXiaohongshu) {
    if (std::regex_search(u.path, m, xhsNote)) {
      std::string id = m[1].str();
      http::Query q;
      std::string token = firstQueryValue(u.rawQuery, "xsec_token");
      std::string source = firstQueryValue(u.rawQuery, "xsec_source");
      if (!token.empty()) q["xsec_token"] = {token};
      if (!source.empty()) q["xsec_source"] = {source};
      // A token without a source gets a default source; when the link names a source, that one is
      // kept.
      if (!token.empty() && source.empty()) q["xsec_source"] = {"pc_share"};
      std::string page = webOrigin(platform) + "/explore/" + id;
      if (!q.empty()) page += "?" + http::encodeQuery(q);
      return WorkPage{page, id};
    }
  }
  return fail(format("没有在链接中找到%s视频编号，请复制作品的分享链接", Label(platform)));
}

tavio::Result<Link> Resolve(const Context& ctx, const http::Client& client, const Link& link) {
  auto parsed = http::parseUrl(link.url);
  if (!parsed) return fail(kUnsupportedLink);
  http::Url cur = *parsed;
  for (int hop = 0;; ++hop) {
    if (hop == kMaxHops) return fail("分享链接跳转次数过多");
    // Tried before any request, so a full work link resolves without network access, and a short
    // link stops at the first address that names a work.
    auto page = pageFor(link.platform, cur);
    if (page) return Link{link.platform, link.url, page->pageURL, page->id};
    // Only short-link hosts are requested; for any other host the error from pageFor is final.
    if (!isShortHost(cur.hostname())) return fail(page.error());
    TRY(http::Url next, redirectTarget(ctx, client, cur));
    // Checked before the target becomes the next address to request, so the chain cannot leave the
    // link's platform.
    if (platformOf(next.hostname()) != link.platform)
      return fail(format("%s短链接跳转到了其他网站，请复制作品的分享链接", Label(link.platform)));
    cur = std::move(next);
  }
}

tavio::Result<http::Url> redirectTarget(const Context& ctx, const http::Client& client, const http::Url& u) {
  http::Request req;
  req.url = u.str();
  req.headers = {{"User-Agent", kUserAgent}};
  req.noRedirect = true;
  // Only the status and Location header are used, so the body needs no more than a small limit.
  req.maxBody = kDiscardBody;
  auto resp = client.withRedirects({}).send(ctx, std::move(req));
  if (!resp) return fail(errorf("无法打开分享链接：%w", resp.error()));
  std::string location = resp->header("Location");
  // Any 3xx status counts provided it has a Location; other answers are treated as an expired
  // link.
  if (resp->status >= 300 && resp->status <= 399 && !location.empty()) {
    auto target = resolveReference(u, location);
    if (!target) return fail("分享链接跳转地址无效");
    return *target;
  }
  return fail("分享链接已失效或无法跳转，请重新复制");
}

tavio::Result<http::Url> resolveReference(const http::Url& base, std::string_view ref) {
  TRY(http::Url r, http::parseUrl(ref));
  // An absolute reference keeps all its own parts, and only its path is normalised. rawPath is
  // cleared because it may no longer agree with the rewritten path.
  if (!r.scheme.empty()) {
    if (r.opaque.empty()) r.path = resolvePath(r.path, "");
    r.rawPath.clear();
    return r;
  }
  http::Url out = base;
  out.fragment = r.fragment;
  out.rawPath.clear();
  // A reference such as "//host/path" brings its own host, path and query and takes only the
  // scheme from the base.
  if (!r.host.empty() || r.hasUser) {
    out.host = r.host;
    out.hasUser = r.hasUser;
    out.userinfo = r.userinfo;
    out.path = resolvePath(r.path, "");
    out.rawQuery = r.rawQuery;
    out.forceQuery = r.forceQuery;
    return out;
  }
  if (!r.opaque.empty()) return fail(Error("relative reference with an opaque part"));
  // A reference that is empty or only a fragment keeps the base's path and query.
  if (r.path.empty() && r.rawQuery.empty() && !r.forceQuery) return out;
  out.rawQuery = r.rawQuery;
  out.forceQuery = r.forceQuery;
  // With an empty r.path the base path stays, so "?x=1" against "/a/b" gives "/a/b?x=1".
  out.path = resolvePath(base.path, r.path);
  return out;
}

}  // namespace tavio::linkfetch
