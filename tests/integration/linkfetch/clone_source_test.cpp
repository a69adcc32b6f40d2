// The source of a clone project: a fetch job from a pasted link through its
// site window (login asked, then addresses given), the download from a
// loopback TLS stand-in of the platform's video CDN, the import and the
// source recorded; the ways a job ends otherwise; the local import.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "app/clone/clone_fetch.h"
#include "cloud_fixtures.h"
#include "clone_fixture.h"
#include "core/clock.h"
#include "linkfetch/hosts.h"
#include "site_fixture.h"
#include "store/clone_repo.h"
#include "test_limits.h"

namespace tavio::test {
namespace {

using linkfetch::test::TestHostsScope;

constexpr const char* kWork = "https://www.dy.test/video/7300000000000000001";

// Sets up a TLS server in place of the video CDN, an HTTP client that can reach it, and one empty
// clone project. A job is then driven from the test: StartCloneFetch opens a scripted window,
// answer() plays the page script's report, and the job downloads from the addresses it was given.
// The job runs apart from the test, so its progress is read by polling fetchState.
class CloneSourceTest : public CloneFixture {
 protected:
  void SetUp() override {
    CloneFixture::SetUp();
    clip = test::readFile(makeClip("clip.mp4"));
    const auto& certs = cloudtest::testCerts();
    // Static, so the certificate is issued once per process and shared by the servers of the tests
    // here. It must name both hosts, because a TLS client checks the name it connects to.
    static const cloudtest::ServerCert cdnCert =
        cloudtest::issueServerCert(certs.ca, certs.dir, "cdn", {"v1.dyvod.test", "v2.dycdn.test"});
    cdn = cloudtest::TestServer::https(cdnCert);
    cdn->svr().Get("/clip.mp4", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(clip, "video/mp4");
    });
    cdn->svr().Get("/gone.mp4", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    cdn->start();
    http::TransportOptions o;
    o.trust.onlyPem = certs.ca.pem();
    // Each entry has the form name:port:address, so a request to v1.dyvod.test on the server's
    // port goes to loopback without a DNS query.
    for (const char* n : {"v1.dyvod.test", "v2.dycdn.test"})
      o.resolve.push_back(std::string(n) + ":" + std::to_string(cdn->port()) + ":127.0.0.1");
    app::setCloneHTTPClient(app, http::Client(http::makeTransport(std::move(o)), std::chrono::minutes(1)));
    pid = newClone();
  }
  // A clone project under the default title.
  std::string newClone() {
    Json p = {{"category", "video-clone"}, {"title", "视频复刻 1"}, {"duration", "60s"}, {"settings_json", ""}};
    return ok("CreateProject", args(p)).value("id", "");
  }
  // The base class ends the jobs first; only then does the clock return to normal speed, which
  // would otherwise stay changed for the tests that follow.
  void TearDown() override {
    CloneFixture::TearDown();
    clock::setTimeScale(1);
  }

  Json fetchState(const std::string& id) { return ok("GetCloneProject", args(id))["fetch"]; }
  // Polls for up to 20 seconds and sees just the stage of the moment. A stage that passes between
  // two polls is missed, so wait for one that lasts until the test acts, such as page or login, or
  // for a final one.
  bool stageIs(const std::string& id, const std::string& stage) {
    return eventually([&] { return fetchState(id)["stage"] == stage; });
  }
  // A page-script answer as the window reports it (the JSON text of a string).
  static void answer(const std::shared_ptr<app::DramaBrowser>& w, const Json& r) {
    // Encoded twice: {"wait":true} first becomes that text, then a quoted string,
    // "{\"wait\":true}", which has to be unwrapped before the object can be read.
    w->settings().onScript(json::encode(Json(json::encode(r))));
  }
  std::string cdnURL(const std::string& path, const char* host = "v1.dyvod.test") {
    // Plain http on purpose: the answer's addresses are taken as https.
    return "http://" + std::string(host) + ":" + std::to_string(cdn->port()) + path;
  }
  std::vector<std::string> tempEntries() { return entries(root / "temp"); }

