/*
 * Stores projects with the assets and storyboards they need, asks CreateOfflinePlan for a task
 * graph, and reads back the task rows, dependency rows and decoded payloads. The helpers in
 * PlanTest build that input and read the graph. A test that plans the same project twice with
 * success calls finishFirstPlan in between, because a plan is refused while an earlier one has
 * unfinished tasks. One test imports real media; the others store asset rows without files.
 */
#include <algorithm>
#include <map>
#include <thread>

#include "core/id.h"
#include "fixture.h"
#include "offline/payload.h"

using namespace tavio;
using namespace tavio::test;

namespace {

// Helpers that return a value check with EXPECT, since ASSERT expands to a bare return and
// compiles only in void functions. An ASSERT in a void helper ends that helper alone, and the
// calling test runs on.
class PlanTest : public WorkspaceFixture {
 protected:
  // An asset row (the plan reads rows only; no file is needed).
  store::Asset addAsset(const std::string& projectID, const std::string& kind, const std::string& ext,
                        const std::string& mime) {
    store::Asset a;
    a.ID = NewID("asset");
    a.ProjectID = projectID;
    a.Kind = kind;
    // The extension carries its own dot: ".mp4" gives projects/<project>/assets/<asset>.mp4. Later
    // checks compare this path with payload inputs and with VideoPath.
    a.Path = "projects/" + projectID + "/assets/" + a.ID + ext;
    a.MIMEType = mime;
    EXPECT_TRUE(repo->AddAsset(&a));
    return a;
  }
  // The default subtitle is not blank, because a plan with subtitles enabled is refused when no
  // storyboard has subtitle text.
  store::Storyboard addStoryboard(const std::string& projectID, const std::string& subtitle = "字幕") {
    store::Storyboard s;
    s.ProjectID = projectID;
    s.DurationSeconds = 2;
    s.SubtitleText = subtitle;
    auto got = work->AddStoryboard(s);
    EXPECT_TRUE(got) << got.error().message();
    return *got;
  }
  // With the default slot the asset becomes the storyboard's clip, whose path the plan then takes
  // as the input to normalise.
  void bind(const std::string& projectID, const store::Asset& a, const store::Storyboard& sb,
            const std::string& slot = "video") {
    auto st = repo->AttachAssetToStoryboard(projectID, a.ID, sb.ID, slot);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Replaces p with the record the service returned, so later comparisons with p.SettingsJSON use
  // the text as stored and not the text passed in here.
  void setSettings(store::Project& p, const std::string& settings) {
    p.SettingsJSON = settings;
    auto got = work->UpdateProject(p);
    ASSERT_TRUE(got) << got.error().message();
    p = *got;
  }
  // The project's tasks in insertion order.
  std::vector<store::Task> tasksOf(const std::string& projectID) {
    auto list = tasks->ListProject(projectID);
    EXPECT_TRUE(list);
    std::vector<store::Task> out = list ? *list : std::vector<store::Task>{};
    // The repository lists the newest task first. Checks by index, such as ts[3] for a
    // composition, depend on this reversal.
    std::reverse(out.begin(), out.end());
    return out;
  }
  // Ordering by rowid gives the dependencies in the order they were inserted, so comparing the
  // result with a vector checks order as well as membership. A task that waits on nothing gives an
  // empty vector.
  std::vector<std::string> depsOf(const std::string& taskID) {
    std::vector<std::string> out;
    auto st = db->query("SELECT depends_on_task_id FROM task_dependencies WHERE task_id = ? ORDER BY rowid", {taskID},
                        [&](const store::Row& r) -> Status {
                          out.push_back(r.text(0));
                          return {};
                        });
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }
  std::vector<std::string> idsOf(const std::vector<store::Task>& ts, std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& t : ts)
      if (t.Kind == kind) out.push_back(t.ID);
    return out;
  }
  // Decode chooses the payload type from the task's Kind, and P must be the type that belongs to
  // it: std::get throws on any other, which ends the test as a failure.
  template <class P>
  P payload(const store::Task& t) {
    auto d = offline::Decode(t.Kind, t.PayloadJSON);
    EXPECT_TRUE(d) << d.error().message();
    return std::get<P>(*d);
  }
  // Runs the graph's tasks the way the task handler records a storyboard
  // clip: normalisations succeed and rebind their storyboard to the output;
  // the composition fails.
  void finishFirstPlan(const std::string& projectID) {
    // Runs until Claim has no task to hand out. Whatever is not a normalisation is failed, so this
    // suits graphs of normalisations and a composition only; a tail frame task would be failed
    // too.
    for (;;) {
      auto claimed = tasks->Claim(timefmt::TimePoint::clock::now(), std::chrono::seconds(120));
      ASSERT_TRUE(claimed);
      if (!*claimed) break;
      const store::Task& t = **claimed;
      if (t.Kind == "normalize_segment") {
        auto n = payload<offline::NormalizeSegmentPayload>(t);
        ASSERT_TRUE(tasks->Succeed(t.ID, "{}", "", "local", false));
        auto sbs = repo->ListStoryboards(projectID);
        ASSERT_TRUE(sbs);
        for (auto sb : *sbs) {
          if (sb.ID != n.storyboard_id) continue;
          // From here the storyboard names the normalised output and no longer the clip it was
          // bound to. A second plan has to find its way back from this state.
          sb.VideoPath = n.output_path;
          sb.Status = "normalized_completed";
          ASSERT_TRUE(repo->UpdateStoryboard(sb));
        }
      } else {
        ASSERT_TRUE(tasks->Fail(t.ID, "合成失败"));
      }
    }
  }
};

}  // namespace

