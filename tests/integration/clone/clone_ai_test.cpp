// The clone's analysis and rewrite against the demo server program, through
// the bound methods of a started application object.
#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "cloud_fixtures.h"
#include "core/json.h"
#include "server_fixture.h"
#include "store/clone_repo.h"
#include "test_env.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;

// The answer of one bound method: result is parsed only when ok is true, and error is copied from
// the answer either way.
struct Call {
  bool ok;
  Json result;
  std::string error;
};

// A loopback stand-in in front of the demo server: forwards every request,
// and while armed holds the model requests until released.
class HoldingProxy {
 public:
  explicit HoldingProxy(int upstream) : upstream_(upstream) {
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/api/v1/ai/script/generate") {
        // The request is counted before it waits, and counted while unarmed too. Waiting on cv_
        // gives up mu_, so release() and waitFor() can get in while requests are held here.
        std::unique_lock lock(mu_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !armed_; });
      }
      // The lock ended with the block above, so a slow upstream answer does not stop other
      // requests or the test from using mu_.
      httplib::Client c("127.0.0.1", upstream_);
      c.set_read_timeout(60);
      // Host and Content-Length are left to the new client, which sets its own. The REMOTE_ and
      // LOCAL_ entries describe the connection to this proxy and are not passed on.
      httplib::Headers headers;
      for (const auto& [k, v] : req.headers)
        if (k != "Host" && k != "Content-Length" && k.rfind("REMOTE_", 0) != 0 && k.rfind("LOCAL_", 0) != 0)
          headers.emplace(k, v);
      // The path comes without its query, so the query is built again from the parsed parameters.
      std::string target = req.path;
      if (!req.params.empty()) target += "?" + httplib::detail::params_to_query_str(req.params);
      auto r = req.method == "POST" ? c.Post(target, headers, req.body, req.get_header_value("Content-Type"))
                                    : c.Get(target, headers);
      // With no answer from upstream the application gets a 502 instead of a hanging request.
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      res.set_content(r->body, r->get_header_value("Content-Type"));
    };
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    // Bound before the thread starts, so base() has the real port as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HoldingProxy() {
    // Has to come first: a handler still waiting on armed_ would never finish, and the join below
    // would wait for it.
    release();
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    armed_ = false;
    // Wakes every held request at once; there is no way to let just one through.
    cv_.notify_all();
  }
  // Waits until n model requests have arrived.
  bool waitFor(int n) {
    // n counts from the construction of the proxy, not from the last arm(), so a test has to add
    // up its earlier model requests. After 60 seconds the wait gives up and returns false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= n; });
  }

 private:
  int upstream_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int arrived_ = 0;
};

