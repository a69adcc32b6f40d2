// Image-to-video and replacement projects against the demo server program,
// through the application object's bound methods and its scheduler: a task
// queued by the page is submitted, polled and installed by the scheduler; a
// client killed after the submit polls the same remote job after a restart;
// a replacement whose picture upload failed resumes without uploading the
// cut again. A forwarding server in front of the demo server counts the
// submits, polls and uploads.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/app.h"
#include "cloud_fixtures.h"
#include "cloudvideo/image_video_download.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/process.h"
#include "server_fixture.h"
#include "scheduler/scheduler.h"
#include "store/clone_timeline.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "test_env.h"
#include "workspace/service.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passed to clock::setTimeScale by the suites and by the killed child. The limits in waitForEnd
// run on steady_clock and plain sleeps, so they stay real seconds whatever this value is.
constexpr double kTimeScale = 10;

// Arguments travel as an encoded JSON array and the result comes back as JSON text, as they do for
// the page. A refusal is recorded with a nonfatal EXPECT and yields a null Json, so the calling
// test keeps running after it.
Json ok(app::App& a, std::string_view method, const Json& args) {
  auto out = a.call(method, json::encode(args));
  EXPECT_TRUE(out.ok) << method << ": " << out.error;
  if (!out.ok) return Json();
  return *json::parse(out.result);
}

// The mirror of ok(): here a success is the test failure, and the returned text is meant to be
// compared with the exact refusal message.
std::string callError(app::App& a, std::string_view method, const Json& args) {
  auto out = a.call(method, json::encode(args));
  EXPECT_FALSE(out.ok) << method << " succeeded: " << out.result;
  return out.error;
}

// Where one client keeps its configuration and storage (the same folders
// across its restarts), and the server it talks to.
struct ClientPlace {
  fs::path config, storage;
  std::string server;  // empty: the edition's built-in address
  // The environment belongs to the whole process, so the last place applied wins. Start applies it
  // right before startup.
  void apply() const {
    ::setenv("TAVIO_CLIENT_CONFIG_DIR", config.c_str(), 1);
    ::setenv("TAVIO_CLIENT_STORAGE_PATH", storage.c_str(), 1);
    // Removed rather than set to an empty text, which also clears an address left by an earlier
    // test in the same process.
    if (server.empty()) ::unsetenv("TAVIO_CLIENT_SERVER_URL");
    else ::setenv("TAVIO_CLIENT_SERVER_URL", server.c_str(), 1);
  }
};

// One start of the program, shut down like the shell does.
class Start {
 public:
  // The place has to be applied before startup(), because the folders and the server address reach
  // the application only through the environment.
  Start(const ClientPlace& place, app::BuildSettings build = {"1.0.0", "", ""}) : app_(std::move(build)) {
    place.apply();
    app_.startup(Context::background());
  }
  ~Start() { app_.shutdown(); }
  app::App& operator*() { return app_; }
  app::App* operator->() { return &app_; }

 private:
  app::App app_;
};

// Forwards every request to the demo server and keeps what it saw; the
// failing PUT numbers are answered 500 without being forwarded.
class CountingForwarder {
 public:
  // The target may be left empty and given later with setTarget(), for a demo server that must
  // itself be told the forwarder's address before it starts.
  explicit CountingForwarder(std::string to = {}) : target_(std::move(to)) {
    server_ = cloudtest::TestServer::plain();
    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
      // The counter moves only for PUT requests, since && stops at the method check, and it starts
      // at 1. With failPuts = {2} the first PUT is forwarded, the second gets a 500 and the third
      // is forwarded again.
      if (req.method == "PUT" && failPuts.count(++puts_)) {
        res.status = 500;
        return;
      }
      // A client per request, built on a copy of the target, keeps handlers that run at the same
      // time independent of each other.
      httplib::Client c(target());
      c.set_read_timeout(60, 0);
      httplib::Headers h;
      // Host and Content-Length are left for the new client to set for its own connection. The
      // REMOTE_ and LOCAL_ entries are not from the sender: httplib's server adds them to the
      // request it hands over.
      for (const auto& [k, v] : req.headers)
        if (k != "Host" && k != "Content-Length" && k != "REMOTE_ADDR" && k != "REMOTE_PORT" &&
            k != "LOCAL_ADDR" && k != "LOCAL_PORT")
          h.emplace(k, v);
      // req.target, unlike req.path, still has the query string, so the demo server sees the
      // address exactly as the client asked for it.
      httplib::Result r = req.method == "GET"    ? c.Get(req.target, h)
                          : req.method == "PUT"  ? c.Put(req.target, h, req.body, req.get_header_value("Content-Type"))
                                                 : c.Post(req.target, h, req.body, req.get_header_value("Content-Type"));
      // No response at all, such as a refused connection or a timeout, becomes 502. Error statuses
      // that the demo server did send are passed through below.
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      // The body has been read completely by now and is sent again with the forwarder's own
      // framing, so headers describing the first connection or its transfer must not be copied.
      for (const auto& [k, v] : r->headers)
        if (k != "Content-Length" && k != "Transfer-Encoding" && k != "Connection" && k != "Keep-Alive")
          res.set_header(k, v);
      res.body = r->body;
    };
    server_->svr().Get(".*", forward);
    server_->svr().Post(".*", forward);
    server_->svr().Put(".*", forward);
    server_->start();
  }
  std::string base() const { return server_->base(); }
  void setTarget(std::string t) {
    // Handlers read the target on the server's threads while the test thread may be setting it.
    std::lock_guard lk(mu_);
    target_ = std::move(t);
  }
  std::string target() const {
    std::lock_guard lk(mu_);
    return target_;
  }
  // Requests whose "METHOD target" begins with the prefix.
  int count(const std::string& prefix) const {
    int n = 0;
    // rfind with position 0 can match only at the start, so this is a prefix test that adds 0 or
    // 1. The text compared includes the query string.
    for (const auto& r : server_->requests()) n += r.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> seen(const std::string& prefix) const {
    std::vector<std::string> out;
    // The query is cut off, so two uploads to the same path compare equal even when their
    // parameters differ. PUTs answered 500 are in the list as well, because the server records
    // what arrives, not what was forwarded.
    for (const auto& r : server_->requests())
      if (r.rfind(prefix, 0) == 0) out.push_back(r.substr(0, r.find('?')));
    return out;
  }
  // Numbers of the PUT requests to refuse, counted from 1. Handlers read it without a lock, so
  // fill it before the client starts sending.
  std::set<int> failPuts;

 private:
  mutable std::mutex mu_;
  std::string target_;
  std::atomic<int> puts_{0};
  // Declared last so that it is destroyed first: its handlers hold `this` and use the mutex, the
  // target and the counter above.
  std::unique_ptr<cloudtest::TestServer> server_;
};

