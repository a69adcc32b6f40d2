// Asset import, editing, binding and deletion through the method table, and
// the offline plan under the editing form of the published rules.
#include "fixture.h"

using namespace tavio;
using namespace tavio::test;

namespace {

using AssetMethods = MethodsFixture;

// The scripted shell hands back whatever `answer` holds, so this test steers the methods through a
// cancelled choice, a chosen file with a bad role, and real imports. The role is judged only after
// the dialog returns: the "poster" call is refused, yet its dialog is among the three requests
// kept.
TEST_F(AssetMethods, DialogImportsOfferTheRolePatternAndCancelAsNothingChosen) {
  std::string id = newProject("img-to-video");
  EXPECT_EQ(refused("ChooseAndImportAsset", args(id, "subtitle")), "未选择资产");
  EXPECT_EQ(refused("ChooseAndImportProjectAssets", args(id, "reference-image", true)), "未选择资产");
  // With a file chosen, the next refusal can only come from the role, not from an empty choice.
  shell->answer = {writeSource("notes.txt", "hello").string()};
  EXPECT_EQ(refused("ChooseAndImportProjectAssets", args(id, "poster", false)), "资产角色无效");
  ASSERT_EQ(shell->asked.size(), 3u);
  EXPECT_EQ(shell->askedKind, (std::vector<std::string>{"single", "multiple", "single"}));
  // An unknown role still gets one filter, with an empty pattern; its refusal comes later.
  const std::pair<const char*, const char*> want[] = {
      {"选择 subtitle 资产", "*.srt"},
      {"选择 reference-image 资产", "*.png;*.jpg;*.jpeg;*.webp"},
      {"选择 poster 资产", ""},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shell->asked[i].title, want[i].first);
    ASSERT_EQ(shell->asked[i].filters.size(), 1u);
    EXPECT_EQ(shell->asked[i].filters[0].name, "支持的本地资产");
    EXPECT_EQ(shell->asked[i].filters[0].pattern, want[i].second);
  }

  shell->answer = {writeSource("a.png", pngBytes()).string(), writeSource("b.jpg", jpegBytes()).string()};
  Json two = ok("ChooseAndImportProjectAssets", args(id, "reference-image", true));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["original_name"], "a.png");
  EXPECT_EQ(two[1]["original_name"], "b.jpg");
  Json one = ok("ChooseAndImportAsset", args(id, "reference-image"));  // the first answer only
  EXPECT_EQ(one["original_name"], "a.png");

  // The second path holds JPEG bytes under a .png name, so the batch must fail as a whole. The
  // count stays at 3 (two from the multiple dialog, one from the single), which shows that the
  // good c.png listed before it was not kept either.
  Json request = {{"project_id", id},
                  {"role", "reference-image"},
                  {"paths", {writeSource("c.png", pngBytes()).string(), writeSource("bad.png", jpegBytes()).string()}}};
  EXPECT_FALSE(refused("ImportProjectAssets", args(request)).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE project_id = ?", {id}), 3);
  request["paths"].erase(1);
  EXPECT_EQ(ok("ImportProjectAssets", args(request))[0]["original_name"], "c.png");
}

// Sends a whole asset record with both editable and fixed fields altered, then compares the full
// answer. An empty kind counts as unchanged, while the altered path and mime_type are ignored
// without an error.
TEST_F(AssetMethods, UpdateAssetChangesOnlyItsLinksAndOrder) {
  std::string id = newProject("img-to-video");
  std::string other = newProject("img-to-video");
  Json asset = ok("ImportAssetPath", args(id, "reference-image", writeSource("a.png", pngBytes()).string()));
  std::string sb = ok("CreateStoryboard", args(Json{{"project_id", id}, {"duration_seconds", 5}}))["id"];
  std::string ch = ok("CreateCharacter", args(Json{{"project_id", id}, {"name", "阿青"}}))["id"];

  Json edit = asset;
  edit["kind"] = "";
  edit["storyboard_id"] = sb;
  edit["character_id"] = ch;
  edit["sort_order"] = 7;
  edit["path"] = "projects/" + id + "/assets/elsewhere.png";
  edit["mime_type"] = "text/html";
  Json back = ok("UpdateAsset", args(edit));
  Json expected = asset;
  expected["storyboard_id"] = sb;
  expected["character_id"] = ch;
  expected["sort_order"] = 7;
  // The update may move this timestamp, so it is dropped from both sides and every other field is
  // compared exactly.
  back.erase("updated_at");
  expected.erase("updated_at");
  EXPECT_EQ(back, expected);

  // Snapshot after the accepted edit, with sort_order 7. The refused edits carry 9, so a partial
  // write would show up against it.
  Json stored = ok("GetAsset", args(id, asset["id"]));
  edit["kind"] = "storyboard-video";
  edit["sort_order"] = 9;
  EXPECT_EQ(refused("UpdateAsset", args(edit)), "资产角色不可修改，请重新导入");
  EXPECT_EQ(ok("GetAsset", args(id, asset["id"])), stored);
  // The asset's own kind is put back so that the refusal below is due to the foreign project
  // alone.
  edit["kind"] = "reference-image";
  edit["project_id"] = other;
  EXPECT_EQ(refused("UpdateAsset", args(edit)), "资产不存在");
  EXPECT_TRUE(ok("GetAsset", args(other, asset["id"])).is_null());
  EXPECT_EQ(ok("GetAsset", args(id, asset["id"])), stored);
}

