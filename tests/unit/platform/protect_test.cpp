/*
 * Exercises sealing and opening of data with a key file kept in the user's data folder. The
 * fixture points that folder at a fresh temporary one and turns the desktop keyring off, so the
 * first seal in a test creates the key. The tests then alter the sealed bytes, the key file or the
 * environment and check which error comes back: sealing reports that protection is unavailable,
 * while opening reports that it failed. The last test lets several processes create the first key
 * together.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/id.h"
#include "env_guard.h"
#include "platform/protect.h"
#include "test_env.h"

namespace tavio::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own data folder, so its key is made fresh.
class Protect : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = test::tempDir("data");
    env_.set("XDG_DATA_HOME", data_.string());
    env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);  // no desktop keyring: the key file seals
  }
  fs::path keyFile() const { return data_ / "TavioAIDrama/keys/data-protection.key"; }
  // Uses lstat so that a symbolic link would be judged by itself and not by its target. The mask
  // also keeps the setuid, setgid and sticky bits, so a stray one would fail the comparison.
  static mode_t modeOf(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path data_;
  // Restores the variables when the fixture is destroyed, after each test.
  test::EnvGuard env_;
};

TEST_F(Protect, RoundTripsAndTagsTheProtector) {
  // The 10 given for the binary text is its full length; without it the leading NUL would make the
  // string empty.
  for (const std::string& plain : {std::string(), std::string("x"), std::string("\0\xff binary\n", 10),
                                  std::string(100000, 'z')}) {
    auto sealed = protectData(plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    // The fifth byte is the length of the protector's name, 7 for "keyfile".
    EXPECT_EQ(sealed->substr(0, 5), std::string("TVP1\x07", 5));
    EXPECT_EQ(protectorOf(*sealed), "keyfile");
    // A seal adds 40 bytes to the text, so an empty text gives 40 and "x" gives 41.
    EXPECT_EQ(sealed->size(), 4 + 1 + 7 + 12 + plain.size() + 16);
    // Short texts are left out: an empty one is found in every string, and a single byte can turn
    // up in the sealed data by chance.
    if (plain.size() > 8) {
      EXPECT_EQ(sealed->find(plain.substr(0, 8)), std::string::npos);
    }
    auto opened = unprotectData(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
  auto a = protectData("same");
  auto b = protectData("same");
  EXPECT_NE(*a, *b) << "every seal takes a fresh nonce";
}

TEST_F(Protect, KeyFolderAndFileArePrivateToTheUser) {
  // The first seal creates both the folder and the key that the checks below inspect.
  ASSERT_TRUE(protectData("s"));
  EXPECT_EQ(keyFilePath()->string(), keyFile().string());
  EXPECT_EQ(modeOf(keyFile().parent_path()), 0700u);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  struct stat st{};
  ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_size, 32);
  // Nothing else is left in the key folder (no temporary file).
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(keyFile().parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  // A folder that others may enter is closed again on the next use.
  fs::permissions(keyFile().parent_path(), fs::perms(0755));
  // No new key is needed here, so this shows that the folder mode is put right on ordinary use
  // too, not just at creation.
  ASSERT_TRUE(protectData("s"));
  EXPECT_EQ(modeOf(keyFile().parent_path()), 0700u);
}

TEST_F(Protect, AnyChangedByteIsRefused) {
  auto sealed = protectData("the secret text");
  ASSERT_TRUE(sealed);
  // Going through every position covers the marker, the name length and the name as well as the
  // encrypted part. Flipping the lowest bit changes any byte; at index 4, for example, the length
  // 7 becomes 6.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] ^= 0x01;
    auto r = unprotectData(bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(is(r.error(), ErrUnprotectFailed)) << r.error().message();
  }
  // The cuts end at nothing, inside the marker, right after the name, and at 39 bytes, one short
  // of the smallest possible seal.
  for (size_t n : {size_t(0), size_t(3), size_t(12), size_t(12 + 12 + 15)}) {
    auto r = unprotectData(sealed->substr(0, n));
    ASSERT_FALSE(r) << "cut to " << n;
    EXPECT_TRUE(is(r.error(), ErrUnprotectFailed));
  }
  std::string other = *sealed;
  // The substitute also has 7 letters, so the length byte still fits and the name can be read. The
  // refusal therefore concerns the name itself, not a broken layout.
  other.replace(5, 7, "another");
  auto r = unprotectData(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(protectorOf(other), "another");
  EXPECT_TRUE(is(r.error(), ErrUnprotectFailed));
}

TEST_F(Protect, AnotherKeyOrAMissingKeyCannotOpen) {
  auto sealed = protectData("secret");
  ASSERT_TRUE(sealed);
  // The key of another account (or machine) in its place.
  test::writeFile(keyFile(), randomBytes(32));
  // A key readable by others is refused as well, so the mode is set to leave the different key
  // bytes as the reason for the failure.
  fs::permissions(keyFile(), fs::perms(0600));
  auto r = unprotectData(*sealed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrUnprotectFailed));

  // The key gone: opening fails and changes nothing; sealing makes a new key.
  fs::remove(keyFile());
  r = unprotectData(*sealed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrUnprotectFailed));
  // Opening must not create a key: a fresh one could not open the old seal anyway.
  EXPECT_FALSE(fs::exists(keyFile()));
  auto again = protectData("secret");
  ASSERT_TRUE(again);
  EXPECT_TRUE(unprotectData(*again));
  // The new key does not bring back data sealed under the lost one.
  EXPECT_FALSE(unprotectData(*sealed));
}

TEST_F(Protect, UnsafeKeyFilesAreRefused) {
  ASSERT_TRUE(protectData("s"));
  const std::string goodKey = test::readFile(keyFile());
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; the key path and
    // good bytes come in as arguments.
    void (*spoil)(const fs::path& key, const std::string& good);
  };
  const Case cases[] = {
      {"readable by others",
       [](const fs::path& k, const std::string&) { fs::permissions(k, fs::perms(0644)); }},
      {"wrong size",
       [](const fs::path& k, const std::string& good) {
         // One extra byte makes 33 where 32 are expected; the mode is then set again so that only
         // the size is wrong.
         test::writeFile(k, good + "x");
         fs::permissions(k, fs::perms(0600));
       }},
      {"a symbolic link",
       [](const fs::path& k, const std::string& good) {
         // The target lies outside the key folder and holds the good key with the right mode, so
         // the link itself is the only thing left to refuse.
         fs::path elsewhere = k.parent_path().parent_path() / "elsewhere.key";
         test::writeFile(elsewhere, good);
         fs::permissions(elsewhere, fs::perms(0600));
         fs::remove(k);
         fs::create_symlink(elsewhere, k);
       }},
      {"a folder", [](const fs::path& k, const std::string&) {
         fs::remove(k);
         fs::create_directory(k);
       }},
  };
  // Each round removes whatever the previous one left, including a folder or a link, before
  // writing the key. Writing through a leftover link would change its target instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Seal with the good key first, then spoil it.
    fs::remove_all(keyFile());
    test::writeFile(keyFile(), goodKey);
    fs::permissions(keyFile(), fs::perms(0600));
    auto sealed = protectData("secret");
    ASSERT_TRUE(sealed);
    c.spoil(keyFile(), goodKey);
    auto p = protectData("x");
    ASSERT_FALSE(p);
    EXPECT_TRUE(is(p.error(), ErrProtectUnavailable));
    auto u = unprotectData(*sealed);
    ASSERT_FALSE(u);
    EXPECT_TRUE(is(u.error(), ErrUnprotectFailed));
  }
}

TEST_F(Protect, NoDataFolderMeansNoProtection) {
  // Both must go, since HOME is the fallback. This is the second change to the data variable in
  // this guard; undoing changes in reverse order still ends at the value from before the test.
  env_.set("XDG_DATA_HOME", std::nullopt).set("HOME", std::nullopt);
  auto p = protectData("x");
  ASSERT_FALSE(p);
  EXPECT_TRUE(is(p.error(), ErrProtectUnavailable));
  EXPECT_FALSE(keyFilePath().has_value());
}

TEST_F(Protect, ProcessesRacingForTheFirstKeyShareOne) {
  const int kProcs = 6;
  fs::path out = test::tempDir("race");
  std::vector<pid_t> kids;
  // No key exists yet, so each child may find it missing and try to create it.
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = protectData("secret " + std::to_string(i));
      // Children report through their exit status, because a gtest failure recorded in a child
      // would not reach the parent.
      if (!s) _exit(1);
      test::writeFile(out / std::to_string(i), *s);
      _exit(0);
    }
    kids.push_back(pid);
  }
  // Every child must have finished before the parent reads the files they wrote.
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(k, &status, 0), k);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The parent opens all results with the one key file that remains. Had a child sealed with a key
  // that was later replaced, its text would fail here.
  for (int i = 0; i < kProcs; ++i) {
    auto opened = unprotectData(test::readFile(out / std::to_string(i)));
    ASSERT_TRUE(opened) << "process " << i << ": " << opened.error().message();
    EXPECT_EQ(*opened, "secret " + std::to_string(i));
  }
}

}  // namespace
}  // namespace tavio::platform
