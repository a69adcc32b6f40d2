// The task handler called directly: its refusals before any file is
// touched, each local branch's store effects and result document, the
// project subtitles, generated assets, and the immediate project compose.
#include "engine_fixture.h"
#include "core/crypto.h"
#include "core/id.h"
#include "media/srt.h"

using namespace tavio;
using namespace tavio::enginetest;
namespace mt = tavio::mediatest;

namespace {

// Fixture for calling the task handler directly, with no scheduler thread. It makes two projects
// of one kind: tasks belong to the first unless a test says otherwise, and the second serves as
// the foreign project. `running` plays the scheduler's claim, `run` plays its recording of a
// success, so a test can inspect store rows straight after a call. The subtitle, asset and compose
// tests go through the app and leave the handler unused.
class Handler : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    p = newProject("img-to-video").ID;
    q = newProject("img-to-video").ID;
  }
  // A task row already claimed, as the handler gets it.
  store::Task running(const std::string& kind, const Json& payload, const std::string& project = "") {
    store::Task t;
    // A fresh id also serves as the idempotency key, so a test may submit the same kind and
    // payload repeatedly and get a separate row each time.
    t.ID = t.IdempotencyKey = NewID("task");
    // Pass the project when the payload names another one than the default: a row and payload that
    // disagree are refused before the branch runs.
    t.ProjectID = project.empty() ? p : project;
    t.Kind = kind;
    t.Status = "running";
    t.Attempt = 1;
    t.MaxAttempts = 1;
    t.Provider = "local";
    // A JSON string is stored as raw text, which lets a case submit a payload that is not one
    // valid document. Any other value is encoded first.
    t.PayloadJSON = payload.is_string() ? payload.get<std::string>() : json::encode(payload);
    auto r = work->Tasks->Create(t);
    // A fatal assertion cannot be used in a function that returns a value, so a failed insert is
    // reported here and the unsaved row is handed back.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : t;
  }
  // A run recorded as the scheduler records it: its records land with the success.
  Outcome run(const store::Task& t) {
    Outcome out = handler.Run(ctx, t);
    // Failures and outcomes without a record go back as they are; `run` then leaves the task row
    // unfinished, so a test should not expect "succeeded" there.
    if (!out || !out->Record) return out;
    // The record is passed along with the success instead of being called here. If storing fails,
    // that error replaces the outcome, so callers see one failed result whichever step refused.
    if (auto st = work->Tasks->Succeed(t.ID, out->JSON, out->RemoteTaskNo, out->Provider, out->Simulation, out->Record);
        !st)
      return fail(st.error());
    return out;
  }
  std::string rel(const std::string& name) const { return "projects/" + p + "/" + name; }
  // Puts a new clip at a path below the root without registering an asset, so asset counts in the
  // tests include only what the code under test adds. The counter gives every source clip its own
  // name. The copy throws if the target exists, so use each path once per test.
  fs::path placeClip(const std::string& relPath, double seconds = 0.5) {
    fs::path f = root / relPath;
    fs::create_directories(f.parent_path());
    fs::copy_file(clip("c" + std::to_string(++clips) + ".mp4", seconds), f);
    return f;
  }

  std::string p, q;
  int clips = 0;
  // Starts without an app. A test that calls the handler must set the pointer first, or it gets
  // the "not ready" refusal checked at the end of the next test.
  app::aiTaskHandler handler{nullptr};
};