// No real message is needed, because the answer to SendLoginSMS carries the code in dev_code.
void signIn(app::App& a, const std::string& phone) {
  Json sms = ok(a, "SendLoginSMS", Json::array({phone}));
  ok(a, "Login", Json::array({phone, sms.value("dev_code", "")}));
  ASSERT_FALSE(a.currentTokenText().empty());
}

// args holds the ffmpeg inputs and options that come before the output path. The path is put in
// single quotes for the shell, so it must not contain one. If ffmpeg fails, the path is returned
// anyway and the failure is only recorded.
fs::path makeMedia(const fs::path& dir, const std::string& name, const std::string& args) {
  test::requireTool("ffmpeg");
  const fs::path out = dir / name;
  EXPECT_EQ(test::shell("ffmpeg -v error -y " + args + " '" + out.string() + "'"), 0) << name;
  return out;
}

// The title matters to the composition test, which expects to find it in the finished file's
// metadata. An answer without an id gives an empty string.
std::string createProject(app::App& a, const std::string& category) {
  Json p = ok(a, "CreateProject", Json::array({Json{{"category", category}, {"title", "云端视频"}, {"duration", "15 秒"}}}));
  return p.value("id", "");
}

std::string importAsset(app::App& a, const std::string& project, const std::string& role, const fs::path& file) {
  Json asset = ok(a, "ImportAssetPath", Json::array({project, role, file.string()}));
  return asset.value("id", "");
}

// The task once it reached an end state (or whatever it is after the limit).
// The errors a task's attempts left on its row while it was watched, in order,
// so that an attempt beyond the expected ones names its cause.
std::map<std::string, std::vector<std::string>> seenErrors;

std::string errorsOf(const std::string& id) {
  std::string out;
  for (const auto& e : seenErrors[id]) out += "\n  attempt error: " + e;
  return out;
}

