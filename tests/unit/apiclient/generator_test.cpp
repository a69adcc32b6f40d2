// The capability check and the shared AI generator.
#include <gtest/gtest.h>

#include <regex>

#include "aiclient/generator.h"
#include "cloud_fixtures.h"
#include "cloud_harness.h"

namespace tavio::aiclient {
namespace {

using cloudtest::CloudHarness;
using cloudtest::dataEnvelope;
using cloudtest::errorEnvelope;
using cloudtest::FakeCloud;

std::shared_ptr<apiclient::Client> clientFor(const FakeCloud& f) {
  return std::make_shared<apiclient::Client>(*apiclient::Client::NewWithPrivateCA(f.base(), cloudtest::testCerts().ca.pem()));
}

// A fully enabled account. Its notice is empty on purpose: the table below shows which text the
// status carries in that case.
const char* kAll = R"({"text":true,"vision":true,"video":true,"video_edit":true,"signed_in":true,"notice":"",
  "capabilities":[{"id":"text","label":"文本","state":"available","message":""}],
  "video_profiles":[{"id":"demo-video","label":"演示视频模型","available":true}]})";

// The status is built from the HTTP status, the body and whether a token is set, so every row
// supplies all three.
TEST(Capabilities, NoticeTable) {
  FakeCloud fake;
  CloudHarness h(true, clientFor(fake));
  auto answer = [&](int status, std::string body) {
    fake.on("GET", "/api/v1/ai/capabilities", FakeCloud::Answer{status, std::move(body)});
  };
  struct Case {
    int status;
    std::string body;
    std::string token;
    bool checkFailed;
    std::string notice;
    bool text;
  };
  // A 401 or 403 is a definite answer about the account, so check_failed stays false; 429 and 500
  // say nothing about it and set the flag. An empty notice leaves the stock text in place even
  // after a good answer, so callers must go by check_failed and not by the notice. With a token,
  // an answer that is not signed in loses its text capability. The message of a single capability
  // outranks the general notice, as the last row shows.
  const Case cases[] = {
      {200, dataEnvelope(kAll), "tok", false, "无法读取服务端能力，请检查服务连接", true},
      {401, errorEnvelope("TOKEN_INVALID", "x"), "tok", false, "登录已失效，请重新登录", false},
      {403, errorEnvelope("FORBIDDEN", "账户未开通模型服务"), "tok", false, "账户未开通模型服务", false},
      {429, errorEnvelope("RATE", "x"), "tok", true, "查询服务端能力过于频繁，请稍后重试", false},
      {500, errorEnvelope("INTERNAL", "x"), "tok", true, "无法读取服务端能力，请检查服务连接", false},
      {200, dataEnvelope(R"({"text":true,"vision":true,"signed_in":false,"notice":"n"})"), "tok", false,
       "当前服务未返回账户能力，请检查服务端版本或登录状态", false},
      {200, dataEnvelope(R"({"text":true,"signed_in":true,"notice":"n"})"), "", false, "n", false},
      {200, dataEnvelope(R"({"text":true,"signed_in":true,"notice":"n","capabilities":[{"id":"text","message":"文本模型维护中"}]})"),
       "tok", false, "文本模型维护中", true},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    // Set afresh for each row, because the 401 row clears the token and the rows after it need
    // one.
    h.setToken(c.token);
    DramaModelStatus s = GetDramaModelStatus(h.cloud);
    EXPECT_EQ(s.check_failed, c.checkFailed) << c.status << " " << c.body;
    EXPECT_EQ(s.notice, c.notice) << c.status << " " << c.body;
    EXPECT_EQ(s.text, c.text) << c.status << " " << c.body;
    if (c.status == 401) {
      EXPECT_EQ(h.token(), "") << "a 401 signs out in memory";
    }
    if (!c.token.empty() && c.status == 200) {
      EXPECT_EQ(fake.last("GET", "/api/v1/ai/capabilities")->header("Authorization"), "Bearer " + c.token);
    }
  }
  h.setToken("");
  answer(200, dataEnvelope(kAll));
  // The answer claims everything is available, but without a token the abilities and the video
  // profiles are withheld. The capability list is still passed on for display.
  DramaModelStatus signedOut = GetDramaModelStatus(h.cloud);
  EXPECT_FALSE(signedOut.video);
  EXPECT_TRUE(signedOut.video_profiles.empty());
  EXPECT_EQ(signedOut.capabilities.size(), 1u);
  EXPECT_FALSE(fake.last("GET", "/api/v1/ai/capabilities")->headers.count("Authorization"));

  // A harness without a client reports a failed check instead of dereferencing the null pointer.
  CloudHarness none(true, nullptr);
  EXPECT_TRUE(GetDramaModelStatus(none.cloud).check_failed);
}

