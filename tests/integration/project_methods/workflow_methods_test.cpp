// Settings, required slots and the step strip through the method table; the
// replacement-asset check against a clip made at test time.
#include "core/format.h"
#include "fixture.h"

using namespace tavio;
using namespace tavio::test;

namespace {

using WorkflowMethods = MethodsFixture;

// Each answer is compared as whole text, so slot order, key order, spacing and the Chinese
// descriptions are all pinned here; reordering the keys in the encoder fails this test even when
// the data is the same.
TEST_F(WorkflowMethods, RequiredSlotsFollowTheCategoryTable) {
  // This slot recurs in five of the seven categories, alone or after the source and reference
  // slots, so it is written once and spliced into their arrays.
  const std::string video = R"({"role":"storyboard-video","required":true,"multiple":true,"description":"本地外部分镜视频"})";
  const std::pair<const char*, std::string> table[] = {
      {"hot-drama", "[" + video + "]"},
      {"long-video", "[" + video + "]"},
      {"video-clone", R"([{"role":"source-video","required":true,"multiple":false,"description":"用于镜头检测和复刻的原片"}])"},
      {"viral-drama", R"([{"role":"source-video","required":true,"multiple":true,"description":"人工分镜的来源视频"}])"},
      {"img-to-video",
       R"([{"role":"reference-image","required":true,"multiple":false,"description":"参考图片"},)" + video + "]"},
      {"char-replace",
       R"([{"role":"source-video","required":true,"multiple":false,"description":"需要处理的原片"},)"
       R"({"role":"character-reference","required":true,"multiple":false,"description":"人物参考图"},)" +
           video + "]"},
      {"prod-replace",
       R"([{"role":"source-video","required":true,"multiple":false,"description":"需要处理的原片"},)"
       R"({"role":"product-reference","required":true,"multiple":false,"description":"产品参考图"},)" +
           video + "]"},
  };
  for (const auto& [category, want] : table) {
    auto out = app.call("GetRequiredAssetSlots", json::encode(args(category)));
    // ASSERT stops at the first category whose call fails, since there is no result left to
    // compare, while a wrong slot list only marks that category and lets the loop go on.
    ASSERT_TRUE(out.ok) << category << ": " << out.error;
    EXPECT_EQ(out.result, want) << category;
  }
  // Category names match exactly: other letter case, a leading space and an empty name are each
  // refused, not normalised.
  for (const char* bad : {"IMG-TO-VIDEO", " hot-drama", ""})
    EXPECT_EQ(refused("GetRequiredAssetSlots", args(bad)), "不支持的项目类别") << bad;
}

// Reduces a step strip to its status column in strip order, so a test can compare progress without
// repeating titles and descriptions.
std::vector<std::string> statuses(const Json& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s["status"].get<std::string>());
  return out;
}

// Builds a task record in memory; nothing is stored until the caller passes it to Create. Fields
// not set here keep the defaults of store::Task.
store::Task taskOf(const std::string& project, const std::string& id, const std::string& kind,
                   const std::string& status) {
  store::Task t;
  t.ID = id;
  t.ProjectID = project;
  t.Kind = kind;
  t.Status = status;
  // Reusing the id gives each task its own key, so several tasks of one kind in one project stay
  // distinct.
  t.IdempotencyKey = id;
  return t;
}

