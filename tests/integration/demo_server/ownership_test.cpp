// Session tokens are checked for signature, algorithm, expiry and session, and
// every object is checked against its owner.
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "server_fixture.h"

namespace tavio::test {
namespace {

// JWT segments use the URL alphabet without padding, so the trailing '=' signs go and '+' and '/'
// become '-' and '_'. The bytes FB FF encode as "+/8=" and come out as "-_8".
std::string b64url(std::string_view bytes) {
  std::string s = crypto::base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// Turns each pair of hex digits into one byte, "4a6b" into "Jk". A JWT signature is the base64url
// of the raw digest, so the hex text from the HMAC has to pass through here first. A last odd
// digit is dropped, and a pair that doesn't start with a hex digit makes std::stoi throw.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Reads the claims between the first and last dot without checking the signature. A payload that
// fails to decode or parse gives an empty object, so callers must check for a claim before relying
// on it.
Json payloadOf(const std::string& token) {
  auto d1 = token.find('.'), d2 = token.rfind('.');
  std::string mid = token.substr(d1 + 1, d2 - d1 - 1);
  // Undoes b64url: the standard alphabet first, then '=' up to a multiple of four, so a segment of
  // 6 characters gets two.
  for (char& c : mid) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (mid.size() % 4) mid += '=';
  return json::parse(crypto::base64Decode(mid).value_or("{}")).value_or(Json::object());
}

// An HS256 token over any header and payload, signed with `secret`.
std::string mint(const Json& header, const Json& payload, const std::string& secret) {
  // The signature covers the encoded text with its dot, not the JSON, so the same string is both
  // hashed and sent.
  std::string input = b64url(json::encode(header)) + "." + b64url(json::encode(payload));
  return input + "." + b64url(unhex(crypto::hmacSha256Hex(secret, input)));
}

const Json kHS256 = {{"alg", "HS256"}, {"typ", "JWT"}};

// One server and two signed-in users serve the whole suite. Tasks, uploads and idempotency keys
// made by one test are still there for the next.
class DemoServerOwnership : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DemoServer();
    server_->start();
    alice_ = server_->login("13700000001");
    bob_ = server_->login("13700000002");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static DemoServer* server_;
  static std::string alice_, bob_;
};
DemoServer* DemoServerOwnership::server_ = nullptr;
std::string DemoServerOwnership::alice_, DemoServerOwnership::bob_;

TEST_F(DemoServerOwnership, ForgedExpiredAndTamperedTokensAreRefused) {
  const std::string secret = server_->secret("TAVIO_JWT_SECRET");
  // Stops before any token is minted if the secret wasn't read as expected: with a wrong key every
  // case would be refused for its signature, and the claim checks would go untested.
  ASSERT_EQ(secret.size(), 29u);
  Json claims = payloadOf(alice_);
  ASSERT_TRUE(claims.contains("sid"));
  // Sanity: re-signing the very same claims gives a token the server takes.
  ASSERT_TRUE(server_->get("/api/v1/user/profile", mint(kHS256, claims, secret)).ok());

  Json expired = claims;
  // One second before issue is past however long tokens live, so the test needn't wait: iat 1000
  // gives exp 999.
  expired["exp"] = claims["iat"].get<std::int64_t>() - 1;
  Json otherUser = claims;
  // The sid stays Alice's and the signature is valid, so only comparing the user with the session
  // can expose this token.
  otherUser["user_id"] = payloadOf(bob_)["user_id"];
  Json noSession = claims;
  noSession["sid"] = "00000000000000000000000000000000";
  std::string tampered = alice_;
  {
    Json p = claims;
    p["user_id"] = payloadOf(bob_)["user_id"];
    // Both offsets are taken before the string is rebuilt. For "hh.pp.ss" they are 2 and 5, which
    // keeps "hh." and ".ss" around the new payload.
    auto d1 = tampered.find('.'), d2 = tampered.rfind('.');
    tampered = tampered.substr(0, d1 + 1) + b64url(json::encode(p)) + tampered.substr(d2);
  }
  // Each row breaks one thing. The "none" token ends in a dot, so it still has three parts, the
  // last one empty; the HS512 row is in fact signed with HMAC-SHA256.
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"expired", mint(kHS256, expired, secret)},
      {"signed with another secret", mint(kHS256, claims, secret + "x")},
      {"algorithm none", b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(json::encode(claims)) + "."},
      {"HS512 header", mint({{"alg", "HS512"}, {"typ", "JWT"}}, claims, secret)},
      {"payload swapped, old signature", tampered},
      {"another user's id on this session", mint(kHS256, otherUser, secret)},
      {"unknown session", mint(kHS256, noSession, secret)},
      {"not a token", "abc"},
      {"two parts", alice_.substr(0, alice_.rfind('.'))},
  };
  // The answer must be the same for every row, so that it doesn't tell which check failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = server_->get("/api/v1/user/profile", c.token);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.code, "TOKEN_INVALID");
    EXPECT_EQ(a.message, "登录已失效，请重新登录");
  }
  // Sending no token at all has a code of its own, apart from a token that is refused.
  Answer none = server_->get("/api/v1/user/profile");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.code, "AUTH_REQUIRED");
  EXPECT_EQ(none.message, "请先登录");
}

