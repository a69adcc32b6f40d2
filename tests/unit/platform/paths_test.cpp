/*
 * Checks path cleaning, which works on the text alone, and folder creation, which is tried on a
 * real temporary tree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/paths.h"
#include "test_env.h"

namespace tavio::paths {
namespace {

TEST(PathClean, LexicalRules) {
  // Leading parent steps survive in a relative path, so ../../a/../b becomes ../../b, but at the
  // root they vanish, so /../x becomes /x.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a", "a"},
      {"a/", "a"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"/", "/"},
      {"//", "/"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"/tmp//cfg/./", "/tmp/cfg"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(clean(in), want) << "clean(\"" << in << "\")";
}

TEST(MkdirAll, MakesParentsWithTheModeAndRefusesAFile) {
  // The process mask is fixed because it cuts bits from new folders: 0755 stays whole under 022
  // but would shrink to 0700 under 077.
  mode_t old = ::umask(022);
  fs::path root = test::tempDir("mkdir");
  fs::path deep = root / "a/b/c/";
  ASSERT_TRUE(mkdirAll(deep, 0755));
  EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
  struct stat st{};
  ASSERT_EQ(::stat((root / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(mkdirAll(deep, 0755)) << "an existing folder is no error";

  test::writeFile(root / "file", "x");
  auto st2 = mkdirAll(root / "file/sub", 0755);
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().message().find("file: Not a directory"), std::string::npos) << st2.error().message();
  EXPECT_FALSE(mkdirAll(root / "file", 0755));
  // The explicit length of 8 keeps the embedded NUL and the text after it; without it the string
  // would end at "bad".
  EXPECT_FALSE(mkdirAll(std::string("bad\0name", 8), 0755));
  ::umask(old);
}

}  // namespace
}  // namespace tavio::paths
