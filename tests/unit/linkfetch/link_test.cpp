// Share links: what is found in pasted text, which work page an address
// names, and the short-link walk against a loopback stand-in of the
// platforms' hosts.
#include <gtest/gtest.h>

#include "core/context.h"
#include "linkfetch/link.h"
#include "site_fixture.h"

namespace tavio::linkfetch {
namespace {

using test::Site;
using test::TestHostsScope;

TEST(Detect, FindsTheFirstPlatformLinkInPastedText) {
  // A link may touch Chinese text or closing punctuation, which is not taken into it. The host
  // matches in any case, yet the address is returned as typed. The platform's domain must end the
  // host and begin at a dot, which rules out notdouyin.com and douyin.com.evil.test. A platform
  // link that comes after eight others is not found.
  struct Case {
    const char* text;
    const char* platform;  // empty: refused
    const char* url;
  } cases[] = {
      {"7.43 复制打开抖音，看看【作品】 https://v.douyin.com/iRNBho6/ 好看", "douyin", "https://v.douyin.com/iRNBho6/"},
      {"看这个https://v.douyin.com/abc/。", "douyin", "https://v.douyin.com/abc/"},
      {"「https://www.xiaohongshu.com/explore/64b7c6a5000000001203d2f1」", "xiaohongshu",
       "https://www.xiaohongshu.com/explore/64b7c6a5000000001203d2f1"},
      {"(see https://xhslink.com/a/Bc1).", "xiaohongshu", "https://xhslink.com/a/Bc1"},
      {"https://WWW.DOUYIN.COM/video/7300000000000000001", "douyin", "https://WWW.DOUYIN.COM/video/7300000000000000001"},
      {"https://www.iesdouyin.com/share/video/7300000000000000001/?x=1", "douyin",
       "https://www.iesdouyin.com/share/video/7300000000000000001/?x=1"},
      {"first https://example.com/a then https://v.douyin.com/x/", "douyin", "https://v.douyin.com/x/"},
      {"https://notdouyin.com/video/7300000000000000001", "", ""},
      {"https://douyin.com.evil.test/video/7300000000000000001", "", ""},
      {"https://a.test/1 https://a.test/2 https://a.test/3 https://a.test/4 https://a.test/5 https://a.test/6 "
       "https://a.test/7 https://a.test/8 https://v.douyin.com/ninth/",
       "", ""},
      {"没有链接", "", ""},
      {"https://", "", ""},
  };
  for (const auto& c : cases) {
    auto l = Detect(c.text);
    // An empty platform in the table marks text that has to be refused.
    if (*c.platform == 0) {
      ASSERT_FALSE(l) << c.text;
      EXPECT_EQ(l.error().message(), "暂只支持抖音和小红书的视频链接") << c.text;
      continue;
    }
    ASSERT_TRUE(l) << c.text << ": " << l.error().message();
    EXPECT_EQ(l->platform, c.platform) << c.text;
    EXPECT_EQ(l->url, c.url) << c.text;
    // Detect only finds the address; the work page stays empty until Resolve fills it in.
    EXPECT_EQ(l->page_url, "") << c.text;
  }
}

TEST(PageFor, NamesTheWorkPageOrSaysWhyNot) {
  // Douyin numbers need at least eight digits: 12345678 passes and 1234567 does not, be it in the
  // path or in modal_id. Xiaohongshu ids are 24 hex digits in lower case. Its token is carried
  // over still encoded, with pc_share as the source if none was given, and other parameters such
  // as foo are dropped. Without a token the page gets no query at all.
  struct Case {
    const char* platform;
    const char* url;
    const char* page;  // empty: the error below
    const char* id;
    const char* error;
  } cases[] = {
      {"douyin", "https://www.douyin.com/video/7300000000000000001?previous_page=x",
       "https://www.douyin.com/video/7300000000000000001", "7300000000000000001", ""},
      {"douyin", "https://www.iesdouyin.com/share/video/12345678/", "https://www.douyin.com/video/12345678", "12345678", ""},
      {"douyin", "https://www.douyin.com/note/7300000000000000001", "", "", "这是抖音图文作品，不是视频"},
      {"douyin", "https://www.douyin.com/share/slides/7300000000000000001", "", "", "这是抖音图文作品，不是视频"},
      {"douyin", "https://www.douyin.com/search/x?modal_id=7300000000000000002",
       "https://www.douyin.com/video/7300000000000000002", "7300000000000000002", ""},
      {"douyin", "https://www.douyin.com/search/x?modal_id=1234567", "", "",
       "没有在链接中找到抖音视频编号，请复制作品的分享链接"},
      {"douyin", "https://www.douyin.com/video/1234567", "", "", "没有在链接中找到抖音视频编号，请复制作品的分享链接"},
      {"xiaohongshu", "https://www.xiaohongshu.com/explore/64b7c6a5000000001203d2f1?xsec_token=AB%3D&foo=1",
       "https://www.xiaohongshu.com/explore/64b7c6a5000000001203d2f1?xsec_source=pc_share&xsec_token=AB%3D",
       "64b7c6a5000000001203d2f1", ""},
      {"xiaohongshu", "https://www.xiaohongshu.com/discovery/item/64b7c6a5000000001203d2f1?xsec_source=app&xsec_token=T",
       "https://www.xiaohongshu.com/explore/64b7c6a5000000001203d2f1?xsec_source=app&xsec_token=T",
       "64b7c6a5000000001203d2f1", ""},
      {"xiaohongshu", "https://www.xiaohongshu.com/user/profile/5f0aB9/64b7c6a5000000001203d2f1",
       "https://www.xiaohongshu.com/explore/64b7c6a5000000001203d2f1", "64b7c6a5000000001203d2f1", ""},
      {"xiaohongshu", "https://www.xiaohongshu.com/explore/64B7C6A5000000001203D2F1", "", "",
       "没有在链接中找到小红书视频编号，请复制作品的分享链接"},
  };
  for (const auto& c : cases) {
    auto u = http::parseUrl(c.url);
    ASSERT_TRUE(u) << c.url;
    // Works on the parsed address alone and takes no client, so which page a link names is decided
    // without a request.
    auto p = pageFor(c.platform, *u);
    if (*c.page == 0) {
      ASSERT_FALSE(p) << c.url;
      EXPECT_EQ(p.error().message(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(p) << c.url << ": " << p.error().message();
    EXPECT_EQ(p->pageURL, c.page) << c.url;
    EXPECT_EQ(p->id, c.id) << c.url;
  }
}

TEST(ResolveReference, RedirectLocationsRelativeAndAbsolute) {
  auto base = http::parseUrl("http://v.dy.test:8080/a/b/c?q=1");
  ASSERT_TRUE(base);
  // The base path is /a/b/c, so a bare d replaces the c, and ../d also removes the b. A reference
  // that starts with two slashes keeps only the scheme. One with just a query keeps the path but
  // replaces q=1.
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"https://www.dy.test/video/1", "https://www.dy.test/video/1"},
      {"//www.dy.test/x", "http://www.dy.test/x"},
      {"/x/y?z=2", "http://v.dy.test:8080/x/y?z=2"},
      {"d", "http://v.dy.test:8080/a/b/d"},
      {"../d", "http://v.dy.test:8080/a/d"},
      {"./d/../e/", "http://v.dy.test:8080/a/b/e/"},
      {"?z=3", "http://v.dy.test:8080/a/b/c?z=3"},
  };
  for (const auto& c : cases) {
    auto r = resolveReference(*base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(r->str(), c.want) << c.ref;
  }
}

// Each path answers like a short-link service in one particular state. The tests choose the host
// through site.at, because the host decides whether a link is followed at all.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // /chain/N answers N redirect requests in all, the last one to a work page.
    site.svr().Get(R"(/chain/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      res.status = 302;
      // /chain/3 leads to /chain/2, /chain/1 and then the work page. The steps in between are
      // relative, so they have to be resolved against the address that was just requested.
      res.set_header("Location", n > 1 ? "/chain/" + std::to_string(n - 1) : std::string("https://www.dy.test/video/7300000000000000009"));
      // The redirect carries a large body; the walk needs only the Location header and must not be
      // upset by it.
      res.set_content(std::string(100000, 'x'), "text/html");
    });
    // The target is a proper work page, but of the other platform, so a Douyin link must not
    // accept it.
    site.svr().Get("/to-xhs", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://www.xhs.test/explore/64b7c6a5000000001203d2f1", 301);
    });
    // The path looks like a Douyin video, which shows that the host is checked and not just the
    // path.
    site.svr().Get("/to-elsewhere", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://example.org/video/7300000000000000009", 302);
    });
    site.svr().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    site.svr().Get("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    site.svr().Get("/bad-location", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // The bracket of the IPv6 address is left open, so the location cannot be parsed.
      res.set_header("Location", "http://[::1");
    });
    site.svr().Get("/note", [this](const httplib::Request&, httplib::Response& res) {
      // Redirects to the short-link host itself, so the walk has to go on for another step before
      // it reaches a work page.
      res.set_redirect(site.at("xhslink.test") + "/again", 302);
    });
    site.svr().Get("/again", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://www.xhs.test/discovery/item/64b7c6a5000000001203d2f1?app=1&xsec_token=TOK", 302);
    });
    site.start();
  }
  // The last two fields of the link start empty, as the page address is what Resolve has to find.
  Result<Link> resolve(const std::string& platform, const std::string& url) {
    return Resolve(Context::background(), site.client(), Link{platform, url, {}, {}});
  }
  TestHostsScope scope;
  Site site;
};

