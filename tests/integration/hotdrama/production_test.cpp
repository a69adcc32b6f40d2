/*
 * Runs the model steps on an episode, the polling of a project and the binding of clips through
 * the app's method table. A test stores a starting document directly, scripts the model's answer,
 * calls the method and compares its reply with what is stored. Edits made in whileThinking land
 * after the method has read the document and before it applies the answer, which is how a stale
 * result is produced. These hooks refer to locals of the test, so they are cleared once their step
 * is checked.
 */
#include <tuple>

#include "../project_methods/answer_patch.h"
#include "app/hotdrama/hot_drama_compose.h"
#include "fixture.h"

namespace tavio::test {
namespace {

using Production = HotDramaFixture;

// A project with a series and one episode of a 60-character script.
std::string projectWithEpisode(HotDramaFixture& f, std::vector<store::HotDramaShot> shots = {}) {
  // Series and episode are stored directly instead of being generated, so model->tasks is still
  // empty when the test begins.
  std::string id = f.ok("CreateHotDrama", args("", "我的题材")).value("id", "");
  auto d = f.document(id);
  d.series = sampleSeries();
  store::HotDramaEpisode ep;
  ep.number = 1;
  ep.title = "开端";
  ep.script = longScript(60);
  ep.shots = std::move(shots);
  d.episodes = {ep};
  f.saveDocument(id, d);
  return id;
}

// The shots differ only in their prompts, p0, p1 and so on. The empty segment list leaves the
// grouping of shots to the program.
Json storyboardAnswer(int n) {
  Json shots = Json::array();
  for (int i = 0; i < n; ++i) shots.push_back({{"duration_seconds", 5}, {"scene", "画面"}, {"line", "台词"}, {"prompt", "p" + std::to_string(i)}});
  return {{"shots", shots}, {"segments", Json::array()}};
}

TEST_F(Production, StoryboardChecksItsInputsBeforeAskingTheModel) {
  std::string id = projectWithEpisode(*this);
  // 25 and -1 lie on either side of the allowed counts; 0 does not give this error, as the calls
  // below show.
  EXPECT_EQ(refused("GenerateHotDramaStoryboard", args(id, 1, 25)), "镜头数需在 1 到 24 之间");
  EXPECT_EQ(refused("GenerateHotDramaStoryboard", args(id, 1, -1)), "镜头数需在 1 到 24 之间");
  EXPECT_EQ(refused("GenerateHotDramaStoryboard", args(id, 2, 0)), "第 2 集不存在");
  auto d = document(id);
  // This is 53 characters with its four spaces and 49 without them: padding must not lift a short
  // script over the minimum.
  d.episodes[0].script = "  " + longScript(49) + "  ";
  saveDocument(id, d);
  EXPECT_EQ(refused("GenerateHotDramaStoryboard", args(id, 1, 0)), "剧本太短，先把这一集剧本写完整");
  // The script is still too short here, so this answer also shows that the series is looked for
  // before the script is measured.
  d.series.reset();
  saveDocument(id, d);
  EXPECT_EQ(refused("GenerateHotDramaStoryboard", args(id, 1, 0)), "请先写系列设定和剧本");
  // A refusal must come before the request, so that bad input costs no model call.
  EXPECT_TRUE(model->tasks.empty());
}

TEST_F(Production, StoryboardResultIsAppliedOnlyWhileTheScriptIsUnchanged) {
  std::string id = projectWithEpisode(*this);
  auto d = document(id);
  // The old output was composed from the old shots. New shots make it outdated, so it has to be
  // gone from the reply below.
  d.episodes[0].output = "projects/" + id + "/exports/old.mp4";
  d.episodes[0].output_key = "true|x=y";
  saveDocument(id, d);

  // Renaming the episode meanwhile is fine.
  answer({storyboardAnswer(3)});
  // The rename is stored while the model works. It survives only if the result is put onto the
  // document as stored then, not onto the copy read before the request.
  model->whileThinking = [&] {
    auto cur = document(id);
    cur.episodes[0].title = "改名";
    saveDocument(id, cur);
  };
  Json doc = ok("GenerateHotDramaStoryboard", args(id, 1, 3));
  EXPECT_EQ(model->tasks.back(), "storyboard");
  EXPECT_NE(model->prompts.back().find("严格拆成 3 个镜头"), std::string::npos);
  EXPECT_EQ(doc["episodes"][0]["title"], "改名");
  EXPECT_EQ(doc["episodes"][0]["shots"].size(), 3u);
  EXPECT_FALSE(doc["episodes"][0].contains("output"));
  EXPECT_EQ(projectRow(id).Status, "第 1 集分镜已就绪");

  // A script edited meanwhile refuses the stale result.
  model->whileThinking = [&] {
    auto cur = document(id);
    cur.episodes[0].script += "新增";
    saveDocument(id, cur);
  };
  // The count of 0 is valid, so the refusal comes from the script alone. The shots stored by the
  // first run must stay.
  EXPECT_EQ(refused("GenerateHotDramaStoryboard", args(id, 1, 0)), "剧本在拆分镜期间被修改，请重新生成");
  EXPECT_EQ(json::encode(store::toJson(document(id).episodes[0].shots[0])),
            json::encode(doc["episodes"][0]["shots"][0]));
  model->whileThinking = nullptr;
}

TEST_F(Production, MergeCarriesSingleShotClipsAndRefusesAMovedStoryboard) {
  auto a = shot("a", 40);
  a.clip_asset_id = "asset_a";
  a.clip_source = "doubao";
  std::string id = projectWithEpisode(*this, {a, shot("b", 10), shot("c", 10), shot("d", 30)});
  // The numbers are positions in the episode counted from 1, so {2, 3} means shots b and c.
  answer({Json{{"segments", Json::array({{{"shots", {1}}, {"prompt", "甲"}}, {{"shots", {2, 3}}, {"prompt", "乙"}},
                                         {{"shots", {4}}, {"prompt", "丙"}}})}}});
  Json doc = ok("MergeHotDramaShots", args(id, 1));
  const Json& segs = doc["episodes"][0]["segments"];
  ASSERT_EQ(segs.size(), 3u);
  // The first segment holds shot a alone, so the clip of a still shows exactly that segment and
  // moves along. A clip of one shot could not stand for a joined segment, so the second starts
  // without one.
  EXPECT_EQ(segs[0]["clip_asset_id"], "asset_a");
  EXPECT_EQ(segs[0]["clip_source"], "doubao");
  EXPECT_FALSE(segs[1].contains("clip_asset_id"));
  // Shots b and c take 10 seconds each, 20 together; the model's answer gave no duration.
  EXPECT_EQ(segs[1]["duration_seconds"], 20);

  model->whileThinking = [&] {
    auto cur = document(id);
    // The same shots remain, only b and c trade places. That is enough to refuse, because the
    // answer refers to shots by position and would now group others.
    std::swap(cur.episodes[0].shots[1], cur.episodes[0].shots[2]);
    saveDocument(id, cur);
  };
  EXPECT_EQ(refused("MergeHotDramaShots", args(id, 1)), "分镜在合并期间被修改，请重新合并");
  model->whileThinking = nullptr;

  std::string empty = projectWithEpisode(*this);
  EXPECT_EQ(refused("MergeHotDramaShots", args(empty, 1)), "这一集还没有分镜");
}

TEST_F(Production, NextEpisodeIsNumberedByCountAndLimitedToThirty) {
  std::string id = projectWithEpisode(*this);
  auto d = document(id);
  // The stored numbers become 1, 2 and 5. Three episodes give the next one the number 4, where
  // counting on from the last would give 6.
  d.episodes.resize(3);
  d.episodes[1].number = 2;
  d.episodes[2].number = 5;
  saveDocument(id, d);
  // An empty title from the model is replaced by one built from the number.
  answer({Json{{"title", ""}, {"script", longScript(150)}}});
  Json doc = ok("GenerateHotDramaEpisode", args(id));
  EXPECT_EQ(doc["episodes"].back()["number"], 4);
  EXPECT_EQ(doc["episodes"].back()["title"], "第 4 集");
  EXPECT_EQ(projectRow(id).Status, "第 4 集剧本已就绪");

  d = document(id);
  // With 29 stored, one more call reaches the limit of 30 and the call after it is refused before
  // the model is asked.
  d.episodes.resize(29);
  saveDocument(id, d);
  ok("GenerateHotDramaEpisode", args(id));
  EXPECT_EQ(document(id).episodes.size(), 30u);
  std::size_t asked = model->tasks.size();
  EXPECT_EQ(refused("GenerateHotDramaEpisode", args(id)), "一个系列最多 30 集");
  EXPECT_EQ(model->tasks.size(), asked);

  model->whileThinking = [&] {
    auto cur = document(id);
    cur.episodes.pop_back();
    saveDocument(id, cur);
  };
  // Five episodes keep the count well below the limit, so the refusal can only come from the hook,
  // which drops one while the model writes.
  d.episodes.resize(5);
  saveDocument(id, d);
  EXPECT_EQ(refused("GenerateHotDramaEpisode", args(id)), "剧集在写作期间有变化，请刷新后重试");
  model->whileThinking = nullptr;
}

TEST_F(Production, EveryReadNamesTheModelStepThatRunsOnItsProjectUntilItEnds) {
  std::string id = projectWithEpisode(*this);
  std::string other = projectWithEpisode(*this);
  // The default "?" keeps a missing field apart from an empty step, which is what an idle project
  // must answer.
  auto step = [&](const std::string& p) { return ok("GetHotDrama", args(p)).value("step", std::string("?")); };
  const Json episode = Json{{"title", ""}, {"script", longScript(150)}};
  // The order matters: the project starts without shots, and a merge is refused until the
  // storyboard row has stored some.
  for (const auto& [method, call, name, reply] : std::vector<std::tuple<std::string, Json, std::string, Json>>{
           {"GenerateHotDramaStoryboard", args(id, 1, 3), "storyboard", storyboardAnswer(3)},
           {"MergeHotDramaShots", args(id, 1), "merge", Json{{"segments", Json::array()}}},
           {"GenerateHotDramaEpisode", args(id), "episode", episode}}) {
    answer({reply});
    std::vector<std::string> seen;
    // Both projects are read from inside the model call, so a read must not wait for the running
    // step.
    model->whileThinking = [&] { seen = {step(id), step(other)}; };
    (void)app.call(method, json::encode(call));  // what it answers is for the tests above
    EXPECT_EQ(seen, (std::vector<std::string>{name, ""})) << method << ": named on its own project only";
    EXPECT_EQ(step(id), "") << method << ": no step once it answered";
  }
  model->whileThinking = nullptr;
}

TEST_F(Production, APollWithTheLastRevisionIsShortUntilTheDocumentOrItsStepMoves) {
  std::string id = projectWithEpisode(*this);
  ok("GetHotDrama", args(id));  // the opening is stamped once
  Json held = ok("GetHotDrama", args(id));
  std::string rev = held["revision"];
  auto poll = [&] { return ok("GetHotDrama", args(id, rev)); };
  // The whole reply is compared, so an unchanged poll may carry nothing but these two fields.
  EXPECT_EQ(json::encode(poll()), R"({"unchanged":true,"revision":")" + rev + R"("})");

  answer({storyboardAnswer(3)});
  Json during;
  // rev is still the one from before the step, and the answer has not been applied yet.
  model->whileThinking = [&] { during = poll(); };
  (void)app.call("GenerateHotDramaStoryboard", json::encode(args(id, 1, 3)));
  model->whileThinking = nullptr;
  // A changed drama answers what changed since the revision polled with.
  ASSERT_TRUE(during.value("changes", false)) << during.dump();
  EXPECT_EQ(mergedAnswer(held, during).value("step", std::string("?")), "storyboard") << "the running step alone is a change";
  EXPECT_FALSE(during["patch"]["{}"].contains("document")) << "the document did not move";
  // Polled with the first revision again, so the patch spans the whole step and fits onto held,
  // which is still the first read.
  Json after = poll();
  ASSERT_TRUE(after.value("changes", false));
  ASSERT_TRUE(after["patch"]["{}"].contains("document"));
  held = mergedAnswer(held, after);
  EXPECT_EQ(held, ok("GetHotDrama", args(id)));
  EXPECT_EQ(held["step"], "");
  // held and rev must move together: a patch only fits the answer whose revision was sent.
  rev = after["revision"];
  EXPECT_TRUE(poll()["unchanged"]);

  auto d = document(id);
  d.episodes[0].title = "新标题";
  saveDocument(id, d);
  EXPECT_EQ(mergedAnswer(held, poll())["document"]["episodes"][0]["title"], "新标题");
}

TEST_F(Production, ClipsBindToSegmentsBeforeShotsAndClearingKeepsTheAsset) {
  useMedia();
  std::string id = projectWithEpisode(*this, {shot("x", 5), shot("y", 5)});
  auto d = document(id);
  // The segment and the second shot are both called y, so only the order of lookup decides which
  // of them gets the clip.
  d.episodes[0].segments = {{"y", {"x", "y"}, 10, "合", "", ""}};  // id shared with a shot
  saveDocument(id, d);
  fs::path clip = makeClip("clip.mp4");

  EXPECT_EQ(refused("ImportDroppedHotDramaShot", args(id, 1, "nope", clip.string())), "镜头不存在，请刷新后重试");
  EXPECT_EQ(refused("ImportDroppedHotDramaShot", args(id, 3, "y", clip.string())), "第 3 集不存在");
  // The target is checked before the file is taken in, so a refused import leaves no asset behind.
  auto before = db->queryInt("SELECT COUNT(*) FROM assets");
  EXPECT_EQ(*before, 0);

  ok("ImportDroppedHotDramaShot", args(id, 1, "y", clip.string()));
  auto ep = document(id).episodes[0];
  EXPECT_FALSE(ep.segments[0].clip_asset_id.empty());
  EXPECT_EQ(ep.segments[0].clip_source, "local");
  EXPECT_TRUE(ep.shots[1].clip_asset_id.empty());
  EXPECT_TRUE(fs::exists(clip));  // a dropped file stays where it was

  shell->openAnswer = clip.string();
  // No segment is called x, so the lookup goes on to the shots.
  EXPECT_EQ(ok("ChooseHotDramaShotClip", args(id, 1, "x")), true);
  EXPECT_EQ(document(id).episodes[0].shots[0].clip_source, "local");
  // An empty answer is a cancelled dialog, and the method reports it as an error instead of
  // keeping quiet.
  shell->openAnswer.clear();
  EXPECT_EQ(refused("ChooseHotDramaShotClip", args(id, 1, "x")), "未选择资产");

  Json cleared = ok("ClearHotDramaShotClip", args(id, 1, "y"));
  EXPECT_FALSE(cleared["episodes"][0]["segments"][0].contains("clip_asset_id"));
  // The two are the dropped and the chosen clip; clearing removed only the reference from the
  // segment.
  EXPECT_EQ(*db->queryInt("SELECT COUNT(*) FROM assets WHERE project_id=?", {id}), 2);
}

TEST_F(Production, DoubaoWindowNeedsTheDesktopAndAKnownTarget) {
  std::string id = projectWithEpisode(*this, {shot("x", 5)});
  EXPECT_EQ(refused("OpenHotDramaDoubao", args(id, 1, "nope")), "镜头不存在，请刷新后重试");
  // The test shell offers no main window, so a known target gets one step further than an unknown
  // one and stops there.
  EXPECT_EQ(refused("OpenHotDramaDoubao", args(id, 1, "x")), "未找到软件主窗口，请重新打开生成页");
  EXPECT_TRUE(fs::is_directory(root / "projects" / id / "temp" / "doubao"));
  // The folders are made before the window is looked for. Only the owner may open the browser
  // profile.
  EXPECT_EQ(fs::status(root / "browser-profile").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace tavio::test
