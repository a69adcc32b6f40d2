// Topic covers, generated images and the AI task calls against an HTTPS
// server on loopback.
#include <gtest/gtest.h>

#include "aiclient/client.h"
#include "apiclient/content.h"
#include "cloud_fixtures.h"
#include "core/clock.h"
#include "core/crypto.h"

namespace tavio::apiclient {
namespace {

using cloudtest::dataEnvelope;
using cloudtest::FakeCloud;
using cloudtest::testCerts;

// Returns the client by value, which is what the content functions below are called with.
Client clientFor(const FakeCloud& f) { return *Client::NewWithPrivateCA(f.base(), testCerts().ca.pem()); }

// The length is given because the bytes contain NULs, which would otherwise cut the string short.
// It counts the 8-byte signature, the 4-byte chunk length and the 4 letters of the chunk type.
const std::string kPNGHead = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kGIF = "GIF89a\x01\x00\x01\x00";
const std::string kJPEG = "\xff\xd8\xff\xe0";

// The size is that of the whole result, header included. It must be at least 16, because the
// subtraction is unsigned and would wrap around below that.
std::string png(size_t size) { return kPNGHead + std::string(size - kPNGHead.size(), 'p'); }

// A cover passes three checks in turn: its path before any request, then the status and size of
// the answer, then the type found in its first bytes. The declared content type decides nothing.
TEST(Covers, PathSizeAndSniffedType) {
  FakeCloud fake;
  Client c = clientFor(fake);
  // Each entry breaks the path rule in its own way: climbing out with "..", another resource, a
  // full address, an address inside the query, and a name that merely begins like the permitted
  // one.
  for (const char* bad : {"api/v1/hot-topics/../user/profile", "api/v1/other/1/cover", "https://evil.test/api/v1/hot-topics/1",
                          "api/v1/hot-topics/1?u=http://x", "api/v1/hot-topicsx/1"}) {
    auto r = HotTopicCover(c, Context::background(), "", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "COVER_INVALID: 封面地址无效") << bad;
  }
  EXPECT_TRUE(fake.seen().empty());

  // Exactly kMaxCoverBytes is still accepted, and one byte more in the next answer is refused. The
  // type declared here is a generic one, yet the result is reported as image/png.
  fake.on("GET", "/api/v1/hot-topics/1/cover", FakeCloud::Answer{200, png(kMaxCoverBytes), "application/octet-stream"});
  fake.on("GET", "/api/v1/hot-topics/2/cover", FakeCloud::Answer{200, png(kMaxCoverBytes + 1), "image/png"});
  // GIF bytes declared as image/png are refused, and JPEG bytes declared as image/gif are accepted
  // below as image/jpeg. Together the two answers show that the content decides.
  fake.on("GET", "/api/v1/hot-topics/3/cover", FakeCloud::Answer{200, kGIF + std::string(100, 'g'), "image/png"});
  fake.on("GET", "/api/v1/hot-topics/4/cover", FakeCloud::Answer{200, kJPEG + std::string(100, 'j'), "image/gif"});
  fake.on("GET", "/api/v1/hot-topics/5/cover", FakeCloud::Answer{404, "{}"});
  auto whole = HotTopicCover(c, Context::background(), "", "/api/v1/hot-topics/1/cover");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->bytes.size(), kMaxCoverBytes);
  EXPECT_EQ(whole->mediaType, "image/png");
  EXPECT_EQ(fake.last("GET", "/api/v1/hot-topics/1/cover")->header("Accept"), "image/*");
  // An empty token means the header is left out altogether, not sent with an empty value.
  EXPECT_FALSE(fake.last("GET", "/api/v1/hot-topics/1/cover")->headers.count("Authorization"));
  EXPECT_EQ(HotTopicCover(c, Context::background(), "", "api/v1/hot-topics/2/cover").error().message(),
            "COVER_INVALID: 封面下载失败");
  EXPECT_EQ(HotTopicCover(c, Context::background(), "", "api/v1/hot-topics/3/cover").error().message(),
            "COVER_INVALID: 封面格式无效");
  // A path may come with or without its leading slash, and an ordinary query is allowed. The fake
  // finds its answer by the path without the query.
  auto jpeg = HotTopicCover(c, Context::background(), "tok", "api/v1/hot-topics/4/cover?v=2");
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->mediaType, "image/jpeg");
  EXPECT_EQ(fake.last("GET", "/api/v1/hot-topics/4/cover")->header("Authorization"), "Bearer tok");
  auto missing = HotTopicCover(c, Context::background(), "", "api/v1/hot-topics/5/cover");
  EXPECT_EQ(missing.error().message(), "HTTP_ERROR: 封面下载失败（HTTP 404）");
  // The HTTP status stays readable on the error, so callers need not pick it out of the message.
  EXPECT_EQ(asAPIError(missing.error())->HTTPStatus, 404);
}

