// Creation images against a scripted cloud on loopback: what a submission
// answer becomes, how each task record is read, and the checks of the
// download (dimensions, and a session that changed meanwhile).
#include <gtest/gtest.h>

#include "cloud_fixtures.h"
#include "cloud_harness.h"
#include "core/crypto.h"
#include "creation/image.h"
#include "image_bytes.h"

namespace tavio::creation {
namespace {

using cloudtest::dataEnvelope;
using cloudtest::errorEnvelope;
using cloudtest::FakeCloud;

// Runs submission, task lookup and download against a fake cloud that answers by method and path.
// A test scripts an answer with on(), makes the call, then checks the returned value or the
// request the cloud received. Scripting a route again replaces its answer, which lets one harness
// serve a whole table. The harness also holds the session token, so tests can sign out or change
// the session between calls or during one. readCreationImage depends on two routes: the task
// record, which says what to expect, and the image itself.
const std::string kNo = "AIT-0123456789ABCDEF0123456789ABCDEF";
// Built from kNo when the program starts, so it must stay below it. The digits are upper case
// because lower-case ones are refused, both in an answer and in a lookup.
const std::string kTaskPath = "/api/v1/ai/tasks/" + kNo;

// The order of the members matters: h is built with the address of fake, so fake must be declared
// first. It is also destroyed last, after the client that talks to it. The constructor signs in,
// so tests start with a session.
struct Harness {
  FakeCloud fake;
  cloudtest::CloudHarness h{false, std::make_shared<apiclient::Client>(*apiclient::Client::NewWithPrivateCA(
                                       fake.base(), cloudtest::testCerts().ca.pem()))};
  Harness() { h.setToken("tok-1"); }
};

CreationImageInput simpleInput() {
  CreationImageInput in;
  in.prompt = "海报";
  in.purpose = "design-image";
  return in;
}

TEST(CreationImageCloud, SubmissionAnswers) {
  Harness t;
  // Each row fills exactly one of taskNo, rejection and err. A rejection is still a successful
  // result, with an empty task number, while err means the call itself returned an error.
  struct Row {
    const char* name;
    FakeCloud::Answer answer;
    std::string taskNo, rejection, err;
  };
  const std::string created = R"({"task_no":")" + kNo + R"(","operation":"IMAGE_GENERATE","status":"queued"})";
  // A 422 becomes a rejection with the bare message, a 503 an error with its code in front. A
  // simulated answer is a rejection even though its task number is well formed, and that number
  // isn't passed on. An answer for another operation, or with a malformed number, is an error.
  const Row rows[] = {
      {"task number", {200, dataEnvelope(created)}, kNo, "", ""},
      {"client-side refusal", {422, errorEnvelope("CONTENT_REJECTED", "提示词未通过内容审核")}, "", "提示词未通过内容审核", ""},
      {"server failure", {503, errorEnvelope("UNAVAILABLE", "服务繁忙")}, "", "", "UNAVAILABLE: 服务繁忙"},
      {"simulated", {200, dataEnvelope(R"({"task_no":")" + kNo + R"(","operation":"IMAGE_GENERATE","simulation":true})")},
       "", "当前服务仅返回模拟结果", ""},
      {"other operation", {200, dataEnvelope(R"({"task_no":")" + kNo + R"(","operation":"VIDEO_GENERATE"})")}, "", "",
       "未收到有效的生图任务编号"},
      {"lower-case number",
       {200, dataEnvelope(R"({"task_no":"AIT-0123456789abcdef0123456789abcdef","operation":"IMAGE_GENERATE"})")}, "", "",
       "未收到有效的生图任务编号"},
  };
  for (const auto& r : rows) {
    t.fake.on("POST", "/api/v1/ai/image/generate", r.answer);
    auto s = StartCreationImage(t.h.cloud, simpleInput(), "key-1");
    if (!r.err.empty()) {
      ASSERT_FALSE(s) << r.name;
      EXPECT_EQ(s.error().message(), r.err) << r.name;
      // An error result holds no task number or rejection, so the checks below must not read it.
      continue;
    }
    ASSERT_TRUE(s) << r.name << ": " << s.error().message();
    EXPECT_EQ(s->task_no, r.taskNo) << r.name;
    EXPECT_EQ(s->rejection, r.rejection) << r.name;
  }
  auto seen = t.fake.last("POST", "/api/v1/ai/image/generate");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("Idempotency-Key"), "key-1");

