// The drama service's refusals and rules through the page's methods: titles,
// durations, templates, the document checks, the revision and clip guards of
// imports, compositions, character deletion and series deletion.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string_view>

#include "core/fault.h"
#include "drama/service.h"
#include "store/record_change.h"
#include "drama_app_fixture.h"
#include "workspace/writes.h"

namespace tavio::test {
namespace {

// Runs the page's methods against an app whose series holds one imported episode and one 30-second
// video, and compares refusals word for word with the sentences the page shows. Tests start from
// the ids SetUp leaves in sid and vid; the video then stands at revision 1 with two segments of 15
// seconds. Where a page call cannot bring about the state a test needs, the test goes to the
// service, the repositories or the files directly. CopyHold stops an import inside its file copy
// so that other calls can be made meanwhile. The last test uses an app without a store.
class DramaServiceTest : public DramaAppTest {
 protected:
  // The order matters: the clip has to lie in the source folder before the series is created,
  // because a folder without videos is refused, and the video needs the id of the series.
  void SetUp() override {
    DramaAppTest::SetUp();
    source = dir / "videos" / "某剧";
    makeToneClip(source / "ep1.mp4", 1);
    sid = ok("CreateDramaSeries", args("某剧", source.string()))["id"];
    ok("ImportDramaEpisodes", args(sid));
    video = ok("CreateDramaVideo", args(sid, "第一条", 30));
    vid = video["id"];
  }
  // Makes one file per hue and hands back the same path when the hue is asked for again.
  std::string clip(int hue) {
    const fs::path p = dir / "clips" / ("c" + std::to_string(hue) + ".mp4");
    if (!fs::exists(p)) makeToneClip(p, hue);
    return p.string();
  }
  // Reads the stored document afresh, so an edited copy sent back carries the revision the store
  // holds now.
  Json current() { return ok("GetDramaVideo", args(vid))["video"]; }

  fs::path source;
  std::string sid, vid;
  // The answer given at creation. Later saves do not refresh it, so tests take from it what stays
  // the same, the segment ids.
  Json video;
};

TEST_F(DramaServiceTest, TitlesDurationsAndTemplates) {
  const std::string t120(120, 'a');
  EXPECT_EQ(refused("CreateDramaSeries", args(std::string(121, 'a'), source.string())), "剧集名称须为1至120字");
  // Creating counts the blanks at both ends: 1 + 120 + 1 makes 122 characters, over the limit.
  EXPECT_EQ(refused("CreateDramaSeries", args(" " + t120 + " ", source.string())), "剧集名称须为1至120字");
  // Renaming trims before it counts, so the same 122 characters come down to 120 and are stored
  // without the blanks.
  EXPECT_EQ(ok("RenameDramaSeries", args(sid, " " + t120 + " "))["title"], t120);
  // A folder that does not exist, or one under a regular file: the page gets
  // the path and a sentence of what is wrong with it, not the system's text.
  EXPECT_EQ(refused("CreateDramaSeries", args("空", (dir / "nothing").string())),
            "找不到所指的文件或文件夹：" + (dir / "nothing").string());
  EXPECT_EQ(refused("CreateDramaSeries", args("空", (source / "ep1.mp4" / "more").string())),
            "路径中有一项不是文件夹：" + (source / "ep1.mp4" / "more").string());
  fs::create_directories(dir / "empty");
  // Counted before the refused call, to show that a folder without videos leaves no project row
  // behind.
  const auto projectsBefore = count("SELECT COUNT(*) FROM projects");
  EXPECT_EQ(refused("CreateDramaSeries", args("空", (dir / "empty").string())),
            "所选位置没有可导入的 MP4、MOV、MKV 或 WebM 视频");
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), projectsBefore);

  // 75 seconds would divide into five segments of 15 and is still refused: a whole number of
  // segments is not enough for a duration.
  EXPECT_EQ(refused("CreateDramaVideo", args(sid, "x", 75)), "视频名称或目标时长无效");
  // 180 / 15 gives 12 segments, and a new segment starts with five shots.
  Json longest = ok("CreateDramaVideo", args(sid, "长", 180));
  EXPECT_EQ(longest["segments"].size(), 12u);
  for (const auto& seg : longest["segments"]) EXPECT_EQ(seg["shots"].size(), 5u);

