// Clip scripts of a drama video: the four model steps merged into the
// document under its revision, and the application of chosen risk findings.
#include <gtest/gtest.h>

#include "model_fixture.h"

namespace tavio::test {
namespace {

// Fixture for the model steps. A test stores a video with newVideo, passes the returned copy to
// step, and hands the result of that step to the next one, since the revision travels inside the
// copy. A test that goes on with an older copy after a save gets the stale-revision refusal.
class ClipScripts : public ModelFixture {
 protected:
  // A video of `seconds` (one segment per 15 s, five 3-second shots each).
  store::DramaVideo newVideo(const std::string& seriesID, int seconds, const std::string& script = "00:00 开场") {
    store::Project p;
    p.Category = "viral-drama";
    p.Title = "短片";
    p.Duration = std::to_string(seconds) + " 秒";
    p.Status = "写梗概";
    auto project = work->CreateProject(p);
    EXPECT_TRUE(project) << errText(project);
    store::DramaVideo v;
    // The video takes the id of the project just created, so one id serves both records.
    v.ID = project->ID;
    v.SeriesID = seriesID;
    v.Revision = 1;
    v.Title = "短片";
    v.TemplateID = "original";
    v.DurationSeconds = seconds;
    v.Script = script;
    v.GenerationMode = "doubao";
    // Integer division: 30 seconds give two segments, and anything below 15 gives none.
    for (int s = 0; s < seconds / 15; ++s) {
      store::DramaSegment seg;
      seg.ID = NewID("segment");
      // Shot times count from the start of their segment, not of the video: 0-3, 3-6, up to 12-15,
      // and again from 0 in the next segment.
      for (int k = 0; k < 5; ++k) seg.Shots.push_back({NewID("shot"), k * 3.0, k * 3.0 + 3, "", "", ""});
      v.Segments.push_back(seg);
    }
    EXPECT_TRUE(repo->CreateVideo(v));
    // Read back so that tests start from what the store holds, revision included, and not from the
    // values built here.
    auto stored = repo->GetVideo(v.ID);
    EXPECT_TRUE(stored) << errText(stored);
    return *stored;
  }
  // Runs one model step on the revision that v carries. The document itself is looked up by id, so
  // edits made to v without saving it are not sent along.
  Result<store::DramaVideo> step(const store::DramaVideo& v, const std::string& kind, aiclient::Generate g,
                                 const std::string& segment = "", const std::string& instruction = "") {
    return drama::GenerateVideo(deps(), ctx, v.ID, v.Revision, kind, segment, instruction, g);
  }
  // A video that can't be read gives -1, so a comparison with a real revision fails instead of
  // dereferencing an error.
  std::int64_t revision(const std::string& id) {
    auto v = repo->GetVideo(id);
    return v ? v->Revision : -1;
  }
};

// Builds a storyboard answer from bare times: the outer list holds segments, the inner one start
// and end seconds of their shots. The texts are fixed because these tests vary the timing. An
// empty inner list gives a segment without shots.
std::string segmentsAnswer(const std::vector<std::vector<std::pair<double, double>>>& segments) {
  Json segs = Json::array();
  for (const auto& shots : segments) {
    Json list = Json::array();
    for (auto [a, b] : shots)
      list.push_back(Json{{"start_seconds", a}, {"end_seconds", b}, {"speaker", "甲"}, {"dialogue", "台词"}, {"prompt", "画面"}});
    segs.push_back(Json{{"summary", "摘要"}, {"shots", list}});
  }
  return json::encode(Json{{"segments", segs}});
}

TEST_F(ClipScripts, DemoServiceWritesOutlineStoryboardAndRiskReviewThatCanBeApplied) {
  std::string s = newSeries("林夏在天台与陆沉重逢，旧日误会揭开。");
  auto v = newVideo(s, 30);
  const std::string clipID = "asset_bound";
  // The clip is bound before the first step, so the checks further down show that storyboard and
  // rewrite both carry it along.
  v.Segments[1].VideoAssetID = clipID;
  auto bound = repo->SaveVideo(v);
  ASSERT_TRUE(bound) << errText(bound);

  Recorder rec;
  auto outlined = step(*bound, "outline", rec.wrap(demo()));
  ASSERT_TRUE(outlined) << errText(outlined);
  EXPECT_EQ(outlined->Revision, bound->Revision + 1);
  EXPECT_FALSE(outlined->Synopsis.empty());
  EXPECT_NE(outlined->Script.find("00:00-00:15"), std::string::npos) << outlined->Script;
  const std::string& prompt = rec.calls.at(0).prompt;
  // rfind with position 0 can match only at the very start, which makes this a test for a prefix.
  // The 30 in the text is the duration given to newVideo.
  EXPECT_EQ(prompt.rfind("生成新的故事梗概和可拍摄的完整剧本，返回 {\"synopsis\":\"故事梗概\",\"script\":\"完整剧本\"}。当前目标时长为30秒", 0), 0u);
  // Takes everything from behind the marker to the end of the prompt, so the JSON has to be the
  // last thing in it.
  auto payload = json::parse(prompt.substr(prompt.find("\n创作资料：") + std::string("\n创作资料：").size()));
  ASSERT_TRUE(payload) << prompt;
  std::vector<std::string> keys;
  for (auto it = payload->begin(); it != payload->end(); ++it) keys.push_back(it.key());
  // The whole list is compared, so a key added to the payload fails here just as a missing one
  // does.
  EXPECT_EQ(keys, (std::vector<std::string>{"characters", "duration_seconds", "idea", "instruction", "plot", "script",
                                            "synopsis", "template", "template_guide"}));
  EXPECT_EQ((*payload)["characters"], Json::array()) << "no characters chosen";
  EXPECT_EQ((*payload)["template"], "原剧高光");

  auto boarded = step(*outlined, "storyboard", demo());
  ASSERT_TRUE(boarded) << errText(boarded);
  ASSERT_EQ(boarded->Segments.size(), 2u);
  // The video started with five shots per segment and comes back with three: the step replaces the
  // shots but keeps the segments around them.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(boarded->Segments[i].ID, outlined->Segments[i].ID) << "segments keep their ids";
    EXPECT_EQ(boarded->Segments[i].Shots.size(), 3u);
    EXPECT_EQ(boarded->Segments[i].Shots.back().EndSeconds, 15);
    EXPECT_EQ(boarded->Segments[i].Shots[0].ID.rfind("shot_", 0), 0u);
  }
  EXPECT_EQ(boarded->Segments[1].VideoAssetID, clipID) << "a bound clip stays";

