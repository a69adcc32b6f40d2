// The demo server driven through the program's own cloud client and AI task
// client: their envelope rules and record decoders read every answer, over
// plain HTTP (the demo edition) and over the TLS listener with a private CA
// (the cloud edition's HTTPS-only client).
#include <gtest/gtest.h>

#include <thread>

#include "aiclient/client.h"
#include "apiclient/api_error.h"
#include "apiclient/auth.h"
#include "apiclient/client.h"
#include "apiclient/content.h"
#include "core/crypto.h"
#include "server_fixture.h"

namespace tavio::test {
namespace {

using apiclient::DeviceInfo;

// One device for all sign-ins here. The id is 64 characters long and made of a valid hex digit.
const DeviceInfo kDevice{std::string(64, 'd'), "test-host", "linux"};

// One server with two listeners serves all tests: demoClient goes to the plain one, cloudClient to
// the TLS one. Accounts and SMS waits stay on the server between tests, so each sign-in flow uses
// a phone number of its own.
class DemoServerThroughTheClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    requireTool("ffmpeg");
    ca_ = new fs::path(tempDir("ca"));
    // The certificate files have to exist before the server starts, since its settings name their
    // paths. Port 0 lets the system pick a free port, so the real one is only known once the
    // server runs.
    makeTestCA(*ca_);
    server_ = new DemoServer({}, {{"TAVIO_TLS_ADDR", "127.0.0.1:0"},
                                  {"TAVIO_TLS_CERT_FILE", (*ca_ / "server.crt").string()},
                                  {"TAVIO_TLS_KEY_FILE", (*ca_ / "server.key").string()}});
    // Set after construction because the path needs the server's own directory, and before start()
    // so that the new process sees it.
    server_->env()["TAVIO_TLS_PORT_FILE"] = (server_->dir() / "tls-port").string();
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
  }
  static apiclient::Client demoClient() {
    auto c = apiclient::Client::New(server_->base());
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  // Takes the certificate's text, not its path. The TLS port has to be known already, so call it
  // only after start().
  static apiclient::Client cloudClient() {
    auto c = apiclient::Client::NewWithPrivateCA("https://127.0.0.1:" + std::to_string(server_->tlsPort()),
                                                 readFile(*ca_ / "ca.crt"));
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  static const apiclient::APIError* apiError(const Error& e) { return as<apiclient::APIError>(e); }
  // An SMS sign-in through the client; the token.
  static std::string signIn(const apiclient::Client& c, const std::string& phone) {
    // The server hands the code back in the answer, so no real message is needed. This function
    // returns a value, which rules out ASSERT; it reports with EXPECT and gives an empty token
    // when a step fails.
    auto sms = apiclient::SendLoginSMS(c, Context::background(), phone);
    EXPECT_TRUE(sms) << sms.error().message();
    if (!sms) return {};
    auto in = apiclient::Login(c, Context::background(), phone, sms->dev_code, kDevice);
    EXPECT_TRUE(in) << in.error().message();
    return in ? in->token : std::string();
  }

  static DemoServer* server_;
  static fs::path* ca_;
};
DemoServer* DemoServerThroughTheClient::server_ = nullptr;
fs::path* DemoServerThroughTheClient::ca_ = nullptr;

TEST_F(DemoServerThroughTheClient, HealthProbeAndSignInOnBothEditions) {
  const Context ctx = Context::background();
  // The same steps run over both listeners, each with a fresh client.
  for (bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "HTTPS with the private CA" : "plain HTTP on loopback");
    apiclient::Client c = cloud ? cloudClient() : demoClient();
    EXPECT_TRUE(apiclient::Client::probeHealth(ctx, c.primary())) << "the route probe takes the demo server as healthy";

    // Both listeners belong to one server, so the second pass needs another phone. With the same
    // one it would fall into the first pass's wait, and the check for exactly 60 could fail.
    const std::string phone = cloud ? "13200000002" : "13200000001";
    auto sms = apiclient::SendLoginSMS(c, ctx, phone);
    ASSERT_TRUE(sms) << sms.error().message();
    EXPECT_EQ(sms->resend_after, 60);
    // Asked again within the wait: the same code, and the wait's seconds left.
    auto again = apiclient::SendLoginSMS(c, ctx, phone);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->dev_code, sms->dev_code);
    // A range, because a second may have passed since the first request; 59 is as good as 60.
    EXPECT_GE(again->resend_after, 1);
    EXPECT_LE(again->resend_after, 60);

    auto in = apiclient::Login(c, ctx, phone, sms->dev_code, kDevice);
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_FALSE(in->token.empty());
    auto me = apiclient::GetUserProfile(c, ctx, in->token);
    ASSERT_TRUE(me) << me.error().message();
    EXPECT_EQ(me->phone, phone);
    EXPECT_EQ(me->user_id, in->profile.user_id);

    // One extra character spoils a token that has just worked, so the refusal can only be about
    // the token.
    auto bad = apiclient::GetUserProfile(c, ctx, in->token + "x");
    ASSERT_FALSE(bad);
    ASSERT_NE(apiError(bad.error()), nullptr);
    EXPECT_EQ(apiError(bad.error())->HTTPStatus, 401);
    EXPECT_EQ(apiError(bad.error())->Code, "TOKEN_INVALID");
  }

