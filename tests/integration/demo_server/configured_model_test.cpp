// The configured-model provider against an OpenAI-style endpoint on loopback:
// the "responses" wire format for text, "chat" for vision.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/crypto.h"
#include "server_fixture.h"

namespace tavio::test {
namespace {

// A fake model endpoint that records what it was sent and answers `reply`
// as the model's text.
class FakeModel {
 public:
  // Both routes are registered and the port is bound before the thread starts, so base() is valid
  // as soon as the constructor returns. The route handlers hold copies of `record`, which may
  // therefore go out of scope here; the `this` they carry stays good because the destructor joins
  // the thread.
  FakeModel() {
    auto record = [this](const httplib::Request& req, httplib::Response& res, bool chat) {
      // Handlers run on the server's threads while the test calls answer() and last(), so the lock
      // covers the recording as well as the reads of status_ and reply_.
      std::lock_guard lock(mu_);
      // Recorded before the status is looked at, so last() also shows a request that gets an
      // error. A body that does not parse is kept as a null Json.
      requests_.push_back({req.path, req.get_header_value("Authorization"), json::parse(req.body).value_or(Json())});
      if (status_ != 200) {
        res.status = status_;
        res.set_content(R"({"error":{"message":"boom"}})", "application/json");
        return;
      }
      // The model's text travels as a string inside the reply, even when it is itself JSON. In the
      // "responses" shape a reasoning item without that text comes first, so the provider has to
      // reach the second item to find it.
      Json body = chat ? Json{{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", reply_}}}}}}}
                       : Json{{"output",
                               {{{"type", "reasoning"}, {"summary", Json::array()}},
                                {{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", reply_}}}}}}}};
      res.set_content(json::encode(body), "application/json");
    };
    srv_.Post("/v1/responses", [record](const httplib::Request& q, httplib::Response& r) { record(q, r, false); });
    srv_.Post("/v1/chat/completions", [record](const httplib::Request& q, httplib::Response& r) { record(q, r, true); });
    // Binding lets the system choose a free port, which port_ holds before any other thread
    // exists.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind() return; without the join, destroying a running std::thread
  // would terminate the program.
  ~FakeModel() {
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Stays in force until the next call. Leaving out `status` puts it back to 200, and with any
  // other status `text` is not sent, only the fixed error body.
  void answer(std::string text, int status = 200) {
    std::lock_guard lock(mu_);
    reply_ = std::move(text);
    status_ = status;
  }
  struct Seen {
    std::string path, auth;
    Json body;
  };
  // Returns a copy, so the caller can read it without the lock. Before any request it is an empty
  // Seen, which fails a path comparison instead of reading past an empty vector.
  Seen last() {
    std::lock_guard lock(mu_);
    return requests_.empty() ? Seen{} : requests_.back();
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string reply_ = "{}";
  int status_ = 200;
  std::vector<Seen> requests_;
};

class DemoServerConfiguredModel : public ::testing::Test {
 protected:
  // The server is built but not started, which leaves each test room to change env() first. The
  // text endpoint is the bare base while the vision one already names its route, so the paths the
  // tests expect cover both ways of writing the setting.
  void SetUp() override {
    server_ = std::make_unique<DemoServer>(fs::path{}, std::map<std::string, std::string>{
        {"TAVIO_AI_PROVIDER", "configured-model"},
        {"TAVIO_TEXT_ENDPOINT", model_.base()},
        {"TAVIO_TEXT_MODEL", "text-model-1"},
        {"TAVIO_TEXT_API_KEY", "sk-text-secret"},
        {"TAVIO_TEXT_WIRE_API", "responses"},
        {"TAVIO_TEXT_REASONING_EFFORT", "low"},
        {"TAVIO_VISION_ENDPOINT", model_.base() + "/chat/completions"},
        {"TAVIO_VISION_MODEL", "vision-model-1"},
        {"TAVIO_VISION_API_KEY", "sk-vision-secret"},
        {"TAVIO_VISION_WIRE_API", "chat"}});
  }
  Json textBody(const std::string& prompt) {
    return {{"task", "outline"}, {"prompt", prompt}, {"images", nullptr}, {"project_type", "VIRAL_DRAMA"}};
  }
  // Declared before server_ so that it is destroyed after it: the demo server never outlives the
  // endpoint it was given.
  FakeModel model_;
  std::unique_ptr<DemoServer> server_;
};

TEST_F(DemoServerConfiguredModel, TextGoesOutInTheResponsesFormatAndTheModelsObjectComesBack) {
  server_->start();
  // The launcher's check with a customer model: capabilities without a token.
  Answer caps = server_->get("/api/v1/ai/capabilities");
  ASSERT_TRUE(caps.ok());
  EXPECT_TRUE(caps.data["demo"].get<bool>());
  EXPECT_TRUE(caps.data["text"].get<bool>());
  EXPECT_TRUE(caps.data["vision"].get<bool>());

  std::string token = server_->login("13300000001");
  model_.answer(R"({"synopsis":"模型写的梗概","script":"模型写的剧本"})");
  Answer a = server_->post("/api/v1/ai/script/generate", textBody("写一个故事"), token, {{"Idempotency-Key", "k1"}});
  ASSERT_TRUE(a.ok()) << a.code << " " << a.message;
  EXPECT_EQ(a.data["result"], (Json{{"synopsis", "模型写的梗概"}, {"script", "模型写的剧本"}}));
  EXPECT_EQ(a.data["status"], "succeeded");
  EXPECT_FALSE(a.data["simulation"].get<bool>());
  EXPECT_EQ(a.data["provider"], "configured-model");

  FakeModel::Seen seen = model_.last();
  EXPECT_EQ(seen.path, "/v1/responses");
  EXPECT_EQ(seen.auth, "Bearer sk-text-secret");
  EXPECT_EQ(seen.body["model"], "text-model-1");
  EXPECT_EQ(seen.body["reasoning"]["effort"], "low");
  EXPECT_EQ(seen.body["input"][0]["content"][0]["type"], "input_text");
  EXPECT_EQ(seen.body["input"][0]["content"][0]["text"], "写一个故事");

  // A fenced answer is unwrapped; prose or an array is not a result.
  model_.answer("```json\n{\"synopsis\":\"a\",\"script\":\"b\"}\n```");
  EXPECT_EQ(server_->post("/api/v1/ai/script/generate", textBody("2"), token).data["result"]["script"], "b");
  // The model still answers 200 here, so the content alone causes the 502: the first is not JSON,
  // the second is JSON but no object, and the third is an object with text after it.
  for (const char* bad : {"好的，这是结果", "[1,2]", "{\"a\":1} trailing"}) {
    SCOPED_TRACE(bad);
    model_.answer(bad);
    Answer r = server_->post("/api/v1/ai/script/generate", textBody("3"), token);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.code, "MODEL_RESPONSE_INVALID");
  }
  // The model's own 500 reaches the caller as a 502, while its 429 below gets a code of its own.
  model_.answer("{}", 500);
  Answer failed = server_->post("/api/v1/ai/script/generate", textBody("4"), token);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.code, "MODEL_REQUEST_FAILED");
  model_.answer("{}", 429);
  EXPECT_EQ(server_->post("/api/v1/ai/script/generate", textBody("5"), token).code, "PROVIDER_RATE_LIMITED");

  // Checked last, so that the log also covers the failed calls above.
  EXPECT_EQ(server_->log().find("sk-text-secret"), std::string::npos);
  EXPECT_EQ(server_->log().find("sk-vision-secret"), std::string::npos);
}

TEST_F(DemoServerConfiguredModel, VisionGoesOutInTheChatFormatWithTheImages) {
  server_->start();
  std::string token = server_->login("13300000002");
  const std::string image = "data:image/jpeg;base64," + crypto::base64Encode(jpegFrame(32, 32));
  model_.answer(R"({"characters":[]})");
  Answer a = server_->post("/api/v1/ai/script/generate",
                           {{"task", "portraits"}, {"prompt", "识别人物"}, {"images", {image, image}}, {"project_type", "VIRAL_DRAMA"}},
                           token);
  ASSERT_TRUE(a.ok()) << a.code << " " << a.message;
  EXPECT_EQ(a.data["result"], (Json{{"characters", Json::array()}}));
  FakeModel::Seen seen = model_.last();
  EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(seen.auth, "Bearer sk-vision-secret");
  EXPECT_EQ(seen.body["model"], "vision-model-1");
  // SetUp sets an effort for text only, and it must not leak into the vision request.
  EXPECT_FALSE(seen.body.contains("reasoning_effort"));
  const Json& content = seen.body["messages"][1]["content"];
  // One text part and two images make 3. It is an ASSERT because the lines below index into the
  // array.
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]["text"], "识别人物");
  EXPECT_EQ(content[1]["type"], "image_url");
  EXPECT_EQ(content[1]["image_url"]["url"], image);
}

TEST_F(DemoServerConfiguredModel, AnIncompleteModelSettingTurnsTheCapabilityOff) {
  // One setting is spoiled for each capability, a missing key for text and a capital letter for
  // vision, and both before start().
  server_->env().erase("TAVIO_TEXT_API_KEY");
  server_->env()["TAVIO_VISION_WIRE_API"] = "Chat";  // exact words only
  server_->start();
  std::string token = server_->login("13300000003");
  Answer caps = server_->get("/api/v1/ai/capabilities", token);
  ASSERT_TRUE(caps.ok());
  EXPECT_FALSE(caps.data["text"].get<bool>());
  EXPECT_FALSE(caps.data["vision"].get<bool>());
  for (const Json& c : caps.data["capabilities"])
    if (c["id"] == "text" || c["id"] == "vision") EXPECT_FALSE(c["message"].get<std::string>().empty());
  Answer a = server_->post("/api/v1/ai/script/generate", textBody("x"), token);
  // A 403 sets a capability that is off apart from a model that failed, which gives 502.
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.code, "CAPABILITY_DISABLED");
}

}  // namespace
}  // namespace tavio::test
