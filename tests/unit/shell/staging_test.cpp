// The browser road's staging of uploads: which relative names are taken,
// that a file lands only when whole and within its limit, and that a file
// cut off or refused leaves nothing; and the second launch's answer from the
// running instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "shell/instance.h"
#include "shell/staging.h"
#include "test_env.h"

namespace tavio::shell {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UploadStaging, RelativeNamesStayInsideTheirBatch) {
  struct Row {
    std::string name;
    bool ok;
  };
  const Row rows[] = {
      {"第1集.mp4", true},          {"剧集/花絮/第3集.mov", true}, {"", false},       {"/etc/passwd", false},
      {"a//b.mp4", false},          {"../a.mp4", false},          {"a/../../b", false}, {"./a.mp4", false},
      {"a\\b.mp4", false},          {"a\nb.mp4", false},          {"a/", false},       {std::string("a\0b", 3), false},
      {std::string("\xff.mp4"), false},
  };
  for (const auto& r : rows) EXPECT_EQ(checkUploadPath(r.name).has_value(), r.ok) << r.name;
}

TEST(UploadStaging, AFileLandsWholeWithinItsLimitAndNothingElseStays) {
  fs::path root = test::tempDir("staging");
  UploadStaging staging([root] { return root; });
  fs::path base = root / "temp" / "browser-road";
  auto id = staging.open(10, "太大了");
  ASSERT_TRUE(id) << id.error().message();

  {  // whole, in two pieces
    auto r = staging.receive(*id, "剧集/a.bin", 10);
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->write("01234", 5));
    EXPECT_FALSE(staging.paths(*id, {"剧集/a.bin"})) << "not there before it is whole";
    ASSERT_TRUE((*r)->write("56789", 5));
    ASSERT_TRUE((*r)->finish());
  }
  auto paths = staging.paths(*id, {"剧集/a.bin"});
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->front(), (base / *id / "剧集" / "a.bin").string());
  EXPECT_EQ(fs::file_size(paths->front()), 10u);
  EXPECT_EQ(staging.receive(*id, "剧集/a.bin", 1).error().message(), "同名文件已上传");

  // Announced too large: refused before any byte.
  EXPECT_EQ(staging.receive(*id, "b.bin", 11).error().message(), "太大了");
  {  // Unannounced, refused as the eleventh byte arrives.
    auto r = staging.receive(*id, "b.bin", -1);
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->write("0123456789", 10));
    auto st = (*r)->write("x", 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "太大了");
  }
  {  // Cut off: dropped before it ended.
    auto r = staging.receive(*id, "c.bin", 10);
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->write("012", 3));
  }
  EXPECT_EQ(entries(base / *id), (std::vector<std::string>{"剧集", "剧集/a.bin"}));
  EXPECT_FALSE(staging.paths(*id, {"c.bin"}));

  // The batch is found by the paths that name it, and removed whole.
  EXPECT_EQ(staging.mentioned("{\"path\":\"" + paths->front() + "\"}"), std::vector<std::string>{*id});
  EXPECT_EQ(staging.batchOf(paths->front()), *id);
  staging.release(*id);
  EXPECT_FALSE(fs::exists(base / *id));
  EXPECT_FALSE(staging.receive(*id, "d.bin", 1));

  // A save target keeps the file's name; a new start removes what was left.
  auto target = staging.saveTarget("../成片 1.mp4");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->filename(), "成片 1.mp4");
  EXPECT_EQ(target->parent_path().parent_path(), base);
  UploadStaging again([root] { return root; });
  again.wipe();
  EXPECT_FALSE(fs::exists(base));
}

