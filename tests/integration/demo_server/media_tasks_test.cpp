// Image and video tasks from submission to the downloaded file, and the
// presigned upload of replacement inputs.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/crypto.h"
#include "server_fixture.h"

namespace tavio::test {
namespace {

// The two sets together are every status a task may report: pollUntilDone fails on a word in
// neither, keeps reading on one from this set and stops on one from the next. Both spellings of
// canceled count as an end.
const std::set<std::string> kInProgress = {"queued", "pending", "polling", "running", "submitted"};
const std::set<std::string> kFinished = {"succeeded", "failed", "expired", "canceled", "cancelled"};

// One server and one login serve the whole suite, so tasks and idempotency keys made in one test
// are still there in the next. A new test therefore needs keys of its own, or it is handed an
// earlier test's task.
class DemoServerMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    requireTool("ffmpeg");
    requireTool("ffprobe");
    // With the poll count at 2, the image test can rely on its first read finding the task still
    // running.
    server_ = new DemoServer({}, {{"TAVIO_DEMO_POLLS", "2"}});
    server_->start();
    token_ = server_->login("13500000001");
  }
  static void TearDownTestSuite() {
    // A suite derived from this fixture runs the same set-up again and fills the same pointer, so
    // the old server is stopped and the pointer cleared first.
    delete server_;
    server_ = nullptr;
  }

  // Reads a task's status (as the client's TaskStatus) until it ends.
  static Json pollUntilDone(const std::string& path, const std::string& taskNo, std::vector<std::string>* seen = nullptr) {
    // At most 600 reads with 50 ms between them, so a task gets at least 30 seconds.
    for (int i = 0; i < 600; ++i) {
      Answer a = server_->get(path + taskNo, token_);
      EXPECT_TRUE(a.ok()) << a.code << " " << a.message;
      // An ASSERT cannot be used in a function that returns a value, so the check above only
      // records the failure and this line leaves.
      if (!a.ok()) return Json();
      Strict s(a.data, "status");
      EXPECT_EQ(s.str("task_no"), taskNo);
      std::string status = s.str("status");
      // The value is dropped; the call is made only for the check that Strict applies to the
      // field.
      s.integer("progress");
      EXPECT_FALSE(s.boolean("simulation"));
      EXPECT_TRUE(kInProgress.count(status) || kFinished.count(status)) << status;
      // Stored before the test for an end, so the last element is the final status and a finished
      // task leaves at least one.
      if (seen) seen->push_back(status);
      if (kFinished.count(status)) return a.data;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "task did not finish";
    return Json();
  }

  // Static because the suite's set-up is a static function that runs before any test object
  // exists.
  static DemoServer* server_;
  static std::string token_;
};
DemoServer* DemoServerMedia::server_ = nullptr;
std::string DemoServerMedia::token_;

TEST_F(DemoServerMedia, ImageTaskEndsWithOneVerifiablePNG) {
  // The second line of the prompt asks for the ratio 16:9, which decides the picture size expected
  // below.
  const Json body = {{"prompt", "一只橘猫坐在窗台\n画面设置：画面比例 16:9，画面风格 写实"}, {"project_type", "GENERAL"}};
  Answer sub = server_->post("/api/v1/ai/image/generate", body, token_, {{"Idempotency-Key", "3b6f2a1e-page-key"}});
  ASSERT_TRUE(sub.ok()) << sub.message;
  Strict c(sub.data, "create");
  const std::string no = c.str("task_no");
  // The whole string has to match: AIT- and 32 upper-case hex digits, 36 characters in all.
  EXPECT_TRUE(std::regex_match(no, std::regex("^AIT-[0-9A-F]{32}$"))) << no;
  EXPECT_EQ(c.str("operation"), "IMAGE_GENERATE");
  EXPECT_FALSE(c.boolean("simulation"));

  // The page retries with the same key: the same task.
  Answer again = server_->post("/api/v1/ai/image/generate", body, token_, {{"Idempotency-Key", "3b6f2a1e-page-key"}});
  EXPECT_EQ(again.data.value("task_no", ""), no);

  std::vector<std::string> seen;
  Json done = pollUntilDone("/api/v1/ai/tasks/", no, &seen);
  ASSERT_EQ(done.value("status", ""), "succeeded");
  // The list cannot be empty here, since a task that reached succeeded was read at least once.
  EXPECT_EQ(seen.front(), "running") << "at least one read shows the task at work";
  EXPECT_EQ(done["operation"], "IMAGE_GENERATE");
  Strict result(done["result"], "result");
  std::int64_t w = result.integer("width"), h = result.integer("height");
  // The height follows from the ratio in the prompt: 768 * 9 / 16 = 432.
  EXPECT_EQ(w, 768);
  EXPECT_EQ(h, 432);
  ASSERT_EQ(done["assets"].size(), 1u);
  Strict asset(done["assets"][0], "asset");
  // The picture's address is relative and is fetched with the bearer token, whereas video
  // addresses are absolute and need none.
  EXPECT_EQ(asset.str("url"), "/api/v1/ai/tasks/" + no + "/image");
  EXPECT_EQ(asset.str("mime"), "image/png");
  std::int64_t size = asset.integer("actual_size");
  std::string sha = asset.str("sha256");

  auto cl = server_->client();
  auto png = cl.Get(asset.str("url"), {{"Authorization", "Bearer " + token_}, {"Accept", "image/png"}});
  ASSERT_TRUE(png);
  EXPECT_EQ(png->status, 200);
  // Only the start is compared, so parameters after the type are allowed.
  EXPECT_EQ(png->get_header_value("Content-Type").rfind("image/png", 0), 0u);
  EXPECT_EQ(png->get_header_value("Content-Length"), std::to_string(size));
  ASSERT_EQ(static_cast<std::int64_t>(png->body.size()), size);
  // The size and digest announced with the task must fit the bytes sent, as a client uses them to
  // tell whether its download is whole.
  EXPECT_EQ(crypto::sha256Hex(png->body), sha);
  // A decoder reads the whole picture at the announced size.
  fs::path file = tempDir("png") / "image.png";
  writeFile(file, png->body);
  // The command's output goes to a file beside the picture because the shell helper's result is
  // compared only as an exit status.
  fs::path out = file.string() + ".txt";
  ASSERT_EQ(shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + file.string() + " > " + out.string()),
            0);
  EXPECT_EQ(readFile(out), "768,432\n");
}

