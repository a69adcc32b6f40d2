// The published client configuration: fetching per token, the per-user
// cache file, module switches and the field rules on project settings.
#include <gtest/gtest.h>

#include "apiclient/cloud.h"
#include "cloud_fixtures.h"
#include "cloud_harness.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/files.h"

namespace tavio::apiclient {
namespace {

using cloudtest::CloudHarness;
using cloudtest::dataEnvelope;
using cloudtest::FakeCloud;
using cloudtest::testCerts;

// Builds a client that accepts the CA of the test certificates and sends its requests to the fake
// server's base address. It comes as a shared pointer because the harness takes one; a test with
// two harnesses makes two clients against the same fake.
std::shared_ptr<Client> clientFor(const FakeCloud& f) {
  return std::make_shared<Client>(*Client::NewWithPrivateCA(f.base(), testCerts().ca.pem()));
}

// The rules most tests here work with, chosen so that each kind of rule meets an awkward case:
// duration_seconds has both a fixed value and a default, parallel is fixed to a fraction, and
// shot_generation_duration and replace_start_seconds carry rules that the project settings do not
// apply. Changing a number here changes the expected results in CloudRules as well.
const char* kDoc = R"({"modules":{"LONG_VIDEO":false,"HOT_DRAMA":true},"fields":{
  "img-to-video":{"duration":{"min":4,"max":30,"default":8},"ratio":{"options":["9:16","16:9"]},
                  "quality":{"fixed":"high"},"count":{"options":[5]},"title":{"default":"新项目"},
                  "shot_generation_duration":{"fixed":1},"replace_start_seconds":{"default":2}},
  "drama-video":{"duration_seconds":{"fixed":30,"default":15},"template_id":{"default":"t1"},"parallel":{"fixed":2.5},
                 "generation_mode":{"default":true}}}})";

// The document is pasted in as raw JSON, not as a quoted string, so doc must itself be valid JSON.
// An object such as "{}" gives a valid configuration without rules.
std::string configAnswer(std::int64_t revision, const std::string& doc) {
  return dataEnvelope(R"({"schema":1,"revision":)" + std::to_string(revision) + R"(,"config":)" + doc + "}");
}

// No token is set, so the refresh succeeds with an empty document at revision 0 instead of
// reporting an error, and sends no request. Without a document no module counts as switched off.
TEST(CloudConfig, SignedOutAsksNothing) {
  FakeCloud fake;
  CloudHarness h(true, clientFor(fake));
  auto r = h.cloud.RefreshCloudConfig();
  ASSERT_TRUE(r);
  EXPECT_EQ(json::encode(toJson(*r)), R"({"schema":1,"revision":0,"config":{}})");
  EXPECT_TRUE(fake.seen().empty());
  EXPECT_TRUE(h.cloud.cloudModuleEnabled("long-video"));
}