  // A line the review flags, then the review and its application.
  auto edited = *boarded;
  // Edited by hand and saved, so that the review has a known line to flag and exactly one finding
  // is expected.
  edited.Segments[0].Shots[1].Dialogue = "再不走我就杀了你";
  auto saved = repo->SaveVideo(edited);
  ASSERT_TRUE(saved);
  auto reviewed = step(*saved, "risk", demo());
  ASSERT_TRUE(reviewed) << errText(reviewed);
  ASSERT_TRUE(reviewed->RiskReview);
  // The review stores a hash of what it judged. Hashing the returned document again must give the
  // same value, or its findings could not be applied.
  EXPECT_EQ(reviewed->RiskReview->InputHash, store::riskHash(*reviewed));
  ASSERT_EQ(reviewed->RiskReview->Findings.size(), 1u);
  const auto& f = reviewed->RiskReview->Findings[0];
  EXPECT_EQ(f.ShotID, edited.Segments[0].Shots[1].ID);
  EXPECT_EQ(f.Field, "dialogue");
  EXPECT_EQ(f.Before, "再不走我就杀了你");
  EXPECT_FALSE(f.Applied);

  // Applying writes the suggested text into the shot. That changes the reviewed content, so the
  // hash has to be renewed in the same save; with the old one the review would count as outdated
  // at once.
  auto applied = drama::ApplyRisks(deps(), v.ID, reviewed->Revision, {f.ID});
  ASSERT_TRUE(applied) << errText(applied);
  EXPECT_EQ(applied->Segments[0].Shots[1].Dialogue, f.After);
  ASSERT_TRUE(applied->RiskReview) << "the review stays, re-hashed";
  EXPECT_TRUE(applied->RiskReview->Findings[0].Applied);
  EXPECT_EQ(applied->RiskReview->InputHash, store::riskHash(*applied));
  // Uses the current revision, so the refusal comes from the finding being applied already and not
  // from a stale document.
  auto twice = drama::ApplyRisks(deps(), v.ID, applied->Revision, {f.ID});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "风险建议已过期，请重新检查");