  // An input fault is a rejection, and nothing is sent.
  int before = t.fake.count("POST", "/api/v1/ai/image/generate");
  // A reference role is given without an image. The refusal comes back as a rejection, and the
  // unchanged count shows that the check runs before any request.
  auto bad = simpleInput();
  bad.references = {"subject"};
  auto s = StartCreationImage(t.h.cloud, bad, "key-2");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rejection, "参考图准备失败，请重新选择图片");
  EXPECT_EQ(t.fake.count("POST", "/api/v1/ai/image/generate"), before);

  // An empty token means signed out. This is an error, not a rejection, and it comes last because
  // the calls above need the session.
  t.h.setToken("");
  auto out = StartCreationImage(t.h.cloud, simpleInput(), "key-3");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "AUTH_REQUIRED: 请先登录");
}

// Size and hash are computed from the very bytes the image route serves, so the entry always fits
// the download. A row that wants a bad asset changes only the address or the type.
std::string asset(const std::string& url, const std::string& mime, const std::string& png) {
  return json::encode(Json{{"url", url}, {"mime", mime}, {"actual_size", png.size()}, {"sha256", crypto::sha256Hex(png)}});
}

// extra is pasted as raw JSON behind the progress value, so it must be empty or begin with a
// comma, as in ,"error_code":"X". The fixed progress of 40 shows up again in the expected records.
std::string record(const std::string& status, const std::string& extra, const std::string& taskNo = kNo,
                   const std::string& op = "IMAGE_GENERATE") {
  return dataEnvelope(R"({"task_no":")" + taskNo + R"(","operation":")" + op + R"(","status":")" + status +
                      R"(","progress":40)" + extra + "}");
}

TEST(CreationImageCloud, TaskRecords) {
  Harness t;
  const std::string png = test::pngHeader(4, 3);
  const std::string good = asset(kTaskPath + "/image", "image/png", png);
  struct Row {
    const char* name;
    std::string body;
    std::string want;  // the record's JSON, or the error text
    bool isError;
  };
  // The error text depends on the error code, not on the status: a rate limit reads as busy even
  // for a cancelled task, and another code gives the general failure text. The preview address is
  // a local path made from the task number, not the cloud's own address. A finished task needs
  // exactly one PNG asset at the task's own path and a width above zero. Unlike on submission, a
  // simulated record is an error here.
  const Row rows[] = {
      {"queued", record("queued", ""), R"({"task_no":")" + kNo + R"(","status":"queued","progress":40})", false},
      {"cancelled when busy", record("cancelled", R"(,"error_code":"PROVIDER_RATE_LIMITED")"),
       R"({"task_no":")" + kNo + R"(","status":"cancelled","progress":40,"error":"生图服务繁忙，可以稍后重新生成"})", false},
      {"failed otherwise", record("failed", R"(,"error_code":"X")"),
       R"({"task_no":")" + kNo + R"(","status":"failed","progress":40,"error":"图片生成失败，可以重新生成"})", false},
      {"succeeded", record("succeeded", R"(,"result":{"width":4,"height":3},"assets":[)" + good + "]"),
       R"({"task_no":")" + kNo + R"(","status":"succeeded","progress":40,"width":4,"height":3,"preview_url":"/creation-image/)" +
           kNo + R"("})",
       false},
      {"two assets", record("succeeded", R"(,"result":{"width":4,"height":3},"assets":[)" + good + "," + good + "]"),
       "服务端返回的图片信息无效", true},
      {"jpeg asset",
       record("succeeded", R"(,"result":{"width":4,"height":3},"assets":[)" + asset(kTaskPath + "/image", "image/jpeg", png) + "]"),
       "服务端返回的图片信息无效", true},
      {"foreign address",
       record("succeeded", R"(,"result":{"width":4,"height":3},"assets":[)" + asset("/elsewhere.png", "image/png", png) + "]"),
       "服务端返回的图片信息无效", true},
      {"width 0", record("succeeded", R"(,"result":{"width":0,"height":3},"assets":[)" + good + "]"),
       "服务端返回的图片信息无效", true},
      {"simulated", record("queued", R"(,"simulation":true)"), "服务端返回了无效的生图任务", true},
      {"another operation", record("queued", "", kNo, "VIDEO_GENERATE"), "服务端返回了无效的生图任务", true},
      {"another number", record("queued", "", "AIT-FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), "服务端返回了无效的生图任务", true},
      {"unknown status", record("paused", ""), "生图任务状态无效", true},
  };
  for (const auto& r : rows) {
    // The lookup always asks for kNo, so the record with the other number is well formed but
    // belongs to a different task.
    t.fake.on("GET", kTaskPath, FakeCloud::Answer{200, r.body});
    auto got = GetCreationImageTask(t.h.cloud, kNo);
    if (r.isError) {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().message(), r.want) << r.name;
    } else {
      ASSERT_TRUE(got) << r.name << ": " << got.error().message();
      EXPECT_EQ(json::encode(toJson(*got)), r.want) << r.name;
    }
  }
  // This message differs from the one for a bad record because the number asked for is itself
  // refused.
  auto lower = GetCreationImageTask(t.h.cloud, "AIT-0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message(), "生图任务编号无效");
}