  auto svc = ok("GetDramaLibrary", args());  // builds the service
  auto service = app.drama;
  ASSERT_TRUE(service);
  struct Case {
    std::string given, kept;
  };
  // Creation replaces a template or mode it does not know with a default, while saving a document
  // refuses both, as the cases "template" and "mode" of the next test show.
  for (const auto& c : std::vector<Case>{{"", "original"}, {"nope", "original"}, {"quote", "quote"}, {"hook", "hook"}}) {
    drama::VideoDefaults d;
    d.Template = c.given;
    d.Mode = "other";
    auto v = service->CreateVideoWithDefaults(sid, "模板", 15, d);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->TemplateID, c.kept) << c.given;
    EXPECT_EQ(v->GenerationMode, "doubao");
  }
  EXPECT_EQ(drama::Templates().size(), 12u);
  // A template marked legacy can still be looked up by its id.
  EXPECT_EQ(drama::findTemplate("conflict")->Name, "原剧爆点放大");
  EXPECT_TRUE(drama::findTemplate("conflict")->Legacy);
}

// Each case edits a fresh read of the stored video and saves it. A refusal must give the exact
// sentence and leave the stored revision where it was.
TEST_F(DramaServiceTest, DocumentRulesRefuseWithTheirOwnText) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string text;  // empty: accepted
  };
  // The cases run in order on one video. The gap case is accepted and stays stored, which leaves
  // segment 0 with two shots, so a case that reaches for that segment's fifth shot has to stand
  // before it.
  const std::vector<Case> cases = {
      {"shot backwards", [](Json& v) { v["segments"][0]["shots"][1]["end_seconds"] = 2.5; },
       "分镜时间须在0至15秒内，且不能重叠"},
      {"shot past the segment",
       [](Json& v) {
         // The end, 15.5, lies half a second beyond the 15 seconds a segment holds.
         v["segments"][0]["shots"][4]["start_seconds"] = 14;
         v["segments"][0]["shots"][4]["end_seconds"] = 15.5;
       },
       "分镜时间须在0至15秒内，且不能重叠"},
      {"gap between shots",
       [](Json& v) {
         // Keeps the first and third shots and ends the first at 4, so the time from there to the
         // third shot belongs to no shot. Shots may leave time uncovered; what is refused is
         // overlap.
         v["segments"][0]["shots"] = Json::array({v["segments"][0]["shots"][0], v["segments"][0]["shots"][2]});
         v["segments"][0]["shots"][0]["end_seconds"] = 4;
       },
       ""},
      {"shot id equal to a segment id", [](Json& v) { v["segments"][1]["shots"][0]["id"] = v["segments"][0]["id"]; },
       "分镜标识为空或重复"},
      {"segment count", [](Json& v) { v["segments"].erase(1); }, "片段数量须与目标时长一致，每段15秒"},
      {"mode", [](Json& v) { v["generation_mode"] = "auto"; }, "生成方式无效"},
      {"template", [](Json& v) { v["template_id"] = "nope"; }, "创作模板无效"},
      {"idea bytes", [](Json& v) { v["idea"] = std::string(100001, 'x'); }, "文本内容过长"},
      {"unknown character", [](Json& v) { v["character_ids"] = Json::array({"char_x"}); }, "出场人物不存在或重复"},
      {"no shots", [](Json& v) { v["segments"][0]["shots"] = Json::array(); }, "每段需有1至50个分镜"},
      {"long dialogue", [](Json& v) { v["segments"][0]["shots"][0]["dialogue"] = std::string(10001, 'x'); },
       "分镜内容过长"},
      {"foreign clip", [](Json& v) { v["segments"][0]["video_asset_id"] = "asset_nope"; }, "片段视频不属于当前项目"},
      {"other series", [](Json& v) { v["series_id"] = "proj_other"; }, "不能变更视频所属剧集"},
  };
  for (const auto& c : cases) {
    Json v = current();
    // Taken before the edit, as the number both outcomes are measured against: one more after an
    // accepted save, the same after a refused one.
    const auto revision = v["revision"].get<std::int64_t>();
    c.edit(v);
    if (c.text.empty()) {
      EXPECT_EQ(ok("SaveDramaVideo", args(v))["revision"], revision + 1) << c.name;
    } else {
      EXPECT_EQ(refused("SaveDramaVideo", args(v)), c.text) << c.name;
      EXPECT_EQ(current()["revision"], revision) << c.name;
    }
  }
}