// Polls the task row every 50 ms until it ends. After the limit it records a failure and returns
// the last row it saw, so callers still have to check the status themselves.
store::Task waitForEnd(app::App& a, const std::string& id, std::chrono::seconds limit = 120s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  store::Task t;
  // A reference into a std::map stays valid when other ids are added later.
  auto& errors = seenErrors[id];
  while (std::chrono::steady_clock::now() < until) {
    auto got = a.work()->Tasks->Get(id);
    // A failed read and a row that is not there are both treated as "not yet", and the loop tries
    // again until the limit.
    if (got && *got) {
      t = **got;
      if (!t.ErrorMessage.empty() && (errors.empty() || errors.back() != t.ErrorMessage))
        errors.push_back(std::to_string(t.Attempt) + ": " + t.ErrorMessage);
      if (t.Status == "succeeded" || t.Status == "failed" || t.Status == "canceled") return t;
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "task " << id << " still " << t.Status << " (" << t.ErrorMessage << ")";
  return t;
}

// Gives an empty string when the result is not JSON, is not an object or has no output_path, so a
// comparison with the expected path fails instead of throwing.
std::string outputOf(const store::Task& t) {
  auto doc = json::parse(t.ResultJSON);
  return doc && doc->is_object() ? doc->value("output_path", "") : "";
}

// An image-to-video project with a saved reference and motion prompt.
std::string prepareImageVideoProject(app::App& a, const fs::path& media) {
  // Leaves the project ready for StartImageVideo. The blanks around the motion prompt are
  // deliberate: the TLS test checks that they are gone from the task's payload.
  const std::string project = createProject(a, "img-to-video");
  const fs::path png = makeMedia(media, "reference.png", "-f lavfi -i color=c=orange:s=640x360 -frames:v 1");
  const std::string image = importAsset(a, project, "reference-image", png);
  Json settings = {{"image_asset_id", image}, {"motion_prompt", "  镜头缓缓推进，橘猫抬头  "},
                   {"generation_duration_seconds", 4}, {"aspect_ratio", "9:16"}};
  ok(a, "SaveProjectSettings", Json::array({project, json::encode(settings)}));
  return project;
}

// The length may be off by half a second, so 4 accepts 3.5 to 4.5. The ASSERT leaves only this
// helper, and the calling test goes on.
void expectPlayable(const fs::path& file, double seconds) {
  ASSERT_TRUE(fs::is_regular_file(file)) << file;
  auto [duration, video] = test::probeVideo(file);
  EXPECT_TRUE(video) << file;
  EXPECT_NEAR(duration, seconds, 0.5) << file;
}

// Files with this prefix must not be left beside the finished video. The folder itself has to
// exist, since directory_iterator throws otherwise.
void expectOnlyFinishedFiles(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(e.path().filename().string().starts_with(".image-video-")) << e.path();
}

class VideoTasks : public testing::Test {
 protected:
  // The scale is global to the process, so it is put back to 1 when the suite ends. CloneTasks
  // inherits both functions and gets the same speed.
  static void SetUpTestSuite() { clock::setTimeScale(kTimeScale); }
  static void TearDownTestSuite() { clock::setTimeScale(1); }
};

TEST_F(VideoTasks, SchedulerRunsImageToVideoOverTLSToTheProjectOutput) {
  const fs::path dir = test::tempDir("tls");
  auto ca = cloudtest::makeCA(dir, "demo-ca");
  auto cert = cloudtest::issueServerCert(ca, dir, "demo-server", {"127.0.0.1", "localhost"});
  fs::create_directories(dir / "server");
  // Port 0 lets the system choose a free port, so the TLS address is not known until start() has
  // returned.
  test::DemoServer server(dir / "server", {{"TAVIO_TLS_ADDR", "127.0.0.1:0"},
                                           {"TAVIO_TLS_CERT_FILE", cert.cert.string()},
                                           {"TAVIO_TLS_KEY_FILE", cert.key.string()},
                                           {"TAVIO_TLS_PORT_FILE", (dir / "tls-port").string()}});
  server.start();
  ASSERT_GT(server.tlsPort(), 0);
  // The generated video is served by the same test authority.
  cloudvideo::setPlatformTrustForTesting(ca.cert);
  // The address and the authority's certificate are built in here. The empty server in ClientPlace
  // makes apply() unset the environment variable, so the built-in address is the one used.
  const app::BuildSettings build{"1.0.0", "https://127.0.0.1:" + std::to_string(server.tlsPort()),
                                 crypto::base64Encode(ca.pem())};
  Start s(ClientPlace{dir / "config", dir / "storage", ""}, build);
  ok(*s, "RegisterAccount", Json::array({"13900000001", "correct-horse-battery"}));

  const std::string project = prepareImageVideoProject(*s, dir);
  Json first = ok(*s, "StartImageVideo", Json::array({project}));
  // Holds only while the first task is still active, so nothing slow may come between the two
  // calls.
  Json again = ok(*s, "StartImageVideo", Json::array({project}));
  EXPECT_EQ(again.value("id", ""), first.value("id", "")) << "an active task is answered, not doubled";
  const std::string id = first.value("id", "");
  EXPECT_TRUE(id.starts_with("imgvideo_")) << id;
  // payload_json is a JSON document stored as text inside the task's JSON, hence the second parse.
  auto payload = json::parse(first.value("payload_json", ""));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->value("Prompt", ""), "镜头缓缓推进，橘猫抬头");

  store::Task done = waitForEnd(*s, id);
  ASSERT_EQ(done.Status, "succeeded") << done.ErrorMessage;
  // Paths are stored relative to the storage folder, both in the task's result and on the project.
  // The real file is found by putting the storage folder in front.
  const std::string rel = "projects/" + project + "/exports/" + id + ".mp4";
  EXPECT_EQ(outputOf(done), rel);
  EXPECT_TRUE(done.RemoteTaskNo.starts_with("AIT-"));
  expectPlayable(dir / "storage" / rel, 4);
  expectOnlyFinishedFiles(dir / "storage" / "projects" / project / "exports");
  auto stored = s->work()->Projects->GetProject(project);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->OutputPath, rel);
  EXPECT_EQ((*stored)->Status, "已出片");

  // A job the service gives up fails at once, and the output stays.
  Json failing = {{"image_asset_id", payload->value("ImageID", "")}, {"motion_prompt", "[demo-fail:PROVIDER_TIMEOUT] 推进"},
                  {"generation_duration_seconds", 4}, {"aspect_ratio", "9:16"}};
  ok(*s, "SaveProjectSettings", Json::array({project, json::encode(failing)}));
  store::Task failed = waitForEnd(*s, ok(*s, "StartImageVideo", Json::array({project})).value("id", ""));
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.ErrorMessage, "生成未完成：生成超时，请重新生成");
  // A failure reported by the service is final. A failed upload, as in the replacement test, is
  // different: it costs an attempt and the task goes on.
  EXPECT_EQ(failed.Attempt, 1) << "not retried";
  EXPECT_EQ(s->work()->Projects->GetProject(project).value()->OutputPath, rel);

  // A task of another kind holds the project.
  store::Task other;
  // The row is written straight to the store. Starting while a task of the same kind is active
  // returns that task, but one of another kind must lead to a refusal.
  other.ID = "other_task";
  other.ProjectID = project;
  other.Kind = "probe";
  ASSERT_TRUE(s->work()->Tasks->Create(other));
  EXPECT_EQ(callError(*s, "StartImageVideo", Json::array({project})), "请等待当前项目任务完成");
}