// Three bound clips give tasks 0 to 2, which wait on nothing, and task 3, which waits on all of
// them and is the one the plan returns.
TEST_F(PlanTest, ImageToVideoWithRealClipsGivesThreeNormalisationsAndOneComposition) {
  auto media = mediaManager();
  auto p = newProject("img-to-video");
  auto im = importer(media.get());
  auto ref = im.Import(ctx, p.ID, "reference-image",
                       makeMedia("ref.png", "-f lavfi -i color=c=red:size=32x32 -frames:v 1"));
  ASSERT_TRUE(ref) << ref.error().message();
  std::vector<store::Asset> clips;
  for (int i = 1; i <= 3; ++i) {
    auto c = im.Import(ctx, p.ID, "storyboard-video", makeClip("clip" + std::to_string(i) + ".mp4"));
    ASSERT_TRUE(c) << c.error().message();
    clips.push_back(*c);
  }
  std::vector<store::Storyboard> sbs;
  for (int i = 0; i < 3; ++i) {
    // Only the second storyboard gets a subtitle. The settings below leave subtitles_enabled out,
    // which turns subtitles on, and one storyboard with text is enough for the plan to pass.
    sbs.push_back(addStoryboard(p.ID, i == 1 ? "第二句" : ""));
    bind(p.ID, clips[i], sbs[i]);
  }
  // Set after the import because the reference image's ID is known only then. The 9:16 ratio is
  // what leads to the 720 by 1280 frames checked below.
  setSettings(p, R"({"aspect_ratio":"9:16","image_asset_id":")" + ref->ID + R"("})");

  auto last = work->CreateOfflinePlan(p.ID);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->Kind, "compose_normalized");

  auto ts = tasksOf(p.ID);
  ASSERT_EQ(ts.size(), 4u);
  std::vector<std::string> normIDs;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& t = ts[i];
    EXPECT_EQ(t.Kind, "normalize_segment");
    EXPECT_EQ(t.Status, "pending");
    EXPECT_EQ(t.MaxAttempts, 1);
    EXPECT_EQ(t.Provider, "local");
    EXPECT_TRUE(t.ID.starts_with("task_"));
    EXPECT_TRUE(t.IdempotencyKey.starts_with("idem_"));
    EXPECT_EQ(depsOf(t.ID), std::vector<std::string>{});
    auto n = payload<offline::NormalizeSegmentPayload>(t);
    EXPECT_EQ(n.project_id, p.ID);
    EXPECT_EQ(n.storyboard_id, sbs[i].ID);
    EXPECT_EQ(n.input_path, clips[i].Path);
    // Output names count from 1 with three digits: i = 0 gives normalized-001.mp4.
    EXPECT_EQ(n.output_path, "projects/" + p.ID + "/segments/normalized-00" + std::to_string(i + 1) + ".mp4");
    EXPECT_EQ(n.width, 720);
    EXPECT_EQ(n.height, 1280);
    normIDs.push_back(t.ID);
  }
  const auto& c = ts[3];
  EXPECT_EQ(c.ID, last->ID);
  EXPECT_EQ(c.MaxAttempts, 1);
  EXPECT_EQ(depsOf(c.ID), normIDs);
  auto cp = payload<offline::ComposeNormalizedPayload>(c);
  EXPECT_EQ(cp.output_path, "projects/" + p.ID + "/exports/final.mp4");
  EXPECT_EQ(cp.input_paths.size(), 3u);
  EXPECT_EQ(cp.input_paths[2], "projects/" + p.ID + "/segments/normalized-003.mp4");
  EXPECT_EQ(cp.title, p.Title);
  EXPECT_TRUE(cp.subtitles_enabled);
  EXPECT_EQ(cp.width, 720);
  EXPECT_EQ(cp.height, 1280);

  auto stored = projects->GetProject(p.ID);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Status, "离线任务进行中");
  EXPECT_EQ((*stored)->WorkflowStatus, "offline_planned");
  // Planning moves both status fields but leaves the stored settings as they were.
  EXPECT_EQ((*stored)->SettingsJSON, p.SettingsJSON);

  // None of the four tasks has run, so the project still has unfinished work. The second request
  // must be refused without adding rows.
  auto again = work->CreateOfflinePlan(p.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "项目已有未完成的离线任务，请等待完成或先取消");
  EXPECT_EQ(tasksOf(p.ID).size(), 4u);
}