// Follows one user through two harnesses that stand for two starts of the program. The steps build
// on each other: the first harness writes the cache, and the second must find it before the
// "unchanged", failing and invalid answers can fall back on revision 3.
TEST(CloudConfig, CachedPerServerAndUserAndRevisionKept) {
  FakeCloud fake;
  CloudHarness h(true, clientFor(fake));
  h.setToken(cloudtest::tokenFor(42));
  fake.on("GET", "/api/v1/client/config", FakeCloud::Answer{200, configAnswer(3, kDoc)});
  auto first = h.cloud.RefreshCloudConfig();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->revision, 3);
  // Nothing is cached yet, so the request names revision 0.
  EXPECT_EQ(fake.last("GET", "/api/v1/client/config")->target, "/api/v1/client/config?revision=0");
  // "cloud-config-" + 24 hex digits of SHA-256(server, NUL, user id).
  auto cache = h.cloud.cloudCacheFile(h.token());
  // The NUL is added as a single char because a zero byte inside a string literal would end the
  // text there. Twelve digest bytes give the 24 hex digits of the name.
  EXPECT_EQ(cache.filename().string(), "cloud-config-" + crypto::hex(crypto::sha256(std::string("https://cloud.test") + '\0' + "42").substr(0, 12)) + ".json");
  ASSERT_TRUE(std::filesystem::exists(cache));
  // The document spells the module LONG_VIDEO while callers ask for "long-video", so the lookup
  // has to bridge both case and separator. A module the document does not mention, like
  // "unknown-view" below, stays enabled.
  EXPECT_FALSE(h.cloud.cloudModuleEnabled("long-video"));
  EXPECT_TRUE(h.cloud.cloudModuleEnabled("hot-drama"));
  EXPECT_TRUE(h.cloud.cloudModuleEnabled("unknown-view"));

  // The next start: the cache names the revision, and "unchanged" keeps the cached document.
  CloudHarness next(true, clientFor(fake));
  // Sharing the directory is what lets the second harness see the first one's cache. It has to be
  // set before the refresh, which reads the cached revision to build its request.
  next.configDir = h.configDir;
  next.setToken(h.token());
  fake.on("GET", "/api/v1/client/config", FakeCloud::Answer{200, dataEnvelope(R"({"schema":1,"revision":3,"unchanged":true})")});
  auto again = next.cloud.RefreshCloudConfig();
  ASSERT_TRUE(again);
  EXPECT_EQ(fake.last("GET", "/api/v1/client/config")->target, "/api/v1/client/config?revision=3");
  EXPECT_EQ(again->revision, 3);
  // The answer said unchanged and carried no document. The caller gets the full cached document
  // instead, with the flag cleared, and so need not treat this case separately.
  EXPECT_FALSE(again->unchanged);
  EXPECT_FALSE(next.cloud.cloudModuleEnabled("long-video"));

  // A failed request is silent: the cached document stands in.
  fake.on("GET", "/api/v1/client/config", FakeCloud::Answer{500, "oops"});
  // The result is a success even though the server answered 500, so a caller cannot tell from it
  // that the request failed.
  auto failed = next.cloud.RefreshCloudConfig();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->revision, 3);
  // An invalid answer is not taken and not cached.
  fake.on("GET", "/api/v1/client/config", FakeCloud::Answer{200, dataEnvelope(R"({"schema":2,"revision":9,"config":{}})")});
  EXPECT_EQ(next.cloud.RefreshCloudConfig()->revision, 3);
  // Nor is one without its schema or its document: the operators' switches
  // and the cache stay as they were.
  std::string cachedBytes = *files::readFile(cache, 1 << 20);
  // Every body offers revision 9, higher than the cached 3, so a check of the revision alone would
  // accept them all. Each round tests the returned revision, the module switch and the bytes of
  // the cache file, since a refused answer must leave all three alone.
  for (std::string body : {R"({"revision":9,"config":{}})", R"({"schema":1,"revision":9})",
                           R"({"schema":1,"revision":9,"config":null})", R"({"revision":9})"}) {
    fake.on("GET", "/api/v1/client/config", FakeCloud::Answer{200, dataEnvelope(body)});
    auto r = next.cloud.RefreshCloudConfig();
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->revision, 3) << body;
    EXPECT_FALSE(next.cloud.cloudModuleEnabled("long-video")) << body;
    EXPECT_EQ(*files::readFile(cache, 1 << 20), cachedBytes) << body;
  }
  // Another user has another cache file.
  EXPECT_NE(next.cloud.cloudCacheFile(cloudtest::tokenFor(43)), cache);
}

TEST(CloudConfig, TokenWithoutUserIDHasNoCacheFile) {
  // Zero means "no user id". It covers tokens with the wrong number of parts as well as payloads
  // whose id is zero or negative, so a caller only has to compare with 0.
  for (std::string bad : {std::string("opaque-token"), std::string("a.b.c.d"), cloudtest::tokenFor(0),
                          cloudtest::tokenFor(-1), std::string("x.eyJ1c2VyX2lkIjo1LjB9.y")})
    EXPECT_EQ(tokenUserID(bad), 0) << bad;
  // The surplus closing brace after the added claim spoils the payload, and the id 5 that stands
  // before it is not salvaged. The next line adds the same claim without the brace and gets 5.
  EXPECT_EQ(tokenUserID(cloudtest::tokenFor(5, R"(,"phone":"1"})" + std::string(""))), 0) << "broken JSON";
  EXPECT_EQ(tokenUserID(cloudtest::tokenFor(5, R"(,"phone":"1")")), 5);

  FakeCloud fake;
  CloudHarness h(true, clientFor(fake));
  h.setToken("opaque-token");
  fake.on("GET", "/api/v1/client/config", FakeCloud::Answer{200, configAnswer(2, "{}")});
  EXPECT_TRUE(h.cloud.cloudCacheFile(h.token()).empty());
  // A token without a user id still gets its configuration, revision 2 here. Only the cache is
  // skipped: the file path is empty, the request names revision 0 and the directory stays empty.
  EXPECT_EQ(h.cloud.RefreshCloudConfig()->revision, 2);
  EXPECT_EQ(fake.last("GET", "/api/v1/client/config")->target, "/api/v1/client/config?revision=0");
  EXPECT_TRUE(std::filesystem::is_empty(h.configDir));
}