// A risk review is kept on save while its input_hash matches the document's risk hash; with
// another hash the save still succeeds and the review is left out of the answer.
TEST_F(DramaServiceTest, StaleRiskReviewIsDroppedOnSave) {
  Json v = current();
  v["risk_review"] = {{"input_hash", "stale"}, {"findings", Json::array()}};
  EXPECT_FALSE(ok("SaveDramaVideo", args(v)).contains("risk_review"));
  // Read again so that the document sent carries the revision left by the save above.
  v = current();
  // The hash is computed from the stored document, whose content the save below sends back
  // unchanged apart from the review itself. An edit between these lines could make the hash stale.
  auto doc = repo->GetVideo(vid).value();
  v["risk_review"] = {{"input_hash", store::riskHash(doc)}, {"findings", Json::array()}};
  EXPECT_TRUE(ok("SaveDramaVideo", args(v)).contains("risk_review"));
}

// Walks one video from revision 1 to 3 by importing a clip into each segment, trying the refusals
// at each stage. The revision numbers passed below depend on this exact sequence of successful
// imports.
TEST_F(DramaServiceTest, SegmentImportsCheckRevisionAndClip) {
  const std::string seg0 = video["segments"][0]["id"], seg1 = video["segments"][1]["id"];
  dialogs->answer = clip(3);
  // The dialog has a clip ready, so an asset row could be left behind if the file were stored
  // before the revision was checked; the count must not move.
  const auto assets = count("SELECT COUNT(*) FROM assets WHERE project_id = ?", {vid});
  EXPECT_EQ(refused("ChooseDramaSegment", args(vid, seg0, 7)), "内容已在其他操作中更新，请重新打开后再编辑");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE project_id = ?", {vid}), assets);
  // Revision 1 is the current one here, so the missing segment is the reason for the refusal.
  EXPECT_EQ(refused("ChooseDramaSegment", args(vid, "segment_gone", 1)), "片段不存在");
  // An empty answer stands for a dialog closed without a choice: the call succeeds with null and
  // changes nothing, so revision 1 stays current.
  dialogs->answer.clear();
  EXPECT_TRUE(ok("ChooseDramaSegment", args(vid, seg0, 1)).is_null());

  auto svc = app.drama;
  // A downloaded clip uses the current revision whatever the page holds.
  auto first = svc->ImportDownloadedSegment(app.ctx, vid, seg0, clip(3), "");
  ASSERT_TRUE(first) << first.error().message();
  // The first successful import moves the revision from 1 to 2.
  EXPECT_EQ(first->Revision, 2);
  // Segment 0 now holds clip 3, while this call passes the same last argument as the import before
  // it. The service refuses to overwrite the clip and asks for an import by hand.
  auto replaced = svc->ImportDownloadedSegment(app.ctx, vid, seg0, clip(4), "");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "片段已更换，请确认后手动导入");
  auto removed = svc->ImportDownloadedSegment(app.ctx, vid, "segment_gone", clip(4), "");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "片段已删除");

  // Revision 1 is out of date since the first import, and that is reported ahead of the clip still
  // lacking in the second segment.
  EXPECT_EQ(refused("ComposeDramaVideo", args(vid, 1)), "内容已在其他操作中更新，请重新打开后再编辑");
  // With the right revision the check reaches the segments. The sentence counts from one, so index
  // 1 is called segment 2.
  EXPECT_EQ(refused("ComposeDramaVideo", args(vid, 2)), "第 2 段尚未导入视频");
  // Fills the last empty segment and brings the revision to 3, so the composition below gets as
  // far as looking for the files.
  auto second = svc->ImportDownloadedSegment(app.ctx, vid, seg1, clip(4), "");
  ASSERT_TRUE(second);
  // A clip file that went missing.
  auto asset = work->Workspace->GetAsset(vid, second->Segments[1].VideoAssetID).value().value();
  // The asset row stays and just the file goes, so the refusal has to come from looking at the
  // disk.
  fs::remove(work->ResolveMediaPath(asset.Path).value());
  EXPECT_EQ(refused("ComposeDramaVideo", args(vid, 3)), "第 2 段的文件已丢失");
}

