// The flushed copy: a whole copy takes the target's name, and a refused or
// failed one leaves the target as it was and no temporary file beside it.
// Opening a file to read never waits on a FIFO; folders reached below a root
// never through a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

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

namespace {

// Runs read on a thread and tells whether it ended within a bounded wait; a
// read still waiting on the FIFO is released by opening its writing end, so
// that a blocking open fails the test instead of hanging it.
template <class F>
bool endsWithoutAWriter(const fs::path& fifo, F read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (w >= 0) ::close(w);
  done.wait();
  return false;
}

}  // namespace

TEST(OpenRegular, AFifoOrADeviceIsRefusedAtOnceAndALinkWhenAsked) {
  fs::path dir = test::tempDir("open-regular");
  const fs::path fifo = dir / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::writeFile(dir / "real.mp4", "bytes");
  fs::create_symlink(dir / "real.mp4", dir / "link.mp4");

  // Every reader of files in the core: a FIFO under the name is refused, not waited on.
  EXPECT_TRUE(endsWithoutAWriter(fifo, [&] {
    auto r = files::openRegular(fifo);
    EXPECT_FALSE(r);
    if (!r) EXPECT_TRUE(is(r.error(), files::ErrNotRegular)) << r.error().message();
  }));
  EXPECT_TRUE(endsWithoutAWriter(fifo, [&] {
    auto st = files::copyFileAtomic(fifo, dir / "copy.mp4");
    EXPECT_FALSE(st);
    if (!st) EXPECT_TRUE(is(st.error(), files::ErrNotRegular)) << st.error().message();
  }));
  EXPECT_TRUE(endsWithoutAWriter(fifo, [&] { EXPECT_FALSE(files::readFile(fifo)); }));
  auto device = files::openRegular("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_TRUE(is(device.error(), files::ErrNotRegular));
  auto folder = files::openRegular(dir);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(is(folder.error(), files::ErrNotRegular));

  // A link is followed unless refused; a regular file reads as it is, blocking again.
  auto followed = files::openRegular(dir / "link.mp4");
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(::fcntl(*followed, F_GETFL) & O_NONBLOCK, 0);
  ::close(*followed);
  auto refused = files::openRegular(dir / "link.mp4", files::Links::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), files::ErrIsLink));
  auto missing = files::openRegular(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotFound));
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"link.mp4", "pipe.mp4", "real.mp4"}));
}

TEST(CopyFileAtomic, WithoutReplaceAnExistingTargetIsKept) {
  fs::path dir = test::tempDir("copy-keep");
  test::writeFile(dir / "source", "new");
  test::writeFile(dir / "target", "old");
  auto st = files::copyFileAtomic(dir / "source", dir / "target", {.mode = 0600, .replace = false});
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), files::ErrExists));
  EXPECT_EQ(test::readFile(dir / "target"), "old");
  ASSERT_TRUE(files::copyFileAtomic(dir / "source", dir / "fresh", {.mode = 0600, .replace = false}));
  EXPECT_EQ(test::readFile(dir / "fresh"), "new");
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"fresh", "source", "target"}));
}

TEST(FolderBeneath, ALinkOnTheWayIsRefusedAndOnlyRegularFilesAreRemoved) {
  fs::path root = test::tempDir("beneath");
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "elsewhere" / "b");
  test::writeFile(root / "elsewhere" / "b" / "kept.mp4", "theirs");
  fs::create_directory_symlink(root / "elsewhere", root / "link");
  test::writeFile(root / "file", "x");

  struct Row {
    std::string rel;
    bool ok;
  };
  for (const Row& r : std::vector<Row>{{"", true}, {"a/b", true}, {"a/./b/", true}, {"link/b", false},
                                       {"link", false}, {"file", false}, {"a/../a", false}, {"missing", false}}) {
    SCOPED_TRACE(r.rel);
    auto fd = files::openFolderBeneath(root, r.rel);
    EXPECT_EQ(bool(fd), r.ok);
    if (fd) ::close(*fd);
  }
  EXPECT_TRUE(is(files::openFolderBeneath(root, "link/b").error(), files::ErrIsLink));
  EXPECT_TRUE(is(files::openFolderBeneath(root, "missing").error(), ErrNotFound));

  auto b = files::openFolderBeneath(root, "a/b");
  ASSERT_TRUE(b);
  test::writeFile(root / "a" / "b" / "gone.mp4", "x");
  fs::create_symlink(root / "elsewhere" / "b" / "kept.mp4", root / "a" / "b" / "link.mp4");
  ASSERT_EQ(::mkfifo((root / "a" / "b" / "pipe").c_str(), 0600), 0);
  EXPECT_TRUE(files::removeRegularAt(*b, "gone.mp4"));
  EXPECT_TRUE(is(files::removeRegularAt(*b, "link.mp4").error(), files::ErrNotRegular));
  EXPECT_TRUE(is(files::removeRegularAt(*b, "pipe").error(), files::ErrNotRegular));
  ::close(*b);
  EXPECT_EQ(namesIn(root / "a" / "b"), (std::vector<std::string>{"link.mp4", "pipe"}));
  EXPECT_EQ(test::readFile(root / "elsewhere" / "b" / "kept.mp4"), "theirs");
}