TEST_F(WorkflowMethods, OfflineStepFollowsTheOldestDecidingTask) {
  std::string id = newProject("img-to-video");
  // With no settings saved by the test, the settings step already counts as completed, while the
  // other three wait for assets, a storyboard and a task.
  Json steps = ok("GetWorkflowStepStatus", args(id));
  EXPECT_EQ(json::encode(steps),
            R"([{"key":"settings","title":"共同设置","status":"completed","description":"画幅、时长、分段、风格与字幕"},)"
            R"({"key":"assets","title":"素材","status":"pending","description":"按必要资产选择素材"},)"
            R"({"key":"storyboards","title":"分镜","status":"pending","description":"绑定来源或外部分镜"},)"
            R"({"key":"offline","title":"本地处理","status":"pending","description":"远端生成与风险检查已暂停"}])");
  EXPECT_TRUE(project(id).contains("last_opened_at"));

  // One reference image is enough for the assets step to be expected as completed below, although
  // the slot table also lists a storyboard video for this category.
  ok("ImportAssetPath", args(id, "reference-image", writeSource("ref.png", pngBytes()).string()));
  ok("CreateStoryboard", args(Json{{"project_id", id}, {"duration_seconds", 5}}));
  // Creation order matters in these three lines. The succeeded task is made first, so the offline
  // step reads completed even though a running and a waiting task follow it.
  ASSERT_TRUE(tasks->Create(taskOf(id, "t_old", "compose_normalized", "succeeded")));
  ASSERT_TRUE(tasks->Create(taskOf(id, "t_new", "normalize_segment", "running")));
  ASSERT_TRUE(tasks->Create(taskOf(id, "t_wait", "normalize_segment", "retry_wait")));
  EXPECT_EQ(statuses(ok("GetWorkflowStepStatus", args(id))),
            (std::vector<std::string>{"completed", "completed", "completed", "completed"}));

  // A plan's tasks made together: the first made decides, one waiting to
  // retry passed over, whatever their ids.
  std::string plan = newProject("img-to-video");
  // The ids sort in the reverse of creation order. Taking the smallest id would pick t_a_done and
  // answer completed; going by creation passes over t_c_wait and stops at t_b_run, which gives
  // running.
  ASSERT_TRUE(tasks->Create(taskOf(plan, "t_c_wait", "normalize_segment", "retry_wait")));
  ASSERT_TRUE(tasks->Create(taskOf(plan, "t_b_run", "normalize_segment", "running")));
  ASSERT_TRUE(tasks->Create(taskOf(plan, "t_a_done", "compose_normalized", "succeeded")));
  EXPECT_EQ(ok("GetWorkflowStepStatus", args(plan))[3]["status"], "running");

  // This category has the same four step titles but its own descriptions, so only the texts are
  // checked, by position.
  std::string clone = newProject("video-clone");
  steps = ok("GetWorkflowStepStatus", args(clone));
  const char* titles[] = {"共同设置", "素材", "分镜", "本地处理"};
  const char* descriptions[] = {"选择原片、画幅、场景阈值和生成模型", "导入原片", "检测镜头并调整时间轴",
                                "按需重生成镜头，再合成并导出 MP4"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(steps[i]["title"], titles[i]);
    EXPECT_EQ(steps[i]["description"], descriptions[i]);
  }
}