// Runs a whole application against the demo server, with the proxy between them so that a test can
// freeze a model step halfway. SetUp logs in, and the helpers then bring a project to the stage a
// test starts from.
class CloneAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::requireTool("ffmpeg");
    test::requireTool("ffprobe");
    server.start();
    proxy = std::make_unique<HoldingProxy>(server.port());
    // Set before the application is built, so that it meets the proxy address and the fresh
    // storage root from its first read.
    env = std::make_unique<cloudtest::ScopedEnv>(
        std::vector<std::pair<std::string, std::string>>{
            {"TAVIO_CLIENT_SERVER_URL", proxy->base()},
            {"TAVIO_CLIENT_STORAGE_PATH", (test::tempDir("storage") / "root").string()}});
    a = std::make_unique<app::App>(app::BuildSettings{"1.0.0", "", ""});
    a->startup(Context::background());
    const std::string phone = "13712345670";
    Call sms = call("SendLoginSMS", Json::array({phone}));
    ASSERT_TRUE(sms.ok) << sms.error;
    // The login code is taken from the answer to the SMS call, so no message has to be received.
    Call in = call("Login", Json::array({phone, sms.result.value("dev_code", "")}));
    ASSERT_TRUE(in.ok) << in.error;
  }
  void TearDown() override {
    // The pointer is null when SetUp stopped before building the application, for example on a
    // missing tool.
    if (a) a->shutdown();
  }

  Call call(std::string_view method, const Json& args = Json::array()) {
    auto out = a->call(method, json::encode(args));
    Call c{out.ok, Json(), out.error};
    if (out.ok) c.result = *json::parse(out.result);
    return c;
  }
  Json ok(std::string_view method, const Json& args) {
    // A failure is recorded but does not stop the test, since a function that returns a value
    // cannot use ASSERT; later checks then work on an empty result.
    Call c = call(method, args);
    EXPECT_TRUE(c.ok) << method << ": " << c.error;
    return c.result;
  }
  std::string refused(std::string_view method, const Json& args) {
    Call c = call(method, args);
    EXPECT_FALSE(c.ok) << method << " answered " << json::encode(c.result);
    return c.error;
  }

  // A project with a three-scene source cut into its three shots.
  std::string cutProject() {
    // Three plain colours of one second at 25 frames each make hard scene changes at 1 s and 2 s.
    fs::path clip = test::tempDir("clip") / "scenes.mp4";
    std::string cmd = "ffmpeg -v error -y";
    for (const char* c : {"red", "blue", "green"}) cmd += std::string(" -f lavfi -i color=c=") + c + ":s=160x96:r=25:d=1";
    cmd += " -filter_complex '[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]' -map '[v]' -c:v libx264 -preset ultrafast "
           "-pix_fmt yuv420p '" + clip.string() + "'";
    EXPECT_EQ(test::shell(cmd), 0);
    Json p = {{"category", "video-clone"}, {"title", "复刻"}, {"duration", "60s"}, {"settings_json", ""}};
    const std::string id = ok("CreateProject", Json::array({p})).value("id", "");
    source = ok("ImportAssetPath", Json::array({id, "source-video", clip.string()})).value("id", "");
    // Saved before detection, which needs to know the source and the threshold from the settings.
    Json settings = {{"source_asset_id", source}, {"scene_threshold", 0.3}};
    ok("SaveProjectSettings", Json::array({id, json::encode(settings)}));
    // Detection wants the revision the caller last saw, so it is read right before the call.
    ok("DetectCloneTimeline", Json::array({id, workspace(id).value("clone_revision", "")}));
    return id;
  }
  Json workspace(const std::string& id) { return ok("GetProjectWorkspace", Json::array({id})); }
  // The transcript as a finished recognition leaves it.
  void transcribed(const std::string& id) {
    // Written straight into the store, so these tests need no speech model. The asset must be the
    // project's current source, and the lines lie within the three-second clip.
    store::CloneRepo repo(a->db);
    auto doc = repo.Document(id);
    ASSERT_TRUE(doc);
    doc->TranscriptAsset = source;
    doc->TranscriptState = "done";
    doc->Transcript = {{0.2, 0.8, "第一句"}, {1.2, 2.5, "第二句"}};
    ASSERT_TRUE(repo.SaveDocument(id, *doc));
  }

  // A project cut, with keyframes and transcript: ready for the model steps.
  std::string preparedProject() {
    const std::string id = cutProject();
    ok("ExtractCloneFrames", Json::array({id}));
    transcribed(id);
    return id;
  }

  // Declared in the order they start and destroyed in reverse: the application goes first, then
  // the environment, then the proxy, and last the server it forwards to.
  test::DemoServer server;
  std::unique_ptr<HoldingProxy> proxy;
  std::unique_ptr<cloudtest::ScopedEnv> env;
  std::unique_ptr<app::App> a;
  // Overwritten by each cutProject(), so transcribed() has to follow the cut of the same project,
  // as it does in preparedProject().
  std::string source;
};

