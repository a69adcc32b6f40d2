// Studio projects through the method table: files into slots, typed inputs,
// the derived ratio and freshness, clips, prompts and the Doubao material.
#include "app/site/site_windows.h"
#include "studio_fixture.h"

namespace tavio::test {
namespace {

using StudioMethods = StudioFixture;

// A ratio set in the document wins. Otherwise the source's size decides, then the picture's, and
// 9:16 is the fallback. The tall picture of 1000 by 1180 is about 0.85, nearer to square than to
// 9:16, yet counts as 9:16, so this is no nearest match.
TEST_F(StudioMethods, TheRatioComesFromTheSourceThenThePicture) {
  std::string p = newProject("char-replace");
  addAsset(p, "asset_wide", "source-video", "w.mp4", 1920, 1080);
  addAsset(p, "asset_square", "character-reference", "s.png", 1080, 1080);
  addAsset(p, "asset_tall", "character-reference", "t.png", 1000, 1180);
  // Width and height are 0 here, meaning unknown. Such a source must be passed over in favour of
  // the picture, not treated as a shape.
  addAsset(p, "asset_nosize", "source-video", "n.mp4");
  struct Case {
    std::string source, image, ratio, want;
  } cases[] = {
      {"asset_wide", "asset_tall", "", "16:9"},
      {"", "asset_square", "", "1:1"},
      {"", "asset_tall", "", "9:16"},
      {"asset_nosize", "asset_square", "", "1:1"},
      {"asset_gone", "", "", "9:16"},
      {"", "", "", "9:16"},
      {"asset_wide", "", "1:1", "1:1"},
  };
  for (const auto& c : cases) {
    // The document is built in memory and handed over without being saved. An id without a row,
    // such as asset_gone, is treated like no asset.
    store::StudioDocument d;
    d.source_asset_id = c.source;
    d.image_asset_id = c.image;
    d.ratio = c.ratio;
    EXPECT_EQ(app::studioRatio(app, p, d), c.want) << c.source << " " << c.image;
  }
}

// The picture and source slots hold one asset each, and a new one deletes the old. Clips are added
// to a list instead. A slot name the project type does not have is refused.
TEST_F(StudioMethods, FilesInstallIntoTheirSlotsAndReplaceTheirPredecessor) {
  std::string img = newProject("img-to-video");
  EXPECT_EQ(refused("ImportStudioPath", args(img, "source", writeSource("a.mp4", "x").string())), "素材类型无效");
  EXPECT_EQ(refused("ImportStudioPath", args(img, "poster", writeSource("a.png", pngBytes()).string())), "素材类型无效");
  // The project is checked before the file: both this call and the next report the project's
  // problem, not the path.
  EXPECT_EQ(refused("ImportStudioPath", args(newProject("long-video"), "image", "/x.png")), "项目类型不支持");
  EXPECT_EQ(refused("ImportStudioPath", args("nope", "image", "/x.png")), "项目不存在");

  ok("ImportStudioPath", args(img, "image", writeSource("first.png", pngBytes()).string()));
  std::string first = document(img).image_asset_id;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(project(img)["status"], "准备素材");
  // The path is read now because the row will be gone after the replacement, and the file's
  // removal is checked through it.
  std::string firstPath = (*work->Workspace->GetAsset(img, first))->Path;
  ok("ImportStudioPath", args(img, "image", writeSource("second.png", pngBytes()).string()));
  EXPECT_NE(document(img).image_asset_id, first);
  EXPECT_FALSE(*work->Workspace->GetAsset(img, first)) << "the replaced picture's asset is deleted";
  EXPECT_FALSE(fs::exists(root / firstPath));

  // A new source starts the replacement over.
  std::string rep = newProject("char-replace");
  auto oldSource = addAsset(rep, "asset_old", "source-video", "old.mp4", 0, 0, 20);
  // Every value tied to the old source is filled in, so that the reset below has something to
  // clear. The idea does not depend on the source and must survive.
  change(rep, [](store::StudioDocument& d) {
    d.source_asset_id = "asset_old";
    d.start_seconds = 1;
    d.end_seconds = 5;
    d.ratio = "1:1";
    d.composed = "k";
    d.idea = "保留";
  });
  // The asset being installed is also the current one. Deleting the predecessor without comparing
  // ids would delete the asset just put in place.
  ASSERT_TRUE(app::installStudioAsset(app, rep, "source", "local", oldSource));
  EXPECT_TRUE(*work->Workspace->GetAsset(rep, "asset_old")) << "the same asset again deletes nothing";
  auto newSource = addAsset(rep, "asset_new", "source-video", "new.mp4", 0, 0, 20);
  ASSERT_TRUE(app::installStudioAsset(app, rep, "source", "local", newSource));
  store::StudioDocument d = document(rep);
  // The full text proves the reset: range, ratio and composed marker are gone, since unset fields
  // are left out of the JSON, and only the idea is kept.
  EXPECT_EQ(json::encode(store::toJson(d)), R"({"source_asset_id":"asset_new","idea":"保留","clips":[]})");
  EXPECT_FALSE(*work->Workspace->GetAsset(rep, "asset_old"));

  // Clips accumulate, each selected as it comes.
  auto c1 = addAsset(rep, "asset_c1", "storyboard-video", "c1.mp4");
  // This id lacks the usual prefix. A clip's id is "clip_" plus the asset id without a leading
  // "asset_", so asset_c1 gives clip_c1 and plain gives clip_plain.
  auto c2 = addAsset(rep, "plain", "storyboard-video", "c2.mp4");
  ASSERT_TRUE(app::installStudioAsset(app, rep, "clip", "doubao", c1));
  ASSERT_TRUE(app::installStudioAsset(app, rep, "clip", "local", c2));
  d = document(rep);
  ASSERT_EQ(d.clips.size(), 2u);
  EXPECT_EQ(d.clips[0].id, "clip_c1");
  EXPECT_EQ(d.clips[0].source, "doubao");
  EXPECT_EQ(d.clips[1].id, "clip_plain");
  EXPECT_EQ(d.selected, "clip_plain");
  EXPECT_TRUE(d.clips[0].created_at.ends_with("Z"));
  EXPECT_EQ(project(rep)["status"], "已有视频");
}

// The limits are probed on both sides. A range lasts 1 to 30 seconds, so 10 to 10.9 fails. The
// source is 40 seconds long; an end of 40.04 passes and 40.06 does not, so a small overrun is
// tolerated. A duration of 0 means not set, otherwise 3 to 15 applies.
TEST_F(StudioMethods, InputsAreCheckedInOrderAndARefusalChangesNothing) {
  std::string rep = newProject("char-replace");
  addAsset(rep, "asset_src", "source-video", "src.mp4", 0, 0, 40);
  std::string img = newProject("img-to-video");
  // Start and end are Json values so that a case can pass null for an empty field. The target
  // carries spaces to show that it is trimmed on saving.
  auto inputs = [](Json start, Json end, std::string idea = "想法", std::string ratio = "", int duration = 0) {
    return Json{{"idea", idea}, {"target", " 目标 "}, {"start_seconds", start}, {"end_seconds", end},
                {"ratio", ratio}, {"duration_seconds", duration}};
  };
  EXPECT_EQ(refused("SaveStudioInputs", args(rep, inputs(1, 5))), "请先选择原片");
  change(rep, [](store::StudioDocument& d) { d.source_asset_id = "asset_src"; });
  std::string long1001(1001, 'a');
  // The cases run in sequence on the same documents. A saved range stays until a later case with
  // two nulls clears it. The last case has 1000 letters plus two spaces and passes, so the text is
  // trimmed before its length is measured.
  struct Case {
    std::string project;
    Json in;
    std::string error;  // empty: saved
  } cases[] = {
      {rep, inputs(1, 2), ""},
      {rep, inputs(0, 30), ""},
      {rep, inputs(10, 10.9), "替换区间需在 1 到 30 秒之间"},
      {rep, inputs(0, 30.5), "替换区间需在 1 到 30 秒之间"},
      {rep, inputs(-1, 3), "替换区间需在 1 到 30 秒之间"},
      {rep, inputs(20, 40.04), ""},
      {rep, inputs(20, 40.06), "区间终点超出了原片长度"},
      {rep, inputs(1, nullptr), "请同时填写起点和终点"},
      {rep, inputs(nullptr, nullptr), ""},
      {rep, inputs(nullptr, nullptr, long1001), "文字不能超过 1000 字"},
      {rep, inputs(nullptr, nullptr, "x", "4:3"), "画幅须为 9:16、16:9 或 1:1"},
      {rep, inputs(nullptr, nullptr, "x", "16:9", 2), "视频时长应为 3 到 15 秒"},
      {rep, inputs(nullptr, nullptr, "x", "16:9", 16), "视频时长应为 3 到 15 秒"},
      {rep, inputs(nullptr, nullptr, "x", "16:9", 15), ""},
      {img, inputs(1, 3), "请先选择原片"},
      {img, inputs(nullptr, nullptr, std::string(1000, 'a') + "  ", "1:1", 3), ""},
  };
  for (const auto& c : cases) {
    std::string before = json::encode(store::toJson(document(c.project)));
    auto out = app.call("SaveStudioInputs", json::encode(args(c.project, c.in)));
    if (!c.error.empty()) {
      EXPECT_EQ(out.error, c.error) << json::encode(c.in);
      // Comparing the whole document shows that a refusal stores none of the fields, not even the
      // valid ones sent along with the bad one.
      EXPECT_EQ(json::encode(store::toJson(document(c.project))), before) << json::encode(c.in);
      continue;
    }
    ASSERT_TRUE(out.ok) << json::encode(c.in) << ": " << out.error;
    store::StudioDocument d = document(c.project);
    EXPECT_EQ(d.target, "目标");
    // A null start must leave the field unset, also when an earlier case had stored a range.
    EXPECT_EQ(d.start_seconds.has_value(), !c.in["start_seconds"].is_null());
  }
}

// Freshness is derived, not stored as a flag: the composed marker and the prompt batch each
// remember the inputs they were made from, and are compared with the current ones on reading.
TEST_F(StudioMethods, TheDetailTellsWhetherPromptsAndResultMatchTheInputs) {
  std::string rep = newProject("char-replace");
  addAsset(rep, "asset_src", "source-video", "src.mp4", 0, 0, 40);
  addAsset(rep, "asset_a", "storyboard-video", "a.mp4");
  addAsset(rep, "asset_b", "storyboard-video", "b.mp4");
  change(rep, [](store::StudioDocument& d) {
    d.source_asset_id = "asset_src";
    // No asset row has this id. The detail must leave it out of its asset list and not fail.
    d.image_asset_id = "asset_missing";
    d.start_seconds = 1;
    d.end_seconds = 3;
    d.clips = {{.id = "clip_a", .asset_id = "asset_a", .source = "local"},
               {.id = "clip_b", .asset_id = "asset_b", .source = "local"}};
    d.selected = "clip_a";
    // The key is computed last, from the finished document. A field set after it could make the
    // marker stale at once.
    d.composed = studioai::studioComposeKey(d);
  });
  Json detail = ok("GetStudioProject", args(rep));
  EXPECT_FALSE(detail["result_fresh"].get<bool>()) << "no output yet";
  EXPECT_EQ(json::encode(detail["job"]), R"({"running":false,"message":"","progress":0,"error":""})");
  EXPECT_FALSE(studioai::studioJobs().find(rep)) << "reading makes no job record";
  std::vector<std::string> ids;
  for (const auto& a : detail["assets"]) ids.push_back(a["id"]);
  // The list follows the document: the source first, then the clips in their order.
  EXPECT_EQ(ids, (std::vector<std::string>{"asset_src", "asset_a", "asset_b"}));
  EXPECT_EQ(detail["kind"]["project_type"], "CHAR_REPLACE");
  EXPECT_TRUE(ok("GetStudioProject", args(rep))["project"].contains("last_opened_at")) << "opening marks the project";

  // Recording an output path by hand is enough here: the marker already matches, and the missing
  // output was all that kept the result from being fresh.
  ASSERT_TRUE(app.projectRepo->SetProjectOutput(rep, "char-replace", "projects/" + rep + "/exports/x.mp4"));
  EXPECT_TRUE(ok("GetStudioProject", args(rep))["result_fresh"].get<bool>());
  // Choosing another clip changes the compose key, so the same output no longer counts as fresh.
  ok("SelectStudioClip", args(rep, "clip_b"));
  EXPECT_FALSE(ok("GetStudioProject", args(rep))["result_fresh"].get<bool>());

  EXPECT_FALSE(ok("GetStudioProject", args(rep))["prompts_fresh"].get<bool>());
  // The batch gets the basis of the current inputs, as a generated one would, so that it reads as
  // fresh until an input changes.
  change(rep, [&](store::StudioDocument& d) {
    d.prompts = studioai::Batch(studioai::Basis("char-replace", d), d.idea, {{.id = "face", .type = "face"}});
  });
  EXPECT_TRUE(ok("GetStudioProject", args(rep))["prompts_fresh"].get<bool>());
  EXPECT_EQ(refused("SetStudioPrompt", args(rep, "faithful")), "提示词不存在");
  EXPECT_EQ(ok("SetStudioPrompt", args(rep, "face"))["chosen_prompt"], "face");
  // The idea is part of what the batch was written from, so a new idea makes the prompts stale.
  ok("SaveStudioInputs", args(rep, Json{{"idea", "新想法"}}));
  EXPECT_FALSE(ok("GetStudioProject", args(rep))["prompts_fresh"].get<bool>());
}

// Removing the selected clip selects the last one left: from 1, 2, 3 with 2 selected, removing 2
// selects 3, not its neighbour 1. Removing another clip leaves the selection alone, and removing
// the only clip empties it.
TEST_F(StudioMethods, RemovingAClipMovesTheSelectionToTheLastRemaining) {
  struct Case {
    std::vector<std::string> clips;
    std::string selected, remove;
    std::string wantSelected;
    std::vector<std::string> wantClips;
  } cases[] = {
      {{"1", "2", "3"}, "2", "2", "3", {"1", "3"}},
      {{"1", "2", "3"}, "3", "3", "2", {"1", "2"}},
      {{"1", "2", "3"}, "1", "2", "1", {"1", "3"}},
      {{"1"}, "1", "1", "", {}},
  };
  for (const auto& c : cases) {
    std::string p = newProject("img-to-video");
    change(p, [&](store::StudioDocument& d) {
      for (const auto& id : c.clips) {
        // The project id goes into the asset id because all cases share one database and reuse the
        // clip numbers.
        addAsset(p, "asset_" + p + id, "storyboard-video", id + ".mp4");
        d.clips.push_back({.id = "clip_" + id, .asset_id = "asset_" + p + id, .source = "local"});
      }
      d.selected = "clip_" + c.selected;
    });
    Json d = ok("RemoveStudioClip", args(p, "clip_" + c.remove));
    // The selection is missing from the JSON when it is empty, so the lookup falls back to an
    // empty string.
    EXPECT_EQ(d.value("selected", ""), c.wantSelected.empty() ? "" : "clip_" + c.wantSelected);
    std::vector<std::string> left;
    // This cuts off the five characters of "clip_" to get back the short ids of the table.
    for (const auto& clip : d["clips"]) left.push_back(clip["id"].get<std::string>().substr(5));
    EXPECT_EQ(left, c.wantClips);
    EXPECT_FALSE(*work->Workspace->GetAsset(p, "asset_" + p + c.remove)) << "its asset is deleted";
    std::string before = json::encode(store::toJson(document(p)));
    EXPECT_EQ(refused("RemoveStudioClip", args(p, "clip_unknown")), "视频不存在");
    EXPECT_EQ(refused("SelectStudioClip", args(p, "clip_unknown")), "视频不存在");
    EXPECT_EQ(json::encode(store::toJson(document(p))), before);
  }
}

TEST_F(StudioMethods, MaterialsHoldExactlyThePictureAndTheCutRange) {
  useMedia();
  std::string img = newProject("img-to-video");
  // The fixture records image/png for this kind of asset, so the .jpg expected below cannot come
  // from the recorded type; the upper-case extension must also come out in lower case.
  addAsset(img, "asset_pic", "reference-image", "Photo.JPG", 0, 0, 0, jpegBytes());
  EXPECT_EQ(refused("PrepareStudioMaterials", args(img)), "请先选择参考图");
  change(img, [](store::StudioDocument& d) { d.image_asset_id = "asset_pic"; });
  fs::path folder = projectDir(img) / "doubao-materials";
  // For this kind of project the folder is rebuilt on each call, so a file from an earlier run
  // must disappear.
  writeFile(folder / "old-leftover.txt", "x");
  EXPECT_EQ(ok("PrepareStudioMaterials", args(img)), folder.string());
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"1-要变成视频的图片.jpg"}));
  EXPECT_EQ(readFile(folder / "1-要变成视频的图片.jpg"), jpegBytes());
  ASSERT_FALSE(studioShell->opened.empty());
  EXPECT_EQ(studioShell->opened.back(), folder.string());

  std::string rep = newProject("char-replace");
  addAsset(rep, "asset_face", "character-reference", "face.png", 0, 0, 0, pngBytes());
  // The source is a real three-second video because the last step cuts a piece out of it.
  ASSERT_TRUE(app.call("ImportStudioPath", json::encode(args(rep, "source", makeVideo("src.mp4", 3).string()))).ok);
  change(rep, [](store::StudioDocument& d) { d.image_asset_id = "asset_face"; });
  EXPECT_EQ(refused("PrepareStudioMaterials", args(rep)), "请先选择原片并设置要替换的区间");
  fs::path repFolder = projectDir(rep) / "doubao-materials";
  EXPECT_EQ(entries(repFolder), (std::vector<std::string>{"1-人物参考图.png"})) << "the picture was copied first";
  change(rep, [](store::StudioDocument& d) {
    d.start_seconds = 0.5;
    d.end_seconds = 2;
  });
  ok("PrepareStudioMaterials", args(rep));
  EXPECT_EQ(entries(repFolder), (std::vector<std::string>{"1-人物参考图.png", "2-原片这一段.mp4"}));
  auto probe = app.media->ProbeSummary(app.ctx, (repFolder / "2-原片这一段.mp4").string());
  ASSERT_TRUE(probe) << probe.error().message();
  // The range from 0.5 to 2 gives 1.5 seconds. The tolerance leaves room for frame borders, which
  // lie 0.1 seconds apart at the fixture's 10 frames per second.
  EXPECT_NEAR(probe->DurationSeconds, 1.5, 0.15);
}