TEST_F(PlanTest, TwoPlansAtOnceStoreOneGraph) {
  auto p = newProject("long-video", R"({"subtitles_enabled":false})");
  for (int i = 0; i < 3; ++i) bind(p.ID, addAsset(p.ID, "storyboard-video", ".mp4", "video/mp4"), addStoryboard(p.ID));
  // Every slot starts as an error with its own text, so a thread that never stored its answer
  // would fail the message check below.
  std::vector<Result<store::Task>> results(4, fail("未运行"));
  std::vector<std::thread> threads;
  // r refers to an element of results, so the capture stays valid after the iteration ends. Each
  // thread writes its own element, which needs no lock as long as the vector is not resized.
  for (auto& r : results) threads.emplace_back([&] { r = work->CreateOfflinePlan(p.ID); });
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : results) {
    if (r) {
      ++ok;
    } else {
      EXPECT_EQ(r.error().message(), "项目已有未完成的离线任务，请等待完成或先取消");
    }
  }
  EXPECT_EQ(ok, 1);
  // One long-video graph for three clips is 3 normalisations, 2 tail frames and 1 composition, so
  // 6 tasks. A second stored graph would make it 12.
  EXPECT_EQ(tasksOf(p.ID).size(), 6u);
}

TEST_F(PlanTest, AFinishedPlanCanBeMadeAgainFromTheOriginalClips) {
  auto p = newProject("char-replace");
  auto ref = addAsset(p.ID, "character-reference", ".png", "image/png");
  std::vector<store::Asset> clips;
  for (int i = 0; i < 2; ++i) {
    clips.push_back(addAsset(p.ID, "storyboard-video", ".mp4", "video/mp4"));
    bind(p.ID, clips.back(), addStoryboard(p.ID));
  }
  setSettings(p, R"({"subtitles_enabled":false,"aspect_ratio":"16:9","character_asset_id":")" + ref.ID + R"("})");
  ASSERT_TRUE(work->CreateOfflinePlan(p.ID));
  finishFirstPlan(p.ID);

  auto second = work->CreateOfflinePlan(p.ID);
  ASSERT_TRUE(second) << second.error().message();
  auto sbs = repo->ListStoryboards(p.ID);
  ASSERT_TRUE(sbs);
  // Planning again puts the original clip paths back on the storyboards, which finishFirstPlan had
  // pointed at the normalised outputs.
  for (size_t i = 0; i < sbs->size(); ++i) EXPECT_EQ((*sbs)[i].VideoPath, clips[i].Path);
  auto ts = tasksOf(p.ID);
  // Two clips give 2 normalisations and 1 composition per plan. The first plan holds indexes 0 to
  // 2, so ts[3] is the second plan's first normalisation.
  ASSERT_EQ(ts.size(), 6u);
  auto n = payload<offline::NormalizeSegmentPayload>(ts[3]);
  EXPECT_EQ(n.input_path, clips[0].Path);
  EXPECT_EQ(n.width, 1280);
  EXPECT_EQ(n.height, 720);
}