TEST_F(ResolveTest, ShortLinksAreFollowedOnTheirOwnPlatform) {
  // /chain/5 reaches the work page with its fifth redirect. /chain/6 would need a sixth and is
  // refused, although that one also leads to the page. A 404 and a plain 200 share a message,
  // since neither gives a place to go.
  struct Case {
    const char* platform;
    std::string url;
    const char* page;  // empty: the error below
    const char* error;
  } cases[] = {
      {"douyin", site.at("v.dy.test") + "/chain/1", "https://www.dy.test/video/7300000000000000009", ""},
      {"douyin", site.at("v.dy.test") + "/chain/5", "https://www.dy.test/video/7300000000000000009", ""},
      {"douyin", site.at("v.dy.test") + "/chain/6", "", "分享链接跳转次数过多"},
      {"douyin", site.at("v.dy.test") + "/to-xhs", "", "抖音短链接跳转到了其他网站，请复制作品的分享链接"},
      {"douyin", site.at("v.dy.test") + "/to-elsewhere", "", "抖音短链接跳转到了其他网站，请复制作品的分享链接"},
      {"douyin", site.at("v.dy.test") + "/gone", "", "分享链接已失效或无法跳转，请重新复制"},
      {"douyin", site.at("v.dy.test") + "/plain", "", "分享链接已失效或无法跳转，请重新复制"},
      {"douyin", site.at("v.dy.test") + "/bad-location", "", "分享链接跳转地址无效"},
      {"xiaohongshu", site.at("xhslink.test") + "/note",
       "https://www.xhs.test/explore/64b7c6a5000000001203d2f1?xsec_source=pc_share&xsec_token=TOK", ""},
      // Not a short-link host: no request, the page's own answer.
      {"douyin", site.at("www.dy.test") + "/user/1", "", "没有在链接中找到抖音视频编号，请复制作品的分享链接"},
  };
  for (const auto& c : cases) {
    auto l = resolve(c.platform, c.url);
    if (*c.page == 0) {
      ASSERT_FALSE(l) << c.url;
      EXPECT_EQ(l.error().message(), c.error) << c.url;
      continue;
    }
    ASSERT_TRUE(l) << c.url << ": " << l.error().message();
    EXPECT_EQ(l->page_url, c.page) << c.url;
    // The address the user pasted stays as it was; the result goes into page_url beside it.
    EXPECT_EQ(l->url, c.url) << c.url;
    EXPECT_EQ(l->platform, c.platform) << c.url;
  }
  // The walk stops as soon as a redirect names a work page, without requesting that page. The same
  // check covers the last case, whose host is not a short-link host.
  for (const auto& seen : site.seen()) EXPECT_FALSE(seen.starts_with("www.dy.test")) << seen;
  for (const auto& ua : site.agents()) EXPECT_EQ(ua, kUserAgent);
}

