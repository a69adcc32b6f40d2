// The flushed copy: a whole copy takes the target's name, and a refused or
// failed one leaves the target as it was and no temporary file beside it.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/files.h"
#include "test_env.h"

using namespace tavio;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(CopyFileAtomic, CopiesUpToTheLimitAndRefusesLonger) {
  struct Row {
    std::string source;   // bytes of the source
    std::uint64_t limit;
    bool ok;
  };
  const Row rows[] = {
      {"", 0, true},
      {"abcd", 4, true},  // exactly the limit
      {"abcde", 4, false},
      {std::string(3u << 20, 'x'), UINT64_MAX, true},  // several buffers
      {std::string((2u << 20) + 1, 'y'), 2u << 20, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.source.size() << " bytes, limit " << r.limit);
    fs::path dir = test::tempDir("copy");
    test::writeFile(dir / "source", r.source);
    test::writeFile(dir / "target", "old");
    auto st = files::copyFileAtomic(dir / "source", dir / "target", {.limit = r.limit, .mode = 0640});
    EXPECT_EQ(bool(st), r.ok);
    if (r.ok) {
      EXPECT_EQ(test::readFile(dir / "target"), r.source);
      EXPECT_EQ(fs::status(dir / "target").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    } else {
      EXPECT_TRUE(is(st.error(), files::ErrTooLarge));
      EXPECT_EQ(test::readFile(dir / "target"), "old");
    }
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"source", "target"}));
  }
}

TEST(CopyFileAtomic, UnreadableSourceOrMissingFolderLeavesNothing) {
  fs::path dir = test::tempDir("copy-missing");
  auto missing = files::copyFileAtomic(dir / "absent", dir / "target");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "absent").string() + ": No such file or directory");

  test::writeFile(dir / "source", "bytes");
  EXPECT_FALSE(files::copyFileAtomic(dir / "source", dir / "no-such-folder" / "target"));
  auto notFile = files::copyFileAtomic(dir, dir / "target");  // a folder reads as EISDIR
  ASSERT_FALSE(notFile);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"source"}));
}