// The caller states the size and digest it expects, and the download must match both. Bad
// expectations are refused before a request, a wrong header before the content is judged, and
// wrong content at the end, each stage with its own message.
TEST(GeneratedImages, SizeDigestAndTypeAreChecked) {
  FakeCloud fake;
  Client c = clientFor(fake);
  const std::string body = png(2000);
  const std::string digest = crypto::sha256Hex(body);
  // Replaces the answer for the one image path. A chunked answer declares no length, which lets a
  // test get past the header check and reach the check of the content.
  auto serve = [&](const std::string& type, std::string b, bool chunked = false) {
    FakeCloud::Answer a{200, std::move(b), type};
    a.chunked = chunked;
    fake.on("GET", "/img", a);
  };
  auto dl = [&](std::string_view d, std::int64_t size, std::string_view token = "tok") {
    return DownloadPNG(c, Context::background(), "img", token, d, size);
  };
  // Refused before any request.
  EXPECT_EQ(dl(digest, 0).error().message(), "生图结果的大小或校验值无效");
  // Dropping one character leaves 63 of the 64 hex digits a SHA-256 digest has.
  EXPECT_EQ(dl(digest.substr(1), 2000).error().message(), "生图结果的大小或校验值无效");
  EXPECT_EQ(dl(digest, kMaxPNGBytes + 1).error().message(), "生图结果的大小或校验值无效");
  EXPECT_EQ(dl(digest, 2000, "").error().message(), "AUTH_REQUIRED: 请先登录");
  EXPECT_TRUE(fake.seen().empty());

  // Parameters after the media type do not matter, only the type itself.
  serve("image/png; charset=binary", body);
  auto ok = dl(digest, 2000);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, body);
  EXPECT_EQ(fake.last("GET", "/img")->header("Accept"), "image/png");
  EXPECT_EQ(fake.last("GET", "/img")->header("Authorization"), "Bearer tok");
  serve("image/png", body, true);
  EXPECT_TRUE(dl(digest, 2000)) << "no declared length";
  serve("application/octet-stream", body);
  EXPECT_EQ(dl(digest, 2000).error().message(), "图片下载响应格式或大小无效");
  serve("image/png", body);
  // The answer declares 2000 bytes and 1999 are expected, so the header alone is enough to refuse
  // it.
  EXPECT_EQ(dl(digest, 1999).error().message(), "图片下载响应格式或大小无效");
  serve("image/png", body, true);
  // The same mismatch without a declared length shows only once the content is read, hence the
  // other message. A body that is too long and one that is too short end alike.
  EXPECT_EQ(dl(digest, 1999).error().message(), "图片校验失败，请重新下载");
  EXPECT_EQ(dl(digest, 2001).error().message(), "图片校验失败，请重新下载");
  // Changes one byte and keeps the length at 2000, so that only the digest can catch it.
  serve("image/png", png(2000).replace(100, 1, "q"));
  EXPECT_EQ(dl(digest, 2000).error().message(), "图片校验失败，请重新下载");
  // The redirect is not followed but reported as a failed download with its status.
  fake.on("GET", "/img", FakeCloud::Answer{302, "", "image/png", {}, {{"Location", "/elsewhere"}}});
  EXPECT_EQ(dl(digest, 2000).error().message(), "IMAGE_DOWNLOAD_FAILED: 图片下载失败（HTTP 302）");
}

