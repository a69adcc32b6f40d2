// The creation workshop and copywriting against the demo server program,
// through the application object's bound methods: prompts organised by the
// model, image tasks from submission to the page's image address and a PNG
// file, and scripts, notes, polish and topic search for copywriting.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/app.h"
#include "app/media_handler.h"
#include "app/serve.h"
#include "app/shell_services.h"
#include "cloud_fixtures.h"
#include "core/crypto.h"
#include "creation/image.h"
#include "server_fixture.h"
#include "test_env.h"

namespace tavio {
namespace {

namespace fs = std::filesystem;

// The save dialog answers what the test put in `answer` ("" cancels).
class SaveShell : public app::ShellServices {
 public:
  // Returned unchanged by saveFileDialog, so a test sets it before each export.
  std::string answer;
  // Gains one entry per save dialog, cancelled ones too, so back() belongs to the latest export.
  std::vector<app::FileDialogOptions> asked;
  Result<std::string> openFileDialog(const app::FileDialogOptions&) override { return std::string(); }
  Result<std::vector<std::string>> openMultipleFilesDialog(const app::FileDialogOptions&) override {
    return std::vector<std::string>();
  }
  Result<std::string> openDirectoryDialog(const app::FileDialogOptions&) override { return std::string(); }
  Result<std::string> saveFileDialog(const app::FileDialogOptions& o) override {
    asked.push_back(o);
    return answer;
  }
  Status clipboardSetText(const std::string&) override { return {}; }
  Status openURL(const std::string&) override { return {}; }
  Status openPath(const std::string&) override { return {}; }
  void emit(const std::string&, const std::string&) override {}
  void showWindow() override {}
  void hideWindow() override {}
  void quit() override {}
};

// Outcome of one bound method with its JSON answer already parsed. On failure result stays null
// and error holds the message.
struct Call {
  bool ok;
  Json result;
  std::string error;
};

// The server lives for the suite, while app, storage directory and shell are made anew for each
// test. SetUp also signs in, so a test body starts with a session and logs out itself where it
// needs the signed-out answer.
class CreationDemo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test::DemoServer({}, {{"TAVIO_DEMO_POLLS", "1"}});
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Must come before the App is made and started, so that it runs against this server and a
    // storage directory of its own.
    env_ = std::make_unique<cloudtest::ScopedEnv>(
        std::vector<std::pair<std::string, std::string>>{{"TAVIO_CLIENT_SERVER_URL", server_->base()},
                                                         {"TAVIO_CLIENT_STORAGE_PATH", test::tempDir("storage").string()}});
    app_ = std::make_unique<app::App>(app::BuildSettings{"1.0.0", "", ""});
    shell_ = std::make_shared<SaveShell>();
    // The fixture keeps a shared pointer too, so a test can change the answer and read the
    // recorded dialogs while the app uses the same object.
    app_->shell = shell_;
    app_->startup(Context::background());
    // A phone of its own per test (the server spaces out codes per phone).
    static int next = 0;
    // Nine fixed digits and a two-digit counter make eleven: 13600000010 for the first test,
    // 13600000011 for the next. After 90 tests in one process the counter would reach 100 and the
    // number would be a digit too long.
    const std::string phone = "136000000" + std::to_string(10 + next++);
    Call sms = call("SendLoginSMS", Json::array({phone}));
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, which
    // can use app_ because it was set above.
    ASSERT_TRUE(sms.ok) << sms.error;
    Call in = call("Login", Json::array({phone, sms.result.value("dev_code", "")}));
    ASSERT_TRUE(in.ok) << in.error;
  }
  void TearDown() override {
    // The app is stopped and destroyed while its environment still stands, so env_ goes last.
    app_->shutdown();
    app_.reset();
    env_.reset();
  }

  // Arguments travel as the encoded text of a positional JSON array. Only a successful answer is
  // parsed.
  Call call(std::string_view method, const Json& args) {
    auto out = app_->call(method, json::encode(args));
    Call c{out.ok, Json(), out.error};
    if (out.ok) c.result = *json::parse(out.result);
    return c;
  }
  // A failure is recorded without ending the test, and null comes back to the caller.
  Json ok(std::string_view method, const Json& args) {
    Call c = call(method, args);
    EXPECT_TRUE(c.ok) << method << ": " << c.error;
    return c.result;
  }
  std::string refused(std::string_view method, const Json& args) {
    Call c = call(method, args);
    EXPECT_FALSE(c.ok) << method << " answered " << json::encode(c.result);
    return c.error;
  }
  // Asks the media handler directly, with no web server between, for the address a finished task
  // gives as its preview_url.
  app::AssetResponse image(const std::string& taskNo) {
    app::AssetRequest req;
    req.method = "GET";
    req.path = "/creation-image/" + taskNo;
    return app::mediaHandler(*app_, req);
  }
  // Polls the task as the page does until it has finished.
  Json finished(const std::string& taskNo) {
    // Ten looks with no pause between them. A status outside the five unfinished ones ends the
    // loop, and so does a missing one, so callers must still check which status they got.
    for (int i = 0; i < 10; ++i) {
      Json t = ok("GetCreationImageTask", Json::array({taskNo}));
      std::string s = t.value("status", "");
      if (s != "queued" && s != "running" && s != "pending" && s != "submitted" && s != "polling") return t;
    }
    ADD_FAILURE() << "the task did not finish";
    return Json();
  }

