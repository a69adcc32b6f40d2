// The source clip download against loopback stand-ins of the platforms' video
// CDN: addresses tried in order, redirects kept on the CDN, the answer's
// status, type and size checked, and no file left behind by a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "linkfetch/download.h"
#include "linkfetch/link.h"
#include "site_fixture.h"
#include "test_env.h"

namespace tavio::linkfetch {
namespace {

namespace fs = std::filesystem;
using test::Site;
using test::TestHostsScope;

// The content repeats a to z and depends only on n, so comparing a file with bytes(n) checks its
// length and its content at once.
std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Serves each kind of answer under its own path, while the host name in the address decides
// whether a request counts as being on the video CDN. The site records what it was asked, so a
// test can also show which requests were not made.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = site.svr();
    s.Get(R"(/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(bytes(std::stoul(req.matches[1])), "video/mp4");
    });
    s.Get("/forbidden", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 418; });
    // The media type travels percent-encoded in the path because it contains a slash: text%2FHTML
    // becomes text/HTML. Passing false keeps a plus sign as it is.
    s.Get(R"(/type/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(bytes(4096), httplib::detail::decode_url(req.matches[1], false).c_str());
    });
    s.Get("/untyped", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(bytes(2048), "");
    });
    // /hop/N/host...: a redirect to the next host of the list, relative to nothing.
    s.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      static const char* hosts[] = {"a1.dyvod.test", "a2.dyvod.test", "a3.dycdn.test", "a4.dycdn.test", "a5.dyvod.test",
                                    "a6.dyvod.test"};
      if (n == 0) {
        res.set_content(bytes(5000), "video/mp4");
        return;
      }
      // Counts down to /hop/0, which serves the video: /hop/4 goes to a5, a4, a3 and a2 in turn,
      // which is four redirects and five requests. The hosts lie under two domains, so moving
      // between those has to be allowed.
      res.set_redirect(site.at(hosts[n % 6]) + "/hop/" + std::to_string(n - 1), 302);
    });
    // The path redirected to would serve an acceptable video, so only the host can be the reason
    // for a refusal.
    s.Get("/off-cdn", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(site.at("other.example.test") + "/size/5000", 302);
    });
    s.Get(R"(/announce/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      size_t announced = std::stoull(req.matches[1]);
      // The answer announces the requested length but sends 4096 bytes and then breaks off. That
      // allows tests around 2 GiB without moving that much data.
      res.set_content_provider(announced, "video/mp4", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        std::string chunk = bytes(4096);
        sink.write(chunk.data(), chunk.size());
        return false;
      });
    });
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // Chunked, so no length is announced. The pause keeps the transfer slow enough to be
      // cancelled midway, and a failed write ends the loop once the client has gone.
      res.set_chunked_content_provider("video/mp4", [](size_t, httplib::DataSink& sink) {
        std::string chunk = bytes(8192);
        if (!sink.write(chunk.data(), chunk.size())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;
      });
    });
    // Routes are registered before the server starts, so no request can arrive while they are
    // still being added.
    site.start();
    dir = tavio::test::tempDir("dl");
    target = dir / "source.mp4";
  }

  // Fixes the platform and a background context; a test that has to cancel calls Download
  // directly. An empty report function means that no progress is wanted.
  Status download(std::vector<std::string> addresses, const ProgressFunc& report = {}) {
    return Download(Context::background(), site.client(), "douyin", addresses, target, report);
  }
  std::string cdn(const std::string& path, const char* host = "a1.dyvod.test") { return site.at(host) + path; }

  // Declared before site, so it is constructed first and destroyed after it.
  TestHostsScope scope;
  Site site;
  fs::path dir, target;
};