// Walks one project through every stage and counts the rewrite's revision on the way: 0 and 1 from
// the model, 2 from an edit, 3 and 4 from two tabs, 5 from the last save.
TEST_F(CloneAITest, AnalysisAndRewriteNeedTheCurrentPreparationAndAreStoredWithTheirRevisions) {
  const std::string id = cutProject();
  // The preparation is added one piece at a time, so each refusal names the next piece that is
  // absent: keyframes, then the transcript, then the analysis.
  EXPECT_EQ(refused("AnalyzeClone", Json::array({id})), "请先完成「拆解视频」");
  ok("ExtractCloneFrames", Json::array({id}));
  EXPECT_EQ(refused("AnalyzeClone", Json::array({id})), "请先完成台词识别");
  transcribed(id);
  EXPECT_EQ(refused("RewriteClone", Json::array({id, ""})), "镜头已重新拆解，请先重新进行 AI 解析");

  const std::string cut = workspace(id).value("clone_cut_revision", "");
  Json analysed = ok("AnalyzeClone", Json::array({id}));
  ASSERT_TRUE(analysed.contains("analysis")) << json::encode(analysed);
  // The analysis records the cut it was made from; this is what lets a later cut make it stale.
  EXPECT_EQ(analysed["analysis"].value("timeline_revision", ""), cut);
  ASSERT_EQ(analysed["analysis"]["shots"].size(), 3u);
  EXPECT_FALSE(analysed.contains("rewrite"));

  Json first = ok("RewriteClone", Json::array({id, "换一个产品"}));
  ASSERT_TRUE(first.contains("rewrite")) << json::encode(first);
  // The default of -1 keeps an absent revision from passing as the first one, which is 0.
  EXPECT_EQ(first["rewrite"].value("revision", -1), 0);
  EXPECT_EQ(first["rewrite"].value("idea", ""), "换一个产品");
  EXPECT_EQ(first["rewrite"]["shots"].size(), 3u);
  Json second = ok("RewriteClone", Json::array({id, ""}));
  EXPECT_EQ(second["rewrite"].value("revision", -1), 1);

  Json edited = second["rewrite"];
  edited["title"] = "  我改的标题 ";
  Json saved = ok("SaveCloneRewrite", Json::array({id, edited}));
  EXPECT_EQ(saved["rewrite"].value("revision", -1), 2);
  // The spaces around the title come back as they were typed.
  EXPECT_EQ(saved["rewrite"].value("title", ""), "  我改的标题 ");
  // edited still says revision 1 while 2 is stored, so sending it again counts as an old copy.
  EXPECT_EQ(refused("SaveCloneRewrite", Json::array({id, edited})), "改写内容已在别处更新，请刷新后再改");
  Json stale = edited;
  // This copy has the old revision 1 too, yet the answer is about the cut: that check comes before
  // the one on the revision.
  stale["timeline_revision"] = "0123";
  EXPECT_EQ(refused("SaveCloneRewrite", Json::array({id, stale})), "镜头已重新拆解，这份改写已过期");
  // Starts from the rewrite as stored, so the thirteen tags are the only reason left to refuse.
  Json tooMany = saved["rewrite"];
  tooMany["tags"] = Json::array();
  for (int i = 0; i < 13; ++i) tooMany["tags"].push_back("t");
  EXPECT_EQ(refused("SaveCloneRewrite", Json::array({id, tooMany})), "标题、文案或标签过长");

  // Sent with what it was read as, each tab's change goes onto the rewrite as
  // stored then: two shots changed from one read both stay; the same field
  // changed since the read refuses the save and stores nothing.
  const Json read = saved["rewrite"];
  // Builds what a tab would send: its copy of revision 2 with one field changed, and under "from"
  // the untouched copy it had read.
  auto change = [&](const char* field, int shot, const std::string& text) {
    Json mine = read;
    mine["shots"][shot][field] = text;
    mine["from"] = read;
    return mine;
  };
  ok("SaveCloneRewrite", Json::array({id, change("scene", 0, "第一镜，甲标签页")}));
  Json both = ok("SaveCloneRewrite", Json::array({id, change("scene", 1, "第二镜，乙标签页")}));
  EXPECT_EQ(both["rewrite"]["shots"][0].value("scene", ""), "第一镜，甲标签页");
  EXPECT_EQ(both["rewrite"]["shots"][1].value("scene", ""), "第二镜，乙标签页");
  // Both tabs sent revision 2; their saves became 3 and 4 because "from" let each change be
  // merged.
  EXPECT_EQ(both["rewrite"].value("revision", -1), 4);
  // The tab read the first shot before it was changed in revision 3, so this is a second change to
  // the same field.
  EXPECT_EQ(refused("SaveCloneRewrite", Json::array({id, change("scene", 0, "又改第一镜")})), "内容已在别处修改，再次保存将以本页为准");
  // Refused, nothing stored: the next save is counted from the last one stored.
  Json next = both["rewrite"];
  next["title"] = "新标题";
  next["from"] = both["rewrite"];
  EXPECT_EQ(ok("SaveCloneRewrite", Json::array({id, next}))["rewrite"].value("revision", -1), 5);

  // A new cut makes the keyframes, and with them the AI steps, stale.
  ok("DetectCloneTimeline", Json::array({id, workspace(id).value("clone_revision", "")}));
  EXPECT_EQ(refused("AnalyzeClone", Json::array({id})), "请先完成「拆解视频」");
  ok("ExtractCloneFrames", Json::array({id}));
  // Fresh keyframes do not bring back the analysis, which still belongs to the earlier cut.
  EXPECT_EQ(refused("RewriteClone", Json::array({id, ""})), "镜头已重新拆解，请先重新进行 AI 解析");
}