TEST_F(WorkflowMethods, ReplacementStepsFollowTheSettingsAssetsAndNewestReplacementTask) {
  std::string id = newProject("char-replace");
  // Inserts the asset record directly, without an import. The test writes no file at the path, so
  // the completed statuses below rest on the records alone.
  auto addAsset = [&](const std::string& assetID, const std::string& kind) {
    store::Asset a;
    a.ID = assetID;
    a.ProjectID = id;
    a.Kind = kind;
    a.Path = "projects/" + id + "/assets/" + assetID;
    a.MIMEType = kind == "source-video" ? "video/mp4" : "image/png";
    ASSERT_TRUE(work->Workspace->AddAsset(&a));
  };
  addAsset("a_src", "source-video");
  addAsset("a_ref", "character-reference");
  addAsset("a_prod", "product-reference");
  // Writes the settings through the repository, not through a save method, because the cases below
  // need documents such as one that is not JSON. It uses EXPECT because ASSERT cannot be used in a
  // lambda that returns a value.
  auto withSettings = [&](const std::string& settings) {
    EXPECT_TRUE(app.projectRepo->UpdateProjectSettings(id, settings));
    return ok("GetWorkflowStepStatus", args(id));
  };

  // From 1 to 5 is a range of 4 seconds, the shortest one accepted, and it does not start at zero,
  // so it is the length that counts and not the end time.
  Json steps = withSettings(
      R"({"source_asset_id":"a_src","character_asset_id":"a_ref","replace_start_seconds":1,"replace_end_seconds":5,"target_description":"红衣"})");
  EXPECT_EQ(json::encode(steps),
            R"([{"key":"settings","title":"共同设置","status":"completed","description":"设置原片、参考图、区间和替换目标"},)"
            R"({"key":"assets","title":"素材","status":"completed","description":"选定原片和对应类型的参考图"},)"
            R"({"key":"storyboards","title":"替换区间","status":"completed","description":"保存起止时间和目标描述"},)"
            R"({"key":"replacement","title":"替换生成与合成","status":"pending","description":"生成替换片段，拼回原片并导出 MP4"}])");

  struct Case {
    const char* settings;
    // Expected status of the assets step, at index 1 of the strip.
    const char* assets;
    // Expected status of the range step, at index 2. It also depends on the assets: two rows below
    // hold a good range of 0 to 4 and a description, yet stay pending because an asset is of the
    // wrong kind.
    const char* range;
  };
  // The length limits are 4 and 30 seconds, both included: 30 passes, while 3.99 and 30.01 do not.
  // A description of blanks counts as missing, and unreadable settings leave both steps pending
  // without failing the call.
  const Case cases[] = {
      {R"({"source_asset_id":"a_src","character_asset_id":"a_ref","replace_start_seconds":0,"replace_end_seconds":30,"target_description":"x"})",
       "completed", "completed"},
      {R"({"source_asset_id":"a_src","character_asset_id":"a_ref","replace_start_seconds":0,"replace_end_seconds":3.99,"target_description":"x"})",
       "completed", "pending"},
      {R"({"source_asset_id":"a_src","character_asset_id":"a_ref","replace_start_seconds":0,"replace_end_seconds":30.01,"target_description":"x"})",
       "completed", "pending"},
      {R"({"source_asset_id":"a_src","character_asset_id":"a_ref","replace_start_seconds":0,"replace_end_seconds":4,"target_description":"  "})",
       "completed", "pending"},
      // A reference of the other replacement kind is not this project's reference.
      {R"({"source_asset_id":"a_src","character_asset_id":"a_prod","replace_start_seconds":0,"replace_end_seconds":4,"target_description":"x"})",
       "pending", "pending"},
      {R"({"source_asset_id":"a_ref","character_asset_id":"a_ref","replace_start_seconds":0,"replace_end_seconds":4,"target_description":"x"})",
       "pending", "pending"},
      {R"({"not json)", "pending", "pending"},
  };
  for (const auto& c : cases) {
    steps = withSettings(c.settings);
    EXPECT_EQ(steps[1]["status"], c.assets) << c.settings;
    EXPECT_EQ(steps[2]["status"], c.range) << c.settings;
  }

  // Storyboards and a succeeded non-replacement task do not count here.
  ok("CreateStoryboard", args(Json{{"project_id", id}, {"duration_seconds", 5}}));
  ASSERT_TRUE(tasks->Create(taskOf(id, "t_norm", "normalize_segment", "succeeded")));
  EXPECT_EQ(statuses(withSettings("{}")), (std::vector<std::string>{"completed", "pending", "pending", "pending"}));
  // The settings are still an empty object here, so the last step follows its task alone and can
  // be completed while the assets and range steps are pending.
  ASSERT_TRUE(tasks->Create(taskOf(id, "t_rep_old", "video_replacement", "succeeded")));
  EXPECT_EQ(ok("GetWorkflowStepStatus", args(id))[3]["status"], "completed");
  // Here the newest task decides, and one waiting to retry shows as running; the offline step of
  // the other categories instead goes by the oldest task and passes over a waiting one.
  ASSERT_TRUE(tasks->Create(taskOf(id, "t_rep_new", "video_replacement", "retry_wait")));
  EXPECT_EQ(ok("GetWorkflowStepStatus", args(id))[3]["status"], "running");
}