// Unknown members such as "extra" are ignored, but a malformed time is not: it makes the whole
// answer invalid, even when the list is empty.
TEST(HotTopics, ListAndFetchedAt) {
  FakeCloud fake;
  fake.on("GET", "/api/v1/hot-topics",
          FakeCloud::Answer{200, dataEnvelope(R"({"items":[{"id":"7","word":"热词","hot_value":9000000000,"position":1,)"
                                              R"("label":2,"idea":{"fit":true,"title":"标题","episodes":["一","二"]},)"
                                              R"("cover_url":"/api/v1/hot-topics/7/cover?v=1","extra":1}],)"
                                              R"("fetched_at":"2026-01-02T03:04:05+08:00"})")});
  auto list = ListHotTopics(clientFor(fake), Context::background(), "tok");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->items.size(), 1u);
  // The value is larger than a 32-bit integer can hold, so the field needs a wider type.
  EXPECT_EQ(list->items[0].hot_value, 9000000000);
  EXPECT_EQ(list->items[0].idea.episodes.size(), 2u);
  // The time is handed on exactly as received, with its +08:00 offset, and not converted.
  EXPECT_EQ(*list->fetched_at, "2026-01-02T03:04:05+08:00");
  fake.on("GET", "/api/v1/hot-topics", FakeCloud::Answer{200, dataEnvelope(R"({"items":[],"fetched_at":"yesterday"})")});
  EXPECT_EQ(ListHotTopics(clientFor(fake), Context::background(), "tok").error().message(),
            "RESPONSE_INVALID: 服务端 data 格式无效");
}

}  // namespace
}  // namespace tavio::apiclient

