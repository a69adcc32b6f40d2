// Kill-and-reopen for the publish import: a child process imports a batch
// (a clip of several copy blocks, an audio-only file that fails its probe, a
// MOV) through the bound method and is killed at a named point of a copy,
// its probe or its draft row. Restarted (the database reopened and the
// start's sweep run), every draft must point at a whole copy of its source,
// the folder of copies must hold nothing partial and no mark, the drafts of
// earlier rounds must be intact with distinct episodes; the next import must
// work.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../project_methods/fixture.h"
#include "kill_child.h"
#include "publish/import.h"
#include "store/publish_repo.h"

namespace tavio::test {
namespace {

// Along the batch: the first file's copy created, one block written, flushed,
// renamed into place, probed and its row saved; the audio-only file's copy in
// place before its probe fails; the MOV's copy in place; its row saved. With
// the rows the batch has saved by then.
struct Round {
  KillAt kill;
  std::size_t rows;
};
const std::vector<Round> kRounds = {
    {{"publish.copy.created", 1}, 0}, {{"publish.copy.written", 1}, 0}, {{"publish.copy.synced", 1}, 0},
    {{"publish.copy.renamed", 1}, 0}, {{"publish.copy.probed", 1}, 0},  {{"publish.draft.saved", 1}, 1},
    {{"publish.copy.renamed", 2}, 1}, {{"publish.copy.renamed", 3}, 1}, {{"publish.draft.saved", 2}, 2},
};

// A file the user put beside the copies, under a name no import gives.
constexpr const char* kUsersFile = "备用.mp4";

class PublishImportCrash : public MethodsFixture {
 protected:
  void SetUp() override {
    MethodsFixture::SetUp();
    useMedia();
    fs::create_directories(root);
    // Random pictures, lossless: a few copy blocks of data in one second.
    const fs::path big = dir / "src" / "第一集.mp4";
    fs::create_directories(big.parent_path());
    ASSERT_EQ(shell_("ffmpeg -v error -y -f lavfi -i 'nullsrc=s=320x240:r=25,geq=random(1)*255:128:128' -t 1 "
                     "-c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p '" + big.string() + "'"),
              0);
    const fs::path audio = dir / "src" / "声音.mp4";
    ASSERT_EQ(shell_("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a aac '" + audio.string() + "'"),
              0);
    const fs::path mov = makeClip("第二集.MOV");
    batch = {big.string(), audio.string(), mov.string()};
    for (const auto& p : batch) sources[readFile(p)] = fs::path(p).filename().string();
    ASSERT_GT(fs::file_size(big), 2u << 20) << "the clip spans several copy blocks";
    writeFile(root / "exports" / "publish" / kUsersFile, "mine");
    ASSERT_TRUE(db->Close());
  }

  // A new start over the same files: the database reopened, then the sweep.
  bool restart() {
    if (!reopen()) return false;
    auto swept = publish::sweepImportLeftovers(*work, *db, std::chrono::system_clock::now());
    EXPECT_TRUE(swept) << swept.error().message();
    return bool(swept);
  }

  // The child: the page's import of the batch.
  int import() {
    if (!reopen()) return 3;
    shell->answer = batch;
    if (!app.call("ChooseAndImportPublishVideos", "[]").ok) return 4;
    return db->Close() ? 0 : 5;
  }

  std::map<std::string, store::PublishDraft> drafts() {
    std::map<std::string, store::PublishDraft> out;
    auto listed = store::NewPublishRepo(db).ListDrafts();
    EXPECT_TRUE(listed) << listed.error().message();
    if (listed)
      for (const auto& d : *listed) out[d.id] = d;
    return out;
  }

  // The rules over what the files hold now.
  void checkWhole(const std::map<std::string, store::PublishDraft>& now) {
    std::set<int> episodes;
    std::set<std::string> named;
    for (const auto& [id, d] : now) {
      named.insert(fs::path(d.video_path).filename().string());
      const fs::path file = root / d.video_path;
      ASSERT_TRUE(fs::exists(file)) << "a draft without its copy: " << id;
      auto it = sources.find(readFile(file));
      ASSERT_NE(it, sources.end()) << "a draft on a partial copy: " << id;
      EXPECT_EQ(d.file_name, it->second) << id;
      EXPECT_GT(d.duration_ms, 0) << id;
      EXPECT_TRUE(episodes.insert(d.episode).second) << "episode " << d.episode << " twice";
    }
    // Nothing left over but the drafts' copies and the file the user keeps
    // there: no copy an import of this database placed before it was killed
    // short of its row, whole or partial, no mark, no temporary file.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "exports" / "publish", ec)) {
      const std::string name = e.path().filename().string();
      if (name != kUsersFile && !named.contains(name)) ADD_FAILURE() << "left over: " << name;
    }
    EXPECT_EQ(readFile(root / "exports" / "publish" / kUsersFile), "mine");
    auto listed = app.call("ListPublishDrafts", "[]");
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed.result.find(".copy-"), std::string::npos) << listed.result;
  }

  std::vector<std::string> batch;
  std::map<std::string, std::string> sources;  // bytes → file name
};

TEST_F(PublishImportCrash, AKilledImportLeavesWholeCopiesAndIntactDrafts) {
  for (const auto& [kill, rows] : kRounds) {
    const std::string context = kill.point + " #" + std::to_string(kill.hit);
    SCOPED_TRACE(context);
    ASSERT_TRUE(reopen());
    const auto before = drafts();
    ASSERT_TRUE(db->Close());

    ASSERT_EQ(runKilledChild(kill, [&] { return import(); }, std::chrono::seconds(120)), "KILLED " + kill.point);

    ASSERT_TRUE(restart());
    const auto now = drafts();
    for (const auto& [id, d] : before) {
      ASSERT_TRUE(now.contains(id)) << "lost draft " << id;
      EXPECT_EQ(json::encode(store::toJson(now.at(id))), json::encode(store::toJson(d)));
    }
    EXPECT_EQ(now.size(), before.size() + rows);
    checkWhole(now);
    ASSERT_TRUE(db->Close());
    if (HasFatalFailure()) return;
  }

  // A whole import after the kills: the next episodes, whole copies.
  ASSERT_TRUE(reopen());
  const auto before = drafts();
  int highest = 0;
  for (const auto& [id, d] : before) highest = std::max(highest, d.episode);
  ASSERT_TRUE(db->Close());
  ASSERT_EQ(runKilledChild({}, [&] { return import(); }, std::chrono::seconds(120)), "DONE");
  ASSERT_TRUE(restart());
  const auto now = drafts();
  ASSERT_EQ(now.size(), before.size() + 2);
  std::set<int> added;
  for (const auto& [id, d] : now)
    if (!before.contains(id)) added.insert(d.episode);
  EXPECT_EQ(added, (std::set<int>{highest + 1, highest + 2}));
  checkWhole(now);
}

}  // namespace
}  // namespace tavio::test