// The input files named here are never created, so an answer about paths, projects or kinds shows
// that the check came before any attempt to open them.
TEST_F(Handler, RefusesBeforeTouchingAnyFile) {
  handler.app = app.get();
  struct Case {
    const char* name;
    std::string kind;
    Json payload;
    bool poll;
    std::string message;
    // Whether the error must wrap ErrTaskWaiting. The scheduler puts such a task back to pending
    // instead of failing it, so a wrong value here would change what happens to the task.
    bool waiting;
  };
  // A well-formed payload; the copies below change one field each, so that field alone explains
  // the refusal.
  const Json norm = {{"project_id", p}, {"storyboard_id", "sb"}, {"input_path", rel("assets/a.mp4")},
                     {"output_path", rel("segments/n.mp4")}, {"width", 720}, {"height", 1280}};
  Json escaping = norm;
  // The text begins with the task's own project folder but resolves to the other project's assets.
  // A prefix comparison on the uncleaned path would accept it.
  escaping["input_path"] = "projects/" + p + "/../" + q + "/assets/a.mp4";
  Json foreignOut = {{"project_id", p}, {"input_path", rel("assets/a.mp4")}, {"output_path", "projects/" + q + "/a.wav"}};
  Json otherProject = norm;
  // Only the id changes; the paths still lie in the task's own project, so the path check cannot
  // be what refuses it.
  otherProject["project_id"] = q;
  const std::string waitLocal = "任务需要登录后才能继续: 本地模式已暂停远端生成、风险与语音任务，不发送 API";
  // The kind is trimmed and compared without case, as " Risk " shows. Both compose cases give the
  // same general message, without the decoder's detail. The second also names a foreign project,
  // yet the JSON error is the one reported, so decoding comes before the project comparison.
  const std::vector<Case> cases = {
      {"a path that leaves the project after cleaning", "normalize_segment", escaping, false, "本地任务路径不属于任务项目", false},
      {"an output in another project", "extract_audio", foreignOut, false, "本地任务路径不属于任务项目", false},
      {"a payload of another project", "normalize_segment", otherProject, false, "本地任务 project_id 与任务所属项目不一致", false},
      {"a remote kind in local mode", "risk", Json::object(), false, waitLocal, true},
      {"a remote kind with other case and blanks", " Risk ", Json::object(), false, waitLocal, true},
      {"an unknown kind", "zzz", Json::object(), false, "不支持的本地任务类型 \"zzz\"", false},
      {"a compose payload with an unknown key", "compose", Json{{"project_id", p}, {"extra", 1}}, false,
       "合成任务参数不是有效 JSON", false},
      {"a compose payload followed by more", "compose", Json(R"({"project_id":"x"} {})"), false,
       "合成任务参数不是有效 JSON", false},
      {"polling a local task", "media_probe", Json{{"project_id", p}, {"input_path", rel("a.mp4")}}, true,
       "任务需要登录后才能继续: 本地模式不轮询远端 API", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = running(c.kind, c.payload);
    auto out = c.poll ? handler.Poll(ctx, t) : run(t);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_EQ(is(out.error(), scheduler::ErrTaskWaiting), c.waiting);
  }
  // Both projects are checked because one case aims its output at the second. `is_empty` throws
  // for a missing folder, so the folders themselves must exist.
  for (const auto& id : {p, q}) {
    EXPECT_TRUE(fs::is_empty(root / "projects" / id / "segments"));
    EXPECT_TRUE(fs::is_empty(root / "projects" / id / "assets"));
  }
  // Without workspace service or media manager nothing runs.
  app::aiTaskHandler bare{nullptr};
  EXPECT_EQ(bare.Run(ctx, running("media_probe", Json::object())).error().message(), "本地任务服务未就绪");
}

// Key names match without case, blanks around the value are allowed, and a literal null passes.
// Anything else after the first value is an error, valid JSON or not. The last case has both an
// unknown key and a second value: the unknown key is reported.
TEST_F(Handler, DecodeStrictReadsExactlyOneValue) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {R"({"project_id":"a"})", ""},
      {" {\"PROJECT_ID\":\"a\"} \n\t", ""},
      {"null", ""},
      {R"({"project_id":"a"}{"project_id":"b"})", "包含尾随 JSON"},
      {R"({"project_id":"a"} x)", "包含尾随 JSON"},
      {R"({"project_id":"a","other":1})", "json: unknown field \"other\""},
      {R"({"project_id":"a", "other":1} {})", "json: unknown field \"other\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got;
    // The callback defines the accepted keys: "other" is unknown because nothing here asks for it.
    auto st = app::decodeStrict(c.text, [&](json::Fields& f) { return f.get("project_id", got); });
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    // For null only the absence of an error is checked, as it carries no field to read.
    if (st && c.text != "null") {
      EXPECT_EQ(got, "a");
    }
  }
}

