// Kill-and-reopen for a character added with its picture: a child process
// adds one through the bound method and is killed at a point of the write
// (the picture under its temporary name, under its final name, the rows
// written). Restarted (the database reopened and the start's sweep run), the
// project's assets folder holds exactly the files of its asset rows, and each
// character with a picture has its asset row and its file, or none of them
// exists.
#include <gtest/gtest.h>

#include "fixture.h"
#include "kill_child.h"
#include "workspace/import.h"

namespace tavio::test {
namespace {

class CharacterImageCrash : public MethodsFixture {};

TEST_F(CharacterImageCrash, AKillLeavesTheCharacterWithItsPictureOrNeither) {
  struct Round {
    const char* point;
    int characters;  // after the restart
  };
  const Round rounds[] = {{"character.image.written", 0}, {"character.image.renamed", 0}, {"character.image.saved", 1}};
  const std::string project = newProject("long-video");
  const fs::path picture = writeSource("人物.png", pngBytes(4096));
  ASSERT_TRUE(db->Close());
  int expected = 0;
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.point);
    auto add = [&] {
      if (!reopen()) return 3;
      shell->answer = {picture.string()};
      if (!app.call("ChooseAndAddCharacter", json::encode(args(project, "阿青", "")).c_str()).ok) return 4;
      return db->Close() ? 0 : 5;
    };
    ASSERT_EQ(runKilledChild({r.point, 1}, add, std::chrono::seconds(60)), std::string("KILLED ") + r.point);

    ASSERT_TRUE(reopen());
    auto swept = workspace::sweepImportLeftovers(*work, std::chrono::system_clock::now());
    ASSERT_TRUE(swept) << swept.error().message();
    expected += r.characters;
    EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE project_id = ?", {project}), expected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM characters c JOIN assets a ON a.character_id = c.id AND a.path = c.avatar_image "
                    "WHERE c.project_id = ?",
                    {project}),
              expected);
    auto assets = work->Workspace->ListAssets(project);
    ASSERT_TRUE(assets) << assets.error().message();
    std::vector<std::string> named;
    for (const auto& a : *assets) named.push_back(fs::path(a.Path).filename().string());
    std::sort(named.begin(), named.end());
    EXPECT_EQ(entries(projectDir(project) / "assets"), named);
    ASSERT_TRUE(db->Close());
  }
}

}  // namespace
}  // namespace tavio::test