// One asset fills two slots of the same storyboard, one through each binding method, so deletion
// has to clear every reference and not just the first.
TEST_F(AssetMethods, AttachedAssetsAreUnboundWhenDeleted) {
  std::string id = newProject("img-to-video");
  Json asset = ok("ImportAssetPath", args(id, "storyboard-first-frame", writeSource("f.png", pngBytes()).string()));
  std::string sb = ok("CreateStoryboard", args(Json{{"project_id", id}, {"duration_seconds", 5}}))["id"];
  ok("AttachAssetToStoryboard", args(id, asset["id"], sb, "first_frame"));
  ok("BindAssetToStoryboard", args(id, asset["id"], sb, "end_frame"));
  Json shot = ok("GetProjectWorkspace", args(id))["storyboards"][0];
  EXPECT_EQ(shot["first_frame_image"], asset["path"]);
  EXPECT_EQ(shot["end_frame_image"], asset["path"]);
  EXPECT_FALSE(refused("AttachAssetToStoryboard", args(id, asset["id"], sb, "cover")).empty());

  ok("DeleteAsset", args(id, asset["id"]));
  // `shot` is a copy of an earlier answer, so the workspace is read again to see the cleared
  // fields.
  shot = ok("GetProjectWorkspace", args(id))["storyboards"][0];
  EXPECT_EQ(shot["first_frame_image"], "");
  EXPECT_EQ(shot["end_frame_image"], "");
  // Asset paths are stored relative to the storage root, hence the join.
  EXPECT_FALSE(fs::exists(root / asset["path"].get<std::string>()));
  EXPECT_TRUE(ok("GetAsset", args(id, asset["id"])).is_null());
}

TEST_F(AssetMethods, OfflinePlanPlansWithTheEditingFormOfTheRules) {
  useMedia();
  std::string id = newProject("long-video");
  Json clip = ok("ImportAssetPath", args(id, "storyboard-video", makeClip("shot.mp4").string()));
  std::string sb = ok("CreateStoryboard", args(Json{{"project_id", id}, {"duration_seconds", 1}}))["id"];
  ok("AttachAssetToStoryboard", args(id, clip["id"], sb, "video"));

  // Subtitles are on and no shot has a text: only the rule's answer lets the plan through.
  bool refuse = true;
  // Installed after newProject, because creating a project also asks this rule and its `creating`
  // branch refuses. `refuse` is captured by reference, so flipping it below changes the answer
  // without installing the rule again.
  app::setCloudSettingsRule(app, [&](std::string_view, std::string_view, bool creating) -> Result<std::string> {
    if (creating) return fail("creation rules used for a plan");
    if (refuse) return fail("此模块已由运维停用");
    return std::string(R"({"subtitles_enabled":false})");
  });
  EXPECT_EQ(refused("CreateOfflinePlan", args(id)), "此模块已由运维停用");
  // A refusal by the rule must come before any task row is written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);

  refuse = false;
  Json last = ok("CreateOfflinePlan", args(id));
  EXPECT_EQ(last["project_id"], id);
  EXPECT_EQ(last["status"], "pending");
  Json listed = ok("ListProjectTasks", args(id))["tasks"];
  ASSERT_FALSE(listed.empty());
  // The task answered by the plan call is also the first one in the project's listing.
  EXPECT_EQ(listed[0]["id"], last["id"]);
  EXPECT_EQ(project(id)["status"], "离线任务进行中");
}

}  // namespace
