// Kill-and-restart for the asset import and delete: a child process imports
// a clip and a picture (or deletes an asset) and is killed at a named point
// of the copy, the rename into place, the probe, the row, or the delete's
// move aside. Restarted (the database reopened and the start's sweep run),
// the assets folder holds the files the asset rows name, each whole, the
// files the import never made, and nothing partial; the next import works.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>

#include "fixture.h"
#include "kill_child.h"

namespace tavio::test {
namespace {

using Clock = std::chrono::system_clock;

class AssetImportCrash : public WorkspaceFixture {
 protected:
  void SetUp() override {
    WorkspaceFixture::SetUp();
    media = mediaManager();
    project = newProject("img-to-video").ID;
    clip = makeClip("片段.mp4");
    picture = writeSource("参考.png", pngBytes());
    sources = {{readFile(clip), "clip"}, {readFile(picture), "picture"}};
    assets = root / "projects" / project / "assets";
    fs::create_directories(assets);
    // Files of the user's and of other writers in the same folder: never touched.
    writeFile(assets / "说明.txt", "mine");
    writeFile(assets / "asset_notes.txt", "not an asset id");
    ASSERT_TRUE(db->Close());
  }

  bool reopen() {
    if (db && !db->closed()) (void)db->Close();
    auto opened = store::OpenDB(dir / "tavio_data.db");
    if (!opened) return false;
    db = *opened;
    projects = std::make_shared<store::ProjectRepo>(db);
    repo = std::make_shared<store::WorkspaceRepo>(db);
    tasks = std::make_shared<store::TaskRepo>(db);
    work = workspace::New(projects, repo, tasks, root.string());
    return true;
  }
  // A new start over the same files: the database reopened, then the sweep.
  void restart() {
    ASSERT_TRUE(reopen());
    auto swept = workspace::sweepImportLeftovers(*work, Clock::now());
    ASSERT_TRUE(swept) << swept.error().message();
  }

  int importBoth() {
    if (!reopen()) return 3;
    auto im = importer(media.get());
    if (!im.Import(ctx, project, "storyboard-video", clip)) return 4;
    if (!im.Import(ctx, project, "reference-image", picture)) return 5;
    return db->Close() ? 0 : 6;
  }

  int deleteOne(const std::string& assetID) {
    if (!reopen()) return 3;
    if (!importer().Delete(project, assetID)) return 4;
    return db->Close() ? 0 : 5;
  }

  // The rows now, by id, and their file names.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    auto list = repo->ListAssets(project);
    EXPECT_TRUE(list) << list.error().message();
    if (list)
      for (const auto& a : *list) out[a.ID] = fs::path(a.Path).filename().string();
    return out;
  }

  // The folder holds the rows' files, each whole, and the files planted
  // beside them; nothing else: no copy an import placed before it was
  // killed short of its row, whole or partial, no mark, no temporary file.
  void checkFolder(const std::map<std::string, std::string>& now) {
    std::set<std::string> want = {"说明.txt", "asset_notes.txt", ".import-fresh"};
    for (const auto& [id, name] : now) {
      want.insert(name);
      EXPECT_TRUE(sources.contains(readFile(assets / name))) << "a row on a partial file: " << id;
    }
    const auto files = assetFiles(project);
    std::set<std::string> have(files.begin(), files.end());
    for (const auto& name : want) EXPECT_TRUE(have.contains(name)) << "missing: " << name;
    for (const auto& name : have) EXPECT_TRUE(want.contains(name)) << "left over: " << name;
  }

  std::shared_ptr<media::Manager> media;
  std::string project;
  fs::path clip, picture, assets;
  std::map<std::string, std::string> sources;  // bytes → which
};

TEST_F(AssetImportCrash, AKilledImportOrDeleteLeavesOnlyWhatTheRowsName) {
  struct Round {
    KillAt kill;
    std::size_t added;  // rows the import has saved by then
  };
  const std::vector<Round> rounds = {
      {{"asset.import.created", 1}, 0}, {{"asset.import.copied", 1}, 0}, {{"asset.import.renamed", 1}, 0},
      {{"asset.import.checked", 1}, 0}, {{"asset.import.saved", 1}, 1},  {{"asset.import.renamed", 2}, 1},
      {{"asset.import.checked", 2}, 1},
  };
  for (const auto& [kill, added] : rounds) {
    SCOPED_TRACE(kill.point + " #" + std::to_string(kill.hit));
    restart();
    const auto before = rows();
    // A temporary file of a writer that started after this start: kept.
    writeFile(assets / ".import-fresh", "busy");
    const auto later = std::chrono::system_clock::to_time_t(Clock::now()) + 3600;
    const timespec times[2] = {{later, 0}, {later, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (assets / ".import-fresh").c_str(), times, 0), 0);
    ASSERT_TRUE(db->Close());

    ASSERT_EQ(runKilledChild(kill, [&] { return importBoth(); }, std::chrono::seconds(120)), "KILLED " + kill.point);

    restart();
    const auto now = rows();
    EXPECT_EQ(now.size(), before.size() + added);
    for (const auto& [id, name] : before) EXPECT_TRUE(now.contains(id)) << "lost asset " << id;
    checkFolder(now);
    ASSERT_TRUE(db->Close());
    if (HasFatalFailure()) return;
  }

  // A delete killed once its file is aside keeps the asset whole; killed once
  // its row is gone, it leaves nothing.
  restart();
  auto listed = rows();
  ASSERT_GE(listed.size(), 2u);
  const std::string first = listed.begin()->first, second = std::next(listed.begin())->first;
  ASSERT_TRUE(db->Close());
  ASSERT_EQ(runKilledChild({"asset.delete.moved", 1}, [&] { return deleteOne(first); }), "KILLED asset.delete.moved");
  restart();
  EXPECT_TRUE(rows().contains(first));
  checkFolder(rows());
  ASSERT_TRUE(db->Close());
  ASSERT_EQ(runKilledChild({"asset.delete.deleted", 1}, [&] { return deleteOne(second); }),
            "KILLED asset.delete.deleted");
  restart();
  EXPECT_FALSE(rows().contains(second));
  checkFolder(rows());

  // The next import after the kills is whole.
  const auto before = rows();
  ASSERT_TRUE(db->Close());
  ASSERT_EQ(runKilledChild({}, [&] { return importBoth(); }, std::chrono::seconds(120)), "DONE");
  restart();
  EXPECT_EQ(rows().size(), before.size() + 2);
  checkFolder(rows());
}

}  // namespace
}  // namespace tavio::test