TEST_F(VideoTasks, StartRefusalsAtTheirBoundaries) {
  const fs::path dir = test::tempDir("boundaries");
  fs::create_directories(dir / "server");
  test::writeFile(dir / "catalog.json", R"({"capabilities": {"video_profiles": [
      {"id": "demo-video", "label": "演示视频模型", "available": true},
      {"id": "off-video", "label": "未接入模型", "available": false}]}})");
  test::DemoServer server(dir / "server", {{"TAVIO_DEMO_SETTINGS_FILE", (dir / "catalog.json").string()}});
  server.start();
  Start s(ClientPlace{dir / "config", dir / "storage", server.base()});
  // With the scheduler stopped, accepted tasks stay queued until start() cancels them, so no job
  // is submitted.
  s->scheduler->Stop();  // nothing of this test is meant to run
  s->setToken(server.login("13900000009"));

  // Stores the settings as they stand (the page's save checks are not
  // under test) and starts; a started task is cancelled again.
  auto start = [&](const std::string& method, const std::string& project, const Json& settings) -> std::string {
    // Returns the refusal text, or an empty string when the start was accepted, so one comparison
    // covers both outcomes.
    EXPECT_TRUE(s->work()->Projects->UpdateProjectSettings(project, json::encode(settings)));
    auto out = s->call(method, json::encode(Json::array({project})));
    if (!out.ok) return out.error;
    auto id = json::parse(out.result)->value("id", "");
    // Without the cancel the next case would be answered with this still active task, and its own
    // settings would go unchecked.
    EXPECT_TRUE(s->work()->Tasks->Cancel(id));
    return "";
  };

  const std::string video = createProject(*s, "img-to-video");
  const fs::path png = makeMedia(dir, "reference.png", "-f lavfi -i color=c=orange:s=64x64 -frames:v 1");
  const Json picture = {{"image_asset_id", importAsset(*s, video, "reference-image", png)},
                        {"motion_prompt", "推进"}, {"generation_duration_seconds", 5}, {"aspect_ratio", "9:16"}};
  // Changes one field of otherwise valid settings, so a refusal can only come from that field.
  auto with = [&](const std::string& key, const Json& value) {
    Json j = picture;
    j[key] = value;
    return j;
  };
  std::string chinese;
  // The character takes three bytes in UTF-8, so 2000 of them are exactly 6000 bytes: the limit
  // counts bytes, not characters.
  for (int i = 0; i < 2000; ++i) chinese += "啊";
  const std::string promptRefused = "请填写动作提示词，最多 6000 字节";
  const std::string secondsRefused = "生成时长应为 4 到 12 秒的整数";
  const std::string profileRefused = "所选视频模型或接入点尚未配置，请重新选择";
  // An empty error means the start is accepted. The first case shows that the limit applies after
  // trimming: two blanks, 6000 letters and a newline are 6003 bytes and still pass.
  struct Case {
    const char* name;
    Json settings;
    std::string error;
  } imageCases[] = {
      {"6000 bytes of prompt inside blanks", with("motion_prompt", "  " + std::string(6000, 'a') + "\n"), ""},
      {"6000 bytes of Chinese prompt", with("motion_prompt", chinese), ""},
      {"6001 bytes of prompt", with("motion_prompt", std::string(6001, 'a')), promptRefused},
      {"a blank prompt", with("motion_prompt", " \t "), promptRefused},
      {"3 seconds", with("generation_duration_seconds", 3), secondsRefused},
      {"4 seconds", with("generation_duration_seconds", 4), ""},
      {"12 seconds", with("generation_duration_seconds", 12), ""},
      {"13 seconds", with("generation_duration_seconds", 13), secondsRefused},
      {"no profile chosen: the first available", with("video_profile", ""), ""},
      {"an available profile", with("video_profile", "demo-video"), ""},
      {"a profile marked unavailable", with("video_profile", "off-video"), profileRefused},
      {"a profile the service does not list", with("video_profile", "gone-video"), profileRefused},
  };
  for (const auto& c : imageCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start("StartImageVideo", video, c.settings), c.error);
  }

  const std::string replace = createProject(*s, "char-replace");
  // 32 seconds long so that the range ending at 31.5 lies inside the source. The small picture and
  // 5 frames a second keep the encoding short.
  const fs::path clip = makeMedia(dir, "source.mp4",
                                  "-f lavfi -i testsrc=s=160x90:r=5:d=32 -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  const fs::path face = makeMedia(dir, "face.png", "-f lavfi -i color=c=green:s=64x64 -frames:v 1");
  const Json base = {{"source_asset_id", importAsset(*s, replace, "source-video", clip)},
                     {"character_asset_id", importAsset(*s, replace, "character-reference", face)},
                     {"target_description", "画面中的人物"}};
  auto range = [&](double from, double to) {
    Json j = base;
    j["replace_start_seconds"] = from;
    j["replace_end_seconds"] = to;
    return j;
  };
  const std::string rangeRefused = "Seedance 2.5 替换区间需为 4 到 30 秒";
  // The length is end minus start: 31.5 - 1.5 is exactly 30 and passes, 30.1 does not. From -1 to
  // 4 is 5 seconds, a valid length, so that case shows the start is checked separately.
  Case replaceCases[] = {
      {"exactly 4 s", range(0, 4), ""},
      {"3.9 s", range(0, 3.9), rangeRefused},
      {"exactly 30 s", range(1.5, 31.5), ""},
      {"30.1 s", range(0, 30.1), rangeRefused},
      {"a negative start", range(-1, 4), rangeRefused},
  };
  for (const auto& c : replaceCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start("StartReplacement", replace, c.settings), c.error);
  }
  auto tasks = s->work()->Tasks->ListProject(replace);
  ASSERT_TRUE(tasks);
  // Cancelled tasks keep their rows, so the two accepted cases out of five remain, and the refused
  // ones left nothing behind.
  EXPECT_EQ(tasks->size(), 2u) << "only the accepted ranges made tasks";
}