// Removes the obstacles to a deletion one at a time: a character chosen in a video, a running
// composition, a running recognition, and videos under a series deleted as a plain project. After
// a refusal the rows and folders must still be there.
TEST_F(DramaServiceTest, DeletionsRespectChosenCharactersAndActiveTasks) {
  store::Character c;
  c.ID = "char_lin";
  c.ProjectID = sid;
  c.Name = "林晚";
  ASSERT_TRUE(work->Workspace->CreateCharacter(&c));
  Json v = current();
  v["character_ids"] = Json::array({"char_lin"});
  // Keeps the saved document, whose revision is the new one, for the second save below.
  v = ok("SaveDramaVideo", args(v));
  EXPECT_EQ(refused("DeleteDramaCharacter", args(sid, "char_lin")),
            "人物仍在视频“第一条”中出场，请先取消选择并保存视频草稿");
  v["character_ids"] = Json::array();
  v = ok("SaveDramaVideo", args(v));
  ok("DeleteDramaCharacter", args(sid, "char_lin"));
  EXPECT_EQ(refused("DeleteDramaCharacter", args(sid, "char_lin")), "人物不存在");

  // A task row alone, with no composition behind it: the status "running" is enough to stop the
  // deletion.
  store::Task t;
  t.ID = "task_running";
  t.ProjectID = vid;
  t.Kind = "compose_normalized";
  t.Status = "running";
  t.IdempotencyKey = t.ID;
  ASSERT_TRUE(tasks->Create(t));
  EXPECT_EQ(refused("DeleteDramaSeries", args(sid)), "视频正在合成，请完成或取消任务后再删除");
  EXPECT_EQ(count("SELECT COUNT(*) FROM drama_videos"), 1);
  EXPECT_TRUE(fs::exists(work->ProjectDir(vid).value()));

  {
    // A recognition of the series runs as the register of writes holds it.
    auto asr = workspace::holdWrite(sid, drama::MsgASRRunningDelete, drama::MsgASRRunningMove);
    // The hold lasts as long as asr, so the block's end gives the series back; the deletion at the
    // end of the test could not go through otherwise.
    ASSERT_TRUE(asr);
    // The composition task is still running at this point, and the recognition's sentence is the
    // one given.
    EXPECT_EQ(refused("DeleteDramaSeries", args(sid)), "台词识别正在运行，请先暂停识别");
    EXPECT_EQ(refused("ImportDramaEpisodes", args(sid)), "台词识别正在运行，请先暂停识别再导入");
  }

  // Ends the task that blocked the deletion, so the next refusal has the videos as its reason.
  ASSERT_TRUE(tasks->Cancel(t.ID));
  // Deleted as a plain project, the series names the videos that stop it; nothing goes.
  EXPECT_EQ(refused("DeleteProject", args(sid)), "剧集《某剧》下还有 1 个视频，请先删除这些视频，或在剧集页删除整部剧集");
  // The series and its video are one project row each, which makes two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 2);
  EXPECT_TRUE(fs::exists(work->ProjectDir(sid).value()));
  ok("DeleteDramaSeries", args(sid));
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_FALSE(fs::exists(work->ProjectDir(vid).value()));
  EXPECT_FALSE(fs::exists(work->ProjectDir(sid).value()));
  // Deleting the series removes the project folders and their copies; the user's own source folder
  // is left alone.
  EXPECT_TRUE(fs::exists(source / "ep1.mp4"));
}

