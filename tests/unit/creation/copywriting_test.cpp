// Copywriting without the cloud: the input checks, the two prompt texts, the
// strict reading of scripts and notes, the polish request and the topic search.
#include <gtest/gtest.h>

#include "core/json.h"
#include "creation/copywriting.h"

namespace tavio::creation {
namespace {

// Checks both ends of a model call without making one: copywritingPrompt and polishPrompt turn
// user input into the request text, and the parse functions turn the model's JSON into a draft, a
// note or a polished text. Each of these returns either a value or an error whose message is
// compared word for word. In the tables with accepted rows an empty err marks them. Long inputs
// are made by repeating Chinese characters of 3 bytes each, so a limit counted in bytes instead of
// characters would fail the accepted rows. The topic search at the end works on a plain list.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Passes every check as it stands. Format and tone stay unset, and an unset format is treated as a
// script, which is why the range of seconds applies to it.
CopywritingInput base() {
  CopywritingInput in;
  in.platform = "douyin";
  in.topic = "早餐";
  in.seconds = 60;
  return in;
}

TEST(CopywritingPrompt, InputChecksInOrder) {
  struct Row {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything and change the
    // input only through their parameter.
    void (*edit)(CopywritingInput&);
    std::string err;
  };
  // The pairs show where each limit lies: 14 seconds is refused and 15 accepted, 1201 characters
  // are refused and 1200 accepted. A note isn't held to the range of seconds, so 0 passes there.
  // An audience alone doesn't say what to write about, but a clue alone does, and a topic of
  // spaces counts as none.
  const Row rows[] = {
      {"unknown platform", [](CopywritingInput& in) { in.platform = "weibo"; }, "请选择发布平台"},
      {"format video", [](CopywritingInput& in) { in.format = "video"; }, "请选择口播脚本或图文笔记"},
      {"unknown tone", [](CopywritingInput& in) { in.tone = "loud"; }, "请选择有效的表达语气"},
      {"only an audience", [](CopywritingInput& in) { in.topic = "  "; in.audience = "宝妈"; }, "请输入选题、行业或参考线索"},
      {"only a clue", [](CopywritingInput& in) { in.topic = ""; in.clue = "线索"; }, ""},
      {"script of 14 seconds", [](CopywritingInput& in) { in.seconds = 14; }, "预计时长应为 15 到 180 秒"},
      {"script of 181 seconds", [](CopywritingInput& in) { in.seconds = 181; }, "预计时长应为 15 到 180 秒"},
      {"script of 15 seconds", [](CopywritingInput& in) { in.seconds = 15; }, ""},
      {"note with 0 seconds", [](CopywritingInput& in) { in.format = "note"; in.seconds = 0; }, ""},
      {"topic of 1201 runes", [](CopywritingInput& in) { in.topic = repeat("题", 1201); }, "写稿资料过长，请精简后重试"},
      {"topic of 1200 runes", [](CopywritingInput& in) { in.topic = repeat("题", 1200); }, ""},
      {"industry of 81 runes", [](CopywritingInput& in) { in.industry = repeat("业", 81); }, "写稿资料过长，请精简后重试"},
      {"audience of 201 runes", [](CopywritingInput& in) { in.audience = repeat("人", 201); }, "写稿资料过长，请精简后重试"},
      {"clue of 2001 runes", [](CopywritingInput& in) { in.clue = repeat("索", 2001); }, "写稿资料过长，请精简后重试"},
  };
  for (const auto& r : rows) {
    // A fresh input for each row, so that one row's edit can't cause the refusal expected from the
    // next.
    CopywritingInput in = base();
    r.edit(in);
    auto p = copywritingPrompt(in);
    if (r.err.empty()) {
      EXPECT_TRUE(p) << r.name << ": " << p.error().message();
    } else {
      ASSERT_FALSE(p) << r.name;
      EXPECT_EQ(p.error().message(), r.err) << r.name;
    }
  }
}

TEST(CopywritingPrompt, ScriptAndNoteTexts) {
  CopywritingInput in = base();
  in.topic = "  早餐  ";
  in.tone = "story";
  auto script = copywritingPrompt(in);
  ASSERT_TRUE(script);
  // The whole text is compared, so any change of wording, key order or spacing has to be made here
  // too. The topic arrives trimmed. Empty industry, audience and clue stay in the JSON as empty
  // strings, while format is left out because it was never set.
  EXPECT_EQ(*script,
            "为创作者写一份可以直接拍摄的中文视频文案。平台要求："
            "抖音。开场给出具体看点，口播短句，第二段尽快展示关键信息，并写出可以拍到的镜头动作。"
            "按事件发生顺序讲述，交代转折和结尾。"
            "有明确选题时围绕选题写。仅有行业时选择一个贴近行业的常见问题，避免称其为近期热点。"
            "线索仅用于启发选题，缺少依据的具体数字、案例、产品功效或个人经历用待补信息标出。"
            "保留用户提供的事实。按预计时长安排简明口播，与可实际拍摄的画面逐段对应。"
            "返回 JSON 对象 {\"title\":\"标题\",\"scenes\":[{\"spoken\":\"口播\",\"visual\":\"画面\",\"seconds\":10}]}"
            "。各段时长使用整数秒，总时长应接近预计时长。"
            "\n创作资料：\n"
            "{\"platform\":\"douyin\",\"topic\":\"早餐\",\"industry\":\"\",\"audience\":\"\",\"clue\":\"\",\"seconds\":60,"
            "\"tone\":\"story\"}");

  in.format = "note";
  // Clearing the tone removes both its sentence and its key from the JSON, while the format key
  // now appears. The seconds are still written for a note although their range isn't checked.
  in.tone = "";
  in.platform = "xiaohongshu";
  auto note = copywritingPrompt(in);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note,
            "为创作者写一篇可直接发布的中文图文笔记。平台注意事项："
            "小红书。先说具体使用场景，再给真实可对照的过程或细节。个人体验仅使用创作者提供的信息。"
            "正文采用适合图文阅读的段落组织。可以给出配图构思，缺少依据的数字、产品功效和经历标为待补信息。"
            "返回 JSON 对象 {\"title\":\"标题\",\"note\":\"完整笔记正文\"}。"
            "\n创作资料：\n"
            "{\"platform\":\"xiaohongshu\",\"topic\":\"早餐\",\"industry\":\"\",\"audience\":\"\",\"clue\":\"\",\"seconds\":60,"
            "\"format\":\"note\"}");
}

// Makes one scene per entry of seconds, all with the same texts, so a row can vary the number of
// scenes, their lengths or their wording separately.
Json scenes(std::vector<std::int64_t> seconds, std::string spoken = "说", std::string visual = "看") {
  Json list = Json::array();
  for (auto s : seconds) list.push_back({{"spoken", spoken}, {"visual", visual}, {"seconds", s}});
  return list;
}

TEST(CopywritingDraft, ScriptAnswersCheckedStrictly) {
  struct Row {
    const char* name;
    Json raw;
    std::string err;
  };
  // Limits on one scene and on the whole draft are told apart by their messages. A scene of 181
  // seconds is refused by its position, counted from 1, whereas three of 150 are each short enough
  // but their 450 seconds are too long together; 360 still pass. In the last row two scenes of
  // 5000 spoken characters and 1 visual make 10002 in only 20 seconds, so the text is too long,
  // not the time.
  const Row rows[] = {
      {"one scene", {{"title", " 标题 "}, {"scenes", scenes({10})}}, ""},
      {"sixteen scenes", {{"title", "t"}, {"scenes", scenes(std::vector<std::int64_t>(16, 10))}}, ""},
      {"seventeen scenes", {{"title", "t"}, {"scenes", scenes(std::vector<std::int64_t>(17, 10))}}, "模型未返回可用拍摄稿"},
      {"no scenes", {{"title", "t"}, {"scenes", Json::array()}}, "模型未返回可用拍摄稿"},
      {"scenes not a list", {{"title", "t"}, {"scenes", "x"}}, "模型未返回可用拍摄稿"},
      {"fractional seconds", {{"title", "t"}, {"scenes", Json::array({{{"spoken", "a"}, {"visual", "b"}, {"seconds", 1.5}}})}},
       "模型未返回可用拍摄稿"},
      {"not an object", Json::array(), "模型未返回可用拍摄稿"},
      {"blank title", {{"title", "  "}, {"scenes", scenes({10})}}, "拍摄稿缺少有效标题"},
      {"title of 161 runes", {{"title", repeat("标", 161)}, {"scenes", scenes({10})}}, "拍摄稿缺少有效标题"},
      {"title of 160 runes", {{"title", repeat("标", 160)}, {"scenes", scenes({10})}}, ""},
      {"second scene of 0 seconds", {{"title", "t"}, {"scenes", scenes({10, 0})}}, "拍摄稿第 2 段缺少口播、画面或有效时长"},
      {"180 then 181", {{"title", "t"}, {"scenes", scenes({180, 181})}}, "拍摄稿第 2 段缺少口播、画面或有效时长"},
      {"blank visual", {{"title", "t"}, {"scenes", scenes({10}, "说", " ")}}, "拍摄稿第 1 段缺少口播、画面或有效时长"},
      {"three of 150 seconds", {{"title", "t"}, {"scenes", scenes({150, 150, 150})}}, "模型返回的拍摄稿过长"},
      {"two of 180 seconds", {{"title", "t"}, {"scenes", scenes({180, 180})}}, ""},
      {"10001 runes", {{"title", "t"}, {"scenes", scenes({10, 10}, repeat("字", 5000), repeat("画", 1))}}, "模型返回的拍摄稿过长"},
  };
  for (const auto& r : rows) {
    auto d = parseCopywritingDraft(r.raw);
    if (r.err.empty()) {
      EXPECT_TRUE(d) << r.name << ": " << d.error().message();
    } else {
      ASSERT_FALSE(d) << r.name;
      EXPECT_EQ(d.error().message(), r.err) << r.name;
    }
  }

  // Title, spoken and visual texts are trimmed, and a note that comes along with a script is kept
  // rather than refused.
  auto d = parseCopywritingDraft({{"title", " 标题 "}, {"scenes", scenes({12}, " 你好 ", " 近景 ")}, {"note", "附注"}});
  ASSERT_TRUE(d);
  EXPECT_EQ(json::encode(toJson(*d)),
            R"({"title":"标题","scenes":[{"spoken":"你好","visual":"近景","seconds":12}],"note":"附注"})");
}

TEST(CopywritingDraft, NoteAnswers) {
  // A null scenes entry is tolerated in a note answer and is written out again as null, not as an
  // empty list.
  auto ok = parseCopywritingNote({{"title", " 标题 "}, {"note", " 正文 "}, {"scenes", nullptr}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::encode(toJson(*ok)), R"({"title":"标题","scenes":null,"note":"正文"})");
  struct Row {
    Json raw;
    std::string err;
  };
  // A wrong shape or type, such as the number 3 as title, gets the first message. Fields of the
  // right type that are blank or too long get the second.
  const Row rows[] = {
      {Json::array(), "模型未返回可用图文笔记"},
      {{{"title", 3}, {"note", "x"}}, "模型未返回可用图文笔记"},
      {{{"title", "t"}, {"note", " "}}, "图文笔记缺少标题、正文或长度超限"},
      {{{"title", repeat("标", 161)}, {"note", "x"}}, "图文笔记缺少标题、正文或长度超限"},
      {{{"title", "t"}, {"note", repeat("字", 10001)}}, "图文笔记缺少标题、正文或长度超限"},
  };
  for (const auto& r : rows) {
    auto d = parseCopywritingNote(r.raw);
    ASSERT_FALSE(d) << json::encode(r.raw);
    EXPECT_EQ(d.error().message(), r.err);
  }
}

TEST(CopywritingPolish, PromptAndAnswer) {
  auto p = polishPrompt("wechat-video", "  第一段  ", " 轻松 ");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p,
            "按提供的风格模板润色拍摄稿，保留已确认事实、分段、画面和时长。平台要求："
            "视频号。先交代背景和受众关心的问题，按自然口播顺序讲清楚，结尾留一个明确的要点。"
            "返回 JSON 对象 {\"text\":\"润色后的完整拍摄稿\"}。\n资料：\n"
            "{\"draft\":\"第一段\",\"style_template\":\"轻松\"}");
  // One message covers an unknown platform, a blank draft and texts that are too long, so it can't
  // tell the user which of them was wrong.
  const std::string refused = "请选择平台，并填写拍摄稿和润色模板";
  EXPECT_EQ(polishPrompt("weibo", "a", "b").error().message(), refused);
  EXPECT_EQ(polishPrompt("douyin", " ", "b").error().message(), refused);
  EXPECT_EQ(polishPrompt("douyin", repeat("稿", 12001), "b").error().message(), refused);
  EXPECT_EQ(polishPrompt("douyin", "a", repeat("模", 4001)).error().message(), refused);
  // Both texts at their largest accepted length, one character below the two refusals above.
  EXPECT_TRUE(polishPrompt("douyin", repeat("稿", 12000), repeat("模", 4000)));

  EXPECT_EQ(*parsePolished({{"text", " 好稿 "}}), "好稿");
  EXPECT_EQ(parsePolished({{"text", "  "}}).error().message(), "模型未返回可用的润色稿");
  // The answer has the same limit as the draft sent in, 12000 characters.
  EXPECT_EQ(parsePolished({{"text", repeat("字", 12001)}}).error().message(), "模型未返回可用的润色稿");
  EXPECT_EQ(parsePolished(Json::array()).error().message(), "模型未返回可用的润色稿");
}

TEST(CopywritingTopics, MatchesInListOrderUpToTwelve) {
  std::vector<TopicText> topics = {
      {"咖啡", "咖啡 Coffee 生活"}, {"", "咖啡 空词"}, {"茶饮", "茶饮 生活 COFFEE"}, {"跑步", "跑步 运动"}};
  // The search ignores case, as Coffee and COFFEE both match. It looks in the second field and
  // returns the first, since 生活 occurs only in the second.
  EXPECT_EQ(matchTopics(topics, "coffee"), (std::vector<std::string>{"咖啡", "茶饮"}));
  EXPECT_EQ(matchTopics(topics, "生活"), (std::vector<std::string>{"咖啡", "茶饮"}));
  // Twenty equal entries give twelve results, so the cap stops the search but repeated words
  // aren't merged.
  std::vector<TopicText> many(20, {"词", "生活"});
  EXPECT_EQ(matchTopics(many, "生活").size(), 12u);
}

}  // namespace
}  // namespace tavio::creation