// The child of the kill test: signs in, queues the task and lets the
// scheduler run until the remote number is stored, then dies there.
TEST(VideoTaskChild, SubmitsAndIsKilled) {
  // In a normal run the variable is missing and the test skips itself. The kill test sets it,
  // together with the others read below, when it runs this binary again.
  const char* role = std::getenv("VIDEO_TASK_CHILD");
  if (!role) GTEST_SKIP() << "runs only as the child of the kill test";
  clock::setTimeScale(kTimeScale);
  // SIGKILL cannot be caught, so no destructor or shutdown runs and the store is left as a crash
  // would leave it. The hook is installed before the program starts, so the scheduler cannot get
  // past this point unnoticed.
  store::setTaskFaultHook([](const char* point) {
    if (std::string_view(point) == "set_remote.after") ::kill(::getpid(), SIGKILL);
  });
  ClientPlace place{std::getenv("VIDEO_TASK_CONFIG"), std::getenv("VIDEO_TASK_STORAGE"), std::getenv("VIDEO_TASK_SERVER")};
  Start s(place);
  s->setToken(std::getenv("VIDEO_TASK_TOKEN"));
  const std::string project = prepareImageVideoProject(*s, std::getenv("VIDEO_TASK_MEDIA"));
  // Written before the task is queued, because the kill can come at any moment after that and the
  // parent needs the project id.
  test::writeFile(std::getenv("VIDEO_TASK_REPORT"), project);
  ok(*s, "StartImageVideo", Json::array({project}));
  // Only keeps the process alive while the scheduler works. Getting past it means the hook did not
  // fire within a minute.
  std::this_thread::sleep_for(60s);
  FAIL() << "the task was never submitted";
}