// The branches share one project and build on each other: src.mp4 feeds the probe, the cut, the
// tail frame and the audio. Order matters, since the single-asset check must run before the scene
// frames add their own assets.
TEST_F(Handler, LocalBranchesRecordTheirEffectsAndResultDocuments) {
  handler.app = app.get();
  auto sb1 = addStoryboard(p, 2, "");
  auto sb2 = addStoryboard(p, 2, "");
  placeClip(rel("assets/src.mp4"), 0.6);
  // ./ and duplicate slashes are cleaned away.
  auto probe = run(running("media_probe", Json{{"project_id", p}, {"input_path", "./projects/" + p + "//assets/src.mp4"}}));
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->Provider, "local");
  EXPECT_EQ(json::parse(probe->JSON)->value("width", 0), 64);

  // The cut spans 0.1 s to 0.4 s of a 0.6 s clip, so the end of the source cannot shorten it.
  auto cutTask = running("cut_segment", Json{{"project_id", p}, {"storyboard_id", sb1.ID},
                                            {"input_path", rel("assets/src.mp4")},
                                            {"output_path", rel("segments/cut-001.mp4")},
                                            {"start_seconds", 0.1}, {"duration_seconds", 0.3}});
  auto cut = run(cutTask);
  ASSERT_TRUE(cut) << cut.error().message();
  // Result documents are compared as text, so key order and spacing count as well as values.
  EXPECT_EQ(cut->JSON, R"({"local":true,"output_path":"projects/)" + p + R"(/segments/cut-001.mp4"})");
  EXPECT_EQ(task(cutTask.ID).Status, "succeeded");  // recorded with its storyboard
  EXPECT_EQ(storyboards(p)[0].VideoPath, rel("segments/cut-001.mp4"));
  EXPECT_EQ(storyboards(p)[0].Status, "cut_completed");
  EXPECT_NEAR(mt::durationOf(mt::probe(root / rel("segments/cut-001.mp4"))), 0.3, 0.05);

  // A storyboard that is gone: the cut is removed again.
  auto orphan = run(running("cut_segment", Json{{"project_id", p}, {"storyboard_id", "sb_gone"},
                                               {"input_path", rel("assets/src.mp4")},
                                               {"output_path", rel("segments/cut-009.mp4")},
                                               {"start_seconds", 0}, {"duration_seconds", 0.2}}));
  // The input exists and 0 to 0.2 s lies within it, which leaves the missing storyboard as the
  // reason for failure.
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "分镜不存在");
  EXPECT_FALSE(fs::exists(root / rel("segments/cut-009.mp4")));

  // The tail frame twice: one asset, updated; the shot chain bound.
  std::string assetID;
  // The first pass learns the asset id and the second must return the same one; a second row for
  // the same output would show up as a different id.
  for (int i = 0; i < 2; ++i) {
    auto frame = run(running("extract_last_frame", Json{{"project_id", p}, {"storyboard_id", sb1.ID},
                                                        {"input_path", rel("assets/src.mp4")},
                                                        {"output_path", rel("assets/tail-1.jpg")}}));
    ASSERT_TRUE(frame) << frame.error().message();
    auto doc = json::parse(frame->JSON);
    if (i == 0) assetID = doc->value("asset_id", "");
    EXPECT_EQ(frame->JSON, R"({"asset_id":")" + assetID + R"(","local":true,"output_path":")" + rel("assets/tail-1.jpg") + "\"}");
  }
  auto assets = *work->Workspace->ListAssets(p);
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].Kind, "storyboard-first-frame");
  // The asset stays with the shot it was taken from, although its kind names the use the next shot
  // makes of it.
  EXPECT_EQ(assets[0].StoryboardID, sb1.ID);
  EXPECT_EQ(assets[0].MIMEType, "image/jpeg");
  // Digest and size are compared with the file as the second run left it, so a row kept unchanged
  // from an earlier, different file would fail.
  const std::string jpeg = test::readFile(root / rel("assets/tail-1.jpg"));
  EXPECT_EQ(assets[0].SHA256, crypto::sha256Hex(jpeg));
  EXPECT_EQ(assets[0].SizeBytes, static_cast<std::int64_t>(jpeg.size()));
  EXPECT_EQ(assets[0].OriginalName, "tail-1.jpg");
  auto sbs = storyboards(p);
  // One file links two shots: the end frame of the first is the first frame of the second.
  EXPECT_EQ(sbs[0].EndFrameImage, rel("assets/tail-1.jpg"));
  EXPECT_EQ(sbs[1].FirstFrameImage, rel("assets/tail-1.jpg"));

  // Scene frames become reference images marked as local candidates.
  mt::makeColourCuts(root / rel("assets/cuts.mp4"), {{"black", 0.4}, {"white", 0.32}, {"gray", 0.28}}, 25);
  auto scenes = run(running("scene_frames", Json{{"project_id", p}, {"input_path", rel("assets/cuts.mp4")},
                                                 {"output_dir", rel("assets/clone-candidates")}, {"threshold", 0.3}}));
  ASSERT_TRUE(scenes) << scenes.error().message();
  auto sdoc = *json::parse(scenes->JSON);
  EXPECT_EQ(sdoc["notice"], "本地场景阈值候选（非AI）");
  EXPECT_EQ(sdoc["local"], true);
  ASSERT_EQ(sdoc["asset_ids"].size(), 2u);
  for (const auto& id : sdoc["asset_ids"]) {
    auto a = work->Workspace->GetAsset(p, id.get<std::string>());
    // Two checks in one: the lookup itself succeeded, and it found an asset.
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->Kind, "reference-image");
    EXPECT_EQ((*a)->StoryboardID, "");
    EXPECT_EQ((*a)->MetadataJSON, R"({"origin":"本地场景阈值候选（非AI）"})");
    EXPECT_TRUE((*a)->Path.starts_with(rel("assets/clone-candidates/scene-")));
  }

  auto audio = run(running("extract_audio", Json{{"project_id", p}, {"input_path", rel("assets/src.mp4")},
                                                 {"output_path", rel("assets/voice.wav")}}));
  ASSERT_TRUE(audio) << audio.error().message();
  auto a = mt::streamsOf(mt::probe(root / rel("assets/voice.wav")), "audio");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].value("sample_rate", ""), "16000");
  EXPECT_EQ(leftovers(p), std::vector<std::string>{});
}

