// Reading the analysis and rewrite answers, checking a saved rewrite, and
// the prompts that carry the shot data.
#include <gtest/gtest.h>

#include "cloneai/analysis.h"

namespace tavio::cloneai {
namespace {

// Builds shots s1 to sn, each one second long, with shot i starting at second i - 1. Every line
// ends in a space on purpose of comparison: parseRewrite returns it trimmed as "第6句", while
// rewritePrompt carries "第2句 " with the space still there.
std::vector<Shot> shotsOf(int n) {
  std::vector<Shot> out;
  for (int i = 1; i <= n; ++i) out.push_back({"s" + std::to_string(i), i, i - 1.0, 1.0, "第" + std::to_string(i) + "句 ", ""});
  return out;
}

// One structure entry in the form the model answers with. Both ends are shot numbers counted from
// 1 and both belong to the beat, so beat(1, 3) covers three shots.
Json beat(int from, int to) { return {{"name", "段"}, {"from_shot", from}, {"to_shot", to}, {"purpose", "作用"}}; }

// Turns success into "<ok>", so one string comparison covers rows that expect a refusal and rows
// that expect none.
std::string errText(const auto& r) { return r ? std::string("<ok>") : r.error().message(); }

std::vector<std::pair<int, int>> beatsOf(const store::CloneAnalysis& a) {
  std::vector<std::pair<int, int>> out;
  for (const auto& b : a.Structure) out.emplace_back(b.FromShot, b.ToShot);
  return out;
}

// A beat is kept if it starts after the end of the last kept one and does not end before it
// starts. After {1, 3}, the beat {3, 5} shares shot 3 and goes, while {6, 8} stays. In the third
// row {0, 2} and {2, 1} are dropped without moving the mark; otherwise {1, 2} would be lost as
// well.
TEST(CloneAnalysisAnswer, BeatsAreKeptOnlyWhileTheyAdvanceWithinTheShots) {
  using B = std::vector<std::pair<int, int>>;
  // Twenty-five valid one-shot beats over 25 shots, so only the limit of twenty can shorten the
  // list.
  Json many = Json::array();
  for (int i = 1; i <= 25; ++i) many.push_back(beat(i, i));
  struct Case {
    const char* name;
    Json beats;
    int shots;
    B want;
  };
  const Case cases[] = {
      {"overlap dropped", {beat(1, 3), beat(3, 5), beat(6, 8)}, 8, {{1, 3}, {6, 8}}},
      {"first twenty", many, 25, {}},
      {"backwards and zero dropped", {beat(0, 2), beat(2, 1), beat(1, 2)}, 3, {{1, 2}}},
  };
  for (const auto& c : cases) {
    Json answer = {{"summary", "概括"}, {"structure", c.beats}};
    auto a = parseAnalysis(answer, shotsOf(c.shots));
    ASSERT_TRUE(a) << c.name << ": " << a.error().message();
    // An empty want marks the row that is checked by its count and its last beat: the first twenty
    // are kept, so the last one ends at shot 20.
    if (c.want.empty()) {
      EXPECT_EQ(a->Structure.size(), 20u) << c.name;
      EXPECT_EQ(a->Structure.back().ToShot, 20) << c.name;
    } else {
      EXPECT_EQ(beatsOf(*a), c.want) << c.name;
    }
  }
}

// These faults refuse the whole answer, where an overlapping or backward beat is merely dropped. A
// value of the wrong type, such as the number 5 for the summary, is refused and not converted to
// text.
TEST(CloneAnalysisAnswer, RefusalsOfUnusableAnswers) {
  struct Case {
    const char* name;
    Json answer;
    std::string want;
  };
  // The long text is 1,048,577 bytes, one more than 1 MiB. It is no JSON either, yet the refusal
  // names its length and not its format, so the size check has to come before parsing.
  const Case cases[] = {
      {"beat past the last shot", {{"summary", "s"}, {"structure", {beat(1, 4)}}}, "解析结果的结构段落无效，请重试"},
      {"blank summary", {{"summary", "  "}, {"structure", {beat(1, 1)}}}, "解析结果缺少内容概括或结构，请重试"},
      {"no structure", {{"summary", "s"}}, "解析结果缺少内容概括或结构，请重试"},
      {"wrong type", {{"summary", 5}, {"structure", {beat(1, 1)}}}, "模型结果不符合约定格式，请重试"},
      {"not an object", Json::array({1, 2}), "模型结果不符合约定格式，请重试"},
      {"empty text", "", "模型结果为空或过长"},
      {"too long", std::string(1'048'577, 'x'), "模型结果为空或过长"},
  };
  // Each answer is read against three shots, which is why a beat ending at shot 4 runs past the
  // end.
  for (const auto& c : cases) EXPECT_EQ(errText(parseAnalysis(c.answer, shotsOf(3))), c.want) << c.name;
}

// The result holds one note per shot in the order of the shots, whatever the order of the answer.
// A shot without an entry gets an empty note, an unknown id is ignored, and of two entries for s3
// the later one wins.
TEST(CloneAnalysisAnswer, EveryShotGetsOneNoteAndTextsAreTrimmedAndCut) {
  Json answer = {{"summary", "  概括  "},
                 {"topic", std::string(300, 'a')},
                 {"highlights", {" 亮点 ", "", "  "}},
                 {"structure", {beat(1, 3)}},
                 {"shots",
                  {{{"shot_id", "s3"}, {"scene", "旧"}},
                   {{"shot_id", "s1"}, {"scene", "画面"}, {"camera", std::string(250, 'c')}},
                   {{"shot_id", "s3"}, {"scene", "新"}},
                   {{"shot_id", "ghost"}, {"scene", "无"}}}}};
  auto a = parseAnalysis(answer, shotsOf(3));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Summary, "概括");
  // 300 letters are cut to 200, and so are the 250 of the camera text below. The texts are plain
  // ASCII, so bytes and characters give the same count here.
  EXPECT_EQ(a->Topic.size(), 200u);
  // Entries that are blank after trimming are dropped, which leaves one of three.
  EXPECT_EQ(a->Highlights, std::vector<std::string>{"亮点"});
  ASSERT_EQ(a->Shots.size(), 3u);
  EXPECT_EQ(a->Shots[0].Scene, "画面");
  EXPECT_EQ(a->Shots[0].Camera.size(), 200u);
  EXPECT_EQ(a->Shots[1].ShotID, "s2");
  EXPECT_EQ(a->Shots[1].Scene, "");
  EXPECT_EQ(a->Shots[2].Scene, "新");
  // The answer carries no time, so the parser has to set it.
  EXPECT_TRUE(a->CreatedAt);

