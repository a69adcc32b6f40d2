// Health, sign-in, registration, profile, configuration, capabilities and the
// published catalogue, each answer read as the client reads it.
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/format.h"
#include "server_fixture.h"
#include "test_limits.h"

namespace tavio::test {
namespace {

// One demo server serves the whole suite, so accounts made by one test are still there in the
// next. The tests keep apart by using different phone numbers; a new test needs a number of its
// own, or a registration may meet PHONE_EXISTS and a code request the wait of an earlier one.
class DemoServerAccount : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DemoServer();
    server_->start();
  }
  static void TearDownTestSuite() {
    // Deleted and cleared by hand because the pointer is static and no test object owns it.
    delete server_;
    server_ = nullptr;
  }
  static DemoServer* server_;
};
DemoServer* DemoServerAccount::server_ = nullptr;

TEST_F(DemoServerAccount, HealthProvesTheHealthKeyOverTheNonce) {
  Answer a = server_->get("/api/v1/health?nonce=0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(a.ok());
  Strict d(a.data, "data");
  EXPECT_EQ(d.str("status"), "ok");
  EXPECT_EQ(d.str("service"), "tavio-ai-server");
  EXPECT_TRUE(d.boolean("demo"));
  // Read from the server under test, so the expected proof is computed with the same key the
  // server holds.
  std::string key = server_->secret("TAVIO_HEALTH_KEY");
  // Stops here if the key is not 64 characters long, since a comparison made with a wrong key
  // would say nothing about the proof.
  ASSERT_EQ(key.size(), 64u);
  // The proof is the hex HMAC-SHA256 of the nonce exactly as sent in the query, keyed with the
  // secret's text as it stands, not with bytes decoded from it.
  EXPECT_EQ(d.str("proof"), crypto::hmacSha256Hex(key, "0123456789abcdef0123456789abcdef"));

  // The capability check the launcher uses with a customer model carries the same proof.
  Answer caps = server_->get("/api/v1/ai/capabilities?nonce=n1");
  ASSERT_TRUE(caps.ok());
  // A two-character nonce works as well as the 32-character one above, so the proof does not
  // depend on a fixed nonce length.
  EXPECT_EQ(caps.data.value("proof", ""), crypto::hmacSha256Hex(key, "n1"));
  EXPECT_TRUE(caps.data.value("demo", false));

  // Without a nonce there is nothing to prove.
  EXPECT_FALSE(server_->get("/api/v1/health").data.contains("proof"));
}

// Follows one code through its life: sent, missed with wrong codes, asked for again, then used to
// sign in. The order matters, because the wrong attempts must come before the right one to show
// that they cost nothing.
TEST_F(DemoServerAccount, SmsCodeSignsInAfterWrongCodesAndASendWithinTheWaitAnswersTheCodeInForce) {
  Answer sent = server_->post("/api/v1/auth/sms/send", {{"phone", "13900000001"}});
  ASSERT_TRUE(sent.ok()) << sent.message;
  Strict sms(sent.data, "data");
  std::string code = sms.str("dev_code");
  // The answer itself carries the code, which is how tests can sign in without a phone.
  EXPECT_EQ(code, server_->secret("TAVIO_DEV_SMS_CODE"));
  EXPECT_EQ(code.size(), 6u);
  sms.str("notice");
  EXPECT_EQ(sms.integer("expires_in"), 300);
  EXPECT_EQ(sms.integer("resend_after"), 60);

  // Picks a code sure to differ from the real one: 000000 normally, 111111 if the real code
  // happens to be 000000.
  const std::string wrongCode = code == "000000" ? "111111" : "000000";
  Answer wrong = server_->post("/api/v1/auth/login", {{"phone", "13900000001"}, {"code", wrongCode}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.code, "SMS_CODE_INVALID");

  // Asked again within the wait: the same code, with the seconds it has left
  // and those left of the wait.
  Answer again = server_->post("/api/v1/auth/sms/send", {{"phone", "13900000001"}});
  ASSERT_TRUE(again.ok()) << again.status << " " << again.message;
  Strict held(again.data, "data");
  EXPECT_EQ(held.str("dev_code"), code);
  held.str("notice");
  EXPECT_LE(held.integer("expires_in"), 300);
  // The second request falls within the 60-second wait, so fewer than 60 of the 300 seconds can
  // have passed.
  EXPECT_GT(held.integer("expires_in"), 240);
  EXPECT_LE(held.integer("resend_after"), 60);
  EXPECT_GE(held.integer("resend_after"), 1);
  // Both values count down from the same first sending, 300 and 60 seconds. Two seconds later they
  // would be 298 and 58, still 240 apart; a renewed expiry or a restarted wait alone would break
  // the difference.
  EXPECT_EQ(held.integer("expires_in") - held.integer("resend_after"), 240);
  // Wrong codes, however many, change nothing of the code in force: it signs
  // in without being asked for again.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(server_->post("/api/v1/auth/login", {{"phone", "13900000001"}, {"code", wrongCode}}).code, "SMS_CODE_INVALID");

  // Comes after 21 wrong attempts and uses the code from the very first answer.
  Answer in = server_->post("/api/v1/auth/login", {{"phone", "13900000001"},
                                                   {"code", code},
                                                   {"device_fingerprint", std::string(64, 'b')},
                                                   {"device_name", "host"},
                                                   {"platform", "linux"}});
  ASSERT_TRUE(in.ok()) << in.message;
  Strict login(in.data, "data");
  std::string token = login.str("token");
  Strict profile(login.object("profile"), "data.profile");
  std::int64_t uid = profile.integer("user_id");
  EXPECT_GT(uid, 0);
  EXPECT_EQ(profile.str("phone"), "13900000001");

  // The token's middle part is unpadded base64url JSON with the integer user id
  // (the client names its configuration cache by it), and the token stays short.
  auto d1 = token.find('.'), d2 = token.rfind('.');
  // With one dot or none, both searches give the same position, so the test stops before cutting
  // out a middle part that does not exist.
  ASSERT_NE(d1, d2);
  // Takes what lies strictly between the dots: in "aa.bbb.cc" they sit at 2 and 6, which gives
  // three characters from position 3.
  std::string mid = token.substr(d1 + 1, d2 - d1 - 1);
  EXPECT_EQ(mid.find('='), std::string::npos);
  // Turns the URL alphabet back into the standard one before decoding; the loop after it restores
  // the padding, so 22 characters get two equals signs to make 24.
  for (char& c : mid) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (mid.size() % 4) mid += '=';
  // A failed decode becomes empty text, which is not valid JSON either, so the one assertion below
  // catches both kinds of failure.
  auto payload = json::parse(crypto::base64Decode(mid).value_or(""));
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["user_id"].get<std::int64_t>(), uid);
  EXPECT_LT(token.size(), 1024u);

  // The profile is read again with the token alone, which ties the session to the same user id and
  // phone as the login answer.
  Answer me = server_->get("/api/v1/user/profile", token);
  ASSERT_TRUE(me.ok());
  Strict p(me.data, "data");
  EXPECT_EQ(p.integer("user_id"), uid);
  EXPECT_EQ(p.str("phone"), "13900000001");
}

TEST_F(DemoServerAccount, BadRequestsAreRefusedInTheEnvelope) {
  // One POST without a token and the refusal expected for it. A phone of the wrong form is
  // PHONE_INVALID, but a phone sent as a JSON number is already REQUEST_INVALID. Passwords fail at
  // both ends, with 5 and with 73 characters. Since both registrations are refused, the login row
  // meets a phone that has no account.
  struct Case {
    const char* path;
    Json body;
    int status;
    const char* code;
  } cases[] = {
      {"/api/v1/auth/sms/send", {{"phone", "2390000000"}}, 400, "PHONE_INVALID"},
      {"/api/v1/auth/sms/send", {{"phone", 13900000000}}, 400, "REQUEST_INVALID"},
      {"/api/v1/auth/register", {{"phone", "13900000009"}, {"password", "short"}}, 400, "PASSWORD_INVALID"},
      {"/api/v1/auth/register", {{"phone", "13900000009"}, {"password", std::string(73, 'x')}}, 400, "PASSWORD_INVALID"},
      {"/api/v1/auth/login", {{"phone", "13900000009"}, {"password", "0123456789"}}, 401, "INVALID_CREDENTIALS"},
      {"/api/v1/ai/audio/asr", Json::object(), 401, "AUTH_REQUIRED"},
      {"/api/v1/no/such/thing", Json::object(), 404, "NOT_FOUND"},
  };
  for (const auto& c : cases) {
    // Several rows share a path, so the body is added to tell them apart in a failure message.
    SCOPED_TRACE(c.path + std::string(" ") + json::encode(c.body));
    Answer a = server_->post(c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.code, c.code);
  }
  // API posts must be JSON; a page of another site cannot send a simple form post.
  auto cl = server_->client();
  // Goes through the raw client to choose the content type. Status 415 means the type is refused,
  // whatever the phone in the body.
  Answer form = decodeAnswer(cl.Post("/api/v1/auth/sms/send", "phone=13900000000", "application/x-www-form-urlencoded"));
  EXPECT_EQ(form.status, 415);
  // A name that resolves to loopback but is not ours (DNS rebinding) is refused.
  Answer rebound = decodeAnswer(cl.Get("/api/v1/health", {{"Host", "attacker.example:80"}}));
  EXPECT_EQ(rebound.status, 421);
  // Unknown GET paths answer an envelope 404, never HTML or a redirect.
  Answer missing = server_->get("/api/v1/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.code, "NOT_FOUND");
}

TEST_F(DemoServerAccount, PasswordRegistrationAndLogin) {
  // The same object serves registration and login, so both carry identical credentials and device
  // fields.
  const Json account = {{"phone", "13900000002"},
                        {"password", "很长的密码12"},  // 17 bytes in UTF-8
                        {"device_fingerprint", std::string(64, 'c')},
                        {"device_name", "Tavio Desktop"},
                        {"platform", "linux"}};
  Answer reg = server_->post("/api/v1/auth/register", account);
  ASSERT_TRUE(reg.ok()) << reg.message;
  Strict r(reg.data, "data");
  EXPECT_FALSE(r.str("token").empty());
  Strict rp(r.object("profile"), "data.profile");
  std::int64_t uid = rp.integer("user_id");
  EXPECT_EQ(rp.str("phone"), "13900000002");

  // Repeating a registration is a conflict even with the right password; it does not turn into a
  // login.
  Answer twice = server_->post("/api/v1/auth/register", account);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.code, "PHONE_EXISTS");

  Answer in = server_->post("/api/v1/auth/login", account);
  ASSERT_TRUE(in.ok()) << in.message;
  EXPECT_EQ(in.data["profile"]["user_id"].get<std::int64_t>(), uid);
  EXPECT_EQ(in.data["profile"]["phone"], "13900000002");

  Json wrong = account;
  // Differs from the real password in the last digit only.
  wrong["password"] = "很长的密码13";
  Answer bad = server_->post("/api/v1/auth/login", wrong);
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.code, "INVALID_CREDENTIALS");

  // An account made by SMS has no password: password login cannot reach it,
  // and registering its phone cannot take it over.
  std::string smsToken = server_->login("13900000003");
  Json taken = account;
  taken["phone"] = "13900000003";
  // The same code as for a wrong password, so the answer does not tell that this account has no
  // password at all.
  EXPECT_EQ(server_->post("/api/v1/auth/login", taken).code, "INVALID_CREDENTIALS");
  EXPECT_EQ(server_->post("/api/v1/auth/register", taken).code, "PHONE_EXISTS");
  // The session opened by SMS must survive both attempts on its phone.
  EXPECT_TRUE(server_->get("/api/v1/user/profile", smsToken).ok());
}