// Each save puts the settings it sends onto those stored at that moment:
// two tabs that each change one setting both have theirs stored, and a
// null removes a setting.
TEST_F(WorkflowMethods, SettingsSavesPutTheKeysSentOntoTheStoredSettings) {
  std::string id = newProject("long-video");
  // The settings are a JSON text held inside the project's JSON, hence the second parse. Each call
  // reads the project again, so it shows what the last save left.
  auto stored = [&] { return json::parse(project(id)["settings_json"].get<std::string>()).value(); };
  ok("SaveProjectSettings", args(id, R"({"style":"赛博"})"));
  // The two saves go through different methods on purpose: both must merge into the same stored
  // document, not replace it.
  Json saved = ok("UpdateWorkflowSettings", args(id, R"({"segment_duration_seconds":20})"));
  EXPECT_EQ(json::parse(saved["settings_json"].get<std::string>()).value(), stored()) << "answers the settings as stored";
  EXPECT_EQ(stored()["style"], "赛博") << "the other tab's setting stays";
  EXPECT_EQ(stored()["segment_duration_seconds"], 20);
  ok("UpdateWorkflowSettings", args(id, R"({"style":null})"));
  EXPECT_EQ(stored()["style"], "写实") << "a null takes the setting back to its default";
  EXPECT_EQ(stored()["segment_duration_seconds"], 20);
  // Only the presence of a refusal message is checked, not its wording.
  EXPECT_EQ(refused("UpdateWorkflowSettings", args(id, R"({"segment_duration_seconds":-1})")).empty(), false);
  EXPECT_EQ(stored()["segment_duration_seconds"], 20) << "a refused save changes nothing";
}