// The token can change while a request is under way. An answer fetched for the old token must then
// be dropped, or a signed-out program would go on applying the former user's rules.
TEST(CloudConfig, SignOutDuringARefreshKeepsNothing) {
  FakeCloud fake;
  CloudHarness h(true, clientFor(fake));
  h.setToken(cloudtest::tokenFor(42));
  // The handler clears the token while RefreshCloudConfig waits for its answer, which places the
  // sign-out between sending and receiving. The answer itself is valid, so only the changed token
  // can be the reason for returning revision 0.
  fake.on("GET", "/api/v1/client/config", [&](const httplib::Request&) {
    h.setToken("");
    return FakeCloud::Answer{200, configAnswer(4, kDoc)};
  });
  auto r = h.cloud.RefreshCloudConfig();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->revision, 0);
  EXPECT_FALSE(h.cloud.keptCloudConfig());
}

// Gives each test a signed-in harness that has already fetched kDoc, so the rule lookups can run
// without another request.
class CloudRules : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.on("GET", "/api/v1/client/config", FakeCloud::Answer{200, configAnswer(1, kDoc)});
    h.setToken(cloudtest::tokenFor(1));
    // The answer and the token must both be in place before this refresh. A fatal failure here
    // keeps the test body from running against missing rules.
    ASSERT_TRUE(h.cloud.RefreshCloudConfig());
  }
  // Must stay declared before h: members are initialised in order of declaration, and the
  // initialiser of h already uses fake.
  FakeCloud fake;
  CloudHarness h{true, clientFor(fake)};
};

// The last argument decides whether a rule's default may be used. A fixed value applies either
// way, so duration_seconds gives 30 and not its default of 15, while template_id gives "t1" only
// when the flag is true. Where no rule supplies a value of the right type, the caller's fallback
// comes back.
TEST_F(CloudRules, TypedValues) {
  EXPECT_EQ(h.cloud.cloudInt("drama-video", "duration_seconds", 10, false), 30);
  EXPECT_EQ(h.cloud.cloudInt("drama-video", "duration_seconds", 10, true), 30);
  EXPECT_EQ(h.cloud.cloudInt("drama-video", "parallel", 1, true), 1) << "2.5 is no integer";
  EXPECT_EQ(h.cloud.cloudString("drama-video", "template_id", "none", false), "none");
  EXPECT_EQ(h.cloud.cloudString("drama-video", "template_id", "none", true), "t1");
  EXPECT_TRUE(h.cloud.cloudBool("drama-video", "generation_mode", false, true));
  EXPECT_EQ(h.cloud.cloudInt("video-clone", "shot_generation_duration", 5, true), 5);
  // Another token voids the kept document at once.
  h.setToken(cloudtest::tokenFor(2));
  // No refresh has run for the new token, so the lookup returns the fallback 10 rather than the
  // former user's 30, and the module switched off before is enabled again.
  EXPECT_EQ(h.cloud.cloudInt("drama-video", "duration_seconds", 10, false), 10);
  EXPECT_TRUE(h.cloud.cloudModuleEnabled("long-video"));
}