// The idea is spliced unescaped into JSON text inside the prompt, so it must hold no quotes or
// backslashes.
Json textTask(const std::string& idea) {
  return {{"task", "creation_prompt"},
          {"prompt", "你是中文创作提示词编辑。当前用途为「设计图」。\n创作资料：\n{\"创作想法\":\"" + idea + "\",\"参考图用途\":[]}"},
          {"images", nullptr},
          {"project_type", "GENERAL"}};
}

TEST_F(DemoServerOwnership, OneUserCannotReadAnotherUsersTasks) {
  Answer text = server_->post("/api/v1/ai/script/generate", textTask("海边"), alice_, {{"Idempotency-Key", "drama_ai_1"}});
  ASSERT_TRUE(text.ok()) << text.message;
  Answer image = server_->post("/api/v1/ai/image/generate", {{"prompt", "海边日落"}, {"project_type", "GENERAL"}}, alice_,
                               {{"Idempotency-Key", "img-1"}});
  ASSERT_TRUE(image.ok()) << image.message;
  const std::string textNo = text.data["task_no"], imageNo = image.data["task_no"];

  for (const std::string& no : {textNo, imageNo}) {
    // Alice's success shows that the task exists, so Bob's 404 can't come from a bad number.
    EXPECT_TRUE(server_->get("/api/v1/ai/tasks/" + no, alice_).ok());
    for (const std::string& path : {"/api/v1/ai/tasks/" + no, "/api/v1/ai/video/status/" + no}) {
      SCOPED_TRACE(path);
      Answer other = server_->get(path, bob_);
      EXPECT_EQ(other.status, 404);  // not 403: existence is not confirmed either
      EXPECT_EQ(other.code, "TASK_NOT_FOUND");
    }
  }
  // Finish the image, then try to read its picture as the other user.
  for (int i = 0; i < 3; ++i) server_->get("/api/v1/ai/tasks/" + imageNo, alice_);
  auto cl = server_->client();
  auto mine = cl.Get("/api/v1/ai/tasks/" + imageNo + "/image", {{"Authorization", "Bearer " + alice_}});
  // A request that got no response has nothing to dereference, so this has to come before the
  // status is read.
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200);
  auto theirs = cl.Get("/api/v1/ai/tasks/" + imageNo + "/image", {{"Authorization", "Bearer " + bob_}});
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->status, 404);
  EXPECT_EQ(cl.Get("/api/v1/ai/tasks/" + imageNo + "/image")->status, 401);

  // Idempotency keys are per user: the same key gives the other user a task of its own.
  Answer bobs = server_->post("/api/v1/ai/script/generate", textTask("海边"), bob_, {{"Idempotency-Key", "drama_ai_1"}});
  ASSERT_TRUE(bobs.ok());
  EXPECT_NE(bobs.data["task_no"], text.data["task_no"]);
  // A missing "idempotent" field counts as false, that is, as a newly made task.
  EXPECT_FALSE(bobs.data.value("idempotent", false));
}

TEST_F(DemoServerOwnership, OneUserCannotCompleteOrUseAnotherUsersUploads) {
  // Size and hash are taken from the clip so that the grant describes a real file, but its bytes
  // are never uploaded: the grant alone yields the asset number.
  std::string clip = mp4Clip(0.5);
  Json grant = {{"filename", "input.mp4"},
                {"content_type", "video/mp4"},
                {"size", clip.size()},
                {"purpose", "REPLACEMENT_VIDEO"},
                {"sha256", crypto::sha256Hex(clip)}};
  Answer g = server_->post("/api/v1/ai/upload-url", grant, alice_, {{"Idempotency-Key", "replace_task_a:REPLACEMENT_VIDEO"}});
  ASSERT_TRUE(g.ok()) << g.message;
  const std::string asset = g.data["asset_no"];
  Answer theirs = server_->post("/api/v1/ai/uploads/" + asset + "/complete", Json::object(), bob_);
  EXPECT_EQ(theirs.status, 404);
  EXPECT_EQ(theirs.code, "ASSET_NOT_FOUND");
  // Both slots name Alice's asset, so the refusal doesn't depend on which of them is looked up
  // first.
  Answer edit = server_->post("/api/v1/ai/video/submit",
                              {{"project_type", "CHAR_REPLACE"},
                               {"video_mode", "edit"},
                               {"video_asset_no", asset},
                               {"image_asset_no", asset},
                               {"prompt", "将 @video1 中的“人”替换为 @image1 中的主体，保持其他画面、动作和镜头连续。"}},
                              bob_, {{"Idempotency-Key", "replace_task_b"}});
  EXPECT_EQ(edit.status, 404);
  EXPECT_EQ(edit.code, "ASSET_NOT_FOUND");
}

}  // namespace
}  // namespace tavio::test
