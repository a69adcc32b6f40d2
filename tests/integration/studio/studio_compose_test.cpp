// The replacement compose on real media: the job's states, the recorded
// output and marker, what happens to earlier outputs, and the export.
#include "studio_fixture.h"

namespace tavio::test {
namespace {

class StudioCompose : public StudioFixture {
 protected:
  // A character replacement with a 3 s source, a 1 s clip selected and the
  // range 1.0 to 2.5 s.
  std::string readyProject() {
    useMedia();
    std::string p = newProject("char-replace");
    ok("ImportStudioPath", args(p, "source", makeVideo("source.mp4", 3).string()));
    ok("ImportStudioPath", args(p, "clip", makeVideo("clip.mp4", 1, "96x96").string()));
    ok("SaveStudioInputs", args(p, Json{{"start_seconds", 1.0}, {"end_seconds", 2.5}}));
    return p;
  }
  studioai::StudioJob compose(const std::string& p) {
    auto out = app.call("ComposeStudioReplacement", json::encode(args(p)));
    EXPECT_TRUE(out.ok) << out.error;
    return waitJob(p);
  }
  std::string output(const std::string& p) { return project(p)["output_path"]; }
};

TEST_F(StudioCompose, RefusalsStartNothing) {
  std::string img = newProject("img-to-video");
  EXPECT_EQ(refused("ComposeStudioReplacement", args(img)), "只有替换项目需要合成");
  std::string rep = newProject("prod-replace");
  EXPECT_EQ(refused("ComposeStudioReplacement", args(rep)), "本地视频工具未就绪");
  useMedia();
  EXPECT_EQ(refused("ComposeStudioReplacement", args(rep)), "请先选择原片、替换区间和要使用的视频");
  addAsset(rep, "asset_src", "source-video", "src.mp4", 0, 0, 10);
  change(rep, [](store::StudioDocument& d) {
    d.source_asset_id = "asset_src";
    d.start_seconds = 1;
    d.selected = "clip_gone";
  });
  EXPECT_EQ(refused("ComposeStudioReplacement", args(rep)), "请先选择原片、替换区间和要使用的视频");
  change(rep, [](store::StudioDocument& d) { d.end_seconds = 3; });
  EXPECT_EQ(refused("ComposeStudioReplacement", args(rep)), "素材已不存在，请重新选择");
  EXPECT_FALSE(studioai::studioJobs().find(rep));
}

TEST_F(StudioCompose, AComposeReplacesTheOutputAndMarksItsInputs) {
  std::string p = readyProject();
  ASSERT_TRUE(app.call("ComposeStudioReplacement", json::encode(args(p))).ok);
  EXPECT_EQ(refused("ComposeStudioReplacement", args(p)), "正在合成，请稍候");
  auto job = waitJob(p);
  EXPECT_EQ(json::encode(toJson(job)), R"({"running":false,"message":"成片已生成","progress":1,"error":""})");

  std::string first = output(p);
  EXPECT_TRUE(first.starts_with("projects/" + p + "/exports/studio-")) << first;
  auto probe = app.media->ProbeSummary(app.ctx, (root / first).string());
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_NEAR(probe->DurationSeconds, 3, 0.2);
  EXPECT_TRUE(probe->HasAudio) << "the source's sound stays";
  EXPECT_EQ(probe->Width, 160);
  EXPECT_EQ(document(p).composed, studioai::studioComposeKey(document(p)));
  EXPECT_EQ(project(p)["status"], "已出片");
  EXPECT_TRUE(ok("GetStudioProject", args(p))["result_fresh"].get<bool>());
  for (const auto& name : entries(projectDir(p) / "temp")) EXPECT_FALSE(name.starts_with("studio-fit-")) << name;

  // Composing again removes the earlier file, unless a publish draft uses it.
  EXPECT_EQ(compose(p).error, "");
  std::string second = output(p);
  EXPECT_NE(second, first);
  EXPECT_FALSE(fs::exists(root / first));
  ASSERT_TRUE(db->exec("INSERT INTO publish_drafts (id, title, video_path) VALUES ('d1', '草稿', ?)", {second}));
  EXPECT_EQ(compose(p).error, "");
  EXPECT_TRUE(fs::exists(root / second)) << "a draft still uses it";
  EXPECT_EQ(entries(projectDir(p) / "exports").size(), 2u);
  // Also when the draft's row spells the path another way.
  std::string third = output(p);
  std::string spelled = "projects/" + p + "/./exports//" + fs::path(third).filename().string();
  ASSERT_TRUE(db->exec("INSERT INTO publish_drafts (id, title, video_path) VALUES ('d2', '草稿', ?)", {spelled}));
  EXPECT_EQ(compose(p).error, "");
  EXPECT_TRUE(fs::exists(root / third)) << "a draft still uses it";
  EXPECT_EQ(entries(projectDir(p) / "exports").size(), 3u);
}

TEST_F(StudioCompose, AFailedComposeKeepsThePreviousResult) {
  std::string p = readyProject();
  ASSERT_EQ(compose(p).error, "");
  std::string before = output(p);
  std::string composed = document(p).composed;

  // A clip that is no video: the job fails and nothing else changes.
  addAsset(p, "asset_broken", "storyboard-video", "broken.mp4", 0, 0, 0, "not a video");
  change(p, [](store::StudioDocument& d) {
    d.clips.push_back({.id = "clip_broken", .asset_id = "asset_broken", .source = "local"});
    d.selected = "clip_broken";
  });
  auto failed = compose(p);
  EXPECT_FALSE(failed.running);
  EXPECT_EQ(failed.message, "");
  EXPECT_EQ(failed.progress, 0);
  EXPECT_FALSE(failed.error.empty());
  EXPECT_EQ(output(p), before);
  EXPECT_TRUE(fs::exists(root / before));
  EXPECT_EQ(document(p).composed, composed);

  // The document cannot be saved after the output was recorded: the project
  // points at its previous output again and the new file is gone.
  change(p, [](store::StudioDocument& d) { d.selected = d.clips.front().id; });
  ASSERT_TRUE(db->exec("CREATE TRIGGER refuse_studio BEFORE UPDATE ON studio_documents "
                       "BEGIN SELECT RAISE(ABORT, 'studio documents are read-only'); END"));
  auto unsaved = compose(p);
  // The engine's refusal reaches the page as a sentence, not as its own text.
  EXPECT_EQ(unsaved.error, "内容不完整或不符合要求，操作没有完成");
  EXPECT_EQ(output(p), before);
  EXPECT_EQ(entries(projectDir(p) / "exports"), (std::vector<std::string>{fs::path(before).filename().string()}));
}

TEST_F(StudioCompose, ExportSavesTheResultOrTheSelectedClip) {
  useMedia();
  std::string img = newProject("img-to-video");
  EXPECT_EQ(refused("ExportStudioResult", args(img)), "请先选择要导出的视频");
  ok("ImportStudioPath", args(img, "clip", makeClip("clip.mp4").string()));
  std::string status = project(img)["status"];
  EXPECT_EQ(ok("ExportStudioResult", args(img)), "") << "the dialog was cancelled";
  EXPECT_EQ(project(img)["status"], status);
  fs::path target = dir / "out" / "成片.mp4";
  fs::create_directories(target.parent_path());
  studioShell->saveAnswer = target.string();
  EXPECT_EQ(ok("ExportStudioResult", args(img)), target.string());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(project(img)["status"], "已出片");

  std::string rep = newProject("char-replace");
  EXPECT_EQ(refused("ExportStudioResult", args(rep)), "当前项目尚未合成成片");
}

}  // namespace
}  // namespace tavio::test