TEST_F(PlanTest, LongVideoNormalisesEachClipAndTakesTailFramesButTheLast) {
  auto p = newProject("long-video");
  std::vector<store::Storyboard> sbs;
  std::vector<store::Asset> clips;
  for (int i = 0; i < 4; ++i) {
    clips.push_back(addAsset(p.ID, "storyboard-video", ".mp4", "video/mp4"));
    sbs.push_back(addStoryboard(p.ID));
    bind(p.ID, clips.back(), sbs.back());
  }
  auto last = work->CreateOfflinePlan(p.ID);
  ASSERT_TRUE(last) << last.error().message();
  auto ts = tasksOf(p.ID);
  EXPECT_EQ(idsOf(ts, "normalize_segment").size(), 4u);
  auto tails = idsOf(ts, "extract_last_frame");
  ASSERT_EQ(tails.size(), 3u);
  EXPECT_EQ(last->Kind, "compose_normalized");
  // The composition waits on the 4 normalisations and also on the 3 tail frames.
  EXPECT_EQ(depsOf(last->ID).size(), 7u);
  for (const auto& t : ts) {
    if (t.Kind == "extract_last_frame") {
      auto f = payload<offline::FramePayload>(t);
      EXPECT_NE(f.storyboard_id, sbs[3].ID);
      EXPECT_EQ(f.output_path, "projects/" + p.ID + "/assets/tail-" + f.storyboard_id + ".jpg");
    }
  }
  auto cp = payload<offline::ComposeNormalizedPayload>(ts.back());
  EXPECT_EQ(cp.output_path, "projects/" + p.ID + "/exports/long-final.mp4");
  // A long video's normalised path is built from the storyboard's ID, unlike the numbered
  // normalized-001.mp4 names of the image-to-video plan.
  EXPECT_EQ(cp.input_paths[0], workspace::LongVideoNormalizedPath(p.ID, sbs[0].ID));
}

TEST_F(PlanTest, LongVideoRecoversTheClipANormalisationReplaced) {
  // Without tail frames the graph is one normalisation and one composition, the shape
  // finishFirstPlan can run.
  auto p = newProject("long-video", R"({"extract_tail_frames":false,"subtitles_enabled":false})");
  auto clip = addAsset(p.ID, "storyboard-video", ".mp4", "video/mp4");
  auto sb = addStoryboard(p.ID);
  bind(p.ID, clip, sb);
  ASSERT_TRUE(work->CreateOfflinePlan(p.ID));
  finishFirstPlan(p.ID);
  auto sbs = repo->ListStoryboards(p.ID);
  ASSERT_TRUE(sbs);
  EXPECT_EQ((*sbs)[0].VideoPath, workspace::LongVideoNormalizedPath(p.ID, sb.ID));
  auto w = work->GetWorkspace(p.ID);
  ASSERT_TRUE(w);
  // The storyboard now names only the normalised file, so the source clip has to be worked out
  // from the project's tasks and asset rows. This needs the first plan's task to be still on
  // record.
  auto found = workspace::recoverLongVideoSource((*sbs)[0], w->Tasks, w->Assets);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, clip.ID);

  auto second = work->CreateOfflinePlan(p.ID);
  ASSERT_TRUE(second) << second.error().message();
  sbs = repo->ListStoryboards(p.ID);
  EXPECT_EQ((*sbs)[0].VideoPath, clip.Path);
}

TEST_F(PlanTest, VideoCloneProbesThenFindsSceneFrames) {
  auto p = newProject("video-clone");
  auto src = addAsset(p.ID, "source-video", ".mp4", "video/mp4");
  setSettings(p, R"({"source_asset_id":")" + src.ID + R"(","scene_threshold":0.4})");
  auto last = work->CreateOfflinePlan(p.ID);
  ASSERT_TRUE(last) << last.error().message();
  auto ts = tasksOf(p.ID);
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0].Kind, "media_probe");
  EXPECT_EQ(ts[1].Kind, "scene_frames");
  EXPECT_EQ(last->ID, ts[1].ID);
  EXPECT_EQ(depsOf(ts[1].ID), std::vector<std::string>{ts[0].ID});
  auto sf = payload<offline::SceneFramesPayload>(ts[1]);
  const std::string folder = "projects/" + p.ID + "/assets/clone-candidates/frames_";
  EXPECT_TRUE(sf.output_dir.starts_with(folder)) << sf.output_dir;
  // The 32 characters after "frames_" are not known beforehand, so only the prefix and the length
  // are checked.
  EXPECT_EQ(sf.output_dir.size(), folder.size() + 32) << sf.output_dir;
  EXPECT_EQ(sf.threshold, 0.4);
}