TEST_F(DramaServiceTest, LibraryPlotCopyAndSourceFolder) {
  store::Project legacy;
  // A project with the drama category but no series row, which the library lists apart from the
  // series.
  legacy.ID = "proj_legacy";
  legacy.Category = "viral-drama";
  legacy.Title = "旧项目";
  legacy.Status = "准备素材";
  legacy.Duration = "30 秒";
  ASSERT_TRUE(app.projectRepo->CreateProject(&legacy));
  Json lib = ok("GetDramaLibrary", args());
  ASSERT_EQ(lib["series"].size(), 1u);
  EXPECT_EQ(lib["series"][0]["id"], sid);
  ASSERT_EQ(lib["legacy"].size(), 1u);
  EXPECT_EQ(lib["legacy"][0]["id"], "proj_legacy");

  // One character that takes three bytes in UTF-8. 100000 of them make 300000 bytes and are
  // accepted, so the plot's limit counts characters, not bytes.
  const std::string wide = "字";
  std::string plot;
  for (int i = 0; i < 100000; ++i) plot += wide;
  ok("SaveDramaPlot", args(sid, plot));
  EXPECT_EQ(refused("SaveDramaPlot", args(sid, plot + wide)), "剧情内容过长");
  EXPECT_EQ(refused("SaveDramaPlot", args("proj_none", "x")), "剧集不存在");

  ok("CopyDramaText", args(std::string(1000000, 'x')));
  EXPECT_EQ(refused("CopyDramaText", args(std::string(1000001, 'x'))), "复制内容过长");

  ok("OpenDramaSourceFolder", args(sid));
  EXPECT_EQ(dialogs->opened.back(), source.string());

  dialogs->answer = (source / "ep1.mp4").string();
  // The extension in capitals must be recognised as well, and the proposed title is the file name
  // without it.
  fs::copy_file(source / "ep1.mp4", source / "第一集.MP4");
  dialogs->answer = (source / "第一集.MP4").string();
  Json file = ok("ChooseDramaSource", args("file"));
  EXPECT_EQ(file["title"], "第一集");
  // The folder now holds two videos, but choosing a single file counts just that one.
  EXPECT_EQ(file["count"], 1);
  // An unknown kind of source must be refused before a dialog opens, so the number of dialogs
  // asked stays the same.
  const auto asked = dialogs->asked.size();
  EXPECT_EQ(refused("ChooseDramaSource", args("zip")), "来源类型无效");
  EXPECT_EQ(dialogs->asked.size(), asked);
  dialogs->answer.clear();
  EXPECT_TRUE(ok("ChooseDramaSource", args("folder")).is_null());
}