// With a chosen prompt of type creation-video, the materials are all the project's reference
// images, and the folder is only filled up: existing copies stay, missing ones are added.
TEST_F(StudioMethods, ACreationVideosMaterialsAreCompletedNotRebuilt) {
  std::string p = newProject("img-to-video");
  EXPECT_EQ(refused("PrepareStudioMaterials", args(p)), "请先选择参考图");
  // Choosing this prompt switches the rule, which is why the same call now gives a different
  // refusal.
  change(p, [](store::StudioDocument& d) {
    d.prompts = store::StudioPrompts{.items = {{.id = "confirmed", .type = "creation-video", .prompt = "p"}}};
    d.chosen_prompt = "confirmed";
  });
  EXPECT_EQ(refused("PrepareStudioMaterials", args(p)), "此项目未添加参考图");
  // The second picture is added first, so the numbers in the folder cannot follow the order of
  // insertion.
  addAsset(p, "asset_2", "reference-image", "reference-02.jpg", 0, 0, 0, jpegBytes());
  addAsset(p, "asset_1", "reference-image", "reference-01.png", 0, 0, 0, pngBytes());
  fs::path folder = projectDir(p) / "doubao-materials";
  ok("PrepareStudioMaterials", args(p));
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"01-参考图.png", "02-参考图.jpg"}));
  // One copy is edited and the other removed, to tell completing from rebuilding: a rebuild would
  // overwrite the edit.
  writeFile(folder / "01-参考图.png", "edited by the user");
  fs::remove(folder / "02-参考图.jpg");
  ok("PrepareStudioMaterials", args(p));
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"01-参考图.png", "02-参考图.jpg"}));
  EXPECT_EQ(readFile(folder / "01-参考图.png"), "edited by the user") << "an existing copy is kept";
  EXPECT_EQ(readFile(folder / "02-参考图.jpg"), jpegBytes());

  Json detail = ok("GetStudioProject", args(p));
  std::vector<std::string> ids;
  for (const auto& a : detail["assets"]) ids.push_back(a["id"]);
  // The document names neither picture, yet the detail lists both reference images of such a
  // project.
  EXPECT_EQ(ids, (std::vector<std::string>{"asset_1", "asset_2"}));
}

}  // namespace
}  // namespace tavio::test