TEST_F(DownloadTest, AddressesAreTriedInOrderAndTheLastFailureIsAnswered) {
  // One good address after a bad one is enough; if all fail, the last failure is reported. The
  // smallest accepted file is 1024 bytes, and 2147483649 is one byte over 2 GiB. Types are
  // compared without regard to case or parameters, octet streams and a missing type pass, and a
  // refused type is named in lower case.
  struct Case {
    std::vector<std::string> paths;
    const char* error;     // empty: success
    size_t size;           // the file's size on success
  } cases[] = {
      {{"/forbidden", "/size/3000"}, "", 3000},
      {{"/forbidden", "/missing", "/teapot"}, "下载视频失败（HTTP 418）", 0},
      {{"/size/1023"}, "下载到的视频文件过小", 0},
      {{"/size/1024"}, "", 1024},
      {{"/type/application%2Foctet-stream%3B%20charset%3Dbinary"}, "", 4096},
      {{"/type/binary%2Foctet-stream"}, "", 4096},
      {{"/type/Video%2FMP4"}, "", 4096},
      {{"/untyped"}, "", 2048},
      {{"/type/text%2FHTML%3B%20charset%3Dutf-8"}, "下载到的不是视频文件（text/html; charset=utf-8）", 0},
      {{"/announce/2147483649"}, "视频超过 2 GiB，无法下载", 0},
      {{}, "没有可下载的视频地址", 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> urls;
    for (const auto& p : c.paths) urls.push_back(cdn(p));
    std::error_code ec;
    // Clears what an earlier successful case left, so that the existence check below speaks of
    // this case alone.
    fs::remove(target, ec);
    auto st = download(urls);
    std::string what = c.paths.empty() ? "(none)" : c.paths.back();
    if (*c.error) {
      ASSERT_FALSE(st) << what;
      EXPECT_EQ(st.error().message(), c.error) << what;
      EXPECT_FALSE(fs::exists(target)) << what;
      continue;
    }
    ASSERT_TRUE(st) << what << ": " << st.error().message();
    EXPECT_EQ(tavio::test::readFile(target), bytes(c.size)) << what;
  }
}

TEST_F(DownloadTest, TwoGiBAnnouncedIsAcceptedAndAShortBodyLeavesNoFile) {
  // 2147483648 is exactly 2 GiB and passes the size check. The failure comes from the body ending
  // after 4096 bytes, which is why the general download message is expected and not the one about
  // size.
  auto st = download({cdn("/announce/2147483648")});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("下载视频失败：")) << st.error().message();
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(DownloadTest, RedirectsStayOnTheCDNAndCarryTheBrowserHeaders) {
  ASSERT_TRUE(download({cdn("/hop/4")})) << "four redirects";
  EXPECT_EQ(tavio::test::readFile(target), bytes(5000));
  // The site has seen the redirected requests as well, so the headers have to be sent again on
  // each hop.
  for (const auto& ua : site.agents()) EXPECT_EQ(ua, kUserAgent);
  for (const auto& r : site.referers()) EXPECT_EQ(r, "https://www.dy.test/");
  EXPECT_EQ(site.seen().size(), 5u);

  // A fifth redirect is refused although its host is on the CDN, and it ends in the same message
  // as a redirect to another site.
  for (const char* path : {"/hop/5", "/off-cdn"}) {
    fs::remove(target);
    auto st = download({cdn(path)});
    ASSERT_FALSE(st) << path;
    EXPECT_TRUE(st.error().message().starts_with("下载视频失败：")) << st.error().message();
    EXPECT_NE(st.error().message().find("视频地址跳转到了其他网站"), std::string::npos) << st.error().message();
    EXPECT_FALSE(fs::exists(target));
  }
  // The refusal has to come before the request: the foreign host must not even be contacted.
  for (const auto& seen : site.seen()) EXPECT_FALSE(seen.starts_with("other.example.test")) << seen;
}

TEST_F(DownloadTest, ACancelDuringTheCopyRemovesThePartAndStopsTheLoop) {
  Context ctx = Context::background().child();
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  // The second address would succeed, so its absence from the request log shows that a cancel ends
  // the whole attempt and is not treated as one more failed address.
  auto st = Download(ctx, site.client(), "douyin", {cdn("/endless"), cdn("/size/3000", "a2.dyvod.test")}, target,
                     [&](std::int64_t done, std::int64_t total) {
                       reports.emplace_back(done, total);
                       // Cancelling at the second report means that data has already been copied,
                       // so there is a partial file to remove.
                       if (reports.size() == 2) ctx.cancel();
                     });
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrCanceled)) << st.error().message();
  EXPECT_FALSE(fs::exists(target));
  for (const auto& seen : site.seen()) EXPECT_FALSE(seen.starts_with("a2.dyvod.test")) << seen;
  ASSERT_GE(reports.size(), 2u);
  EXPECT_GT(reports[1].first, reports[0].first);
  EXPECT_EQ(reports[0].second, 0);  // a chunked answer announces no size
}

TEST_F(DownloadTest, ProgressIsReportedWithTheAnnouncedSize) {
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  ASSERT_TRUE(download({cdn("/size/300000")}, [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); }));
  // Only the first report is examined, because the number and size of the chunks can vary. It
  // already has to carry the full size.
  ASSERT_FALSE(reports.empty());
  EXPECT_GT(reports[0].first, 0);
  EXPECT_EQ(reports[0].second, 300000);
}

}  // namespace
}  // namespace tavio::linkfetch

namespace tavio::linkfetch {
namespace {

TEST(SafeName, OutsideTextBecomesAFileName) {
  // Characters unfit for a file name turn into spaces, though a run of them shrinks instead of
  // leaving one space each, and the ends are trimmed. If nothing is left, the name is "source".
  // The long title is cut to 40 characters, counted as characters and not as UTF-8 bytes.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a/b:c", "a b c"},
      {"##%%", "source"},
      {"", "source"},
      {"  标题\t\n*?<>|\"\\ 尾  ", "标题  尾"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十超出", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"},
      {"7300000000000000001", "7300000000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavio::linkfetch