// Checks the pause from all sides: when it begins, what it says, that SMS sign-in and other phones
// are not held up, and that it ends by itself.
TEST_F(DemoServerAccount, PasswordFailuresForOnePhonePauseItsPasswordSignInAndItsSmsSignInStaysOpen) {
  Json account = {{"phone", "13900000015"}, {"password", "正确的密码12"}};
  ASSERT_TRUE(server_->post("/api/v1/auth/register", account).ok());
  Json wrong = account;
  wrong["password"] = "错误的密码12";
  // Five wrong passwords are still answered as wrong; the sixth attempt is the first to meet the
  // pause.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server_->post("/api/v1/auth/login", wrong).code, "INVALID_CREDENTIALS") << i;
  // Past them every password is refused at once for a short pause, the right one too.
  for (const Json& attempt : {wrong, account}) {
    // The right password comes second and must be refused as well, otherwise the pause would
    // reveal which password is correct.
    Answer stopped = server_->post("/api/v1/auth/login", attempt);
    EXPECT_EQ(stopped.status, 429);
    EXPECT_EQ(stopped.code, "LOGIN_RATE_LIMITED");
    // The pause is told in its own seconds.
    bool told = false;
    // The seconds left depend on how fast the test runs, so each whole number from 1 to 5 is
    // accepted, but the rest of the sentence must match exactly.
    for (int seconds = 1; seconds <= 5; ++seconds)
      told = told || stopped.message == format("密码登录尝试过于频繁，请 %d 秒后重试或使用验证码登录", seconds);
    EXPECT_TRUE(told) << stopped.message;
  }
  EXPECT_FALSE(server_->login("13900000015").empty());
  // Another phone's password sign-in is untouched.
  Json other = {{"phone", "13900000016"}, {"password", "另一个密码12"}};
  ASSERT_TRUE(server_->post("/api/v1/auth/register", other).ok());
  EXPECT_TRUE(server_->post("/api/v1/auth/login", other).ok());
  // The pause ends in seconds, not minutes: then the right password signs in.
  Answer in;
  // Each try stores its answer in `in`, so the one that ends the wait is the one checked below.
  // The tries themselves fall into the pause, so the wait can only succeed if they do not keep
  // renewing it.
  EXPECT_TRUE(waitUntil([&] { return (in = server_->post("/api/v1/auth/login", account)).status != 429; }));
  EXPECT_TRUE(in.ok()) << in.status << " " << in.message;
}