namespace tavio::aiclient {
namespace {

using cloudtest::dataEnvelope;
using cloudtest::FakeCloud;

const std::string kTask = "AIT-0123456789ABCDEF0123456789ABCDEF";

TEST(AITasks, ImageTaskPathAndTheDownloadAddress) {
  EXPECT_EQ(ImageTaskPath(kTask), "/api/v1/ai/tasks/" + kTask + "/image");
  // The form is strict: the prefix AIT- and exactly 32 uppercase hex digits. Lowercase digits, one
  // digit too few or too many, a leading space and another prefix all give an empty path, which
  // callers can test for.
  for (std::string bad : {std::string("AIT-0123456789abcdef0123456789abcdef"), kTask.substr(0, kTask.size() - 1),
                          kTask + "0", " " + kTask, std::string("XYZ-0123456789ABCDEF0123456789ABCDEF")})
    EXPECT_EQ(ImageTaskPath(bad), "") << bad;

  FakeCloud fake;
  Client c(*apiclient::Client::NewWithPrivateCA(fake.base(), cloudtest::testCerts().ca.pem()));
  // A PNG signature with plain text behind it is enough here, so the download does not decode the
  // picture.
  std::string body = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  fake.on("GET", "/api/v1/ai/tasks/" + kTask + "/image", FakeCloud::Answer{200, body, "image/png"});
  RemoteAsset asset{"", "", ImageTaskPath(kTask), "image/png", static_cast<std::int64_t>(body.size()),
                    crypto::sha256Hex(body), Json()};
  auto ok = c.DownloadTaskImage(Context::background(), "tok", kTask, asset);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, body);
  // Each change spoils one property of an otherwise valid asset. The address must equal the path
  // built from the task number, so an added query or a host in front is refused, even with the
  // right path inside.
  for (auto change : std::vector<std::function<void(RemoteAsset&)>>{
           [](RemoteAsset& a) { a.url += "?download=1"; },
           [](RemoteAsset& a) { a.url = "https://cdn.example.com" + a.url; },
           [](RemoteAsset& a) { a.mime = "image/jpeg"; },
       }) {
    RemoteAsset a = asset;
    change(a);
    EXPECT_EQ(c.DownloadTaskImage(Context::background(), "tok", kTask, a).error().message(), "生图结果的下载地址或类型无效");
  }
  EXPECT_EQ(c.DownloadTaskImage(Context::background(), "tok", "AIT-1", asset).error().message(),
            "生图结果的下载地址或类型无效");
  // Only the first, valid download reached the server; the refused ones sent nothing.
  EXPECT_EQ(fake.count("GET", "/api/v1/ai/tasks/" + kTask + "/image"), 1);
}

// Checks how arguments become requests. No answer is registered for the video status and the
// upload calls, so their results are discarded and only the recorded request counts.
TEST(AITasks, SubmissionsAndStatusQueries) {
  FakeCloud fake;
  Client c(*apiclient::Client::NewWithPrivateCA(fake.base(), cloudtest::testCerts().ca.pem()));
  fake.on("POST", "/api/v1/ai/image/generate",
          FakeCloud::Answer{200, dataEnvelope(R"({"task_no":")" + kTask + R"(","operation":"IMAGE_GENERATE","idempotent":true,"simulation":false})")});
  auto created = c.GenerateImage(Context::background(), "tok", "key-1", Json{{"prompt", "猫"}});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->task_no, kTask);
  EXPECT_TRUE(created->idempotent);
  auto seen = fake.last("POST", "/api/v1/ai/image/generate");
  EXPECT_EQ(seen->header("Idempotency-Key"), "key-1");
  EXPECT_EQ(seen->body, R"({"prompt":"猫"})");

  fake.on("GET", "/api/v1/ai/tasks/" + kTask,
          FakeCloud::Answer{200, dataEnvelope(R"({"task_no":")" + kTask + R"(","status":"running","progress":50})")});
  // Blanks and the line break around the task number are trimmed; otherwise they would end up in
  // the path and miss the registered answer.
  auto st = c.Task(Context::background(), "tok", "  " + kTask + "\n");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->progress, 50);

  (void)c.VideoStatus(Context::background(), "tok", " a/b ");
  // The id is trimmed and then escaped twice: the slash becomes %2F, and its percent sign then
  // becomes %25, which gives %252F.
  EXPECT_EQ(fake.seen().back().target, "/api/v1/ai/video/status/a%252Fb");

  (void)c.CompleteReplacementUpload(Context::background(), "tok", "task:REPLACEMENT_VIDEO", " as/1");
  // Here the leading blank is kept as part of the id, unlike in VideoStatus, and appears as %2520
  // after the double escaping.
  EXPECT_EQ(fake.seen().back().target, "/api/v1/ai/uploads/%2520as%252F1/complete");
  EXPECT_EQ(fake.seen().back().body, "{}");
  EXPECT_EQ(fake.seen().back().header("Idempotency-Key"), "task:REPLACEMENT_VIDEO");

  EXPECT_EQ(c.SubmitAI(Context::background(), "tok", "painting", "k", Json::object()).error().message(),
            "AI_OPERATION_INVALID: 不支持的 AI 操作");
  fake.on("POST", "/api/v1/ai/audio/tts", FakeCloud::Answer{200, dataEnvelope(R"({"task_no":"T"})")});
  // The operation name is trimmed and lower-cased before the lookup, so this spelling reaches the
  // audio/tts endpoint.
  EXPECT_EQ(c.SubmitAI(Context::background(), "tok", " Audio/TTS ", "k", Json::object())->task_no, "T");
}

}  // namespace
}  // namespace tavio::aiclient