TEST_F(DemoServerMedia, ImageTasksCanBeAskedToFailOrBeRejected) {
  // The marker in the prompt names the error code. The submission itself is accepted, and the
  // failure appears only when the task is polled.
  Answer sub = server_->post("/api/v1/ai/image/generate",
                             {{"prompt", "测试 [demo-fail:PROVIDER_RATE_LIMITED]"}, {"project_type", "GENERAL"}}, token_);
  ASSERT_TRUE(sub.ok());
  Json done = pollUntilDone("/api/v1/ai/tasks/", sub.data["task_no"]);
  EXPECT_EQ(done.value("status", ""), "failed");
  EXPECT_EQ(done.value("error_code", ""), "PROVIDER_RATE_LIMITED");
  EXPECT_FALSE(done.value("error_message", "").empty());
  // A failed task has no assets key at all, not an empty list.
  EXPECT_FALSE(done.contains("assets"));

  // This marker acts earlier than the other: the submission is refused and no task has to be
  // polled.
  Answer rejected = server_->post("/api/v1/ai/image/generate", {{"prompt", "[demo-reject]"}, {"project_type", "GENERAL"}}, token_);
  EXPECT_EQ(rejected.status, 422);  // a 4xx: the page shows it as the job's rejection
  EXPECT_EQ(rejected.code, "CONTENT_REJECTED");
}