  // Rewriting one segment changes only that segment and drops the review.
  auto rewritten = step(*applied, "rewrite", demo(), applied->Segments[1].ID, "更紧张");
  ASSERT_TRUE(rewritten) << errText(rewritten);
  // Comparing the encoded segments covers ids, times and texts together, without naming the fields
  // one by one.
  EXPECT_EQ(json::encode(store::toJson(rewritten->Segments[0])), json::encode(store::toJson(applied->Segments[0])));
  EXPECT_NE(rewritten->Segments[1].Summary, applied->Segments[1].Summary);
  EXPECT_EQ(rewritten->Segments[1].VideoAssetID, clipID);
  EXPECT_FALSE(rewritten->RiskReview);
}

TEST_F(ClipScripts, StoryboardAnswersThatDoNotCoverTheSegmentsAreRefusedWhole) {
  std::string s = newSeries("剧情");
  auto v = newVideo(s, 30);
  struct Row {
    std::string answer, error;
  };
  // One broken rule per row: the last shot ends at 14.5 instead of 15, a gap from 5 to 6, one
  // segment where 30 seconds need two, a segment without shots, a first shot starting at 1. The
  // last row breaks the agreed shape of the answer, not its timing.
  const Row rows[] = {
      {segmentsAnswer({{{0, 5}, {5, 10}, {10, 15}}, {{0, 5}, {5, 14.5}}}), "分镜必须覆盖完整15秒"},
      {segmentsAnswer({{{0, 5}, {6, 15}}, {{0, 15}}}), "分镜时间不连续"},
      {segmentsAnswer({{{0, 15}}}), "模型返回的片段数量与时长不符"},
      {segmentsAnswer({{{0, 15}}, {}}), "模型返回的镜头数量无效"},
      {segmentsAnswer({{{1, 15}}, {{0, 15}}}), "分镜必须覆盖完整15秒"},
      {R"({"segments":[{"summary":"s","shots":[{"start_seconds":0,"end_seconds":15,"camera":"pan"}]},{}]})",
       "模型结果不符合约定格式，请重试"},
  };
  for (const auto& r : rows) {
    // The same v serves every row. That works because a refused answer leaves the revision where
    // it was, which the check below confirms.
    auto out = step(v, "storyboard", scripted({r.answer}));
    ASSERT_FALSE(out) << r.answer;
    EXPECT_EQ(out.error().message(), r.error) << r.answer;
    EXPECT_EQ(revision(v.ID), v.Revision) << "nothing saved: " << r.answer;
  }
  // The shots 0-0 and 0-15 start at 0, join without a gap and end at 15, so the coverage rules
  // hold even though the first has no length.
  auto ok = step(v, "storyboard", scripted({segmentsAnswer({{{0, 0}, {0, 15}}, {{0, 15}}})}));
  EXPECT_TRUE(ok) << "a zero-length first shot passes this step: " << errText(ok);
}