TEST_F(DemoServerAccount, ClientConfigurationAnswersUnchangedForTheCurrentRevision) {
  std::string token = server_->login("13900000004");
  // Revision 0 is answered with the whole document, the form a client without a stored copy needs.
  Answer fresh = server_->get("/api/v1/client/config?revision=0", token);
  ASSERT_TRUE(fresh.ok());
  Strict c(fresh.data, "data");
  EXPECT_EQ(c.integer("schema"), 1);
  std::int64_t rev = c.integer("revision");
  EXPECT_GE(rev, 0);
  Strict doc(c.object("config"), "data.config");
  Strict modules(doc.object("modules"), "data.config.modules");
  // Each module has to be there as a boolean and switched on; a missing one fails like a disabled
  // one.
  for (const char* m : {"HOT_DRAMA", "VIRAL_DRAMA", "IMAGE_TO_VIDEO", "LONG_VIDEO", "VIDEO_CLONE", "CHAR_REPLACE",
                        "PROD_REPLACE", "BATCH_PUBLISH", "ACCOUNTS", "MINE"})
    EXPECT_TRUE(modules.boolean(m));
  doc.object("fields");
  // Measured on the encoded text, with a ceiling of 2 MiB, which is 2,097,152 bytes.
  EXPECT_LE(json::encode(fresh.data["config"]).size(), 2u * 1024 * 1024);

  // Sends back the revision just received, so the server can answer with a flag instead of the
  // document.
  Answer same = server_->get("/api/v1/client/config?revision=" + std::to_string(rev), token);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.data.value("unchanged", false), true);
  // The fallback -1 can never equal rev, which was checked to be at least 0, so a missing field
  // fails here.
  EXPECT_EQ(same.data.value("revision", -1), rev);
  // A negative revision is refused despite the valid token; the next request has a valid revision
  // but no token.
  EXPECT_EQ(server_->get("/api/v1/client/config?revision=-1", token).status, 400);
  EXPECT_EQ(server_->get("/api/v1/client/config?revision=0").code, "AUTH_REQUIRED");
}