  // Static because the suite shares it; accounts and tasks of earlier tests therefore stay on the
  // same running server.
  static test::DemoServer* server_;
  std::unique_ptr<cloudtest::ScopedEnv> env_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<SaveShell> shell_;
};

test::DemoServer* CreationDemo::server_ = nullptr;

// A real PNG of the given size, made by ffmpeg.
std::string pngOf(int w, int h) {
  test::requireTool("ffmpeg");
  fs::path out = test::tempDir("png") / "ref.png";
  // The lavfi colour source needs no input file: 32 by 24 becomes s=32x24, and -frames:v 1 stops
  // after one picture.
  std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i color=c=orange:s=" + std::to_string(w) + "x" +
                    std::to_string(h) + " -frames:v 1 " + out.string();
  EXPECT_EQ(test::shell(cmd), 0);
  return test::readFile(out);
}

TEST_F(CreationDemo, PromptsAreOrganisedByTheModel) {
  Json options = ok("GetCreationPromptOptions", Json::array());
  ASSERT_EQ(options["purposes"].size(), 6u);
  Json input = {{"purpose", "creative-shot"},
                {"description", "角色站在雨夜车站，听到广播后回头"},
                {"references", {"character", "scene"}},
                {"ratio", "9:16"},
                {"duration", 5}};
  Call organised = call("OrganizeCreationPrompt", Json::array({input}));
  // Reading a string out of a null result would throw, so the test has to stop here on failure.
  ASSERT_TRUE(organised.ok) << organised.error;
  std::string prompt = organised.result.get<std::string>();
  EXPECT_NE(prompt.find("雨夜车站"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("视频时长 5 秒"), std::string::npos) << prompt;

  // The second first-frame entry is what gets refused; the session is still valid at this point.
  input["references"] = {"first-frame", "first-frame"};
  EXPECT_EQ(refused("OrganizeCreationPrompt", Json::array({input})), "首帧只能选择一张");

  ASSERT_TRUE(call("Logout", Json::array()).ok);
  // Clears the duplicate frames, leaving the missing session as the reason to refuse.
  input["references"] = Json::array();
  EXPECT_EQ(refused("OrganizeCreationPrompt", Json::array({input})), "AUTH_REQUIRED: 请先登录");
}

TEST_F(CreationDemo, ImageFromSubmissionToTheImageAddressAndAFile) {
  const std::string ref = "data:image/png;base64," + crypto::base64Encode(pngOf(32, 24));
  Json input = {{"prompt", "橘猫在窗台晒太阳"}, {"purpose", "design-image"}, {"references", {"subject"}},
                {"image_data_urls", {ref}}, {"ratio", "16:9"}, {"style", "realistic"}};
  Json sub = ok("StartCreationImage", Json::array({input, "job-key-1"}));
  ASSERT_TRUE(sub.contains("task_no")) << json::encode(sub);
  const std::string taskNo = sub["task_no"];
  EXPECT_FALSE(sub.contains("rejection"));
  // A retried submission with the same key is the same task.
  EXPECT_EQ(ok("StartCreationImage", Json::array({input, "job-key-1"}))["task_no"], taskNo);

  Json task = finished(taskNo);
  ASSERT_EQ(task["status"], "succeeded") << json::encode(task);
  EXPECT_EQ(task["preview_url"], "/creation-image/" + taskNo);
  // Two zero sizes would agree in the comparison below and prove nothing.
  ASSERT_GT(task.value("width", 0), 0);

  app::AssetResponse shown = image(taskNo);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.header("Content-Type"), "image/png");
  EXPECT_EQ(shown.header("Cache-Control"), "private, no-store");
  auto header = creation::readImageHeader(shown.body);
  ASSERT_TRUE(header);
  // The size is read from the PNG's own bytes, so the task's numbers have to describe the picture
  // that is served.
  EXPECT_EQ(header->width, task["width"].get<std::int64_t>());
  EXPECT_EQ(header->height, task["height"].get<std::int64_t>());

  fs::path dir = test::tempDir("export");
  // An upper-case extension is accepted, and the path comes back exactly as chosen.
  shell_->answer = (dir / "猫.PNG").string();
  EXPECT_EQ(ok("ExportCreationImage", Json::array({taskNo})), shell_->answer);
  EXPECT_EQ(test::readFile(shell_->answer), shown.body);
  ASSERT_FALSE(shell_->asked.empty());
  EXPECT_EQ(shell_->asked.back().title, "保存生成图片");
  // The name offered is what the user knows, not the task's number.
  EXPECT_EQ(shell_->asked.back().defaultFilename, "生成图片.png");

  // Another extension is refused rather than corrected, and no file is left under that name.
  shell_->answer = (dir / "猫.jpg").string();
  EXPECT_EQ(refused("ExportCreationImage", Json::array({taskNo})), "请使用 .png 文件名保存图片");
  EXPECT_FALSE(fs::exists(dir / "猫.jpg"));
  // Cancelling is a successful call with an empty path, not an error.
  shell_->answer = "";
  EXPECT_EQ(ok("ExportCreationImage", Json::array({taskNo})), "");

  const std::string lower = "AIT-" + std::string(32, 'a');
  for (const char* m : {"GetCreationImageTask", "ExportCreationImage"})
    EXPECT_EQ(refused(m, Json::array({lower})), "生图任务编号无效") << m;

  // Signed out, the image is no longer handed out.
  ASSERT_TRUE(call("Logout", Json::array()).ok);
  // The image address can only answer with an HTTP status, here 502, while the bound method names
  // the missing sign-in.
  EXPECT_EQ(image(taskNo).status, 502);
  EXPECT_EQ(refused("GetCreationImageTask", Json::array({taskNo})), "AUTH_REQUIRED: 请先登录");
}

