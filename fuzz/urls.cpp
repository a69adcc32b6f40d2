// Addresses from outside: URL parsing and writing, escapes, query strings,
// address literals, the share links found in pasted text, the work pages
// they name, redirect targets resolved against a link, and the address a
// creator records for a published work.
#include "core/http_url.h"
#include "fuzz_support.h"
#include "linkfetch/link.h"
#include "publish/import.h"

using namespace tavio;

namespace {

const http::Escape kModes[] = {http::Escape::Path,     http::Escape::PathSegment, http::Escape::QueryComponent,
                               http::Escape::Fragment, http::Escape::Host,        http::Escape::UserPassword};

void url(std::string_view text) {
  auto u = http::parseUrl(text);
  if (!u) {
    FUZZ_CHECK(!u.error().message().empty());
    return;
  }
  (void)u->hostname();
  (void)u->port();
  (void)u->portOrDefault();
  (void)u->escapedPath();
  (void)http::isLoopbackHost(u->hostname());
  // What we write reads back to an address that writes the same text.
  std::string once = u->str();
  auto again = http::parseUrl(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->str() == once);
  for (auto p : {linkfetch::kDouyin, linkfetch::kXiaohongshu}) {
    auto page = linkfetch::pageFor(p, *u);
    if (!page) FUZZ_CHECK(!page.error().message().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t choice = in.byte() % 6;
  switch (choice) {
    case 0:
      url(in.rest());
      break;
    case 1: {
      std::string_view s = in.rest();
      for (auto m : kModes) {
        auto back = http::unescape(http::escape(s, m), m);
        if (m != http::Escape::Host) {
          FUZZ_CHECK(back.has_value());
          FUZZ_CHECK(*back == s);
        }
        auto raw = http::unescape(s, m);
        if (!raw) FUZZ_CHECK(!raw.error().message().empty());
      }
      break;
    }
    case 2: {
      auto q = http::parseQuery(in.rest());
      if (!q) break;
      std::string once = http::encodeQuery(*q);
      auto again = http::parseQuery(once);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == *q);
      break;
    }
    case 3: {
      std::string_view s = in.rest();
      auto ip = http::parseIP(s);
      if (ip) FUZZ_CHECK(ip->size() == 4 || ip->size() == 16);
      (void)http::isLoopbackIP(s);
      auto link = linkfetch::Detect(s);
      if (link) {
        FUZZ_CHECK(!link->url.empty());
        (void)linkfetch::toJson(*link);
      } else {
        FUZZ_CHECK(!link.error().message().empty());
      }
      break;
    }
    case 4: {
      auto base = http::parseUrl(in.text());
      std::string_view ref = in.rest();
      if (!base) break;
      auto r = linkfetch::resolveReference(*base, ref);
      if (r) (void)r->str();
      break;
    }
    case 5: {
      auto a = publish::publishedAddress(in.rest());
      if (fuzz::refusedClearly(a) || a->empty()) break;
      // The recorded form is an HTTPS address of at most 2048 bytes that is its own normal form.
      FUZZ_CHECK(a->size() <= 2048);
      auto u = http::parseUrl(*a);
      FUZZ_CHECK(u.has_value() && u->scheme == "https");
      auto again = publish::publishedAddress(*a);
      FUZZ_CHECK(again.has_value() && *again == *a);
      break;
    }
  }
  return 0;
}