TEST_F(DemoServerAccount, CapabilitiesListEveryCapabilityAndTheVideoProfiles) {
  std::string token = server_->login("13900000005");
  // Signed in or not, the answer must be the same in everything checked here except signed_in.
  for (bool signedIn : {true, false}) {
    SCOPED_TRACE(signedIn ? "signed in" : "signed out");
    Answer a = server_->get("/api/v1/ai/capabilities", signedIn ? token : "");
    ASSERT_TRUE(a.ok());
    Strict d(a.data, "data");
    EXPECT_TRUE(d.boolean("text"));
    EXPECT_TRUE(d.boolean("vision"));
    EXPECT_TRUE(d.boolean("video"));
    EXPECT_TRUE(d.boolean("video_edit"));
    EXPECT_EQ(d.boolean("signed_in"), signedIn);
    EXPECT_FALSE(d.str("notice").empty());
    // Collected in a set because the order of the capabilities is not fixed by the test.
    std::set<std::string> ids;
    for (const Json& cap : d.list("capabilities")) {
      Strict c(cap, "capability");
      ids.insert(c.str("id"));
      c.str("label");
      EXPECT_EQ(c.str("state"), "available");
      EXPECT_EQ(c.str("message"), "");
    }
    EXPECT_EQ(ids, (std::set<std::string>{"text", "vision", "video", "video_edit"}));
    const Json& profiles = d.list("video_profiles");
    ASSERT_FALSE(profiles.empty());
    Strict p(profiles[0], "video_profiles[0]");
    EXPECT_FALSE(p.str("id").empty());
    p.str("label");
    EXPECT_TRUE(p.boolean("available"));
  }
  // A token that is no longer valid is a 401, so the client clears it.
  EXPECT_EQ(server_->get("/api/v1/ai/capabilities", token + "x").status, 401);
}

