/*
 * Runs loadOrCreateDemoSecrets on temporary folders and looks at both the returned values and the
 * demo-secrets.json left behind. The first call creates the file, later calls return what it
 * holds, missing values are filled in, and a file that does not parse or holds a bad value is
 * refused and left untouched.
 */
#include "runtime/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.h"
#include "test_env.h"

using namespace tavio;
using namespace tavio::runtime;

namespace {

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// True for an empty string as well, so the callers check the length separately.
bool allOf(const std::string& s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

}  // namespace

TEST(DemoSecrets, MadeOnceWithPrivateModeAndReadBackLater) {
  auto dir = test::tempDir("secrets");
  auto first = loadOrCreateDemoSecrets(dir);
  ASSERT_TRUE(first) << first.error().message();
  const auto file = dir / "demo-secrets.json";
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(first->jwtSecret.size(), 29u);
  EXPECT_TRUE(allOf(first->jwtSecret, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"));
  EXPECT_EQ(first->smsCode.size(), 6u);
  EXPECT_TRUE(allOf(first->smsCode, "0123456789"));
  EXPECT_EQ(first->healthKey.size(), 64u);
  EXPECT_TRUE(allOf(first->healthKey, "0123456789abcdef"));

  auto doc = json::parse(test::readFile(file));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["TAVIO_JWT_SECRET"], first->jwtSecret);
  EXPECT_EQ((*doc)["TAVIO_DEV_SMS_CODE"], first->smsCode);
  EXPECT_EQ((*doc)["TAVIO_HEALTH_KEY"], first->healthKey);

  const std::string bytes = test::readFile(file);
  auto again = loadOrCreateDemoSecrets(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->jwtSecret, first->jwtSecret);
  EXPECT_EQ(again->smsCode, first->smsCode);
  EXPECT_EQ(again->healthKey, first->healthKey);
  // Equal bytes show that reading a complete file back does not change its content.
  EXPECT_EQ(test::readFile(file), bytes);

  // A fresh installation gets its own values.
  auto other = loadOrCreateDemoSecrets(test::tempDir("secrets"));
  ASSERT_TRUE(other);
  // The SMS code is not compared, because two installations can draw the same six digits by
  // chance.
  EXPECT_NE(other->jwtSecret, first->jwtSecret);
  EXPECT_NE(other->healthKey, first->healthKey);
}

TEST(DemoSecrets, KeepsWhatTheFileHoldsAndFillsTheRest) {
  auto dir = test::tempDir("secrets");
  const auto file = dir / "demo-secrets.json";
  // Only one of the three values is present, next to a key the loader does not know, and the mode
  // is wider than it should be after loading.
  test::writeFile(file, R"({"TAVIO_JWT_SECRET":"kept-signing-key-0123","other":"x"})");
  ::chmod(file.c_str(), 0644);
  auto s = loadOrCreateDemoSecrets(dir);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->jwtSecret, "kept-signing-key-0123");
  EXPECT_EQ(s->smsCode.size(), 6u);
  EXPECT_EQ(s->healthKey.size(), 64u);
  EXPECT_EQ(modeOf(file), 0600u);
  auto doc = json::parse(test::readFile(file));
  ASSERT_TRUE(doc);
  // The file is rewritten with the new values, and unknown keys have to survive that.
  EXPECT_EQ((*doc)["other"], "x");
  EXPECT_EQ((*doc)["TAVIO_HEALTH_KEY"], s->healthKey);
}

TEST(DemoSecrets, RefusesAnUnreadableFileAndLeavesItAsItIs) {
  // A missing value is filled in, but one that is present and wrong is an error: a number, an
  // empty key, five digits instead of six, a secret that is too short. The last row is a valid
  // object followed by a second one, so trailing content is refused too.
  const char* rows[] = {
      "not json",
      "[]",
      R"({"TAVIO_JWT_SECRET":5})",
      R"({"TAVIO_HEALTH_KEY":""})",
      R"({"TAVIO_DEV_SMS_CODE":"12345"})",
      R"({"TAVIO_JWT_SECRET":"short"})",
      R"({"TAVIO_JWT_SECRET":"kept-signing-key-0123"} {})",
  };
  for (const char* bytes : rows) {
    auto dir = test::tempDir("secrets");
    const auto file = dir / "demo-secrets.json";
    test::writeFile(file, bytes);
    auto s = loadOrCreateDemoSecrets(dir);
    ASSERT_FALSE(s) << bytes;
    EXPECT_EQ(s.error().message(), "本地 Demo 服务密钥文件无效：" + file.string()) << bytes;
    EXPECT_EQ(test::readFile(file), bytes);
  }
}
