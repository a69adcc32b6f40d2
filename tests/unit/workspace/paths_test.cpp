/*
 * Checks the path rules of the workspace: turning a stored relative path into a file below the
 * storage root, turning a file back into a relative path, judging project ids, and naming uploads
 * for display. The resolving direction follows symbolic links on a real folder tree built for each
 * test, while the reverse direction works on the text of the path alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/id.h"
#include "test_env.h"
#include "workspace/paths.h"

using namespace tavio;
using namespace tavio::workspace;
namespace fs = std::filesystem;

namespace {

// A storage root with links inside it that point inside, outside and nowhere.
struct PathFixture {
  fs::path base, root, realRoot, outside;
  PathFixture() {
    base = test::tempDir("paths");
    root = base / "root";
    outside = base / "outside";
    test::writeFile(root / "projects/p1/assets/a.mp4", "a");
    test::writeFile(outside / "secret.mp4", "s");
    fs::create_directory_symlink(outside, root / "projects/out");
    fs::create_symlink(outside / "secret.mp4", root / "projects/p1/file-out");
    // A link may be followed as long as its target stays below the root, so links as such are not
    // refused.
    fs::create_directory_symlink(root / "projects/p1", root / "projects/in");
    fs::create_symlink(base / "nowhere", root / "projects/dangling");
    // The target would lie inside the root but doesn't exist; such a link must fail as well.
    fs::create_symlink(root / "projects/none", root / "projects/dangling-in");
    fs::create_directory_symlink(root, base / "root-link");
    // Taken last, once the tree exists, because canonical fails on a missing path. It also
    // resolves links above the temporary folder.
    realRoot = fs::canonical(root);
  }
};

// Independent check of an answer. weakly_canonical resolves links in the part that exists, so
// files not yet written can be judged too. Testing for ".." and "../" separately keeps a name such
// as "..a" counted as inside.
bool insideReal(const fs::path& realRoot, const fs::path& p) {
  fs::path w = fs::weakly_canonical(p);
  auto rel = w.lexically_relative(realRoot).string();
  return !rel.empty() && rel != ".." && !rel.starts_with("../");
}

}  // namespace

TEST(ResolveMediaPath, NoAnswerLeavesTheRealRoot) {
  PathFixture fx;
  enum Want { Exact, Refused, AnyError };
  struct Row {
    std::string stored;
    Want want;
    std::string detail;  // Exact: the answer relative to the base; Refused: the message
  };
  // The row with the NUL gives its length explicitly, 11 + 1 + 6 = 18 bytes; without it the string
  // would end at the NUL and the row would test a different path.
  const Row rows[] = {
      {"projects/p1/assets/a.mp4", Exact, "root/projects/p1/assets/a.mp4"},
      {"projects/p1/../p2/a.mp4", Exact, "root/projects/p2/a.mp4"},
      {"projects//p1/./assets/a.mp4", Exact, "root/projects/p1/assets/a.mp4"},
      {"projects/p1/assets/new.mp4", Exact, "root/projects/p1/assets/new.mp4"},  // not yet written
      {"projects/p9/assets/deep/new.mp4", Exact, "root/projects/p9/assets/deep/new.mp4"},
      {"projects/in/assets/a.mp4", Exact, "root/projects/p1/assets/a.mp4"},  // a link that stays inside
      {"projects/../..", Refused, "媒体路径越界"},
      {"..", Refused, "媒体路径越界"},
      {"../root/projects/p1/assets/a.mp4", Refused, "媒体路径越界"},
      {".", Refused, "媒体路径越界"},
      {"projects/..", Refused, "媒体路径越界"},
      {"", Refused, "媒体路径必须是非空相对路径"},
      {"  \t", Refused, "媒体路径必须是非空相对路径"},
      {"/etc/passwd", Refused, "媒体路径必须是非空相对路径"},
      {"//server/share", Refused, "媒体路径必须是非空相对路径"},
      {"C:/x", Refused, "媒体路径必须是非空相对路径"},
      {"C:\\x", Refused, "媒体路径必须是非空相对路径"},
      {"..\\..\\etc\\passwd", Refused, "媒体路径不能包含反斜杠"},
      {"projects\\p1\\assets\\a.mp4", Refused, "媒体路径不能包含反斜杠"},
      {std::string("projects/p1\0/a.mp4", 18), Refused, "媒体路径不能包含 NUL 字符"},
      {"projects/out/secret.mp4", Refused, "媒体路径经符号链接越界"},
      {"projects/out/new.mp4", Refused, "媒体路径经符号链接越界"},
      {"projects/out/deeper/new.mp4", Refused, "媒体路径经符号链接越界"},
      {"projects/out", Refused, "媒体路径经符号链接越界"},
      {"projects/p1/file-out", Refused, "媒体路径经符号链接越界"},
      {"projects/dangling", AnyError, ""},
      {"projects/dangling/x.mp4", AnyError, ""},
      {"projects/dangling-in", AnyError, ""},
  };
  // The whole table runs again with a root that is itself a link, which must not make every path
  // look as if it left the root.
  for (const fs::path& root : {fx.root, fx.base / "root-link"}) {
    for (const auto& r : rows) {
      SCOPED_TRACE("root " + root.string() + " path " + r.stored);
      auto got = ResolveMediaPath(root, r.stored);
      // Applies to any answer, also in rows that expected a refusal, so a wrong acceptance shows
      // where it led.
      if (got) {
        EXPECT_TRUE(insideReal(fx.realRoot, *got)) << got->string();
      }
      switch (r.want) {
        case Exact:
          ASSERT_TRUE(got) << got.error().message();
          // Existing files come back resolved; files to be written come back joined.
          EXPECT_EQ(fs::weakly_canonical(*got), fs::weakly_canonical(fx.base / r.detail));
          if (fs::exists(*got)) {
            EXPECT_EQ(*got, fs::canonical(*got));
          }
          break;
        case Refused:
          ASSERT_FALSE(got) << got->string();
          EXPECT_EQ(got.error().message(), r.detail);
          break;
        case AnyError: EXPECT_FALSE(got) << got->string(); break;
      }
    }
  }
}

TEST(ResolveMediaPath, NotYetWrittenFileComesBackJoinedUnderTheConfiguredRoot) {
  PathFixture fx;
  auto got = ResolveMediaPath(fx.root, "projects/p1/assets/new.mp4");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fx.root / "projects/p1/assets/new.mp4");
}

TEST(ResolveMediaPath, RelativeRootIsTakenAgainstTheWorkingFolder) {
  PathFixture fx;
  // The working folder belongs to the whole process. It is restored before the first assertion,
  // because a failed ASSERT leaves the function at once and later tests would run in the wrong
  // place.
  fs::path old = fs::current_path();
  fs::current_path(fx.base);
  auto got = ResolveMediaPath("./root", "projects/p1/assets/a.mp4");
  auto missing = ResolveMediaPath("./no-root-yet", "projects/p1/x.mp4");
  fs::current_path(old);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, fx.realRoot / "projects/p1/assets/a.mp4");
  // Under a root that does not exist nothing can be verified to lie inside it.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "媒体路径经符号链接越界");
}

TEST(RelativeMediaPath, OnlyPathsLexicallyInsideTheRoot) {
  PathFixture fx;
  struct Row {
    fs::path path;
    const char* want;  // nullptr: refused
  };
  // "root2" and "roo" share leading characters with "root", so comparing by string prefix isn't
  // enough; whole path components must match.
  const Row rows[] = {
      {fx.root, "."},
      {fx.root / "", "."},
      {fx.root / "projects/p1/assets/a.mp4", "projects/p1/assets/a.mp4"},
      {fx.root / "projects/x/../p1/a.mp4", "projects/p1/a.mp4"},
      {fx.root / "projects/out/secret.mp4", "projects/out/secret.mp4"},  // lexical only
      {fx.base / "root2/x", nullptr},
      {fx.base / "roo", nullptr},
      {fx.base, nullptr},
      {fx.root / "../outside/secret.mp4", nullptr},
      {"/", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path.string());
    auto got = RelativeMediaPath(fx.root, r.path);
    if (r.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), "媒体路径越过 storage root");
    }
  }
}

TEST(ProjectIDs, OnlyLettersDigitsUnderscoresAndHyphensOfABoundedLength) {
  const std::string longest(kMaxProjectID, 'a');
  // The last entry is one character over the limit, and the list below accepts the limit itself.
  // Generated ids are included there so that NewID and this rule stay in step.
  for (const std::string& bad : std::initializer_list<std::string>{"", "a.b", "../x", "a b", "a/b", "项目", "a\\b", longest + "a"})
    EXPECT_FALSE(validProjectID(bad)) << bad;
  for (const std::string& good : std::initializer_list<std::string>{"proj_0a1b-C", "x", "_", "-", longest, NewID("proj"), NewID("replace_task")})
    EXPECT_TRUE(validProjectID(good)) << good;
}

TEST(ShownPath, AStagedUploadIsNamedByWhatTheUserChose) {
  // A batch folder is 32 lowercase hex digits. What follows it is shown, including subfolders; the
  // same digits in upper case, or a path that ends at the batch, are left whole.
  const std::string batch = "0123456789abcdef0123456789abcdef";
  struct Row {
    std::string path, shown;
  };
  const Row rows[] = {
      {"/home/u/storage/temp/browser-road/" + batch + "/雨夜 第1集.mp4", "雨夜 第1集.mp4"},
      {"/home/u/storage/temp/browser-road/" + batch + "/夏日短剧/花絮/第3集.mov", "夏日短剧/花絮/第3集.mov"},
      // Anything else stays as it is.
      {"/home/u/视频/第1集.mp4", "/home/u/视频/第1集.mp4"},
      {"/s/temp/browser-road/" + batch, "/s/temp/browser-road/" + batch},
      {"/s/temp/browser-road/not-a-batch/a.mp4", "/s/temp/browser-road/not-a-batch/a.mp4"},
      {"/s/temp/browser-road/0123456789ABCDEF0123456789ABCDEF/a.mp4", "/s/temp/browser-road/0123456789ABCDEF0123456789ABCDEF/a.mp4"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(shownPath(r.path), r.shown) << r.path;
    // A staged upload, and only one, is known as uploaded from the browser.
    EXPECT_EQ(uploadedPath(r.path), r.shown != r.path) << r.path;
  }
}