TEST_F(DemoServerMedia, ImageToVideoTaskGivesADownloadableMP4) {
  const std::string frame = "data:image/jpeg;base64," + crypto::base64Encode(jpegFrame(720, 1280));
  Json body = {{"project_type", "IMAGE_TO_VIDEO"},
               {"prompt", "咖啡缓缓冒出热气"},
               {"image_data_url", frame},
               {"duration", 4},
               {"video_profile", "demo-video"}};
  Answer sub = server_->post("/api/v1/ai/video/submit", body, token_, {{"Idempotency-Key", "imgvideo_0001"}});
  ASSERT_TRUE(sub.ok()) << sub.message;
  const std::string no = sub.data.value("task_no", "");
  EXPECT_FALSE(no.empty());
  // The fallback is true, so an answer without the field fails the check as well.
  EXPECT_FALSE(sub.data.value("simulation", true));
  EXPECT_FALSE(sub.data.value("provider", "").empty());
  // Retries after a restart re-encode the frame: the same key still means the same task.
  body["prompt"] = "另一个描述";
  Answer retry = server_->post("/api/v1/ai/video/submit", body, token_, {{"Idempotency-Key", "imgvideo_0001"}});
  // The prompt has changed, yet the first task comes back and not a conflict. Upload grants are
  // stricter: changed facts under a completed grant's key are refused.
  EXPECT_EQ(retry.data.value("task_no", ""), no);

  Json done = pollUntilDone("/api/v1/ai/video/status/", no);
  ASSERT_EQ(done.value("status", ""), "succeeded") << json::encode(done);
  Strict asset(done["assets"][0], "asset");
  EXPECT_EQ(asset.str("mime"), "video/mp4");
  const std::string url = asset.str("url");
  const std::string prefix = server_->base() + "/media/videos/";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;

  // The address itself authorises the download: no token is sent.
  httplib::Client cl("127.0.0.1", server_->port());
  // The path keeps its query, which the last two checks alter and then remove.
  std::string path = url.substr(server_->base().size());
  auto mp4 = cl.Get(path);
  ASSERT_TRUE(mp4);
  ASSERT_EQ(mp4->status, 200);
  EXPECT_EQ(mp4->body.substr(4, 4), "ftyp");
  fs::path file = tempDir("mp4") / "video.mp4";
  writeFile(file, mp4->body);
  auto [duration, hasVideo] = probeVideo(file);
  EXPECT_TRUE(hasVideo);
  // The length is measured on the downloaded file and may be off by a quarter of a second, so 3.75
  // to 4.25 passes.
  EXPECT_NEAR(duration, 4.0, 0.25);

  std::string forged = path;
  // A 0 becomes a 1 and any other character a 0, so the last character is sure to change while the
  // length stays the same.
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(cl.Get(forged)->status, 403);
  // Cutting at the question mark leaves the bare file path, which must not be enough to fetch the
  // video.
  EXPECT_EQ(cl.Get(path.substr(0, path.find('?')))->status, 403);
}

TEST_F(DemoServerMedia, VideoSubmissionsAreChecked) {
  const std::string frame = "data:image/jpeg;base64," + crypto::base64Encode(jpegFrame(720, 720));
  // Lays the changes over a body that is valid as it stands, so each case has one fault to be
  // refused for. No idempotency key is sent, so no case can be answered with an earlier task.
  auto submit = [&](Json changes) {
    Json body = {{"project_type", "IMAGE_TO_VIDEO"}, {"prompt", "动起来"}, {"image_data_url", frame}, {"duration", 4}};
    for (auto& [k, v] : changes.items()) body[k] = v;
    return server_->post("/api/v1/ai/video/submit", body, token_);
  };
  // The whole seconds 3 and 13 lie just outside the accepted 4 to 12, and 4.5 lies inside but is
  // not whole. Each case has to come back as a 400 with its own code.
  struct Case {
    const char* name;
    Json changes;
    const char* code;
  } cases[] = {
      {"3 seconds", {{"duration", 3}}, "DURATION_INVALID"},
      {"13 seconds", {{"duration", 13}}, "DURATION_INVALID"},
      {"fractional seconds", {{"duration", 4.5}}, "DURATION_INVALID"},
      {"a PNG frame", {{"image_data_url", "data:image/png;base64,iVBORw0KGgo="}}, "IMAGE_INVALID"},
      {"a broken frame", {{"image_data_url", "data:image/jpeg;base64,!!!!"}}, "IMAGE_INVALID"},
      {"an unknown profile", {{"video_profile", "nope"}}, "VIDEO_PROFILE_INVALID"},
      {"another project type", {{"project_type", "GENERAL"}}, "PROJECT_TYPE_INVALID"},
      {"no prompt", {{"prompt", ""}}, "REQUEST_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = submit(c.changes);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code, c.code);
  }
  // A clone shot may carry a published length outside 4..12.
  Answer clone = submit({{"project_type", "VIDEO_CLONE"}, {"duration", 2}});
  ASSERT_TRUE(clone.ok()) << clone.message;
  // Followed to its end, because accepting the short length is not enough: the render has to cope
  // with 2 seconds too.
  Json done = pollUntilDone("/api/v1/ai/video/status/", clone.data["task_no"]);
  EXPECT_EQ(done.value("status", ""), "succeeded");
}

// What upload() hands back: the number a later task refers to, and the exact bytes, kept so that a
// result can be compared with its input.
struct Uploaded {
  std::string assetNo;
  std::string bytes;
};

// Inherits the suite set-up, which runs again for this suite, so these tests have a server of
// their own and share none of the tasks made above.
class DemoServerUploads : public DemoServerMedia {
 protected:
  // Grants, uploads and completes one input as the replacement task does.
  Uploaded upload(const std::string& bytes, const std::string& type, const std::string& purpose, const std::string& key) {
    // The name depends on the purpose alone, so a JPEG also goes up as ref.png; the declared
    // content type is what has to fit the bytes.
    Json grant = {{"filename", purpose == "REPLACEMENT_VIDEO" ? "input.mp4" : "ref.png"},
                  {"content_type", type},
                  {"size", bytes.size()},
                  {"purpose", purpose},
                  {"sha256", crypto::sha256Hex(bytes)}};
    // The same key is used for the grant and for the completion, so repeating either step still
    // refers to the same asset.
    Answer g = server_->post("/api/v1/ai/upload-url", grant, token_, {{"Idempotency-Key", key}});
    EXPECT_TRUE(g.ok()) << g.message;
    std::string url = g.data.value("upload_url", "");
    // The bytes have to be stored before the completion call, which otherwise answers
    // UPLOAD_INCOMPLETE.
    EXPECT_EQ(put(url, bytes, type, g.data.value("headers", Json::object())), 200);
    Answer done = server_->post("/api/v1/ai/uploads/" + g.data.value("asset_no", "") + "/complete", Json::object(),
                                token_, {{"Idempotency-Key", key}});
    EXPECT_TRUE(done.ok()) << done.message;
    return {g.data.value("asset_no", ""), bytes};
  }

  // The presigned PUT as the client sends it: only the allowed grant headers,
  // Content-Type and Content-Length of the file, no token.
  int put(const std::string& url, const std::string& bytes, const std::string& type, const Json& grantHeaders) {
    httplib::Client cl("127.0.0.1", server_->port());
    httplib::Headers h;
    // Names are compared in lower case because header names ignore case. Other grant headers are
    // dropped, so a Content-Type among them would not be sent beside the one passed to Put.
    for (auto& [k, v] : grantHeaders.items()) {
      std::string lower = k;
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which a plain char can hold.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "x-tos-meta-sha256" || lower == "x-tos-acl") h.emplace(k, v.get<std::string>());
    }
    std::string path = url.substr(server_->base().size());
    auto res = cl.Put(path, h, bytes, type.c_str());
    if (!res) ADD_FAILURE() << "the PUT got no answer: " << httplib::to_string(res.error());
    // Without an answer the result is 0, which equals no HTTP status a caller might expect.
    return res ? res->status : 0;
  }
};