TEST_F(PlanTest, ViralDramaCutsNormalisesAndComposes) {
  auto p = newProject("viral-drama", R"({"subtitles_enabled":false})");
  auto src = addAsset(p.ID, "source-video", ".mp4", "video/mp4");
  for (int i = 0; i < 2; ++i) {
    store::Storyboard s;
    s.ProjectID = p.ID;
    s.DurationSeconds = 5;
    s.SourceAssetID = src.ID;
    // The two storyboards take seconds 0 to 5 and 5 to 10 of the same source. They have no bound
    // clip; the plan cuts one for each.
    s.SourceStartSeconds = i * 5;
    s.SourceDurationSeconds = 5;
    ASSERT_TRUE(work->AddStoryboard(s));
  }
  auto last = work->CreateOfflinePlan(p.ID);
  ASSERT_TRUE(last) << last.error().message();
  auto ts = tasksOf(p.ID);
  ASSERT_EQ(ts.size(), 5u);
  EXPECT_EQ(ts[0].Kind, "cut_segment");
  EXPECT_EQ(ts[1].Kind, "normalize_segment");
  EXPECT_EQ(depsOf(ts[1].ID), std::vector<std::string>{ts[0].ID});
  // Tasks come in pairs per storyboard, cut then normalise, so index 2 is the second storyboard's
  // cut and starts at second 5.
  auto cut = payload<offline::CutSegmentPayload>(ts[2]);
  EXPECT_EQ(cut.output_path, "projects/" + p.ID + "/segments/cut-002.mp4");
  EXPECT_EQ(cut.start_seconds, 5);
  // The composition names only the normalisations; each of those waits on its own cut. The extra
  // parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(depsOf(last->ID), (std::vector<std::string>{ts[1].ID, ts[3].ID}));
  EXPECT_EQ(payload<offline::ComposeNormalizedPayload>(*last).output_path,
            "projects/" + p.ID + "/exports/viral-final.mp4");
}