  // Password registration and login, as the cloud edition signs in.
  apiclient::Client c = cloudClient();
  // The last argument chooses the action: true registers the account, false signs in to it. The
  // same user id afterwards shows that the login found the registered account and didn't make a
  // new one.
  auto reg = apiclient::AuthenticateAccount(c, ctx, "13200000003", "一个足够长的密码", kDevice, true);
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->profile.phone, "13200000003");
  EXPECT_GT(reg->profile.user_id, 0);
  auto login = apiclient::AuthenticateAccount(c, ctx, "13200000003", "一个足够长的密码", kDevice, false);
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->profile.user_id, reg->profile.user_id);
  // This password is long enough too, so the refusal is about the mismatch and not about its form.
  auto wrong = apiclient::AuthenticateAccount(c, ctx, "13200000003", "另一个足够长的密码", kDevice, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(apiError(wrong.error())->Code, "INVALID_CREDENTIALS");
}

// Reads the content the client shows after sign-in, then the paths that need no sign-in at all.
TEST_F(DemoServerThroughTheClient, TopicsCoversConfigurationAndReleases) {
  const Context ctx = Context::background();
  apiclient::Client c = demoClient();
  const std::string token = signIn(c, "13200000004");

  auto topics = apiclient::ListHotTopics(c, ctx, token);
  ASSERT_TRUE(topics) << topics.error().message();
  ASSERT_FALSE(topics->items.empty());
  EXPECT_TRUE(topics->fetched_at.has_value());
  const auto& first = topics->items.front();
  EXPECT_TRUE(first.idea.fit);
  // The address comes from the topic itself, so the list and the cover route are tested together.
  auto cover = apiclient::HotTopicCover(c, ctx, token, first.cover_url);
  ASSERT_TRUE(cover) << cover.error().message();
  EXPECT_EQ(cover->mediaType, "image/png");

  apiclient::DesktopCloudConfig cfg;
  // The callback decodes into cfg and returns the decoder's status, so a record that can't be read
  // makes the whole call fail. Revision 0 asks for the full configuration.
  ASSERT_TRUE(c.DoJSON(ctx, "GET", "api/v1/client/config?revision=0", token, nullptr,
                       [&](const Json& d) { return apiclient::decode(d, cfg); }));
  EXPECT_EQ(cfg.schema, 1);
  EXPECT_FALSE(cfg.unchanged);
  EXPECT_TRUE(cfg.config.contains("modules"));
  apiclient::DesktopCloudConfig same;
  // Sends back the revision just received, which has to be answered with unchanged.
  ASSERT_TRUE(c.DoJSON(ctx, "GET", "api/v1/client/config?revision=" + std::to_string(cfg.revision), token,
                       nullptr, [&](const Json& d) { return apiclient::decode(d, same); }));
  EXPECT_TRUE(same.unchanged);

  for (const char* path : {"api/v1/announcements?history=1&limit=100", "api/v1/releases/changelogs?limit=50",
                           "api/v1/releases/latest"}) {
    SCOPED_TRACE(path);
    Json data;
    // Called with an empty token. The callback copies the data out so that it can be checked after
    // the call, and accepts any shape; the list-or-object test follows below.
    ASSERT_TRUE(c.DoJSON(ctx, "GET", path, "", nullptr, [&](const Json& d) {
      data = d;
      return Status{};
    }));
    EXPECT_TRUE(data.is_array() || data.is_object());
  }
}