TEST_F(DemoServerUploads, GrantPutAndCompletionAnswerTheStoredFacts) {
  const std::string clip = mp4Clip(4.0);
  Json grant = {{"filename", "input.mp4"},
                {"content_type", "video/mp4"},
                {"size", clip.size()},
                {"purpose", "REPLACEMENT_VIDEO"},
                {"sha256", crypto::sha256Hex(clip)}};
  // The key joins a task name and a purpose, so the video and the picture of one replacement do
  // not share a grant.
  const httplib::Headers key = {{"Idempotency-Key", "replace_task_1:REPLACEMENT_VIDEO"}};
  Answer g = server_->post("/api/v1/ai/upload-url", grant, token_, key);
  ASSERT_TRUE(g.ok()) << g.message;
  Strict u(g.data, "grant");
  const std::string asset = u.str("asset_no");
  const std::string url = u.str("upload_url");
  EXPECT_EQ(u.str("method"), "PUT");
  EXPECT_FALSE(u.boolean("simulation"));
  const Json headers = u.object("headers");
  for (auto& [k, v] : headers.items()) EXPECT_TRUE(v.is_string()) << k;
  // Plain http is accepted only to exactly 127.0.0.1 or ::1, with no user info or fragment.
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(server_->port()) + "/dev-uploads/" + asset + "?", 0), 0u)
      << url;
  // Together with the prefix above, which fixes scheme, host, port and asset number, this leaves
  // only the query free to vary.
  EXPECT_EQ(url.find('#'), std::string::npos);

  // Nothing has been sent yet, so completion is refused as a conflict with the asset's state, and
  // the same call succeeds once the bytes are there.
  Answer early = server_->post("/api/v1/ai/uploads/" + asset + "/complete", Json::object(), token_, key);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.code, "UPLOAD_INCOMPLETE");

  std::string other = clip;
  // Flips bits in one middle byte and keeps the size, so only the digest can give the change away.
  other[other.size() / 2] ^= 0x55;
  // One byte short; it is sent below without the grant headers, so no digest header goes with it.
  std::string shorter = clip.substr(0, clip.size() - 1);
  EXPECT_EQ(put(url, other, "video/mp4", headers), 400) << "a body whose hash differs";
  EXPECT_EQ(put(url, shorter, "video/mp4", Json::object()), 400) << "a body of another size";
  EXPECT_EQ(put(url, clip, "video/quicktime", headers), 400) << "another content type";
  // The extra character lands at the end of the query. The answer is 403 and not 400, as the
  // address is at fault and not the body.
  EXPECT_EQ(put(url + "0", clip, "video/mp4", headers), 403) << "a changed signature";
  EXPECT_EQ(server_->post("/api/v1/ai/uploads/" + asset + "/complete", Json::object(), token_, key).code,
            "UPLOAD_INCOMPLETE")
      << "refused uploads leave the asset waiting";
  // The same address still works after four refused attempts, so a failed PUT does not use up the
  // grant.
  EXPECT_EQ(put(url, clip, "video/mp4", headers), 200);

  Answer done = server_->post("/api/v1/ai/uploads/" + asset + "/complete", Json::object(), token_, key);
  ASSERT_TRUE(done.ok()) << done.message;
  Strict r(done.data, "asset");
  EXPECT_EQ(r.str("asset_no"), asset);
  EXPECT_EQ(r.str("mime"), "video/mp4");
  // Size and digest are compared with the local clip, not with the grant's answer, so they must
  // describe the bytes that were stored.
  EXPECT_EQ(r.integer("actual_size"), static_cast<std::int64_t>(clip.size()));
  EXPECT_EQ(r.str("sha256"), crypto::sha256Hex(clip));
  EXPECT_EQ(put(url, clip, "video/mp4", headers), 409) << "a completed asset is not replaced";

  // The same key with other facts once completed: a conflict, the asset stays.
  Json changed = grant;
  // Only the size differs from the grant; one changed fact is enough to make the request another
  // one.
  changed["size"] = clip.size() + 1;
  EXPECT_EQ(server_->post("/api/v1/ai/upload-url", changed, token_, key).code, "IDEMPOTENCY_CONFLICT");
}