TEST_F(ClipScripts, RiskAnswersWithABadFindingAreRefusedWhole) {
  std::string s = newSeries("剧情");
  auto v = newVideo(s, 15);
  const std::string shot = v.Segments[0].Shots[0].ID;
  // Builds a finding that is valid by default for a real shot and a permitted field, so a row
  // states just the part it spoils.
  auto finding = [&](const std::string& id, const std::string& field, const std::string& category = "暴力") {
    return Json{{"shot_id", id}, {"field", field}, {"category", category}, {"reason", "原因"}, {"after", "改"}};
  };
  auto answer = [](std::vector<Json> list) { return json::encode(Json{{"findings", list}}); };
  struct Row {
    std::string answer, error;
  };
  // In order: the same shot and field twice, a field that can't be reviewed, an unknown shot, an
  // empty category, no findings key, and null in place of the list.
  const Row rows[] = {
      {answer({finding(shot, "dialogue"), finding(shot, "dialogue")}), "风险结果的镜头或建议无效"},
      {answer({finding(shot, "speaker")}), "风险结果的镜头或建议无效"},
      {answer({finding("shot_other", "prompt")}), "风险结果的镜头或建议无效"},
      {answer({finding(shot, "prompt", "")}), "风险结果的镜头或建议无效"},
      {"{}", "风险结果无效"},
      {R"({"findings":null})", "风险结果无效"},
  };
  for (const auto& r : rows) {
    auto out = step(v, "risk", scripted({r.answer}));
    ASSERT_FALSE(out) << r.answer;
    EXPECT_EQ(out.error().message(), r.error) << r.answer;
    EXPECT_EQ(revision(v.ID), v.Revision);
  }
  // One shot may have several findings as long as their fields differ; it is the pair of shot and
  // field that must not repeat.
  auto both = step(v, "risk", scripted({answer({finding(shot, "dialogue"), finding(shot, "prompt")})}));
  ASSERT_TRUE(both) << errText(both);
  EXPECT_EQ(both->RiskReview->Findings.size(), 2u);
  // Continues from both, because the first review moved the revision. An empty list is a valid
  // result meaning nothing was found, unlike the missing or null list refused above.
  auto empty = step(*both, "risk", scripted({R"({"findings":[]})"}));
  ASSERT_TRUE(empty) << errText(empty);
  EXPECT_TRUE(empty->RiskReview && empty->RiskReview->Findings.empty()) << "a new review replaces the old";
}

