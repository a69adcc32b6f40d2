/*
 * Checks how prompts for a hot drama are worded and how the model's JSON answers become series,
 * episodes and storyboards, without calling a model. The prompt tests fill store structures by
 * hand and search the text for the lines that matter. The parsing tests encode a valid answer,
 * confirm what is kept, clipped or filled in, then damage one part at a time and expect that
 * part's message. Ids come from a counter passed in as a function, so they can be predicted. Tests
 * share only helper functions and no state.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/utf8.h"
#include "hotdramaai/hotdramaai.h"

namespace tavio::hotdramaai {
namespace {

using store::HotDramaEpisode;
using store::HotDramaSeries;
using store::HotDramaTopic;

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

NewID counter() {
  // The count is held by a shared_ptr, so copies of the returned function continue one sequence
  // instead of each starting again at id1.
  auto n = std::make_shared<int>(0);
  return [n] { return "id" + std::to_string(++*n); };
}

// The valid answer sits on or over several limits at once: 9 named characters and a blank one, 13
// outline entries, an empty episode title and a script of exactly 100 characters. The tests that
// need a bad answer edit a fresh copy.
Json seriesAnswer() {
  Json chars = Json::array();
  for (int i = 0; i < 9; ++i) chars.push_back({{"name", "角色" + std::to_string(i)}, {"role", "r"}, {"look", "l"}, {"personality", "p"}});
  // Placed second, so a reader that kept the blank name, or counted it towards the limit, would
  // shift the results checked later.
  chars.insert(chars.begin() + 1, Json{{"name", "  "}, {"role", "无名"}});
  Json outline = Json::array();
  for (int i = 0; i < 13; ++i) outline.push_back({{"title", "第" + std::to_string(i)}, {"summary", "s"}, {"hook", "h"}});
  return {{"series",
           {{"title", "  剧名  "}, {"genre", "都市"}, {"logline", "卖点"}, {"world", "w"}, {"style", "s"},
            {"characters", chars}, {"outline", outline}}},
          {"episode", {{"title", ""}, {"script", repeat("字", 100)}}}};
}

// A request of spaces counts as none, and its line is left out of the prompt. Title and episode
// lines appear only once the topic has them, with the episodes joined by ；.
TEST(Prompt, OwnSubjectHasOnlyTheTopicLineAndBlankRequestIsLeftOut) {
  HotDramaTopic t;
  t.word = "我的题材";
  std::string p = Prompt("   ", t);
  EXPECT_NE(p.find("\n\n热点：我的题材\n\n要求："), std::string::npos) << p;
  EXPECT_EQ(p.find("用户的额外要求"), std::string::npos);

  t.title = "剧";
  t.episodes = {"一", "二"};
  p = Prompt(" 快一点 ", t);
  EXPECT_NE(p.find("热点：我的题材\n选题剧名：剧\n分集方向：一；二\n用户的额外要求：快一点\n"), std::string::npos) << p;
}

TEST(Parse, ClipsKeepsAndChecksTheSeriesAnswer) {
  auto ok = Parse(json::encode(seriesAnswer()));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->series.title, "剧名");
  ASSERT_EQ(ok->series.characters.size(), 8u);
  EXPECT_EQ(ok->series.characters[1].name, "角色1");  // the blank name is skipped without counting
  EXPECT_EQ(ok->series.outline.size(), 12u);
  // The answer has no episode number, so 1 is filled in. The empty episode title is replaced by
  // the title of the first outline entry, 第0.
  EXPECT_EQ(ok->episode.number, 1);
  EXPECT_EQ(ok->episode.title, "第0");

  struct Case {
    const char* name;
    // A null edit marks the trailing-data row, where the answer stays valid and a second JSON
    // value is appended after it.
    std::function<void(Json&)> edit;
    std::string want;
  } cases[] = {
      {"trailing data", nullptr, "模型返回的剧本无法识别，请重试"},
      {"quoted number", [](Json& j) { j["episode"]["number"] = "1"; }, "模型返回的剧本无法识别，请重试"},
      {"no logline", [](Json& j) { j["series"]["logline"] = " "; }, "模型没有返回剧名和卖点，请重试"},
      {"no character", [](Json& j) { j["series"]["characters"] = Json::array(); }, "模型没有返回人物设定，请重试"},
      {"one outline entry", [](Json& j) { j["series"]["outline"] = Json::array({{{"title", "x"}}}); },
       "模型没有返回分集大纲，请重试"},
      {"99 characters", [](Json& j) { j["episode"]["script"] = repeat("字", 99); }, "模型返回的第 1 集剧本太短，请重试"},
  };
  for (const auto& c : cases) {
    Json j = seriesAnswer();
    std::string text;
    if (c.edit) {
      c.edit(j);
      text = json::encode(j);
    } else {
      text = json::encode(j) + " {}";
    }
    auto r = Parse(text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// Durations are passed as Json so that a test can use any value. Prompts are numbered from 1,
// which shows later which shot a result came from.
Json shotAnswer(const std::vector<Json>& durations) {
  Json shots = Json::array();
  int i = 0;
  for (const auto& d : durations) shots.push_back({{"duration_seconds", d}, {"scene", ""}, {"prompt", "镜头提示" + std::to_string(++i)}});
  return shots;
}

TEST(ParseStoryboard, ClampsLimitsAndRegroupsWhenShotsWereDropped) {
  Json shots = shotAnswer({0, 1, -3, 13, 60});
  // The model's segment names its shots by number from 1. Its prompt "模型" serves as a marker: if
  // it survives, the model's grouping was used, and if not, the shots were regrouped.
  Json answer = {{"shots", shots}, {"segments", Json::array({{{"shots", {1, 2, 3, 4, 5}}, {"prompt", "模型"}}})}};
  auto r = ParseStoryboard(json::encode(answer), counter(), 0);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<int> got;
  for (const auto& s : r->shots) got.push_back(s.duration_seconds);
  // Durations are clamped to 2 to 12 seconds, so 0, 1 and -3 become 2 while 13 and 60 become 12.
  EXPECT_EQ(got, (std::vector<int>{2, 2, 2, 12, 12}));
  EXPECT_EQ(r->shots[0].scene, "镜头提示1");  // an empty scene takes the prompt
  ASSERT_EQ(r->segments.size(), 1u);
  EXPECT_EQ(r->segments[0].prompt, "模型");
  // The five shots take id1 to id5 first, so the segment receives the sixth id.
  EXPECT_EQ(r->segments[0].id, "id6");

  // Wanted 3 of 5 usable shots: the first 3 kept, the model's segments ignored.
  r = ParseStoryboard(json::encode(answer), counter(), 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->shots.size(), 3u);
  ASSERT_EQ(r->segments.size(), 1u);
  EXPECT_NE(r->segments[0].prompt, "模型");

  // A shot without any prompt is dropped and forces regrouping.
  Json withBlank = answer;
  withBlank["shots"][2]["prompt"] = " ";
  r = ParseStoryboard(json::encode(withBlank), counter(), 0);
  ASSERT_TRUE(r);
  // Four of the five shots remain. The model's segment still refers to number 5, so its grouping
  // no longer fits and is replaced.
  EXPECT_EQ(r->shots.size(), 4u);
  EXPECT_NE(r->segments[0].prompt, "模型");

  // Free choice keeps at most 24.
  Json many = {{"shots", shotAnswer(std::vector<Json>(30, 5))}};
  r = ParseStoryboard(json::encode(many), counter(), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->shots.size(), 24u);

  // A wanted count of 0 leaves the number of shots to the model. Asking for more than were
  // returned is an error, whereas asking for fewer just cuts the list.
  struct Bad {
    std::string answer;
    int wanted;
    std::string want;
  } bad[] = {
      {json::encode(answer), 6, "模型只拆出 5 个镜头，少于要求的 6 个，请重试"},
      {R"({"shots":[]})", 0, "模型没有返回镜头，请重试"},
      {R"({"shots":[{"duration_seconds":5.0,"prompt":"p"}]})", 0, "模型返回的分镜无法识别，请重试"},
      {R"({"shots":[{"duration_seconds":"5","prompt":"p"}]})", 0, "模型返回的分镜无法识别，请重试"},
      {R"({"shots":[{"duration_seconds":5,"prompt":"p"}]}{})", 0, "模型返回的分镜无法识别，请重试"},
  };
  // Durations must be written as integers: 5.0 and "5" are both refused, although each stands for
  // a whole number.
  for (const auto& b : bad) {
    auto e = ParseStoryboard(b.answer, counter(), b.wanted);
    ASSERT_FALSE(e) << b.answer;
    EXPECT_EQ(e.error().message(), b.want);
  }
}

TEST(EpisodePrompt, UsesTheOutlineOrContinuesAndQuotesThePreviousEnding) {
  HotDramaSeries s;
  s.title = "剧";
  for (int i = 0; i < 6; ++i) s.outline.push_back({"标题" + std::to_string(i + 1), "梗概", "悬念"});
  std::vector<HotDramaEpisode> eps(1);
  eps[0].number = 1;
  eps[0].title = "首集";
  // The filler 甲 covers the first 500 characters and 乙 the last 1500. Finding all of 乙 and no 甲
  // shows that exactly the final 1500 characters are quoted.
  eps[0].script = repeat("甲", 500) + repeat("乙", 1500);
  std::string p = EpisodePrompt(s, eps, "");
  EXPECT_NE(p.find("写第 2 集剧本"), std::string::npos);
  EXPECT_NE(p.find("本集大纲：《标题2》梗概（结尾悬念：悬念）"), std::string::npos);
  EXPECT_NE(p.find("上一集（第 1 集《首集》）结尾：\n" + repeat("乙", 1500) + "\n"), std::string::npos);
  EXPECT_EQ(p.find("甲"), std::string::npos);

  // Six episodes use up all six outline entries, so the next one has no outline and the prompt
  // asks for a free continuation instead.
  eps.resize(6);
  p = EpisodePrompt(s, eps, " 多点反转 ");
  EXPECT_NE(p.find("大纲已写完，请顺着前面的剧情自然续写一集，保持人物和设定一致。"), std::string::npos);
  EXPECT_NE(p.find("用户的额外要求：多点反转\n"), std::string::npos);
}

TEST(ParseEpisode, ClipsAndNamesTheNewEpisode) {
  // The script is cut from 6500 to 6000 characters, counted as characters and not as bytes, and
  // the empty title becomes 第 4 集 from the number passed in.
  auto r = ParseEpisode(json::encode(Json{{"title", ""}, {"script", repeat("字", 6500)}}), 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "第 4 集");
  EXPECT_EQ(utf8::count(r->script), 6000u);
  // 99 characters is one below the accepted minimum; the series answer above passes with exactly
  // 100.
  auto shortOne = ParseEpisode(json::encode(Json{{"title", "t"}, {"script", repeat("字", 99)}}), 2);
  ASSERT_FALSE(shortOne);
  EXPECT_EQ(shortOne.error().message(), "模型返回的剧本太短，请重试");
  auto bad = ParseEpisode("{\"title\":1}", 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "模型返回的剧本无法识别，请重试");
}

TEST(StoryboardPrompt, CountRuleFollowsTheWantedCount) {
  HotDramaSeries s;
  HotDramaEpisode e;
  e.number = 2;
  e.title = "二";
  e.script = "剧本正文";
  EXPECT_NE(StoryboardPrompt(s, 7, e).find("1. 严格拆成 7 个镜头，不多不少，每个镜头 3 到 8 秒"), std::string::npos);
  // A count of 0 asks for 5 to 12 shots, a narrower range than the 24 ParseStoryboard keeps, so a
  // model that overshoots a little loses nothing.
  std::string free = StoryboardPrompt(s, 0, e);
  EXPECT_NE(free.find("1. 按剧本需要拆成 5 到 12 个镜头，每个镜头"), std::string::npos);
  EXPECT_NE(free.find("第 2 集《二》剧本：\n剧本正文\n\n要求："), std::string::npos);
}

}  // namespace
}  // namespace tavio::hotdramaai