// Two tabs read the plot, or a character, and save one after the other:
// what each changed goes onto what the other stored; the same field changed
// by both refuses the later save, and nothing of it is stored.
TEST_F(DramaServiceTest, TwoReadsOfThePlotOrACharacterKeepBothChangesAndRefuseTheSameFieldChangedSince) {
  // The sentence both kinds of save give when a field was changed by another tab after it was
  // read.
  const std::string since(store::MsgChangedElsewhere);
  // What the program answers to a call: '' when it was done, else its sentence.
  auto said = [&](std::string_view method, const Json& a) {
    // Returns the error as text instead of failing, since the tables below mix accepted and
    // refused calls.
    auto out = app.call(method, json::encode(a));
    return out.ok ? std::string() : out.error;
  };
  // Reads the plot back through the page's method, so the checks see what a tab would see.
  auto plot = [&] { return ok("GetDramaSeries", args(sid))["series"]["plot"].get<std::string>(); };
  struct PlotCase {
    std::string name;
    Json elsewhere;  // the other tab's save, landed first (null: none)
    Json mine;       // this tab's, made from its read of "原剧情"
    std::string error, stored;
  };
  const Json read = "原剧情";
  // The newer form of a save: the text to store and the text the tab had read, which is compared
  // with what is stored now.
  const Json mine = {{"text", "本页的剧情"}, {"from", read}};
  // In the second case the tab read 原剧情 but 别处的剧情 is stored, so the save is refused and the other
  // tab's text stays. In the third the stored text also differs from the one read, yet it equals
  // the one being saved, so nothing would be lost and the call succeeds.
  for (const auto& c : std::vector<PlotCase>{
           {"nothing stored since the read", nullptr, mine, "", "本页的剧情"},
           {"another plot stored since", {{"text", "别处的剧情"}, {"from", read}}, mine, since, "别处的剧情"},
           {"the same plot stored since", "本页的剧情", mine, "", "本页的剧情"},
           {"saved again from what the refusal read", "别处的剧情", {{"text", "本页的剧情"}, {"from", "别处的剧情"}}, "",
            "本页的剧情"},
           {"the older form, a text, is taken as it stands", "别处的剧情", "本页的剧情", "", "本页的剧情"},
       }) {
    // Sends a plain text, which is stored without comparison, so every case starts from the same
    // plot whatever the one before left.
    ok("SaveDramaPlot", args(sid, read));
    if (!c.elsewhere.is_null()) ok("SaveDramaPlot", args(sid, c.elsewhere));
    EXPECT_EQ(said("SaveDramaPlot", args(sid, c.mine)), c.error) << c.name;
    EXPECT_EQ(plot(), c.stored) << c.name;
  }
  EXPECT_EQ(refused("SaveDramaPlot", args("proj_none", mine)), "剧集不存在");

  // A character each case, its name in the plot: a rename carries into it.
  struct CharacterCase {
    std::string name;
    Json elsewhere, mine;  // the changed fields each tab sends (the name and the description as read go beside)
    std::string error, name_stored, description_stored;
  };
  int n = 0;
  for (const auto& c : std::vector<CharacterCase>{
           {"renamed there, described here", {{"name", "甲"}}, {{"description", "本页的描述"}}, "", "甲", "本页的描述"},
           {"described there, renamed here", {{"description", "别处的描述"}}, {{"name", "乙"}}, "", "乙", "别处的描述"},
           {"described in both", {{"description", "别处的描述"}}, {{"description", "本页的描述"}}, since, "", "别处的描述"},
           {"renamed in both", {{"name", "甲"}}, {{"name", "乙"}}, since, "甲", "原描述"},
           {"renamed here, described in both", {{"description", "别处的描述"}}, {{"name", "乙"}, {"description", "本页的描述"}},
            since, "", "别处的描述"},
           {"the same description in both", {{"description", "同一描述"}}, {{"description", "同一描述"}}, "", "", "同一描述"},
       }) {
    // Characters of earlier cases stay in the series, so each case gets its own name and id, such
    // as 人物1 and char_1.
    const std::string name = "人物" + std::to_string(++n);
    store::Character ch;
    ch.ID = "char_" + std::to_string(n);
    ch.ProjectID = sid;
    ch.Name = name;
    ch.Description = "原描述";
    ASSERT_TRUE(work->Workspace->CreateCharacter(&ch));
    // Puts the name at the start of the plot, so that a rename which fails to reach the plot shows
    // up below.
    ok("SaveDramaPlot", args(sid, name + "回到小城"));
    // Builds what one tab sends: the fields it changed, and under "from" the values it had read
    // for those same fields. A field left out is not compared, which lets one tab rename while the
    // other describes.
    auto edit = [&](const Json& fields) {
      Json e = {{"id", ch.ID}, {"project_id", sid}, {"from", Json::object()}};
      for (const auto& [k, v] : fields.items()) {
        // 甲 and 乙 are endings put after the case's own name: in the fourth case one tab sends 人物4甲
        // and the other 人物4乙.
        e[k] = v.get<std::string>() == "甲" || v.get<std::string>() == "乙" ? Json(name + v.get<std::string>()) : v;
        // Both tabs read before either saved, so "from" holds the original values for both of
        // them.
        e["from"][k] = k == "name" ? name : "原描述";
      }
      return e;
    };
    ok("UpdateDramaCharacter", args(edit(c.elsewhere), name));
    // Taken after the other tab's save, which may have renamed the character in the plot already.
    const std::string plotBefore = plot();
    EXPECT_EQ(said("UpdateDramaCharacter", args(edit(c.mine), name)), c.error) << c.name;
    auto stored = work->Workspace->ListCharacters(sid);
    ASSERT_TRUE(stored);
    auto it = std::find_if(stored->begin(), stored->end(), [&](const auto& x) { return x.ID == ch.ID; });
    ASSERT_NE(it, stored->end());
    // An empty ending means the name must be the original one. In the case that renames here and
    // describes in both, the clash over the description holds back the rename too.
    EXPECT_EQ(it->Name, name + c.name_stored) << c.name;
    EXPECT_EQ(it->Description, c.description_stored) << c.name;
    EXPECT_EQ(plot(), it->Name + "回到小城") << c.name << ": the plot follows the stored name";
    if (!c.error.empty()) {
      EXPECT_EQ(plot(), plotBefore) << c.name << ": nothing of the refused save stored";
    }
  }
}

