// A clone fetch in the desktop program under Xvfb: the fetch window opens on
// a loopback stand-in of the work's page, its page script asks the page's
// own origin for the work, reports a login first and the video addresses
// once the stand-in answers; the video comes from a TLS stand-in of the
// platform's CDN, is imported and becomes the project's source.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "cloud_fixtures.h"
#include "core/json.h"
#include "desktop_program.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kScenario = R"JS(
(async () => {
  const app = window.__tavio.app;
  const S = __SETTINGS__;
  const r = { stages: [] };
  const sleep = (ms) => new Promise((f) => setTimeout(f, ms));
  try {
    const p = await app.CreateProject({ category: 'video-clone', title: '视频复刻', duration: '60s', settings_json: '' });
    await app.StartCloneFetch(p.id, '分享一个作品 ' + S.link + ' 复制此链接');
    const end = Date.now() + 120000;
    let d;
    while (Date.now() < end) {
      d = await app.GetCloneProject(p.id);
      const st = d.fetch.stage;
      if (r.stages[r.stages.length - 1] !== st) r.stages.push(st);
      if (st === 'login') r.loginMessage = d.fetch.message;
      if (!d.fetch.running && (st === 'done' || st === 'failed')) break;
      await sleep(100);
    }
    r.fetch = d.fetch;
    r.source = d.document.source;
    r.asset = d.source || null;
    r.title = d.workspace.project.title;
  } catch (e) { r.error = e.message; }
  await app.TestReport('done ' + JSON.stringify(r));
})();
)JS";

TEST(CloneFetchWindow, ALoginFirstThenTheWorkIsFetchedAndBecomesTheSource) {
  test::requireTool("ffmpeg");
  fs::path dir = test::tempDir("fetch");
  fs::path clipFile = dir / "clip.mp4";
  ASSERT_EQ(test::shell("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v libx264 -preset ultrafast "
                        "-pix_fmt yuv420p '" + clipFile.string() + "'"),
            0);
  const std::string clip = test::readFile(clipFile);

  // The platform's video CDN over TLS, under a test name.
  const auto& certs = cloudtest::testCerts();
  auto cdnCert = cloudtest::issueServerCert(certs.ca, certs.dir, "cdn", {"v1.dyvod.test"});
  auto cdn = cloudtest::TestServer::https(cdnCert);
  cdn->svr().Get("/clip.mp4", [&](const httplib::Request&, httplib::Response& res) { res.set_content(clip, "video/mp4"); });
  cdn->start();

  // The work's page and the detail the page script asks its origin for: the
  // first answer is empty (not signed in), the later ones give the video.
  std::atomic<int> details{0};
  httplib::Server site;
  const int port = site.bind_to_any_port("127.0.0.1");
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string video = "http://v1.dyvod.test:" + std::to_string(cdn->port()) + "/clip.mp4";
  site.Get(R"(/video/(\d+))", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><html><head><title>work</title></head><body>作品</body></html>", "text/html; charset=utf-8");
  });
  site.Get("/aweme/v1/web/aweme/detail/", [&](const httplib::Request& req, httplib::Response& res) {
    if (details++ == 0 || req.get_param_value("aweme_id") != "7300000000000000001") {
      res.set_content("", "application/json");
      return;
    }
    Json d = {{"aweme_detail",
               {{"desc", "演示作品"},
                {"author", {{"nickname", "作者"}}},
                {"duration", 1000},
                {"video", {{"play_addr", {{"url_list", {video}}}}}}}}};
    res.set_content(json::encode(d), "application/json");
  });
  std::thread siteThread([&] { site.listen_after_bind(); });
  while (!site.is_running()) std::this_thread::sleep_for(1ms);

  Json hosts = {{"douyin", {{"web_origin", origin}, {"domains", {"127.0.0.1"}}, {"short_hosts", Json::array()},
                            {"cdn_suffixes", {"dyvod.test"}}}},
                {"ca_pem_file", certs.ca.cert.string()},
                {"resolve", {"v1.dyvod.test:" + std::to_string(cdn->port()) + ":127.0.0.1"}}};
  test::writeFile(dir / "hosts.json", json::encode(hosts));
  Json settings = {{"link", origin + "/video/7300000000000000001"}};
  std::string script = kScenario;
  script.replace(script.find("__SETTINGS__"), 12, json::encode(settings));

  {
    test::DesktopProgram p(dir, script, {"TAVIO_TEST_LINK_HOSTS=" + (dir / "hosts.json").string()});
    ASSERT_EQ(p.startError(), "");
    auto done = p.line("done", 150s);
    ASSERT_TRUE(done) << p.errors();
    auto parsed = json::parse(*done);
    ASSERT_TRUE(parsed) << *done;
    Json r = *parsed;
    EXPECT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["fetch"]["stage"], "done") << r.dump();
    EXPECT_EQ(r["fetch"]["message"], "视频已获取");
    EXPECT_NE(std::find(r["stages"].begin(), r["stages"].end(), "login"), r["stages"].end()) << r.dump();
    EXPECT_EQ(r["loginMessage"], "抖音没有返回作品信息，请在窗口中登录后自动继续");
    EXPECT_EQ(r["source"]["platform"], "douyin");
    EXPECT_EQ(r["source"]["title"], "演示作品");
    EXPECT_EQ(r["source"]["author"], "作者");
    EXPECT_EQ(r["source"]["duration"], 1);
    EXPECT_EQ(r["source"]["page_url"], origin + "/video/7300000000000000001");
    EXPECT_EQ(r["asset"]["original_name"], "演示作品.mp4");
    EXPECT_EQ(r["title"], "演示作品");
    EXPECT_GE(details.load(), 2);
    // Nothing of the download is left behind.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "storage" / "temp", ec))
      ADD_FAILURE() << "left behind: " << e.path();

    p.signal(SIGTERM);
    const proc::RunResult* end = p.waitFor(30s);
    ASSERT_NE(end, nullptr);
    EXPECT_TRUE(end->exit.success()) << end->exit.code << " " << end->exit.signal << "\n" << p.errors();
  }
  site.stop();
  siteThread.join();
}

}  // namespace
}  // namespace tavio