// The second argument selects the ability that is required: true asks for vision, false for text.
// The other ability is not looked at, so a missing one does not block the generator.
TEST(Generator, GatesOnTheCapabilityOfItsKind) {
  FakeCloud fake;
  CloudHarness h(true, clientFor(fake));
  // This runs before a token or an answer is set, so the missing sign-in is what gets reported.
  EXPECT_EQ(aiGenerator(h.cloud, false, "HOT_DRAMA").error().message(), "AUTH_REQUIRED: 请先登录");
  h.setToken("tok");
  fake.on("GET", "/api/v1/ai/capabilities",
          FakeCloud::Answer{200, dataEnvelope(R"({"text":true,"vision":false,"signed_in":true,
            "capabilities":[{"id":"vision","message":"视觉模型未开通"}]})")});
  // The refusal uses the message of the matching capability entry. Where there is no such entry,
  // as in the answer with text switched off below, the general notice is used.
  EXPECT_EQ(aiGenerator(h.cloud, true, "VIDEO_CLONE").error().message(), "视觉模型未开通");
  EXPECT_TRUE(aiGenerator(h.cloud, false, "VIDEO_CLONE"));
  fake.on("GET", "/api/v1/ai/capabilities",
          FakeCloud::Answer{200, dataEnvelope(R"({"text":false,"vision":true,"signed_in":true,"notice":"文本未开通"})")});
  EXPECT_EQ(aiGenerator(h.cloud, false, "GENERAL").error().message(), "文本未开通");
  EXPECT_TRUE(aiGenerator(h.cloud, true, "GENERAL")) << "a vision generator does not need text";
}

// The generator is made once, after the capability check, and then called repeatedly. Each call
// sends one POST and takes its result from that answer, without polling or retrying.
TEST(Generator, OnePostPerCallToTheTasksEndpoint) {
  FakeCloud fake;
  CloudHarness h(true, clientFor(fake));
  h.setToken("tok");
  fake.on("GET", "/api/v1/ai/capabilities", FakeCloud::Answer{200, dataEnvelope(kAll)});
  const std::string ok = dataEnvelope(R"({"task_no":"T1","status":"succeeded","simulation":false,"result":{"title":"剧名","n":[1,2]}})");
  fake.on("POST", "/api/v1/ai/script/generate", FakeCloud::Answer{200, ok});
  fake.on("POST", "/api/v1/ai/risk/check", FakeCloud::Answer{200, ok});
  auto gen = aiGenerator(h.cloud, false, "HOT_DRAMA");
  ASSERT_TRUE(gen) << gen.error().message();

  auto r = (*gen)(Context::background(), "outline", "写一个故事", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::encode(*r), R"({"title":"剧名","n":[1,2]})");
  auto sent = fake.last("POST", "/api/v1/ai/script/generate");
  // The body is compared as text, so the order of the members matters too. A call without images
  // sends null rather than leaving the member out or sending an empty list.
  EXPECT_EQ(sent->body, R"({"task":"outline","prompt":"写一个故事","images":null,"project_type":"HOT_DRAMA"})");
  EXPECT_EQ(sent->header("Authorization"), "Bearer tok");
  std::string key1 = sent->header("Idempotency-Key");
  EXPECT_TRUE(std::regex_match(key1, std::regex("^drama_ai_[0-9a-f]{32}$"))) << key1;

  // The task name "risk" selects another endpoint and adds a storyboards member that the other
  // tasks do not send.
  ASSERT_TRUE((*gen)(Context::background(), "risk", "检查", std::vector<std::string>{"data:image/png;base64,AA=="}));
  auto risk = fake.last("POST", "/api/v1/ai/risk/check");
  ASSERT_TRUE(risk);
  EXPECT_EQ(risk->body, R"({"task":"risk","prompt":"检查","images":["data:image/png;base64,AA=="],"project_type":"HOT_DRAMA","storyboards":[{"text":"检查请求中的分镜资料"}]})");
  // A fresh key for each call, so that a new request cannot be taken for a repeat of the earlier
  // one.
  EXPECT_NE(risk->header("Idempotency-Key"), key1);
  // The name is matched exactly, with neither trimming nor case folding. These spellings go to the
  // script endpoint, and the risk count stays at 1.
  for (const char* near : {"Risk", "risk ", "RISK"}) {
    ASSERT_TRUE((*gen)(Context::background(), near, "p", std::nullopt));
    EXPECT_EQ(fake.count("POST", "/api/v1/ai/risk/check"), 1) << near;
  }

  // The status says succeeded, but a simulated result is still refused so that it cannot end up in
  // a project.
  fake.on("POST", "/api/v1/ai/script/generate",
          FakeCloud::Answer{200, dataEnvelope(R"({"status":"succeeded","simulation":true,"result":{}})")});
  EXPECT_EQ((*gen)(Context::background(), "x", "p", std::nullopt).error().message(), "当前服务返回模拟结果，未应用到项目");
  fake.on("POST", "/api/v1/ai/script/generate", FakeCloud::Answer{200, dataEnvelope(R"({"status":"running"})")});
  EXPECT_EQ((*gen)(Context::background(), "x", "p", std::nullopt).error().message(), "模型任务未完成，请检查服务状态后重试");
  fake.on("POST", "/api/v1/ai/script/generate", FakeCloud::Answer{502, errorEnvelope("PROVIDER_DOWN", "模型服务暂不可用")});
  EXPECT_EQ((*gen)(Context::background(), "x", "p", std::nullopt).error().message(), "PROVIDER_DOWN: 模型服务暂不可用");
  // One outline call, three near spellings of risk and three failing calls make seven; a retry
  // after a failure would raise the count.
  EXPECT_EQ(fake.count("POST", "/api/v1/ai/script/generate"), 7);
}

}  // namespace
}  // namespace tavio::aiclient