TEST_F(CreationDemo, RejectionsAndFailedTasks) {
  Json input = {{"prompt", "海报 [demo-reject]"}, {"purpose", "design-image"}};
  Json rejected = ok("StartCreationImage", Json::array({input, "job-key-2"}));
  // Comparing the whole encoded answer shows that the rejection stands alone, without a task
  // number. It came through ok(), so a rejection counts as a successful call.
  EXPECT_EQ(json::encode(rejected), R"({"rejection":"提示词未通过内容审核，请修改后重试"})");

  input["references"] = Json::array({"subject", "style", "palette"});
  // Three references against two pictures, neither of them a data URL. The prompt still carries
  // [demo-reject], so an answer about the pictures shows that their check wins over the moderation
  // verdict.
  input["image_data_urls"] = Json::array({"a", "b"});
  EXPECT_EQ(ok("StartCreationImage", Json::array({input, "job-key-3"}))["rejection"], "参考图准备失败，请重新选择图片");

  // With this marker the submission is accepted and the task itself fails; the code after the
  // colon reaches the user as a sentence.
  Json busy = {{"prompt", "海报 [demo-fail:PROVIDER_RATE_LIMITED]"}, {"purpose", "commerce-image"}};
  std::string taskNo = ok("StartCreationImage", Json::array({busy, "job-key-4"})).value("task_no", "");
  ASSERT_FALSE(taskNo.empty());
  Json task = finished(taskNo);
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["error"], "生图服务繁忙，可以稍后重新生成");
  fs::path target = test::tempDir("export") / "busy.png";
  // A valid .png name, so that the refusal is about the task and not the file name.
  shell_->answer = target.string();
  EXPECT_EQ(refused("ExportCreationImage", Json::array({taskNo})), "图片尚未生成");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(CreationDemo, CopywritingScriptNotePolishAndTopics) {
  Json script = ok("GenerateCopywriting",
                   Json::array({{{"platform", "douyin"}, {"topic", "早餐怎么吃"}, {"format", "script"},
                                 {"tone", "natural"}, {"seconds", 60}}}));
  ASSERT_TRUE(script["scenes"].is_array()) << json::encode(script);
  std::int64_t total = 0;
  // The scenes have to share out the requested length exactly: 60 seconds asked, 60 in total.
  for (const auto& s : script["scenes"]) total += s["seconds"].get<std::int64_t>();
  EXPECT_EQ(total, 60);
  EXPECT_FALSE(script["title"].get<std::string>().empty());

  Json note = ok("GenerateCopywriting",
                 Json::array({{{"platform", "xiaohongshu"}, {"topic", "周末露营"}, {"format", "note"}, {"seconds", 0}}}));
  // A note carries its text in one field and leaves scenes null, where a script fills them.
  EXPECT_TRUE(note["scenes"].is_null());
  EXPECT_NE(note.value("note", "").find("周末露营"), std::string::npos) << json::encode(note);

  // Platform, audience and length do not make up for a missing topic.
  EXPECT_EQ(refused("GenerateCopywriting", Json::array({{{"platform", "douyin"}, {"audience", "宝妈"}, {"seconds", 60}}})),
            "请输入选题、行业或参考线索");

  Call polished = call("PolishCopywriting", Json::array({"douyin", "第一段：早餐要吃好", "轻松口语"}));
  ASSERT_TRUE(polished.ok) << polished.error;
  EXPECT_NE(polished.result.get<std::string>().find("早餐要吃好"), std::string::npos);

  Call topics = call("ListCopywritingTopics", Json::array({"a"}));
  ASSERT_TRUE(topics.ok) << topics.error;
  EXPECT_TRUE(topics.result["items"].is_array());
  // An empty list would pass too; the test fixes the upper bound of 12, not what is found.
  EXPECT_LE(topics.result["items"].size(), 12u);
  // A keyword of nothing but spaces counts as missing.
  EXPECT_EQ(refused("ListCopywritingTopics", Json::array({"  "})), "请输入行业或关键词");
}

}  // namespace
}  // namespace tavio