TEST_F(WorkflowMethods, SaveReplacementSettingsChecksTheAssetsAndTheProbedDuration) {
  useMedia();
  std::vector<bool> creating;
  // The rule passes the settings through unchanged and records only its flag, so it cannot
  // influence the results checked below.
  app::setCloudSettingsRule(app, [&](std::string_view, std::string_view s, bool c) -> Result<std::string> {
    creating.push_back(c);
    return std::string(s);
  });
  std::string id = newProject("char-replace");
  // Only the id of this second project is used, to build source paths that lie outside the first
  // one.
  std::string other = newProject("char-replace");
  fs::path clip = makeClip("source.mp4");
  Json src = ok("ImportAssetPath", args(id, "source-video", clip.string()));
  Json ref = ok("ImportAssetPath", args(id, "character-reference", writeSource("face.png", pngBytes()).string()));
  std::string srcID = src["id"], refID = ref["id"], srcPath = src["path"];
  // Without a stored duration the source is probed.
  ASSERT_TRUE(db->exec("UPDATE assets SET duration_seconds = 0 WHERE id = ?", {srcID}));
  // The expected limit is probed from the same clip, so the test does not depend on the exact
  // length the encoder gives it.
  auto probe = app.media->ProbeSummary(Context::background(), (root / srcPath).string());
  ASSERT_TRUE(probe && probe->DurationSeconds > 0);
  double duration = probe->DurationSeconds;

  // Without an end, both range keys are sent as null; with one, the range starts at 0, so the end
  // is also the length.
  auto settingsOf = [&](const std::string& source, const std::string& reference, std::optional<double> end) {
    Json s = {{"source_asset_id", source}, {"character_asset_id", reference}, {"target_description", "换装"}};
    // A null removes the stored range.
    s["replace_start_seconds"] = end ? Json(0) : Json();
    s["replace_end_seconds"] = end ? Json(*end) : Json();
    return json::encode(s);
  };
  // Returns the raw text, so the comparisons below notice any rewrite of the settings, even one
  // that keeps the same values.
  auto stored = [&] { return project(id)["settings_json"].get<std::string>(); };
  const std::string before = stored();

  // One millisecond past the end is refused, and the message names the probed duration to three
  // decimals; the save at exactly that duration further down is accepted.
  EXPECT_EQ(refused("SaveProjectSettings", args(id, settingsOf(srcID, refID, duration + 0.001))),
            format("替换终点不能超过原片时长（%.3f 秒）", duration));
  EXPECT_EQ(stored(), before);

  Json saved = ok("UpdateWorkflowSettings", args(id, settingsOf(srcID, refID, duration)));
  std::string canonical = saved["settings_json"];
  EXPECT_EQ(stored(), canonical);
  EXPECT_EQ(ok("GetWorkflowSettings", args(id))["replace_end_seconds"].get<double>(), duration);
  // Two creations, then the editing form for each save.
  EXPECT_EQ(creating, (std::vector<bool>{true, true, false, false}));

  struct Case {
    std::string settings;
    std::string message;
    std::string sql;  // applied before, undone after
    std::string undo;
  };
  // Kinds are checked even when the range is null, as the second and third rows show. The path
  // containing /../ begins with this project's own folder but resolves into the other one, so
  // comparing prefixes would not be enough. The rows with SQL each spoil one column of an
  // otherwise good source.
  const Case cases[] = {
      {settingsOf("asset_none", refID, 1), "请选择当前项目的原片"},
      {settingsOf(refID, refID, std::nullopt), "请选择当前项目的原片"},
      {settingsOf(srcID, srcID, std::nullopt), "请选择当前项目的对应类型的参考图"},
      {settingsOf(srcID, refID, 1), "原片路径不属于当前项目",
       "UPDATE assets SET path = 'projects/" + other + "/assets/x.mp4' WHERE id = '" + srcID + "'",
       "UPDATE assets SET path = '" + srcPath + "' WHERE id = '" + srcID + "'"},
      {settingsOf(srcID, refID, 1), "原片路径不属于当前项目",
       "UPDATE assets SET path = 'projects/" + id + "/../" + other + "/x.mp4' WHERE id = '" + srcID + "'",
       "UPDATE assets SET path = '" + srcPath + "' WHERE id = '" + srcID + "'"},
      {settingsOf(srcID, refID, 1), "原片文件不存在或不可读取",
       "UPDATE assets SET path = 'projects/" + id + "/assets/gone.mp4' WHERE id = '" + srcID + "'",
       "UPDATE assets SET path = '" + srcPath + "' WHERE id = '" + srcID + "'"},
      {settingsOf(srcID, refID, 1), "请选择当前项目的原片",
       "UPDATE assets SET mime_type = 'audio/mp4' WHERE id = '" + srcID + "'",
       "UPDATE assets SET mime_type = 'video/mp4' WHERE id = '" + srcID + "'"},
  };
  for (const auto& c : cases) {
    if (!c.sql.empty()) {
      ASSERT_TRUE(db->execScript(c.sql));
    }
    EXPECT_EQ(refused("SaveProjectSettings", args(id, c.settings)), c.message) << c.settings;
    EXPECT_EQ(stored(), canonical);
    // The undo runs even after a failed EXPECT, which does not end the test, so the next case
    // starts from a good source record.
    if (!c.undo.empty()) {
      ASSERT_TRUE(db->execScript(c.undo));
    }
  }

  // A source whose duration cannot be read refuses a range, but not a document without one.
  writeFile(root / srcPath, "no video in here");
  EXPECT_EQ(refused("SaveProjectSettings", args(id, settingsOf(srcID, refID, 1))), "无法读取原片时长");
  EXPECT_EQ(stored(), canonical);
  ok("SaveProjectSettings", args(id, settingsOf(srcID, refID, std::nullopt)));
  EXPECT_EQ(refused("SaveProjectSettings", args("proj_none", "{}")), "项目不存在");
}

}  // namespace