namespace tavio::test {
namespace {

// Stands in for the GTK side of a site window: ready at once.
class ReadyBackend : public app::SiteWindowBackend {
 public:
  // Both reports are made inside the call itself, first that the window exists and then that it is
  // ready, so the test needs no GTK main loop.
  void start(std::shared_ptr<app::DramaBrowser> b) override {
    b->setExists(true);
    b->offerReady({});
  }
  void layout() override {}
  void show() override {}
  void close() override {}
  void goHome() override {}
  void applyZoom() override {}
  void runFill() override {}
};

// Opening twice must give one window, and a finished download must go through the same import as a
// local file, with doubao as the clip's source.
TEST_F(StudioMethods, TheDoubaoWindowIsOneWindowWhoseDownloadsBecomeClips) {
  useMedia();
  auto backend = std::make_shared<ReadyBackend>();
  // Counts how often a window is built. The backend itself is shared, so only this number shows
  // whether a second window was made.
  int made = 0;
  app::setSiteWindowFactory(app, [&] {
    ++made;
    return backend;
  });
  std::string p = newProject("img-to-video");
  Json first = ok("OpenStudioDoubao", args(p));
  EXPECT_EQ(json::encode(first), R"({"open":true,"status":"浏览器启动中"})");
  ok("OpenStudioDoubao", args(p));
  EXPECT_EQ(made, 1) << "the open window is used again";

  std::shared_ptr<app::DramaBrowser> window;
  {
    // The map is read under its mutex. The shared pointer is copied out, so the window can be used
    // after the lock is released.
    std::lock_guard lock(app.browserMu);
    window = app.browsers.at(p + "/studio");
  }
  EXPECT_EQ(window->settings().title, "TavioAI · 测试项目 · 豆包");
  EXPECT_EQ(window->settings().zoom, 0.75);
  EXPECT_EQ(window->settings().downloadDir, projectDir(p) / "temp" / "doubao");
  EXPECT_EQ(window->settings().profile, root / "browser-profile");

  fs::path download = window->settings().downloadDir / "豆包视频.mp4";
  fs::copy_file(makeClip("d.mp4"), download);
  // The download callback is called by hand, in place of a browser that has finished saving the
  // file into the download folder.
  ASSERT_TRUE(window->settings().onDownload(download.string()));
  // After a successful import the clip has its own asset, and the file in the temporary folder is
  // removed.
  EXPECT_FALSE(fs::exists(download));
  store::StudioDocument d = document(p);
  ASSERT_EQ(d.clips.size(), 1u);
  EXPECT_EQ(d.clips[0].source, "doubao");
  EXPECT_EQ(d.selected, d.clips[0].id);

  // These bytes are no video, so the import fails. The callback must report that and leave the
  // file where it is.
  fs::path bad = window->settings().downloadDir / "坏文件.mp4";
  writeFile(bad, "not a video");
  EXPECT_FALSE(window->settings().onDownload(bad.string()));
  EXPECT_TRUE(fs::exists(bad)) << "a download that cannot be imported stays";
}

}  // namespace
}  // namespace tavio::test