// Runs each kind of task through the AI client over TLS: text, risk, image, upload and video. The
// steps share one token but use separate idempotency keys.
TEST_F(DemoServerThroughTheClient, AITasksImagesVideosAndUploads) {
  const Context ctx = Context::background();
  apiclient::Client base = cloudClient();
  const std::string token = signIn(base, "13200000005");
  aiclient::Client ai(base);

  // A text task and a risk check.
  auto script = ai.GenerateScript(ctx, token, "drama_ai_" + std::string(32, 'a'),
                                  {{"task", "outline"},
                                   {"prompt", "生成新的故事梗概和可拍摄的完整剧本，返回 {}。当前目标时长为30秒。\n创作资料：{\"idea\":\"雨夜\"}"},
                                   {"images", nullptr},
                                   {"project_type", "VIRAL_DRAMA"}});
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_EQ(script->status, "succeeded");
  EXPECT_FALSE(script->info.simulation);
  EXPECT_TRUE(script->result.is_object());
  auto risk = ai.RiskCheck(ctx, token, "drama_ai_" + std::string(32, 'b'),
                           {{"task", "risk"},
                            {"prompt", "检查分镜的内容风险，返回 {}。\n创作资料：{\"segments\":[]}"},
                            {"images", nullptr},
                            {"project_type", "VIRAL_DRAMA"},
                            {"storyboards", {{{"text", "检查请求中的分镜资料"}}}}});
  ASSERT_TRUE(risk) << risk.error().message();
  // The prompt lists no segments, so there is nothing to report, and the empty list still has to
  // decode.
  EXPECT_TRUE(risk->findings.empty());

  // An image, read back only from its task's own address with size and digest checked.
  auto image = ai.GenerateImage(ctx, token, "page-uuid-1", {{"prompt", "山间小屋"}, {"project_type", "GENERAL"}});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_FALSE(aiclient::ImageTaskPath(image->task_no).empty());
  aiclient::TaskStatus st;
  // st starts without a status, so at least one request is made. The ten tries have no pause
  // between them; the assertion after the loop catches a task that isn't done by then.
  for (int i = 0; i < 10 && st.status != "succeeded"; ++i) {
    // The blanks are deliberate: a task number with spaces around it must still find its task.
    auto s = ai.Task(ctx, token, " " + image->task_no + " ");
    ASSERT_TRUE(s) << s.error().message();
    st = *s;
  }
  ASSERT_EQ(st.status, "succeeded");
  ASSERT_EQ(st.assets.size(), 1u);
  auto png = ai.DownloadTaskImage(ctx, token, image->task_no, st.assets[0]);
  ASSERT_TRUE(png) << png.error().message();
  // Compares the bytes received with the size stated in the task's record; the cast brings both to
  // the same signed type.
  EXPECT_EQ(static_cast<std::int64_t>(png->size()), st.assets[0].actual_size);

  // A replacement input through the presigned grant.
  const std::string clip = mp4Clip(4.0);
  auto grant = ai.CreateUploadURL(ctx, token, "replace_task_1:REPLACEMENT_VIDEO",
                                  {{"filename", "input.mp4"},
                                   {"content_type", "video/mp4"},
                                   {"size", clip.size()},
                                   {"purpose", "REPLACEMENT_VIDEO"},
                                   {"sha256", crypto::sha256Hex(clip)}});
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_EQ(grant->method, "PUT");
  // The bytes go straight to the plain listener with a bare HTTP client and no token; the grant
  // supplies the address and the header.
  httplib::Client put("127.0.0.1", server_->port());
  httplib::Headers h = {{"x-tos-meta-sha256", grant->headers.at("x-tos-meta-sha256")}};
  // Cuts the server's base off the front and keeps the path, as the client already knows host and
  // port. This needs the granted address to start with that base.
  auto sent = put.Put(grant->upload_url.substr(server_->base().size()), h, clip, "video/mp4");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200);
  // Comes after the upload, with the key that was used to ask for the grant.
  auto asset = ai.CompleteReplacementUpload(ctx, token, "replace_task_1:REPLACEMENT_VIDEO", grant->asset_no);
  ASSERT_TRUE(asset) << asset.error().message();
  EXPECT_EQ(asset->asset_no, grant->asset_no);
  EXPECT_EQ(asset->mime, "video/mp4");
  EXPECT_EQ(asset->actual_size, static_cast<std::int64_t>(clip.size()));
  EXPECT_EQ(asset->sha256, crypto::sha256Hex(clip));

  // A video whose address is on the TLS listener.
  auto video = ai.SubmitVideo(ctx, token, "imgvideo_1",
                              {{"project_type", "IMAGE_TO_VIDEO"},
                               {"prompt", "风吹过"},
                               {"image_data_url", "data:image/jpeg;base64," + crypto::base64Encode(jpegFrame(720, 720))},
                               {"duration", 4}});
  ASSERT_TRUE(video) << video.error().message();
  aiclient::TaskStatus vs;
  // Asks at most 600 times with 50 ms between, about 30 seconds plus the requests themselves. A
  // failed task ends the wait at once, and the assertion below reports it.
  for (int i = 0; i < 600 && vs.status != "succeeded" && vs.status != "failed"; ++i) {
    auto s = ai.VideoStatus(ctx, token, video->task_no);
    ASSERT_TRUE(s) << s.error().message();
    vs = *s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(vs.status, "succeeded");
  ASSERT_FALSE(vs.assets.empty());
  EXPECT_EQ(vs.assets[0].mime, "video/mp4");
  // Only the start of the address is compared: scheme, host and TLS port have to match the
  // listener this client uses, the path is left open.
  EXPECT_EQ(vs.assets[0].url.rfind("https://127.0.0.1:" + std::to_string(server_->tlsPort()) + "/", 0), 0u);
}

}  // namespace
}  // namespace tavio::test