// The rows run in order and share their projects, so settings, storyboards and changed asset rows
// carry over to later rows. Moving or removing a row can change which refusal the next one meets.
TEST_F(PlanTest, RefusalsWriteNothing) {
  auto img = newProject("img-to-video");
  auto clipAsset = addAsset(img.ID, "storyboard-video", ".mp4", "video/mp4");
  auto src = addAsset(img.ID, "source-video", ".mp4", "video/mp4");
  auto ref = addAsset(img.ID, "reference-image", ".png", "image/png");
  const std::string withRef = R"({"subtitles_enabled":false,"image_asset_id":")" + ref.ID + R"("})";
  auto viral = newProject("viral-drama", R"({"subtitles_enabled":false})");
  auto viralSrc = addAsset(viral.ID, "source-video", ".mp4", "video/mp4");
  store::Storyboard ok, bad;
  ok.ProjectID = bad.ProjectID = viral.ID;
  ok.DurationSeconds = bad.DurationSeconds = 5;
  ok.SourceAssetID = bad.SourceAssetID = viralSrc.ID;
  // Only ok gets a source duration. AddStoryboard accepts bad as well; the plan is what refuses
  // it, as storyboard 2.
  ok.SourceDurationSeconds = 5;
  ASSERT_TRUE(work->AddStoryboard(ok));
  ASSERT_TRUE(work->AddStoryboard(bad));
  // This category can be created, but it has no offline plan.
  auto hot = newProject("hot-drama");
  auto emptyLong = newProject("long-video");
  auto clone = newProject("video-clone", R"({"source_asset_id":"asset_gone"})");
  // A character's image chosen where the product's goes, and the other way round.
  auto people = newProject("char-replace");
  auto product = addAsset(people.ID, "product-reference", ".png", "image/png");
  auto things = newProject("prod-replace");
  auto person = addAsset(things.ID, "character-reference", ".png", "image/png");

  struct Row {
    std::string project;
    std::string settings;  // "" leaves them
    // Runs after the settings are stored and just before the plan is requested.
    std::function<void()> setup;
    std::string want;
  };
  std::vector<Row> rows = {
      {img.ID, R"({"subtitles_enabled":false})", nullptr, "图生视频必须选择参考图"},
      {img.ID, R"({"subtitles_enabled":false,"image_asset_id":"asset_gone"})", nullptr, "所选参考图不存在"},
      {img.ID, R"({"subtitles_enabled":false,"image_asset_id":")" + src.ID + R"("})", nullptr,
       "所选原片视频不是参考图"},
      {img.ID, R"({"subtitles_enabled":false,"image_asset_id":")" + src.ID + R"("})",
       [&] {
         // Gives the asset the kind the plan wants, so that the kind check passes and the path
         // leading out of its folder is what gets refused.
         ASSERT_TRUE(db->exec("UPDATE assets SET kind = 'reference-image', path = '../x.png' WHERE id = ?", {src.ID}));
       },
       "媒体路径越界"},
      {img.ID, withRef, nullptr, "离线合成至少需要一个分镜"},
      {img.ID, "", [&] { addStoryboard(img.ID); }, "分镜 1 未绑定分镜视频"},
      {img.ID, "",
       [&] {
         auto sbs = repo->ListStoryboards(img.ID);
         auto sb = (*sbs)[0];
         // The local src keeps the path it was created with, while an earlier row changed the
         // stored one, so no storyboard-video asset has this path.
         sb.VideoPath = src.Path;
         ASSERT_TRUE(repo->UpdateStoryboard(sb));
       },
       "分镜 1 的视频不是分镜视频素材"},
      {img.ID, R"({"image_asset_id":")" + ref.ID + R"("})",
       [&] {
         auto sbs = repo->ListStoryboards(img.ID);
         auto sb = (*sbs)[0];
         // Subtitles of nothing but spaces count as blank. The clip path is made valid at the same
         // time, so the plan gets past the video checks and reaches the subtitle check.
         sb.SubtitleText = "  ";
         sb.VideoPath = clipAsset.Path;
         ASSERT_TRUE(repo->UpdateStoryboard(sb));
       },
       "已启用字幕，请至少为一个分镜填写字幕，或在工作流设置中关闭字幕"},
      {viral.ID, "", nullptr, "分镜 2 缺少来源视频、来源开始秒或来源时长秒"},
      {hot.ID, "", nullptr, "项目设置类型不受支持"},
      {emptyLong.ID, R"({"subtitles_enabled":false})", nullptr, "中长视频离线计划至少需要一个已绑定本地视频的分镜"},
      {emptyLong.ID, R"({"subtitles_enabled":false})", [&] { addStoryboard(emptyLong.ID); },
       "请给分镜 1 绑定原始视频素材"},
      {clone.ID, "", nullptr, "所选原片视频不存在"},
      {people.ID, R"({"subtitles_enabled":false,"character_asset_id":")" + product.ID + R"("})", nullptr,
       "所选产品参考图不是人物参考图"},
      {things.ID, R"({"subtitles_enabled":false,"product_asset_id":")" + person.ID + R"("})", nullptr,
       "所选人物参考图不是产品参考图"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.want);
    // Reads the project afresh, since earlier rows may have changed its settings.
    auto stored = projects->GetProject(r.project);
    ASSERT_TRUE(stored && *stored);
    store::Project p = **stored;
    if (!r.settings.empty()) setSettings(p, r.settings);
    if (r.setup) r.setup();
    auto got = work->CreateOfflinePlan(r.project);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.want);
    EXPECT_EQ(tasksOf(r.project).size(), 0u);
    auto after = projects->GetProject(r.project);
    // The project keeps the status it was created with, so a refusal leaves neither tasks nor a
    // status change behind.
    EXPECT_EQ((*after)->Status, "准备素材");
  }
}

TEST_F(PlanTest, TheFirstSettingsFilterDecidesWhatIsPlanned) {
  auto p = newProject("video-clone");
  auto src = addAsset(p.ID, "source-video", ".mp4", "video/mp4");
  std::string seenCategory;
  // The stored settings name no source video, so the plan can succeed only if it is made from the
  // text this filter returns.
  workspace::SettingsFilter publish = [&](std::string_view category, std::string_view text) -> Result<std::string> {
    seenCategory = std::string(category);
    return R"({"source_asset_id":")" + src.ID + R"(","scene_threshold":0.7})";
  };
  // Calling this filter fails the plan. Placed second, it shows that only the first filter is
  // asked; used alone further down, it shows that a filter's error becomes the plan's own.
  workspace::SettingsFilter never = [](std::string_view, std::string_view) -> Result<std::string> {
    return fail("不应调用");
  };
  auto last = work->CreateOfflinePlan(p.ID, {publish, never});
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(seenCategory, "video-clone");
  EXPECT_EQ(payload<offline::SceneFramesPayload>(*last).threshold, 0.7);
  auto stored = projects->GetProject(p.ID);
  EXPECT_EQ((*stored)->SettingsJSON, p.SettingsJSON);  // the filtered text is never stored

  auto q = newProject("video-clone");
  auto refused = work->CreateOfflinePlan(q.ID, {never});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "不应调用");
}