// An import that fails must not leave the series in the importing state: it records the failure,
// keeps the episode already there and can simply be called again.
TEST_F(DramaServiceTest, CancelledImportKeepsEarlierEpisodesAndAsksForARetry) {
  makeToneClip(source / "ep2.mp4", 2);
  auto ctx = Context::background().child();
  // Cancelled before the import begins, so the new file is never taken in and the result does not
  // depend on timing.
  ctx.cancel();
  auto r = app.drama->ImportEpisodes(ctx, sid);
  ASSERT_FALSE(r);
  auto s = repo->GetSeries(sid).value();
  EXPECT_EQ(s.AnalysisStatus, "import_failed");
  auto events = repo->Events(sid).value();
  EXPECT_EQ(events.back().Level, "error");
  // The last event in the log carries the same sentence the caller got.
  EXPECT_EQ(events.back().Message, r.error().message());
  EXPECT_EQ(repo->Episodes(sid)->size(), 1u);

  // The retry runs over the same folder: ep1 is not added twice and ep2 takes the next number, 2.
  Json detail = ok("ImportDramaEpisodes", args(sid));
  ASSERT_EQ(detail["episodes"].size(), 2u);
  EXPECT_EQ(detail["episodes"][1]["title"], "ep2.mp4");
  EXPECT_EQ(detail["episodes"][1]["sequence"], 2);
  EXPECT_EQ(detail["series"]["analysis_status"], "awaiting_ai");
}

// Holds the first import copy that arms it, at the point where the file is
// copied and hashed, until released; records how far the series' import had
// come at every copy.
struct CopyHold {
  // Static because the fault hook is a plain function pointer and has no object to carry the
  // state. The mutex guards the three flags once the threads run.
  static inline std::mutex m;
  static inline std::condition_variable cv;
  static inline bool armed = false, reached = false, released = false;
  static inline std::function<void()> atCopy;

  static void hook(const char* point) {
    // The hook is called with the name of the point reached; points other than the file copy pass
    // straight through.
    if (std::string_view(point) != "asset.import.copied") return;
    // Called at every copy, held or not, and before the lock is taken, so the app call made from
    // it does not run under this mutex.
    if (atCopy) atCopy();
    std::unique_lock l(m);
    if (!armed) return;
    // Cleared at once, so later copies in the same import run through without stopping.
    armed = false;
    reached = true;
    cv.notify_all();
    // Limited to two minutes, so a test that never releases it cannot hang the import for good.
    // The predicate also covers a release that came before the wait.
    cv.wait_for(l, std::chrono::minutes(2), [] { return released; });
  }
  static bool waitReached() {
    std::unique_lock l(m);
    // Gives false when no copy was reached within a minute, and the test can then fail instead of
    // waiting.
    return cv.wait_for(l, std::chrono::minutes(1), [] { return reached; });
  }
  static void release() {
    std::lock_guard l(m);
    // Nothing sets reached or released back to false, so the hold serves one import per run of the
    // program; a second use would need them reset first.
    released = true;
    cv.notify_all();
  }
};