TEST_F(DemoServerUploads, ARecutInputReplacesAGrantThatWasNotCompleted) {
  // Clips of different lengths, so the two grants differ in their facts although the key is the
  // same.
  const std::string first = mp4Clip(1.0), second = mp4Clip(1.2);
  const httplib::Headers key = {{"Idempotency-Key", "replace_task_2:REPLACEMENT_VIDEO"}};
  // Asks with the same key each time; only the size and digest follow the bytes.
  auto grant = [&](const std::string& bytes) {
    return server_->post("/api/v1/ai/upload-url",
                         {{"filename", "input.mp4"},
                          {"content_type", "video/mp4"},
                          {"size", bytes.size()},
                          {"purpose", "REPLACEMENT_VIDEO"},
                          {"sha256", crypto::sha256Hex(bytes)}},
                         token_, key);
  };
  Answer a = grant(first);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(put(a.data["upload_url"], first, "video/mp4", a.data["headers"]), 200);
  Answer b = grant(second);  // the client crashed and cut its input again
  ASSERT_TRUE(b.ok());
  // The asset number survives the new grant, so a client that noted it before the crash can go on
  // using it.
  EXPECT_EQ(b.data["asset_no"], a.data["asset_no"]);
  // These bytes fit the new grant, so the 403 comes from the old address and not from the body.
  EXPECT_EQ(put(a.data["upload_url"], second, "video/mp4", b.data["headers"]), 403) << "the old address is spent";
  EXPECT_EQ(put(b.data["upload_url"], second, "video/mp4", b.data["headers"]), 200);
  Answer done = server_->post("/api/v1/ai/uploads/" + b.data["asset_no"].get<std::string>() + "/complete",
                              Json::object(), token_, key);
  ASSERT_TRUE(done.ok());
  // The completed asset carries the second clip's facts, though the first clip had already been
  // stored under the same number.
  EXPECT_EQ(done.data["sha256"], crypto::sha256Hex(second));
  EXPECT_EQ(done.data["actual_size"], second.size());
}

