// Finding a series' video files and their natural order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "drama/discover.h"
#include "test_env.h"

namespace tavio::drama {
namespace {

namespace fs = std::filesystem;

TEST(NaturalOrder, PairsSortTheWayPeopleCount) {
  struct Pair {
    std::string a, b;
  };
  // Digit runs compare by value, so 2 comes before 10 whatever the case of the letters around
  // them. Equal values fall back to spelling: "ep7" precedes "ep007" and "0" precedes "00", while
  // "File" and "file" are separated by case alone. "/d/EP10.mp4" precedes "/d/sub/ep3.webm"
  // because e sorts before s.
  const std::vector<Pair> before = {
      {"第2集", "第10集"}, {"ep7", "ep007"},   {"a", "a1"},       {"ep01.mkv", "ep2.MP4"},
      {"ep2.MP4", "EP10.mp4"}, {"x9", "x10"}, {"File", "file"},  {"Ａ1", "ａ2"},
      {"ep1", "ep1a"},      {"0", "00"},      {"ab", "b"},       {"/d/EP10.mp4", "/d/sub/ep3.webm"},
  };
  for (const auto& p : before) {
    EXPECT_TRUE(naturalLess(p.a, p.b)) << p.a << " < " << p.b;
    // The reverse must be false too, or a comparison that answers true both ways would pass.
    EXPECT_FALSE(naturalLess(p.b, p.a)) << p.b << " !< " << p.a;
  }
  EXPECT_FALSE(naturalLess("same", "same"));
}

// std::sort and similar algorithms require a strict weak order; with a comparison that breaks it
// their behaviour is undefined.
TEST(NaturalOrder, IsAStrictWeakOrderOverTrickyNames) {
  // Leading zeros, letter case, full-width letters and digit runs of every length.
  std::vector<std::string> parts = {"x", "X", "1", "01", "001", "a", "b", "Ａ", "ａ", "10", "9", "0", "-", "集"};
  std::vector<std::string> names;
  // The fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int n = 0; n < 120; ++n) {
    std::string s;
    const int len = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < len; ++i) s += parts[rng() % parts.size()];
    names.push_back(s);
  }
  // x01 holds the same number as x1a and x1b but is spelled with an extra zero. A comparison that
  // called it equal to both while still ordering x1a before x1b would fail the equivalence check
  // below.
  names.push_back("x1a");
  names.push_back("x01");
  names.push_back("x1b");
  // 120 random names and 3 chosen ones make 123, so the innermost body runs 123 × 123 × 123 =
  // 1,860,867 times.
  for (const auto& a : names) {
    ASSERT_FALSE(naturalLess(a, a)) << a;
    for (const auto& b : names) {
      const bool ab = naturalLess(a, b), ba = naturalLess(b, a);
      ASSERT_FALSE(ab && ba) << a << " / " << b;
      for (const auto& c : names) {
        if (ab && naturalLess(b, c)) ASSERT_TRUE(naturalLess(a, c)) << a << " < " << b << " < " << c;
        // Equivalence is transitive too.
        if (!ab && !ba && !naturalLess(b, c) && !naturalLess(c, b))
          ASSERT_TRUE(!naturalLess(a, c) && !naturalLess(c, a)) << a << " ~ " << b << " ~ " << c;
      }
    }
  }
}

TEST(Discovery, FolderTreeIsWalkedInNaturalOrderWithoutLinks) {
  const fs::path root = test::tempDir("series") / "某剧";
  for (const char* f : {"EP10.mp4", "ep2.MP4", "ep01.mkv", "notes.txt", "sub/ep3.webm", "clip.avi"})
    test::writeFile(root / f, "x");
  // Followed links would add linked/ep3.webm and alias.mp4 to the result, listing the same videos
  // twice.
  fs::create_directory_symlink(root / "sub", root / "linked");
  fs::create_symlink(root / "ep2.MP4", root / "alias.mp4");
  auto found = DiscoverVideos(root.string());
  ASSERT_TRUE(found) << found.error().message();
  const std::vector<std::string> want = {(root / "ep01.mkv").string(), (root / "ep2.MP4").string(),
                                         (root / "EP10.mp4").string(), (root / "sub/ep3.webm").string()};
  EXPECT_EQ(*found, want);
}

TEST(Discovery, SingleFilesAndRefusals) {
  const fs::path dir = test::tempDir("single");
  test::writeFile(dir / "a.MOV", "x");
  test::writeFile(dir / "a.avi", "x");
  test::writeFile(dir / "empty/readme.md", "x");
  // The link points at a video that is accepted under its own name, so the refusal below is due to
  // the link itself.
  fs::create_symlink(dir / "a.MOV", dir / "link.mov");

  auto one = DiscoverVideos((dir / "a.MOV").string());
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{(dir / "a.MOV").string()});

  struct Case {
    std::string path, text;
  };
  for (const auto& c : std::vector<Case>{
           {(dir / "a.avi").string(), "所选位置没有可导入的 MP4、MOV、MKV 或 WebM 视频"},
           {(dir / "empty").string(), "所选位置没有可导入的 MP4、MOV、MKV 或 WebM 视频"},
           {(dir / "link.mov").string(), "所选位置没有可导入的 MP4、MOV、MKV 或 WebM 视频"},
           {"  \t", "未选择视频或文件夹"},
           {"", "未选择视频或文件夹"},
       }) {
    auto r = DiscoverVideos(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.text) << c.path;
  }
  // A path that does not exist gets another kind of error; only the presence of its name is
  // checked, not the wording.
  auto missing = DiscoverVideos((dir / "gone").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("gone"), std::string::npos);
}

TEST(Discovery, ExtensionIsTheLastDotOfTheName) {
  struct Case {
    std::string path, ext;
  };
  for (const auto& c : std::vector<Case>{{"a.b.MP4", ".MP4"}, {"dir.mp4/file", ""}, {"dir.mp4\\file", ""},
                                         {"noext", ""}, {".webm", ".webm"}}) {
    EXPECT_EQ(pathExtension(c.path), c.ext) << c.path;
  }
  EXPECT_TRUE(isVideoExtension("x.WebM"));
  EXPECT_FALSE(isVideoExtension("x.mp4.txt"));
}

}  // namespace
}  // namespace tavio::drama