  TestHostsScope hosts;
  // Declared before cdn, so it is destroyed after the server whose handler reads it.
  std::string clip;
  std::unique_ptr<cloudtest::TestServer> cdn;
  std::string pid;
};

TEST_F(CloneSourceTest, AFetchAsksForLoginThenDownloadsImportsAndRecordsTheSource) {
  // The link sits inside shared text and is followed by a Chinese full stop; the recorded url must
  // be kWork without it.
  ok("StartCloneFetch", args(pid, std::string("看看 ") + kWork + "。"));
  auto w = window(0);
  ASSERT_TRUE(w);
  EXPECT_TRUE(stageIs(pid, "page"));
  EXPECT_EQ(fetchState(pid), Json({{"running", true}, {"stage", "page"}, {"message", "正在打开抖音页面读取视频…"},
                                   {"platform", "douyin"}, {"received", 0}, {"total", 0}}));
  const auto& s = w->settings();
  EXPECT_EQ(s.title, "TavioAI · 从抖音获取视频");
  EXPECT_EQ(s.startURL, kWork);
  EXPECT_FALSE(s.child);
  EXPECT_TRUE(s.siteBrowser);
  EXPECT_NE(s.script.find("\"7300000000000000001\""), std::string::npos);
  EXPECT_EQ(s.profile, fs::absolute(root / "browser-profile"));
  struct stat st {};
  ASSERT_EQ(::stat(s.profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The job is still in the page stage, with no answer given, so both ways to set a source are
  // refused until it ends.
  EXPECT_EQ(refused("StartCloneFetch", args(pid, kWork)), "正在获取视频，请等待完成或取消");
  EXPECT_EQ(refused("ImportCloneLocalVideo", args(pid)), "正在获取链接中的视频，请稍候");

  answer(w, {{"login", true}, {"message", "抖音没有返回作品信息，请在窗口中登录后自动继续"}});
  EXPECT_TRUE(stageIs(pid, "login"));
  EXPECT_EQ(fetchState(pid)["message"], "抖音没有返回作品信息，请在窗口中登录后自动继续");
  answer(w, {{"wait", true}});
  // One bad address does not fail the job. evil.test is no CDN host of the platform, gone.mp4
  // answers 404, and the third, on the other CDN name, delivers the clip. The title has two uses:
  // trimmed, it is recorded as "a/b:c", while the file name also has the slash and colon turned
  // into spaces, giving "a b c.mp4".
  answer(w, {{"ok", true},
             {"title", " a/b:c "},
             {"author", "作者"},
             {"duration", 1.5},
             {"urls", {"https://evil.test/x.mp4", cdnURL("/gone.mp4"), cdnURL("/clip.mp4", "v2.dycdn.test")}}});
  ASSERT_TRUE(stageIs(pid, "done")) << fetchState(pid).dump();
  Json fetch = fetchState(pid);
  EXPECT_EQ(fetch["running"], false);
  EXPECT_EQ(fetch["message"], "视频已获取");
  EXPECT_EQ(fetch["received"], clip.size());
  EXPECT_TRUE(w->ended());
  EXPECT_TRUE(tempEntries().empty());

  Json detail = ok("GetCloneProject", args(pid));
  Json source = detail["document"]["source"];
  EXPECT_EQ(source["platform"], "douyin");
  EXPECT_EQ(source["url"], kWork);
  EXPECT_EQ(source["page_url"], kWork);
  EXPECT_EQ(source["id"], "7300000000000000001");
  EXPECT_EQ(source["title"], "a/b:c");
  EXPECT_EQ(source["author"], "作者");
  EXPECT_EQ(source["duration"], 1.5);
  EXPECT_EQ(source["asset_id"], detail["source"]["id"]);
  EXPECT_NE(source["fetched_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(detail["source"]["kind"], "source-video");
  EXPECT_EQ(detail["source"]["original_name"], "a b c.mp4");
  EXPECT_EQ(*json::parse(detail["workspace"]["project"]["settings_json"].get<std::string>()).value().find("source_asset_id"),
            detail["source"]["id"]);
  // The default title gives way to the work's.
  EXPECT_EQ(detail["workspace"]["project"]["title"], "a/b:c");

  // A finished job is replaced by the next one.
  ok("StartCloneFetch", args(pid, kWork));
  EXPECT_TRUE(stageIs(pid, "page"));
}

// The download of a fetch holds the storage root: a move while the CDN still
// sends is refused naming the download, and once it has ended the move
// carries the imported source into the new root.
TEST_F(CloneSourceTest, AMoveDuringALinkFetchIsRefusedAndTheSourceEndsInTheRootInUse) {
  ::setenv("TAVIO_CLIENT_CONFIG_DIR", (dir / "config").c_str(), 1);
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
  cdn->svr().Get("/slow.mp4", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    // Waiting gives up the lock, so release() can set the flag. The wait is bounded, so the
    // handler cannot block for ever.
    cv.wait_for(lock, limit(std::chrono::seconds(60)), [&] { return released; });
    res.set_content(clip, "video/mp4");
  });
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  ok("StartCloneFetch", args(pid, kWork));
  auto w = window(0);
  ASSERT_TRUE(w);
  answer(w, {{"ok", true}, {"title", "慢片"}, {"urls", {cdnURL("/slow.mp4")}}});
  {
    std::unique_lock lock(mu);
    // Once asked is set, the request has reached the server and its body is held back, so the move
    // is tried in the middle of a download. The predicate also covers a request that came before
    // this wait began.
    ASSERT_TRUE(cv.wait_for(lock, limit(std::chrono::seconds(30)), [&] { return asked; }));
  }
  const fs::path target = dir / "moved";
  std::string refusal = refused("MigrateStoragePath", args(target.string()));
  release();
  EXPECT_EQ(refusal, "正在从抖音下载视频，完成后再更改位置");
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(stageIs(pid, "done")) << fetchState(pid).dump();

  ok("MigrateStoragePath", args(target.string()));
  Json source = ok("GetCloneProject", args(pid))["source"];
  // The asset's path is relative to the storage root, so it must resolve under the new one.
  EXPECT_TRUE(fs::is_regular_file(target / source["path"].get<std::string>())) << source.dump();
}

TEST_F(CloneSourceTest, AJobEndsWithTheReasonItStopped) {
  // act takes a job from the page stage to its end, given its window and project id, and message
  // is the exact text the fetch state must then hold.
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<app::DramaBrowser>&, const std::string& id)> act;
    const char* message;
  } cases[] = {
      {"window closed", [](auto& w, auto&) { w->close(); }, "获取窗口已关闭，未拿到视频"},
      {"cancelled", [this](auto&, auto& id) { ok("CancelCloneFetch", args(id)); }, "已取消获取视频"},
      {"fatal", [](auto& w, auto&) { answer(w, {{"fatal", true}, {"message", "作品不可用：已删除"}}); }, "作品不可用：已删除"},
      {"unreadable", [](auto& w, auto&) { w->settings().onScript("\"{oops\""); }, "页面返回的数据无法读取"},
      {"no CDN address", [](auto& w, auto&) { answer(w, {{"ok", true}, {"urls", {"https://evil.test/x.mp4"}}}); },
       "页面没有给出可下载的视频地址"},
      {"download refused", [this](auto& w, auto&) { answer(w, {{"ok", true}, {"urls", {cdnURL("/gone.mp4")}}}); },
       "下载视频失败（HTTP 404）"},
  };
  // Each case opens one window and the fixture's list never shrinks, so n is the index of the
  // current case's window.
  size_t n = 0;
  for (const auto& c : cases) {
    std::string id = newClone();
    ok("StartCloneFetch", args(id, kWork));
    auto w = window(n++);
    ASSERT_TRUE(w) << c.name;
    ASSERT_TRUE(stageIs(id, "page")) << c.name;
    c.act(w, id);
    ASSERT_TRUE(stageIs(id, "failed")) << c.name << ": " << fetchState(id).dump();
    EXPECT_EQ(fetchState(id)["message"], c.message) << c.name;
    EXPECT_EQ(fetchState(id)["running"], false) << c.name;
    // A scripted window reports its end from a detached thread, so the job can read failed a
    // little before it.
    EXPECT_TRUE(eventually([&] { return w->ended(); })) << c.name;
    EXPECT_TRUE(tempEntries().empty()) << c.name;
    // Nothing was recorded as the source.
    Json detail = ok("GetCloneProject", args(id));
    EXPECT_FALSE(detail.contains("source")) << c.name;
    EXPECT_EQ(detail["document"]["source"]["platform"], "") << c.name;
  }
}

TEST_F(CloneSourceTest, AJobStillWaitingAtItsDeadlineTimesOut) {
  // Set before the job starts, so its whole wait runs on the fast clock. The window gets no
  // answer, which leaves the deadline to end the job.
  clock::setTimeScale(480);  // eight minutes become one second
  ok("StartCloneFetch", args(pid, kWork));
  ASSERT_TRUE(window(0));
  ASSERT_TRUE(stageIs(pid, "failed"));
  EXPECT_EQ(fetchState(pid)["message"], "获取视频超时，请重试，或下载后用本地上传");
}

TEST_F(CloneSourceTest, RefusalsChangeNothing) {
  std::string other = newProject("long-video");
  EXPECT_EQ(refused("StartCloneFetch", args(other, kWork)), "视频复刻项目不存在");
  EXPECT_EQ(refused("StartCloneFetch", args("nope", kWork)), "视频复刻项目不存在");
  EXPECT_EQ(refused("GetCloneProject", args(other)), "视频复刻项目不存在");
  EXPECT_EQ(refused("StartCloneFetch", args(pid, "https://example.com/video/7300000000000000001")),
            "暂只支持抖音和小红书的视频链接");
  EXPECT_EQ(refused("CloneLinkInfo", args("https://www.dy.test/note/7300000000000000001")), "这是抖音图文作品，不是视频");
  EXPECT_EQ(refused("OpenClonePlatformLogin", args("weibo")), "暂只支持登录抖音和小红书");
  ok("CancelCloneFetch", args(pid));  // no job: nothing to do
  // The comparison is exact: with no job there is no platform key, unlike the state of a running
  // job.
  EXPECT_EQ(ok("GetCloneProject", args(pid))["fetch"],
            Json({{"running", false}, {"stage", ""}, {"message", ""}, {"received", 0}, {"total", 0}}));
  EXPECT_EQ(windowCount(), 0u);
}

TEST_F(CloneSourceTest, LinkInfoResolvesAndTheLoginWindowOpensTheSiteHome) {
  Json link = ok("CloneLinkInfo", args(std::string("分享 ") + kWork + "?previous=1 复制"));
  // url keeps the query as pasted, while page_url drops it.
  EXPECT_EQ(link, Json({{"platform", "douyin"}, {"url", std::string(kWork) + "?previous=1"}, {"page_url", kWork},
                        {"id", "7300000000000000001"}}));
  ok("OpenClonePlatformLogin", args("xiaohongshu"));
  auto w = window(0);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->settings().title, "TavioAI · 登录小红书");
  EXPECT_EQ(w->settings().startURL, "https://www.xhs.test/explore");
  EXPECT_TRUE(w->settings().script.empty());
}

// Fills the document with results of an older source, then imports a file. The transcript and the
// frames revision must go, while the analysis and the rewrite stay.
TEST_F(CloneSourceTest, ALocalFileBecomesTheSourceAndClearsTheTranscript) {
  auto repo = store::NewCloneRepo(db);
  store::CloneDocument doc;
  doc.TranscriptAsset = "a_old";
  doc.TranscriptState = "done";
  doc.Transcript = {store::DramaCue{0, 1, "旧台词"}};
  doc.FramesRevision = "rev";
  doc.Analysis = store::CloneAnalysis{};
  doc.Analysis->Summary = "旧分析";
  doc.Rewrite = store::CloneRewrite{};
  doc.Rewrite->Idea = "旧改写";
  ASSERT_TRUE(repo.SaveDocument(pid, doc));

  shell->answer = {};
  EXPECT_EQ(refused("ImportCloneLocalVideo", args(pid)), "未选择资产");
  fs::path file = makeClip("演示.final.mp4");
  shell->answer = {file.string()};
  Json asset = ok("ImportCloneLocalVideo", args(pid));
  EXPECT_EQ(asset["kind"], "source-video");

  Json detail = ok("GetCloneProject", args(pid));
  Json d = detail["document"];
  EXPECT_EQ(d["source"]["platform"], "local");
  // Only the last extension is removed, so 演示.final.mp4 gives 演示.final.
  EXPECT_EQ(d["source"]["title"], "演示.final");
  EXPECT_EQ(d["source"]["asset_id"], asset["id"]);
  EXPECT_GT(d["source"]["duration"].get<double>(), 0.5);
  EXPECT_FALSE(d.contains("transcript_asset"));
  EXPECT_FALSE(d.contains("transcript_state"));
  EXPECT_FALSE(d.contains("frames_revision"));
  // The transcript stays present as an empty array, while the three keys above are absent
  // altogether.
  EXPECT_EQ(d["transcript"], Json::array());
  EXPECT_EQ(d["analysis"]["summary"], "旧分析");
  EXPECT_EQ(d["rewrite"]["idea"], "旧改写");
  EXPECT_EQ(detail["source"]["id"], asset["id"]);
  EXPECT_EQ(detail["workspace"]["project"]["title"], "演示.final");

  // A title the user chose stays.
  Json p = project(pid);
  p["title"] = "我的复刻";
  ok("UpdateProject", args(p));
  shell->answer = {makeClip("另一个.mp4").string()};
  ok("ImportCloneLocalVideo", args(pid));
  EXPECT_EQ(project(pid)["title"], "我的复刻");
}

}  // namespace
}  // namespace tavio::test