  // An answer given as text: the first value counts, what follows is ignored.
  auto fromText = parseAnalysis(R"({"summary":"s","structure":[{"from_shot":1,"to_shot":1}]} trailing)", shotsOf(1));
  // The beat in this text has neither name nor purpose, so an answer without them is still
  // accepted.
  EXPECT_TRUE(fromText) << errText(fromText);
}

// The dialogue is fixed and differs from the lines of shotsOf, so a test can tell the model's
// words from the source's.
Json newShot(const std::string& id, bool keep, const std::string& scene, const std::string& prompt) {
  return {{"shot_id", id}, {"keep", keep}, {"scene", scene}, {"dialogue", "台词"}, {"text", ""}, {"prompt", prompt}};
}

// With ten shots, five missing are filled in and six missing refuse the answer. A filled shot is
// marked as kept and takes the source line as its dialogue.
TEST(CloneRewriteAnswer, MissingShotsKeepTheirFootageUpToHalfOfThem) {
  // Covers the first shots only, all with keep false, so a true Keep in the result can come only
  // from the filling.
  auto answerFor = [](int covered) {
    Json shots = Json::array();
    for (int i = 1; i <= covered; ++i) shots.push_back(newShot("s" + std::to_string(i), false, "场景", "提示"));
    return Json{{"title", "标题"}, {"shots", shots}};
  };
  auto half = parseRewrite(answerFor(5), shotsOf(10), "想法");
  ASSERT_TRUE(half) << half.error().message();
  ASSERT_EQ(half->Shots.size(), 10u);
  // Index 4 is s5, the last shot the answer covers; index 5 is s6, the first one filled in.
  EXPECT_FALSE(half->Shots[4].Keep);
  EXPECT_TRUE(half->Shots[5].Keep);
  EXPECT_EQ(half->Shots[5].Dialogue, "第6句");
  EXPECT_EQ(half->Shots[5].ShotID, "s6");
  EXPECT_EQ(half->Idea, "想法");
  EXPECT_EQ(errText(parseRewrite(answerFor(4), shotsOf(10), "")), "改写结果缺少大部分镜头，请重试");
}

// Of two entries for s1 the first counts, the reverse of the rule for analysis notes. An empty
// prompt is filled from the scene when the shot is to be made anew, and stays empty when the
// footage is kept.
TEST(CloneRewriteAnswer, TagsPromptsAndPublishingTexts) {
  Json answer = {{"title", std::string(70, 't')},
                 {"caption", "文案"},
                 {"tags", {"#美食", "＃＃旅行", "   ", "# 日常 ", "a", "b", "c", "d", "e", "f", "g", "h"}},
                 {"shots",
                  {newShot("s1", false, "新画面", ""), newShot("s1", false, "第二个", "不算"),
                   newShot("s2", true, "沿用", "")}}};
  auto r = parseRewrite(answer, shotsOf(2), "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Title.size(), 60u);
  // Leading marks, half or full width, and blanks are removed first. The blank tag then goes
  // without using a place, and the remaining eleven are cut to eight, ending at "e".
  EXPECT_EQ(r->Tags, (std::vector<std::string>{"美食", "旅行", "日常", "a", "b", "c", "d", "e"}));
  EXPECT_EQ(r->Shots[0].Prompt, "新画面");
  EXPECT_EQ(r->Shots[1].Prompt, "");
  EXPECT_EQ(r->Revision, 0);
  // Title and caption are both blank here. A title alone is enough, as the answers without a
  // caption in the test above show.
  Json blank = {{"title", " "}, {"caption", ""}, {"shots", {newShot("s1", true, "", "")}}};
  EXPECT_EQ(errText(parseRewrite(blank, shotsOf(1), "")), "改写结果缺少发布标题和文案，请重试");
}

// parseRewrite cuts a title of 70 to 60 characters, but CheckRewrite refuses one of 61 and leaves
// the shortening to the caller.
TEST(CloneRewriteSave, EditedRewritesAreRefusedNotCut) {
  // A new record for each row, so that one edit cannot leak into the next. Its first shot is kept
  // and has no prompt, which is valid.
  auto valid = [] {
    store::CloneRewrite r;
    r.Title = "标题";
    r.Tags = {"a"};
    r.Shots = {{"s1", true, "", "", "", ""}, {"s2", false, "景", "白", "字", "提示"}};
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(store::CloneRewrite&)> edit;
    std::string want;
  };
  // Every row after the first changes one thing. Swapping two shots leaves the count right, so
  // only the comparison of ids in order can catch it. The number in the prompt message counts from
  // 1, so index 1 is reported as shot 2.
  const Case cases[] = {
      {"valid", [](auto&) {}, "<ok>"},
      {"title of 60", [](auto& r) { r.Title = std::string(60, 'x'); }, "<ok>"},
      {"title of 61", [](auto& r) { r.Title = std::string(61, 'x'); }, "标题、文案或标签过长"},
      {"13 tags", [](auto& r) { r.Tags.assign(13, "t"); }, "标题、文案或标签过长"},
      {"long tag", [](auto& r) { r.Tags = {std::string(31, 't')}; }, "话题标签过长"},
      {"shot missing", [](auto& r) { r.Shots.pop_back(); }, "镜头数量与当前拆解不一致，请刷新后重试"},
      {"shots swapped", [](auto& r) { std::swap(r.Shots[0], r.Shots[1]); }, "镜头顺序与当前拆解不一致，请刷新后重试"},
      {"long prompt", [](auto& r) { r.Shots[1].Prompt = std::string(2001, 'p'); }, "镜头 2 的文字过长"},
  };
  for (const auto& c : cases) {
    auto r = valid();
    c.edit(r);
    EXPECT_EQ(errText(CheckRewrite(&r, shotsOf(2))), c.want) << c.name;
  }
  // A null record is answered with a message of its own and must not be dereferenced.
  EXPECT_EQ(errText(CheckRewrite(nullptr, shotsOf(2))), "改写内容为空");
}

TEST(ClonePrompts, ShotDataAndSheetLegendAreCarriedSafely) {
  auto shots = shotsOf(2);
  shots[0].lines = "<b>&";
  Source src{"标题", "", "douyin", 12.5, true};
  // One list of shot numbers per sheet, used for the legend. There is no shot 3 among these two,
  // and the legend prints the number all the same.
  const std::string p = analysisPrompt(shots, src, {{1, 2}, {3}});
  // rfind from position 0 compares only at the start, so this checks how the prompt begins.
  EXPECT_EQ(p.rfind("你是短视频爆款拆解专家", 0), 0u);
  EXPECT_NE(p.find("第 1 张图：镜头 1、2；第 2 张图：镜头 3"), std::string::npos);
  // The JSON is matched as one literal, so key order and number format count too. The empty second
  // field of Source has no key in it.
  EXPECT_NE(p.find(R"(视频信息：{"title":"标题","platform":"douyin","duration_seconds":12.5,"portrait":true})"),
            std::string::npos);
  EXPECT_NE(p.find(R"(镜头资料：[{"shot_id":"s1","no":1,"start_seconds":0,"duration_seconds":1,)"
                   R"("lines":"\u003cb\u003e\u0026"})"),
            std::string::npos);

  store::CloneAnalysis a;
  a.Summary = "概括";
  // The only note is for s2 and stands at index 0, so it must be joined to its shot by id and not
  // by position. Its empty fields do not appear in the shot's JSON.
  a.Shots = {{"s2", "街景", "", "", "收尾"}};
  // An empty idea selects the wording that leaves the choice to the model, and false selects
  // landscape.
  const std::string r = rewritePrompt(shots, a, "", false);
  EXPECT_EQ(r.rfind("你是短视频编剧", 0), 0u);
  EXPECT_NE(r.find("由你决定：同一题材、新的故事或卖点，让观众觉得是一条新视频"), std::string::npos);
  EXPECT_NE(r.find("横屏"), std::string::npos);
  // Empty fields are written here, unlike in the shot data. The object closes after topic, so the
  // shot notes are not repeated in it.
  EXPECT_NE(r.find(R"(原视频解析：{"highlights":[],"hook":"","rhythm":"","structure":[],"style":"","summary":"概括","topic":""})"),
            std::string::npos);
  EXPECT_NE(r.find(R"("lines":"第2句 ","scene":"街景","role":"收尾"}])"), std::string::npos);
}

}  // namespace
}  // namespace tavio::cloneai