// Holds a model request at the proxy to keep one step running while others are tried. The proxy's
// count is 1 after the first analysis, 2 with the held one and 3 with the rewrite.
TEST_F(CloneAITest, OneModelStepAtATimeInTheWholeProgram) {
  const std::string first = preparedProject();
  const std::string second = preparedProject();
  // Analysed before the proxy is armed, so the second project is ready for a rewrite and can later
  // be refused only because another step runs.
  ASSERT_TRUE(call("AnalyzeClone", Json::array({second})).ok);
  proxy->arm();
  // Needs a thread of its own, since the call does not return until the proxy lets its request go.
  std::thread running([&] {
    Call c = call("AnalyzeClone", Json::array({first}));
    EXPECT_TRUE(c.ok) << c.error;
  });
  // From here the analysis is known to be under way, so the checks below do not depend on timing.
  ASSERT_TRUE(proxy->waitFor(2));
  // Every read of the project tells the step that runs on it, whoever started it.
  auto steps = [&](const std::string& id) { return ok("GetCloneProject", Json::array({id})).value("steps", Json()); };
  EXPECT_EQ(steps(first), Json::array({"analyze"}));
  EXPECT_EQ(steps(second), Json::array());
  // The limit spans projects: the second one is idle and still refused. Both refusals come back
  // while the proxy is armed, so neither waits on a model request.
  EXPECT_EQ(refused("RewriteClone", Json::array({second, ""})), "已有 AI 任务正在处理");
  EXPECT_EQ(refused("AnalyzeClone", Json::array({first})), "已有 AI 任务正在处理");
  EXPECT_EQ(steps(first), Json::array({"analyze"})) << "a refused step does not end the one that runs";
  // Must precede the join, which otherwise waits for a request that is still held.
  proxy->release();
  running.join();
  EXPECT_EQ(steps(first), Json::array());
  proxy->arm();
  std::thread rewriting([&] {
    Call c = call("RewriteClone", Json::array({second, ""}));
    EXPECT_TRUE(c.ok) << c.error;
  });
  // Reaching 3 also shows that the slot was free again once the analysis had ended.
  ASSERT_TRUE(proxy->waitFor(3));
  EXPECT_EQ(steps(second), Json::array({"rewrite"}));
  proxy->release();
  rewriting.join();
  EXPECT_EQ(steps(second), Json::array());
}

}  // namespace
}  // namespace tavio