// Links planted in the staging folder, in a batch's folder or at a file's
// name: the upload is refused with a text that names the link, and nothing
// is written where the link points; releasing the batch leaves the link's
// target alone.
TEST(UploadStaging, PlantedLinksAreRefusedAndNothingLandsOutside) {
  struct Row {
    std::string name;
    std::string relative;
    std::string refusal;
  };
  const Row rows[] = {
      {"the staging folder", "a.bin", "“temp/browser-road”是一个链接，上传已拒绝"},
      {"a folder of the batch", "剧集/a.bin", "“剧集”是一个链接，上传已拒绝"},
      {"a folder below a folder", "剧集/花絮/a.bin", "“剧集/花絮”是一个链接，上传已拒绝"},
      {"the file's name", "剧集/a.bin", "“剧集/a.bin”是一个链接，上传已拒绝"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::path root = test::tempDir("staging-links");
    fs::path outside = test::tempDir("staging-outside");
    fs::create_symlink("/nonexistent", outside / "dangling");  // something to keep there
    UploadStaging staging([root] { return root; });
    staging.wipe();
    fs::path base = root / "temp" / "browser-road";
    std::string id;
    if (r.name == "the staging folder") {
      fs::create_directories(root / "temp");
      fs::create_directory_symlink(outside, base);
      auto opened = staging.open(0, "");
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), r.refusal);
      EXPECT_EQ(entries(outside), std::vector<std::string>{"dangling"});
      continue;
    }
    auto opened = staging.open(0, "");
    ASSERT_TRUE(opened) << opened.error().message();
    id = *opened;
    fs::path batch = base / id;
    if (r.name == "a folder of the batch") {
      fs::create_directory_symlink(outside, batch / "剧集");
    } else if (r.name == "a folder below a folder") {
      fs::create_directory(batch / "剧集");
      fs::create_directory_symlink(outside, batch / "剧集" / "花絮");
    } else {
      fs::create_directory(batch / "剧集");
      fs::create_symlink(outside / "a.bin", batch / "剧集" / "a.bin");
    }
    auto receiver = staging.receive(id, r.relative, 3);
    ASSERT_FALSE(receiver);
    EXPECT_EQ(receiver.error().message(), r.refusal);
    EXPECT_FALSE(staging.paths(id, {r.relative}));
    staging.release(id);
    EXPECT_FALSE(fs::exists(fs::symlink_status(batch)));
    EXPECT_EQ(entries(outside), std::vector<std::string>{"dangling"});
  }

  // A link planted at the file's name while the file arrives: the upload is
  // refused when it would land, and the link stays a link to nothing written.
  fs::path root = test::tempDir("staging-links");
  fs::path outside = test::tempDir("staging-outside");
  UploadStaging staging([root] { return root; });
  auto id = staging.open(0, "");
  ASSERT_TRUE(id);
  auto receiver = staging.receive(*id, "a.bin", 3);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE((*receiver)->write("abc", 3));
  fs::path batch = root / "temp" / "browser-road" / *id;
  fs::create_symlink(outside / "a.bin", batch / "a.bin");
  auto st = (*receiver)->finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "“a.bin”是一个链接，上传已拒绝");
  receiver->reset();
  EXPECT_TRUE(entries(outside).empty());
  EXPECT_EQ(entries(batch), std::vector<std::string>{"a.bin"}) << "no temporary file is left";
  staging.release(*id);
  EXPECT_TRUE(entries(outside).empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(batch)));
}

TEST(SingleInstance, ASecondLaunchGetsTheFirstInstancesAnswer) {
  fs::path dir = test::tempDir("instance-answer");
  std::atomic<int> shown{0};
  auto first = SingleInstance::acquire(dir, [&] { ++shown; });
  ASSERT_TRUE(first);
  first->second->setShowAnswer([] { return std::string("http://127.0.0.1:1/__tavio/ticket/abc"); });
  std::string answer;
  auto second = SingleInstance::acquire(dir, nullptr, SingleInstance::kEndingWait, &answer);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, SingleInstance::Outcome::Second);
  EXPECT_EQ(answer, "http://127.0.0.1:1/__tavio/ticket/abc");
  first->second->setShowAnswer(nullptr);
  answer = "unchanged";
  ASSERT_TRUE(SingleInstance::acquire(dir, nullptr, SingleInstance::kEndingWait, &answer));
  EXPECT_EQ(answer, "");
}

}  // namespace
}  // namespace tavio::shell