TEST_F(ResolveTest, SixHopsMakeSixRequests) {
  (void)resolve("douyin", site.at("v.dy.test") + "/chain/9");
  // The first request and five followed redirects make six. The sixth answer is one more redirect,
  // which is refused without being requested.
  EXPECT_EQ(site.seen().size(), 6u);
}

TEST_F(ResolveTest, TransportFailuresAndCancellationAreWrapped) {
  Context ctx = Context::background().child();
  // Cancelled before the call, so the outcome does not depend on how fast the server answers.
  ctx.cancel();
  auto l = Resolve(ctx, site.client(), Link{"douyin", site.at("v.dy.test") + "/chain/1", {}, {}});
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().message().starts_with("无法打开分享链接：")) << l.error().message();
  // The message gains a prefix for the user, but the cause must still be recognisable, so that
  // callers can tell a cancel from a network failure.
  EXPECT_TRUE(is(l.error(), ErrCanceled));

  // A short-link host that answers nothing.
  auto closed = Resolve(Context::background(), http::Client(http::makeTransport({.resolve = {"v.dy.test:1:127.0.0.1"}}),
                                                            std::chrono::seconds(5)),
                        Link{"douyin", "http://v.dy.test:1/x", {}, {}});
  // The host is mapped to port 1 on loopback, where no server is expected, so the connection
  // itself fails and gets the same prefix as the cancelled walk. The five-second timeout bounds
  // the wait.
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("无法打开分享链接：")) << closed.error().message();
}

// The given address cannot be parsed. The answer is the one Detect gives for text without a
// supported link, not the one for an invalid redirect target.
TEST(Resolve, AnUnreadableLinkIsRefused) {
  auto l = Resolve(Context::background(), http::Client(), Link{"douyin", "http://[::1", {}, {}});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "暂只支持抖音和小红书的视频链接");
}

}  // namespace
}  // namespace tavio::linkfetch