TEST(CreationImageCloud, DownloadChecks) {
  Harness t;
  const std::string png = test::pngHeader(4, 3);
  // Changes only the size claimed by the task record. The image stays 4 by 3 and its length and
  // hash keep matching, so a refusal can only come from the dimensions.
  auto succeeded = [&](int w, int h) {
    t.fake.on("GET", kTaskPath,
              FakeCloud::Answer{200, record("succeeded", R"(,"result":{"width":)" + std::to_string(w) + R"(,"height":)" +
                                                             std::to_string(h) + R"(},"assets":[)" +
                                                             asset(kTaskPath + "/image", "image/png", png) + "]")});
  };
  t.fake.on("GET", kTaskPath + "/image", FakeCloud::Answer{200, png, "image/png"});

  succeeded(4, 3);
  auto ok = readCreationImage(Context::background(), t.h.cloud, kNo);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, png);
  EXPECT_EQ(t.fake.last("GET", kTaskPath + "/image")->header("Authorization"), "Bearer tok-1");

  // The record now claims a width of 5 while the PNG header says 4.
  succeeded(5, 3);
  auto wrongSize = readCreationImage(Context::background(), t.h.cloud, kNo);
  ASSERT_FALSE(wrongSize);
  EXPECT_EQ(wrongSize.error().message(), "图片格式或尺寸与任务结果不一致");

  // The image route would still answer here, so it is the status of the task that holds the image
  // back.
  t.fake.on("GET", kTaskPath, FakeCloud::Answer{200, record("running", "")});
  auto early = readCreationImage(Context::background(), t.h.cloud, kNo);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "图片尚未生成");

  // Signed out and in again while the image downloads: not handed out.
  succeeded(4, 3);
  // The token changes inside the handler, after the request left with tok-1 and before its bytes
  // arrive. Record and image are the same as in the accepted case, so only the changed session
  // explains the refusal. Changing the token before or after the call wouldn't test this.
  t.fake.on("GET", kTaskPath + "/image", [&](const httplib::Request&) {
    t.h.setToken("tok-2");
    return FakeCloud::Answer{200, png, "image/png"};
  });
  auto changed = readCreationImage(Context::background(), t.h.cloud, kNo);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "登录状态已改变，请重新打开图片");
}

}  // namespace
}  // namespace tavio::creation