TEST_F(DemoServerUploads, PicturesMustBeWhatTheyClaim) {
  const std::string jpeg = jpegFrame(64, 64);
  // Size and digest are true for these bytes and only the type is false. The grant can judge
  // nothing but the claims, so it is given, and the PUT is where the contents are found not to be
  // a PNG.
  Json grant = {{"filename", "ref.png"},
                {"content_type", "image/png"},
                {"size", jpeg.size()},
                {"purpose", "REPLACEMENT_IMAGE"},
                {"sha256", crypto::sha256Hex(jpeg)}};
  Answer g = server_->post("/api/v1/ai/upload-url", grant, token_);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(put(g.data["upload_url"], jpeg, "image/png", g.data["headers"]), 400);
  // Unlike the JPEG above, these are refused when the grant is asked for, before any bytes are
  // sent. The size limit is 10 * 1048576 = 10485760 bytes, so one more is too many, and a SHA-256
  // digest has 64 hex digits, so 63 is one short.
  struct Case {
    const char* name;
    Json changes;
  } cases[] = {
      {"a GIF", {{"content_type", "image/gif"}}},
      {"over 10 MiB", {{"size", (10 << 20) + 1}}},
      {"empty", {{"size", 0}}},
      {"a digest of 63 digits", {{"sha256", std::string(63, 'a')}}},
      {"an unknown purpose", {{"purpose", "AVATAR"}}},
      {"a video as a picture", {{"purpose", "REPLACEMENT_VIDEO"}}},
  };
  // Each case starts from a fresh copy of the grant, so changes do not add up from one case to the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = grant;
    for (auto& [k, v] : c.changes.items()) body[k] = v;
    EXPECT_EQ(server_->post("/api/v1/ai/upload-url", body, token_).code, "UPLOAD_INVALID");
  }
}

TEST_F(DemoServerUploads, ReplacementEditReturnsTheUploadedRange) {
  Uploaded video = upload(mp4Clip(4.0), "video/mp4", "REPLACEMENT_VIDEO", "replace_task_3:REPLACEMENT_VIDEO");
  Uploaded image = upload(jpegFrame(64, 64), "image/jpeg", "REPLACEMENT_IMAGE", "replace_task_3:REPLACEMENT_IMAGE");
  Json body = {{"project_type", "CHAR_REPLACE"},
               {"video_mode", "edit"},
               {"video_asset_no", video.assetNo},
               {"image_asset_no", image.assetNo},
               {"prompt", "将 @video1 中的“女孩”替换为 @image1 中的主体，保持其他画面、动作和镜头连续。"}};
  Json swapped = body;
  // Both assets exist and are completed, so the only thing wrong with the swapped body is that
  // each number stands where the other purpose is required.
  std::swap(swapped["video_asset_no"], swapped["image_asset_no"]);
  EXPECT_EQ(server_->post("/api/v1/ai/video/submit", swapped, token_).code, "ASSET_PURPOSE_INVALID");

  Answer sub = server_->post("/api/v1/ai/video/submit", body, token_, {{"Idempotency-Key", "replace_task_3"}});
  ASSERT_TRUE(sub.ok()) << sub.message;
  Json done = pollUntilDone("/api/v1/ai/video/status/", sub.data["task_no"]);
  ASSERT_EQ(done.value("status", ""), "succeeded");
  std::string url = done["assets"][0]["url"];
  EXPECT_EQ(done["assets"][0]["mime"], "video/mp4");
  httplib::Client cl("127.0.0.1", server_->port());
  auto mp4 = cl.Get(url.substr(server_->base().size()));
  ASSERT_TRUE(mp4);
  EXPECT_EQ(mp4->status, 200);
  // The answer must equal the upload byte for byte, so the demo edit gives back the clip itself
  // and does not encode it again.
  EXPECT_EQ(mp4->body, video.bytes) << "the clip keeps the range length exactly";

  // A content rejection reaches the client as the failed task's code.
  body["prompt"] = "将 @video1 中的“[demo-fail:CONTENT_REJECTED]”替换为 @image1 中的主体。";
  // A new key is needed: under replace_task_3 the finished task would come back and the marker in
  // the prompt would never be read.
  Answer rej = server_->post("/api/v1/ai/video/submit", body, token_, {{"Idempotency-Key", "replace_task_4"}});
  ASSERT_TRUE(rej.ok());
  Json failed = pollUntilDone("/api/v1/ai/video/status/", rej.data["task_no"]);
  // The submission was accepted, so the rejection can be seen only here, in the status and error
  // code of the polled task.
  EXPECT_EQ(failed.value("status", ""), "failed");
  EXPECT_EQ(failed.value("error_code", ""), "CONTENT_REJECTED");
}

}  // namespace
}  // namespace tavio::test