// The same task runs in both kinds of project and writes its file in both. Only the storyboard
// update differs, so the old path and the old error are planted first to show whether the row was
// touched.
TEST_F(Handler, NormalisingOnlyRebindsStoryboardsOutsideLongVideo) {
  handler.app = app.get();
  auto lv = newProject("long-video").ID;
  for (const std::string& pid : {p, lv}) {
    SCOPED_TRACE(pid);
    auto sb = addStoryboard(pid, 2, "");
    std::string in = "projects/" + pid + "/assets/src.mp4", out = "projects/" + pid + "/segments/n.mp4";
    placeClip(in, 0.3);
    sb.VideoPath = in;
    sb.ErrorMessage = "旧错误";
    ASSERT_TRUE(work->Workspace->UpdateStoryboard(sb));
    // 360x640 differs from the source clip's size, so the probed width shows that the payload's
    // size was applied. The project is passed explicitly because one of the two is not the
    // default.
    auto r = run(running("normalize_segment", Json{{"project_id", pid}, {"storyboard_id", sb.ID}, {"input_path", in},
                                                  {"output_path", out}, {"width", 360}, {"height", 640}}, pid));
    ASSERT_TRUE(r) << r.error().message();
    auto v = mt::streamsOf(mt::probe(root / out), "video");
    EXPECT_EQ(v[0].value("width", 0), 360);
    auto after = storyboards(pid)[0];
    if (pid == lv) {
      // A long-video storyboard keeps its source clip and even its old error; the normalised file
      // is found by name, as the subtitle test does.
      EXPECT_EQ(after.VideoPath, in);
      EXPECT_EQ(after.ErrorMessage, "旧错误");
    } else {
      EXPECT_EQ(after.VideoPath, out);
      EXPECT_EQ(after.Status, "normalized_completed");
      EXPECT_EQ(after.ErrorMessage, "");
    }
  }
}