TEST_F(VideoTasks, KilledClientPollsTheSubmittedJobAfterARestart) {
  const fs::path dir = test::tempDir("kill");
  fs::create_directories(dir / "server");
  test::DemoServer server(dir / "server");
  server.start();
  // Lives in the parent, so its counts cover the killed child and the restarted client together.
  CountingForwarder cloud(server.base());
  const ClientPlace place{dir / "config", dir / "storage", cloud.base()};
  const std::string token = server.login("13900000002");

  proc::Options child;
  // Runs this same test binary again. The filter limits it to the child test, and the environment
  // below stops that test from skipping itself.
  child.program = "/proc/self/exe";
  child.args = {"--gtest_filter=VideoTaskChild.SubmitsAndIsKilled"};
  child.env = proc::withEnv(proc::currentEnvironment(),
                            {"VIDEO_TASK_CHILD=1", "VIDEO_TASK_CONFIG=" + place.config.string(),
                             "VIDEO_TASK_STORAGE=" + place.storage.string(), "VIDEO_TASK_SERVER=" + cloud.base(),
                             "VIDEO_TASK_MEDIA=" + dir.string(), "VIDEO_TASK_REPORT=" + (dir / "report").string(), "VIDEO_TASK_TOKEN=" + token});
  auto ran = proc::run(Context::background(), child);
  // Only the hook's signal is accepted. A child that failed or finished normally has not stored
  // the remote number at the expected point, and its output is shown instead.
  ASSERT_EQ(ran.exit.signal, SIGKILL) << ran.out << ran.err;
  const std::string project = test::readFile(dir / "report");
  ASSERT_EQ(cloud.count("POST /api/v1/ai/video/submit"), 1);

  // Uses the same configuration and storage folders as the child, so it opens what the killed
  // process left there.
  Start s(place);
  auto tasks = s->work()->Tasks->ListProject(project);
  ASSERT_TRUE(tasks && tasks->size() == 1u);
  const std::string id = tasks->front().ID;
  // Read before the token is set, to have the remote number the dead client stored for comparison
  // with the finished task.
  auto left = s->work()->Tasks->Get(id);
  ASSERT_TRUE(left && *left);
  EXPECT_TRUE((*left)->RemoteTaskNo.starts_with("AIT-")) << "the kill came after the number was stored";
  s->setToken(token);
  store::Task done = waitForEnd(*s, id);
  ASSERT_EQ(done.Status, "succeeded") << done.ErrorMessage;
  EXPECT_EQ(done.RemoteTaskNo, (*left)->RemoteTaskNo);
  EXPECT_EQ(cloud.count("POST /api/v1/ai/video/submit"), 1) << "the restarted client did not submit again";
  // How many polls are needed depends on timing, so only a minimum is checked. The same number
  // with a single submit is what proves that the job was taken up again.
  EXPECT_GE(cloud.count("GET /api/v1/ai/video/status/" + done.RemoteTaskNo), 1);
  expectPlayable(place.storage / outputOf(done), 4);
}

TEST_F(VideoTasks, ReplacementResumesAfterAFailedPictureUploadAndComposes) {
  const fs::path dir = test::tempDir("replace");
  fs::create_directories(dir / "server");
  // Upload addresses and generated videos are handed out through the forwarder too.
  CountingForwarder cloud;
  // The two need each other's address: the server must know the forwarder's before it starts, and
  // the forwarder learns the server's only afterwards. No client may connect until setTarget() has
  // run.
  test::DemoServer server(dir / "server", {{"TAVIO_PUBLIC_BASE_URL", cloud.base()}});
  server.start();
  cloud.setTarget(server.base());
  cloud.failPuts = {2};  // the picture's first upload

  Start s(ClientPlace{dir / "config", dir / "storage", cloud.base()});
  signIn(*s, "13900000003");
  const std::string project = createProject(*s, "char-replace");
  // Six seconds with sound, of which the settings below replace seconds 1 to 5.
  const fs::path clip = makeMedia(dir, "source.mp4",
                                  "-f lavfi -i testsrc=s=320x240:r=30:d=6 -f lavfi -i sine=f=440:d=6 "
                                  "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
  const fs::path face = makeMedia(dir, "face.png", "-f lavfi -i color=c=green:s=256x256 -frames:v 1");
  const std::string source = importAsset(*s, project, "source-video", clip);
  const std::string picture = importAsset(*s, project, "character-reference", face);
  Json settings = {{"source_asset_id", source},       {"character_asset_id", picture},
                   {"replace_start_seconds", 1},      {"replace_end_seconds", 5},
                   {"target_description", " 画面中的人物 "}};
  ok(*s, "SaveProjectSettings", Json::array({project, json::encode(settings)}));

  Json first = ok(*s, "StartReplacement", Json::array({project}));
  EXPECT_EQ(ok(*s, "StartReplacement", Json::array({project})).value("id", ""), first.value("id", ""));
  const std::string id = first.value("id", "");
  EXPECT_TRUE(id.starts_with("replace_task_")) << id;
  store::Task done = waitForEnd(*s, id, 180s);
  ASSERT_EQ(done.Status, "succeeded") << done.ErrorMessage;
  EXPECT_EQ(done.Attempt, 2) << "the failed picture upload cost one attempt" << errorsOf(id);

  // Three PUTs are expected: the cut, the refused picture and the picture again. A fourth would
  // mean that the second attempt uploaded the cut once more.
  std::vector<std::string> puts = cloud.seen("PUT /dev-uploads/");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_NE(puts[0], puts[1]) << "the cut went up once, then the picture";
  EXPECT_EQ(puts[1], puts[2]) << "only the picture was sent again";
  EXPECT_EQ(cloud.count("POST /api/v1/ai/video/submit"), 1);

  const std::string rel = "projects/" + project + "/exports/" + id + ".mp4";
  EXPECT_EQ(outputOf(done), rel);
  // The full length of the source, not of the replaced part: one second before it, four generated
  // seconds and one second after it.
  expectPlayable(dir / "storage" / rel, 6);
  // The task's own work folder outlives it. After a success input.mp4 must be gone, while
  // generated.mp4 is still there with the four seconds of the range.
  const fs::path work = dir / "storage" / "projects" / project / "temp" / id;
  EXPECT_FALSE(fs::exists(work / "input.mp4"));
  expectPlayable(work / "generated.mp4", 4);
  auto stored = s->work()->Projects->GetProject(project);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->OutputPath, rel);

  // A rejected edit ends the next task with the service's rejection text.
  settings["target_description"] = "[demo-fail:CONTENT_REJECTED] 画面中的人物";
  ok(*s, "SaveProjectSettings", Json::array({project, json::encode(settings)}));
  store::Task rejected = waitForEnd(*s, ok(*s, "StartReplacement", Json::array({project})).value("id", ""), 180s);
  EXPECT_EQ(rejected.Status, "failed");
  EXPECT_EQ(rejected.ErrorMessage, "生成未完成：方舟拒绝了本次替换素材或描述，请更换后重试");
  // One attempt only: a rejection by the service is not retried, and the project keeps the output
  // of the earlier task.
  EXPECT_EQ(rejected.Attempt, 1);
  EXPECT_EQ(s->work()->Projects->GetProject(project).value()->OutputPath, rel);
}