// Runs an import on one thread, stops it in its first file copy, and calls the app meanwhile:
// another series must answer at once, the importing one must show its progress and refuse. After
// the release the import has to finish as if nothing had happened.
TEST_F(DramaServiceTest, AnImportLeavesOtherSeriesFreeAndRefusesWorkOnItsOwnUntilItEnds) {
  const fs::path other = dir / "videos" / "另一部";
  makeToneClip(other / "a.mp4", 5);
  const std::string osid = ok("CreateDramaSeries", args("另一部", other.string()))["id"];
  makeToneClip(source / "ep2.mp4", 2);
  makeToneClip(source / "ep3.mp4", 3);

  std::vector<Json> seen;
  // Filled from the import's thread and read here once import.get() has returned, so the vector
  // needs no lock.
  CopyHold::atCopy = [&] { seen.push_back(ok("GetDramaSeries", args(sid))["import"]); };
  // Armed, like atCopy, before the hook is set and the import starts; otherwise the first copy
  // could pass unseen.
  CopyHold::armed = true;
  fault::setHook(&CopyHold::hook);
  auto import = std::async(std::launch::async, [&] { return app.drama->ImportEpisodes(Context::background(), sid); });
  ASSERT_TRUE(CopyHold::waitReached());

  // Another series is renamed while the first file is held in its copy.
  auto rename = std::async(std::launch::async, [&] { return app.call("RenameDramaSeries", json::encode(args(osid, "改名后"))); });
  // The 60 seconds are shorter than the two minutes of the hold, so a rename that is ready in time
  // did not wait for the import to end.
  const bool answered = rename.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The importing series itself shows the import and refuses a second one and
  // its deletion (asked only when the rename answered: else they would wait too).
  Json held;
  std::string again, deleted;
  if (answered) {
    held = ok("GetDramaSeries", args(sid));
    again = refused("ImportDramaEpisodes", args(sid));
    deleted = refused("DeleteDramaSeries", args(sid));
  }
  // Released before the assertions on the outcome, since one that ended the test here would leave
  // the import held until its time ran out.
  CopyHold::release();
  auto done = import.get();
  // Taken off once the import has ended and before atCopy is cleared, so no copy can call into the
  // local variables of a finished test.
  fault::setHook(nullptr);
  CopyHold::atCopy = nullptr;

  ASSERT_TRUE(answered) << "the rename waited for the other series' import";
  EXPECT_TRUE(rename.get().ok);
  EXPECT_EQ(ok("GetDramaSeries", args(osid))["series"]["title"], "改名后");
  EXPECT_EQ(held["series"]["analysis_status"], "importing");
  // The total is 3 because ep1 counts too, although it is an episode already.
  EXPECT_EQ(held["import"], (Json{{"done", 0}, {"total", 3}}));
  EXPECT_EQ(again, drama::MsgImportRunning);
  EXPECT_EQ(deleted, drama::MsgImportRunningDelete);
  // The run went on as before, and its progress moved with each file.
  ASSERT_TRUE(done) << done.error().message();
  // Three files were copied, ep1 among them, and three episodes come out, so the repeated file
  // added none.
  EXPECT_EQ(done->Episodes.size(), 3u);
  EXPECT_EQ(done->Series.AnalysisStatus, "awaiting_ai");
  EXPECT_EQ(seen, (std::vector<Json>{Json{{"done", 0}, {"total", 3}}, Json{{"done", 1}, {"total", 3}},
                                     Json{{"done", 2}, {"total", 3}}}));
  // Progress is part of the answer while an import runs, and null once it is over.
  EXPECT_TRUE(ok("GetDramaSeries", args(sid))["import"].is_null());
  // Once it ended the series can be imported again (nothing new) and deleted.
  EXPECT_EQ(ok("ImportDramaEpisodes", args(sid))["episodes"].size(), 3u);
}

// An app with no store opened must answer with a sentence for the page instead of reaching into a
// service that is not there.
TEST(DramaWithoutStore, EveryMethodButCopyWaitsForTheStore) {
  app::App app;
  // Each method gets a JSON list with arguments of its own shape, so the refusal is about the
  // store and not about the arguments.
  for (const char* m : {"GetDramaLibrary", "GetDramaSeries", "CreateDramaVideo", "SaveDramaPlot", "DeleteDramaVideo"}) {
    std::string a = std::string(m) == "GetDramaLibrary" ? "[]" : std::string(m) == "CreateDramaVideo" ? R"(["s","t",30])"
                    : std::string(m) == "SaveDramaPlot" ? R"(["s","p"])" : R"(["s"])";
    auto out = app.call(m, a);
    EXPECT_FALSE(out.ok) << m;
    EXPECT_EQ(out.error, "本地创作服务尚未就绪") << m;
  }
}

}  // namespace
}  // namespace tavio::test