// With inputs given, cues follow the probed length of each file; with none, the project's
// storyboards are used. File names tie an input to its storyboard, either by storyboard id or by a
// three-digit position counted from 1.
TEST_F(Handler, ProjectSubtitlesFollowStoryboardsOrTheComposedInputs) {
  auto lv = newProject("long-video").ID;
  std::vector<store::Storyboard> sbs;
  // Every storyboard claims 9 s while the clips last about half a second, so cues timed from the
  // storyboards could not pass. The sixth has only blanks for text.
  for (int i = 1; i <= 7; ++i) sbs.push_back(addStoryboard(lv, 9, i == 6 ? "  " : "第" + std::to_string(i) + "句"));
  auto seg = [&](const std::string& name) { return (root / "projects" / lv / "segments" / name).string(); };
  placeClip("projects/" + lv + "/segments/normalized-" + sbs[0].ID + ".mp4", 0.5);
  placeClip("projects/" + lv + "/segments/normalized-007.mp4", 0.6);
  placeClip("projects/" + lv + "/segments/normalized-006.mp4", 0.4);
  placeClip("projects/" + lv + "/segments/other.mp4", 0.4);
  const std::string srt = (root / "projects" / lv / "subtitles" / "project.srt").string();
  const double first = mt::durationOf(mt::probe(seg("normalized-" + sbs[0].ID + ".mp4")));
  const double seventh = mt::durationOf(mt::probe(seg("normalized-007.mp4")));
  // Each length is rounded to whole milliseconds before adding; summing seconds and rounding once
  // could differ by a millisecond.
  const auto ms = [](double s) { return static_cast<std::int64_t>(std::llround(s * 1000)); };

  auto got = app::generateProjectSRT(*app, ctx, lv,
                                     {seg("normalized-" + sbs[0].ID + ".mp4"), seg("normalized-006.mp4"),
                                      seg("normalized-007.mp4")});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, srt);
  // The blank sixth shot gets no cue but still takes its time. With nominal lengths of 0.5, 0.4
  // and 0.6 s, the first cue is 0 to 500 ms and the next 900 to 1500 ms, numbered 2 and not 3.
  const std::int64_t gapEnd = ms(first) + ms(mt::durationOf(mt::probe(seg("normalized-006.mp4"))));
  EXPECT_EQ(test::readFile(srt), "\xEF\xBB\xBF" + format("1\n%s --> %s\n第1句\n\n2\n%s --> %s\n第7句\n\n",
                                                       media::srtTime(0), media::srtTime(ms(first)),
                                                       media::srtTime(gapEnd), media::srtTime(gapEnd + ms(seventh))));

  struct Case {
    std::vector<std::string> inputs;
    std::string error;
  };
  // The number in the message is the place in the input list, not the one in the file name: 099 is
  // reported as 2. The first file exists but its name matches no storyboard; 099 lies beyond the
  // seven storyboards.
  const std::vector<Case> refusals = {
      {{seg("other.mp4")}, "无法匹配第 1 个合成片段的字幕，请重新提交合成"},
      {{seg("normalized-007.mp4"), seg("normalized-099.mp4")}, "无法匹配第 2 个合成片段的字幕，请重新提交合成"},
  };
  for (const auto& c : refusals) {
    auto r = app::generateProjectSRT(*app, ctx, lv, c.inputs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A storyboard-timed project without any text.
  addStoryboard(p, 2, " ");
  auto blank = app::generateProjectSRT(*app, ctx, p, {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "已启用字幕，但分镜 subtitle_text 全部为空");
}

// A file of zero bytes is valid and gets a row with a real digest. Only a file that is absent is
// refused, and then no row is added, so the count stays at one.
TEST_F(Handler, AnEmptyGeneratedFileIsRecordedWithTheDigestOfNothing) {
  test::writeFile(root / rel("assets/empty.jpg"), "");
  auto a = app::registerGeneratedAsset(*app, p, "reference-image", rel("assets/empty.jpg"), "");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->SizeBytes, 0);
  EXPECT_EQ(a->SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Empty metadata is stored as an empty JSON object, so the column still parses.
  EXPECT_EQ(a->MetadataJSON, "{}");
  auto missing = app::registerGeneratedAsset(*app, p, "reference-image", rel("assets/none.jpg"), "");
  EXPECT_FALSE(missing);
  EXPECT_EQ(work->Workspace->ListAssets(p)->size(), 1u);
}

// Compose runs inside the call without the scheduler, yet each request leaves a finished task row,
// refused ones included.
TEST_F(Handler, ComposeProjectJoinsTheShotsAndRecordsItsTask) {
  auto sb1 = addStoryboard(p, 2, "");
  auto sb2 = addStoryboard(p, 2, "");
  auto a1 = import(p, "storyboard-video", clip("a.mp4", 0.4));
  auto a2 = import(p, "storyboard-video", clip("b.mp4", 0.4));
  bind(p, a1, sb1);
  bind(p, a2, sb2);
  // The upper-case extension is deliberate: the SRT check must ignore case.
  ASSERT_TRUE(media::GenerateSRT((root / rel("subtitles/a.SRT")).string(), {{0, 300, "字幕"}}));

  struct Case {
    Json request;
    std::string output;  // empty: refused with `error`
    std::string error;
  };
  // Output names are trimmed, cut to their last path element and given .mp4 unless they already
  // end so in any case: "../x/y/z" becomes z.mp4, a.mov becomes a.mov.mp4. A selection matching
  // nothing gets another message than one that matches in part. The .ass file was never created,
  // so its refusal rests on the extension.
  const std::vector<Case> cases = {
      {{{"project_id", p}}, "exports/final.mp4", ""},
      {{{"project_id", p}, {"output_name", " clip "}, {"storyboard_ids", {sb2.ID}}}, "exports/clip.mp4", ""},
      {{{"project_id", p}, {"output_name", "clip.MP4"}}, "exports/clip.MP4", ""},
      {{{"project_id", p}, {"output_name", "a.mov"}}, "exports/a.mov.mp4", ""},
      {{{"project_id", p}, {"output_name", "../x/y/z"}, {"subtitle_path", rel("subtitles/a.SRT")}, {"watermark", true}},
       "exports/z.mp4", ""},
      {{{"project_id", p}, {"subtitle_path", rel("subtitles/a.ass")}}, "", "字幕文件必须是 SRT 格式"},
      {{{"project_id", p}, {"storyboard_ids", {sb1.ID, sb1.ID}}}, "", "选中的分镜存在重复项"},
      {{{"project_id", p}, {"storyboard_ids", {"sb_other"}}}, "", "请至少选择一个已有真实本地视频的分镜"},
      {{{"project_id", p}, {"storyboard_ids", {sb1.ID, "sb_other"}}}, "", "选中列表包含不属于该项目的分镜"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::encode(c.request));
    const size_t before = tasksOf(p).size();
    auto out = app->call("ComposeProject", json::encode(Json::array({c.request})));
    auto ts = tasksOf(p);
    ASSERT_EQ(ts.size(), before + 1);
    // The newest row must come last for this to be the current request's task; the payload check
    // further down likewise takes the first row for the first case.
    const store::Task& t = ts.back();
    EXPECT_EQ(t.Kind, "compose");
    EXPECT_EQ(t.MaxAttempts, 1);
    EXPECT_EQ(t.Attempt, 1);
    if (c.output.empty()) {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.error, c.error);
      EXPECT_EQ(t.Status, "failed");
      EXPECT_EQ(t.ErrorMessage, c.error);
      continue;
    }
    ASSERT_TRUE(out.ok) << out.error;
    // The call returns encoded JSON, hence the quotes around the path.
    EXPECT_EQ(out.result, "\"" + rel(c.output) + "\"");
    EXPECT_EQ(t.Status, "succeeded");
    EXPECT_DOUBLE_EQ(t.Progress, 1);
    EXPECT_EQ(t.Provider, "local");
    EXPECT_EQ(t.ResultJSON, R"({"local":true,"output_path":")" + rel(c.output) + "\"}");
    EXPECT_TRUE(mt::streamsOf(mt::probe(root / rel(c.output)), "video").size() == 1);
    store::Project done = project(p);
    EXPECT_EQ(done.OutputPath, rel(c.output));
    EXPECT_EQ(done.Status, "已出片");
    EXPECT_EQ(done.WorkflowStatus, "completed");
  }
  // The payload carries only what the request set.
  EXPECT_EQ(tasksOf(p).front().PayloadJSON, R"({"project_id":")" + p + R"(","watermark":false})");

  // A storyboard without a video fails the whole compose, naming it.
  addStoryboard(p, 2, "");
  // This request succeeded as the first case. Without a selection it takes in the new storyboard
  // too, and the message counts storyboards from 1.
  EXPECT_EQ(callError("ComposeProject", Json::array({Json{{"project_id", p}}})), "分镜 3 缺少真实本地视频素材");
  EXPECT_EQ(leftovers(p), std::vector<std::string>{});
}

}  // namespace