// ---- video-clone shots and composition ----

std::string probeTitle(const fs::path& file) {
  // The output options drop the section lines and the key, so only the bare title is printed. A
  // file without a title gives an empty string.
  proc::Options o;
  o.program = "ffprobe";
  o.args = {"-v", "error", "-show_entries", "format_tags=title", "-of", "default=nw=1:nk=1", file.string()};
  auto r = proc::run(Context::background(), o);
  std::string t = r.out;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

class CloneTasks : public VideoTasks {
 protected:
  // The order matters: the source has to be imported and saved in the settings before a timeline
  // can be saved for it. The two shots cover the clip without a gap, 0 to 3.2 and 3.2 to 6
  // seconds, and only the first has a prompt.
  void SetUp() override {
    dir = test::tempDir("clone");
    fs::create_directories(dir / "server");
    server = std::make_unique<test::DemoServer>(dir / "server");
    server->start();
    s = std::make_unique<Start>(ClientPlace{dir / "config", dir / "storage", server->base()});
    (*s)->setToken(server->login("13900000004"));
    project = createProject(app(), "video-clone");
    const fs::path clip = makeMedia(dir, "source.mp4",
                                    "-f lavfi -i testsrc=s=160x90:r=25:d=6 -f lavfi -i sine=f=440:d=6 "
                                    "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest");
    source = importAsset(app(), project, "source-video", clip);
    ok(app(), "SaveProjectSettings", Json::array({project, json::encode(Json{{"source_asset_id", source}})}));
    Json edits = Json::array({Json{{"id", ""}, {"start_ms", 0}, {"end_ms", 3200}, {"prompt", "人物转身看向镜头"}},
                              Json{{"id", ""}, {"start_ms", 3200}, {"end_ms", 6000}, {"prompt", ""}}});
    ok(app(), "SaveCloneTimeline", Json::array({project, revision(), source, edits}));
  }
  void TearDown() override { s.reset(); }

  app::App& app() { return **s; }
  // Asked anew on each call, because a change to the shots changes the revision and the start
  // methods refuse an old one.
  std::string revision() { return ok(app(), "GetProjectWorkspace", Json::array({project})).value("clone_revision", ""); }
  std::vector<store::Storyboard> shots() { return app().work()->Tasks ? app().work()->Workspace->ListStoryboards(project).value() : std::vector<store::Storyboard>{}; }
  // Rewrites the stored shots as they are after `change`, behind the page's back.
  void rewriteShots(const std::function<void(std::vector<store::Storyboard>&)>& change) {
    auto list = shots();
    change(list);
    // Replaces the whole list, so the shots that did not change have to be passed along too. No
    // revision is involved, which lets a test change the timeline under a task that is already
    // queued.
    ASSERT_TRUE(store::CloneTimelineRepo(app().db).ReplaceCloneTimeline(project, list));
  }
  void stopScheduler() { app().scheduler->Stop(); }
  void startScheduler() { app().scheduler->Start(app().ctx); }

  fs::path dir;
  std::unique_ptr<test::DemoServer> server;
  std::unique_ptr<Start> s;
  std::string project, source;
};

TEST_F(CloneTasks, ShotGenerationSecondsFollowTheShotLength) {
  stopScheduler();
  const std::string shot = shots().front().ID;
  // The length is rounded up to whole seconds: 3.2 gives 4, 4.0 stays 4 and 4.01 gives 5. 12.01
  // would need 13, above the limit of 12, and is refused.
  struct Case {
    double seconds;
    int want;  // 0: refused
  } cases[] = {{3.2, 4}, {4.0, 4}, {4.01, 5}, {12.0, 12}, {12.01, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    rewriteShots([&](auto& list) { list.front().SourceDurationSeconds = c.seconds; });
    // The revision is fetched after the rewrite. One taken before it would be refused as stale,
    // and the length would not be tested.
    auto out = app().call("StartCloneShot", json::encode(Json::array({project, shot, revision()})));
    if (c.want == 0) {
      EXPECT_EQ(out.error, "重生成支持最长 12 秒，请先拆分这个镜头");
      continue;
    }
    ASSERT_TRUE(out.ok) << out.error;
    Json task = *json::parse(out.result);
    auto payload = json::parse(task.value("payload_json", ""));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->value("Duration", 0), c.want);
    EXPECT_EQ(payload->value("ShotID", ""), shot);
    EXPECT_EQ(payload->value("ShotDuration", 0.0), c.seconds);
    ASSERT_TRUE(app().work()->Tasks->Cancel(task.value("id", "")));
  }
  EXPECT_EQ(callError(app(), "StartCloneShot", Json::array({project, shots()[1].ID, revision()})),
            "请先填写并保存这个镜头的提示词");
  // The shot is still 12.01 seconds long from the last case, yet the answer is about the revision,
  // so that is checked before the length.
  EXPECT_EQ(callError(app(), "StartCloneShot", Json::array({project, shot, "stale"})), "镜头已变更，请刷新后重试");
  EXPECT_EQ(callError(app(), "ComposeCloneTimeline", Json::array({project, "stale"})), "请先保存当前原片的镜头时间轴");
}

TEST_F(CloneTasks, GeneratedShotIsAttachedAndComposedWithTheAIMarks) {
  const std::string shot = shots().front().ID;
  Json started = ok(app(), "StartCloneShot", Json::array({project, shot, revision()}));
  store::Task generated = waitForEnd(app(), started.value("id", ""));
  ASSERT_EQ(generated.Status, "succeeded") << generated.ErrorMessage;
  const std::string clip = "projects/" + project + "/segments/" + generated.ID + ".mp4";
  EXPECT_EQ(outputOf(generated), clip);
  // The task itself attached the clip to the shot. The composition is therefore started with a
  // newly fetched revision.
  EXPECT_EQ(shots().front().VideoPath, clip);
  EXPECT_EQ(shots().front().Status, "generated");
  expectPlayable(dir / "storage" / clip, 4);

  Json compose = ok(app(), "ComposeCloneTimeline", Json::array({project, revision()}));
  store::Task composed = waitForEnd(app(), compose.value("id", ""));
  ASSERT_EQ(composed.Status, "succeeded") << composed.ErrorMessage;
  const std::string rel = "projects/" + project + "/exports/" + composed.ID + ".mp4";
  EXPECT_EQ(outputOf(composed), rel);
  // The generated clip is 4 seconds long but its shot only 3.2. The result has to follow the
  // timeline, 3.2 + 2.8 = 6, because the uncut clip would give 6.8 and miss the tolerance.
  expectPlayable(dir / "storage" / rel, 6);
  EXPECT_EQ(probeTitle(dir / "storage" / rel), "云端视频（AI生成）");
  EXPECT_EQ(app().work()->Projects->GetProject(project).value()->OutputPath, rel);
  for (const auto& e : fs::directory_iterator(dir / "storage" / "projects" / project / "temp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("clone-")) << e.path();
}

TEST_F(CloneTasks, TasksOfAChangedTimelineFailAtOnce) {
  stopScheduler();
  const std::string shot = shots().front().ID;
  Json started = ok(app(), "StartCloneShot", Json::array({project, shot, revision()}));
  // The change falls between queueing and the first run, which is possible only because the
  // scheduler is stopped. The task was made for the old prompt and must not generate from it.
  rewriteShots([](auto& list) { list.front().Prompt = "换一个动作"; });
  startScheduler();
  store::Task stale = waitForEnd(app(), started.value("id", ""));
  EXPECT_EQ(stale.Status, "failed");
  EXPECT_EQ(stale.ErrorMessage, "生成未完成：镜头已修改，请重新生成");
  EXPECT_EQ(stale.Attempt, 1);

  stopScheduler();
  Json compose = ok(app(), "ComposeCloneTimeline", Json::array({project, revision()}));
  // Changes the other shot this time: a composition depends on the whole timeline, so an edit to
  // any shot makes it outdated.
  rewriteShots([](auto& list) { list.back().Prompt = "后半段"; });
  startScheduler();
  store::Task outdated = waitForEnd(app(), compose.value("id", ""));
  EXPECT_EQ(outdated.Status, "failed");
  EXPECT_EQ(outdated.ErrorMessage, "时间轴已变更，请重新提交合成");
  // Neither failed task may leave an output on the project, which had none before.
  EXPECT_TRUE(app().work()->Projects->GetProject(project).value()->OutputPath.empty());
}

}  // namespace
}  // namespace tavio