TEST_F(CloudRules, ProjectSettings) {
  struct Case {
    const char* category;
    const char* settings;
    bool creating;
    const char* want;  // result, or the error text after "!"
  };
  // Fixed values are written in both modes, defaults only when creating and only for fields the
  // caller left out: duration 12 stays, while an absent one becomes 8. The count option 5 accepts
  // 5.0 but neither "5" nor null. A shot_generation_duration of 99 survives its fixed value of 1.
  // Empty text counts as an empty object, but an array, null or anything after the first object is
  // refused. A category without rules passes its settings through.
  const Case cases[] = {
      {"img-to-video", "", true, R"({"duration":8,"quality":"high","title":"新项目"})"},
      {"img-to-video", R"({"duration":12,"z":1,"a":2})", true, R"({"a":2,"duration":12,"quality":"high","title":"新项目","z":1})"},
      {"img-to-video", R"({"duration":12})", false, R"({"duration":12,"quality":"high"})"},
      {"img-to-video", R"({"duration":31})", false, "!项目参数 duration 已超出当前允许范围，请打开设置修改"},
      {"img-to-video", R"({"duration":"8"})", false, R"({"duration":"8","quality":"high"})"},  // ranges bind numbers only
      {"img-to-video", R"({"ratio":"1:1"})", false, "!项目参数 ratio 已超出当前允许范围，请打开设置修改"},
      {"img-to-video", R"({"ratio":"16:9","count":5.0})", false, R"({"count":5.0,"quality":"high","ratio":"16:9"})"},
      {"img-to-video", R"({"count":"5"})", false, "!项目参数 count 已超出当前允许范围，请打开设置修改"},
      {"img-to-video", R"({"count":null})", false, "!项目参数 count 已超出当前允许范围，请打开设置修改"},
      {"img-to-video", R"({"shot_generation_duration":99})", false, R"({"quality":"high","shot_generation_duration":99})"},
      {"img-to-video", "[1]", false, "!项目参数无效"},
      {"img-to-video", "null", false, "!项目参数无效"},
      {"img-to-video", R"({"a":1} {})", false, "!项目参数无效"},
      {"long-video", R"({"x":1})", false, "!此模块已由运维停用"},
      {"char-replace", R"({"x":1})", true, R"({"x":1})"},
  };
  for (const auto& c : cases) {
    auto r = h.cloud.projectCloudSettings(c.category, c.settings, c.creating);
    if (c.want[0] == '!') {
      ASSERT_FALSE(r) << c.settings;
      EXPECT_EQ(r.error().message(), c.want + 1) << c.settings;
    } else {
      ASSERT_TRUE(r) << c.settings << ": " << r.error().message();
      // Both texts are parsed before they are compared, so a difference in spacing alone does not
      // fail the case.
      auto got = json::parse(*r), want = json::parse(c.want);
      EXPECT_EQ(*got, *want) << c.settings << " gave " << *r;
    }
  }
  // When creating, the replacement range keeps its own defaults out.
  auto created = h.cloud.projectCloudSettings("img-to-video", "{}", true);
  // The rule does have a default of 2, yet creating from an empty object must not add it. A value
  // the caller set is kept, as the next check shows.
  EXPECT_EQ(created->find("replace_start_seconds"), std::string::npos);
  EXPECT_NE(h.cloud.projectCloudSettings("img-to-video", R"({"replace_start_seconds":1})", false)->find("replace_start_seconds"),
            std::string::npos);
}

// Numbers compare by value, so 5.0 matches the option 5, but the string "5" does not. Objects and
// arrays are refused even by a rule without any limits, while a plain true passes that same rule.
TEST(CloudValues, OptionsCompareTypeAndValue) {
  CloudFieldRule five;
  five.options = {Json(5)};
  EXPECT_TRUE(cloudValueAllowed(Json(5.0), five));
  EXPECT_FALSE(cloudValueAllowed(Json("5"), five));
  EXPECT_FALSE(cloudValueAllowed(Json::object(), CloudFieldRule{}));
  EXPECT_FALSE(cloudValueAllowed(Json::array(), CloudFieldRule{}));
  EXPECT_TRUE(cloudValueAllowed(Json(true), CloudFieldRule{}));
  CloudFieldRule range;
  range.min = 1;
  range.max = 2;
  EXPECT_TRUE(cloudValueAllowed(Json(1.5), range));
  EXPECT_FALSE(cloudValueAllowed(Json(2.01), range));
  EXPECT_TRUE(cloudValueAllowed(Json("text ignores ranges"), range));
  // A document that does not decode gives no rules and no switches.
  EXPECT_FALSE(decodeCloudDocument(Json::parse(R"({"modules":{"MINE":"no"}})")));
  // One bound of the wrong type rejects the whole document, not just its own rule. A document with
  // neither modules nor fields, as in the next line, still decodes.
  EXPECT_FALSE(decodeCloudDocument(Json::parse(R"({"fields":{"s":{"k":{"min":"1"}}}})")));
  EXPECT_TRUE(decodeCloudDocument(Json::parse(R"({"nodes":{"x":{"label":"y"}}})")));
}

}  // namespace
}  // namespace tavio::apiclient