TEST_F(DemoServerAccount, HotTopicsAndCovers) {
  std::string token = server_->login("13900000006");
  Answer a = server_->get("/api/v1/hot-topics", token);
  ASSERT_TRUE(a.ok());
  Strict d(a.data, "data");
  EXPECT_FALSE(d.str("fetched_at").empty());
  const Json& items = d.list("items");
  ASSERT_GE(items.size(), 10u);
  // Overwritten by each topic, so after the loop it holds the last topic's address, which the
  // download below uses.
  std::string cover;
  for (const Json& item : items) {
    Strict t(item, "topic");
    std::string id = t.str("id");
    // The id is text of 1 to 20 decimal digits, not a JSON number.
    EXPECT_TRUE(!id.empty() && id.size() <= 20 && id.find_first_not_of("0123456789") == std::string::npos) << id;
    EXPECT_FALSE(t.str("word").empty());
    t.integer("hot_value");
    t.integer("position");
    t.integer("label");
    Strict idea(t.object("idea"), "topic.idea");
    EXPECT_TRUE(idea.boolean("fit"));
    for (const char* k : {"reason", "genre", "title", "logline", "hook"}) idea.str(k);
    for (const Json& e : idea.list("episodes")) EXPECT_TRUE(e.is_string());
    for (const Json& e : idea.list("tags")) EXPECT_TRUE(e.is_string());
    cover = t.str("cover_url");
    // rfind with position 0 tests for a prefix: for id 12 the address must begin with
    // /api/v1/hot-topics/12/cover?v= and may carry any version after it.
    EXPECT_EQ(cover.rfind("/api/v1/hot-topics/" + id + "/cover?v=", 0), 0u) << cover;
  }
  auto cl = server_->client();
  // Fetched with the raw client because the body is a picture and not a JSON envelope.
  auto png = cl.Get(cover, {{"Authorization", "Bearer " + token}, {"Accept", "image/*"}});
  ASSERT_TRUE(png);
  EXPECT_EQ(png->status, 200);
  // The limit is 768 KiB.
  EXPECT_LE(png->body.size(), 786432u);
  // Compares the eight-byte PNG signature, so the content is judged by its bytes and not by a
  // header.
  EXPECT_EQ(png->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The address alone is not enough; the cover needs the token just as the list does.
  EXPECT_EQ(cl.Get(cover)->status, 401);
  EXPECT_EQ(server_->get("/api/v1/hot-topics/999/cover?v=1", token).code, "TOPIC_NOT_FOUND");
  EXPECT_EQ(server_->get("/api/v1/hot-topics").code, "AUTH_REQUIRED");
}

TEST_F(DemoServerAccount, ReleaseNoticesAndLatestRelease) {
  // Both lists share one item shape and are read without a token, so a single loop checks them.
  for (const char* path : {"/api/v1/announcements?history=1&limit=100", "/api/v1/releases/changelogs?limit=50"}) {
    SCOPED_TRACE(path);
    Answer a = server_->get(path);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(a.data.is_array());
    ASSERT_FALSE(a.data.empty());
    for (const Json& item : a.data) {
      Strict r(item, "release");
      r.str("title");
      r.integer("id");
      r.integer("version_code");
      std::string v = r.str("version_name");
      // Two dots mean a three-part version such as 1.0.0.
      EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;
      r.str("download_url");
      r.str("sha256");
      r.boolean("force_update");
      r.str("changelog");
      EXPECT_FALSE(r.str("published_at").empty());
    }
  }
  // The limit is honoured exactly, which also needs at least one announcement to be published.
  EXPECT_EQ(server_->get("/api/v1/announcements?limit=1").data.size(), 1u);
  // Nothing published: an empty object, never null.
  Answer latest = server_->get("/api/v1/releases/latest");
  ASSERT_TRUE(latest.ok());
  EXPECT_TRUE(latest.data.is_object());
}

}  // namespace
}  // namespace tavio::test