TEST_F(ClipScripts, StepRefusals) {
  std::string bare = newSeries();
  auto noPlot = newVideo(bare, 15, "");
  std::string s = newSeries("剧情");
  auto v = newVideo(s, 15);
  // Two blanks count as no script at all.
  auto noScript = newVideo(s, 15, "  ");
  struct Row {
    store::DramaVideo video;
    std::string kind, segment, instruction, error;
  };
  // The last row is the accepted one and must stay last: it saves, after which v holds an old
  // revision and a further row using it would get the stale message. With the row before it, it
  // fixes the limit: 10000 letters pass, 10001 do not.
  const Row rows[] = {
      {noPlot, "outline", "", "", "请先填写或分析剧集剧情"},
      {noScript, "storyboard", "", "", "请先填写或生成完整剧本"},
      {v, "rewrite", "segment_missing", "", "片段不存在"},
      {v, "poster", "", "", "不支持的模型任务"},
      {v, "outline", "", std::string(10001, 'a'), "修改要求过长"},
      {v, "outline", "", std::string(10000, 'a') + "", ""},
  };
  for (const auto& r : rows) {
    // Each row is offered a valid outline answer, so the refusals are due to the request and not
    // to the model's text.
    auto out = step(r.video, r.kind, scripted({R"({"synopsis":"梗概","script":"剧本"})"}), r.segment, r.instruction);
    if (r.error.empty()) {
      EXPECT_TRUE(out) << r.kind << ": " << errText(out);
      continue;
    }
    ASSERT_FALSE(out) << r.kind;
    EXPECT_EQ(out.error().message(), r.error) << r.kind;
  }
  // Revision 1 is what the video was created with, and the accepted row above has moved it on.
  auto stale = drama::GenerateVideo(deps(), ctx, v.ID, 1, "outline", "", "", scripted({}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "内容已在其他操作中更新，请重新打开后再编辑");
  // Reads the video again for its current revision. The synopsis is filled but the script is
  // blank, and one blank part is enough to refuse the answer.
  auto blank = step(*repo->GetVideo(v.ID), "outline", scripted({R"({"synopsis":"梗概","script":"  "})"}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "梗概或剧本为空");
}

TEST_F(ClipScripts, AnEditSavedWhileTheModelThinksWins) {
  std::string s = newSeries("剧情");
  auto v = newVideo(s, 15);
  // The callback saves the user's edit during the model call. The step began on a current
  // revision, so the refusal has to come when its result is merged. An ASSERT inside the lambda
  // leaves only the lambda, not the test.
  auto out = step(v, "outline", scripted({R"({"synopsis":"模型梗概","script":"模型剧本"})"}, [&](const std::string&) {
                    auto mine = *repo->GetVideo(v.ID);
                    mine.Synopsis = "用户梗概";
                    ASSERT_TRUE(repo->SaveVideo(mine));
                  }));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "内容已在其他操作中更新，请重新打开后再编辑");
  EXPECT_EQ(repo->GetVideo(v.ID)->Synopsis, "用户梗概");
}

TEST_F(ClipScripts, ApplyingFindingsChecksTheChoiceAndTheReview) {
  std::string s = newSeries("剧情");
  auto v = newVideo(s, 15);
  // The finding sits on the third shot, while the edit near the end of this test touches the
  // first.
  const std::string shot = v.Segments[0].Shots[2].ID;
  auto reviewed = step(v, "risk",
                       scripted({json::encode(Json{{"findings", Json::array({Json{{"shot_id", shot},
                                                                                   {"field", "prompt"},
                                                                                   {"category", "血腥"},
                                                                                   {"reason", "画面"},
                                                                                   {"after", "柔和的画面"}}})}})}));
  ASSERT_TRUE(reviewed) << errText(reviewed);
  // The scripted answer has no id for its finding; the step assigns one, and it has to be read
  // from the result.
  const std::string id = reviewed->RiskReview->Findings.at(0).ID;
  struct Row {
    std::vector<std::string> ids;
    std::string error;
  };
  // The last row mixes a real finding with an unknown one: a single bad id refuses the whole
  // choice, and the unchanged revision shows that the good one was not applied either.
  for (const auto& r : {Row{{id, id}, "重复选择风险项"}, Row{{}, "请先勾选修改建议"}, Row{{"risk_none"}, "风险项不存在"},
                        Row{{id, "risk_none"}, "风险项不存在"}}) {
    auto out = drama::ApplyRisks(deps(), v.ID, reviewed->Revision, r.ids);
    ASSERT_FALSE(out) << r.error;
    EXPECT_EQ(out.error().message(), r.error);
    EXPECT_EQ(revision(v.ID), reviewed->Revision);
  }
  auto stale = drama::ApplyRisks(deps(), v.ID, reviewed->Revision - 1, {id});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "内容已在其他操作中更新，请重新打开后再编辑");

  auto edited = *reviewed;
  edited.Segments[0].Shots[0].Dialogue = "改过的台词";
  auto saved = repo->SaveVideo(edited);
  ASSERT_TRUE(saved);
  // With the saved revision the stale check passes and the hash decides. A changed dialogue in
  // another shot is enough to outdate the review, because the hash covers more than the flagged
  // shot.
  auto changed = drama::ApplyRisks(deps(), v.ID, saved->Revision, {id});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "分镜已改变，请重新检查风险");
}

}  // namespace
}  // namespace tavio::test
