// The model prompt of the studio's prompt writing and the reading of its answer.
#include <gtest/gtest.h>

#include "core/format.h"
#include "core/utf8.h"
#include "studioai/prompts.h"

namespace tavio::studioai {
namespace {

// Checks both directions of the exchange with the model: buildPrompt turns a kind and a request
// into the text sent, and parse turns the raw answer into prompts or an error. The helpers item
// and answer assemble JSON answers, so that the cases differ just in types and texts. Run is
// tested with a lambda in place of the model, which counts its calls and returns ready JSON.
// Prompt wording and error messages are compared literally, so rewording either one means changing
// the expected text here.
bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(StudioPromptText, DescribesLengthImagesInputsRatioAndEveryType) {
  Kind kind = *KindFor("char-replace");
  // The values are picked to show conversions: 1.5 seconds must appear as 2, and the spaces around
  // the idea must be gone. Each image is paired with the label at the same index.
  Request req{.category = "char-replace", .idea = "  想要更自然  ", .target = "红衣女孩", .ratio = "16:9", .seconds = 1.5,
              .images = {"a", "b"}, .labels = {"人物参考图", "原片这一段开头的画面"}};
  std::string p = buildPrompt(kind, req);
  EXPECT_TRUE(p.starts_with("你是短视频爆款提示词专家。用户要用豆包把一段约 2 秒的原视频里的人物，替换成参考图中的人物。用户会在豆包里"));
  EXPECT_TRUE(contains(p, "\n图片顺序：第 1 张是人物参考图；第 2 张是原片这一段开头的画面；\n替换目标（用户描述）：红衣女孩\n用户的想法：想要更自然\n画幅：横屏 16:9。\n要写的类型，每种各写一条：\n- 严格还原（type 写 \"faithful\"）：保持原片"));
  // The hints come from the kind itself, so a type added to the table is covered without a change
  // here.
  for (const auto& t : kind.types) EXPECT_TRUE(contains(p, format("（type 写 %q）：%s\n", t.key, t.hint))) << t.key;
  EXPECT_TRUE(p.ends_with(R"(只返回 JSON：{"prompts":[{"type":"类型 key","title":"类型名称","prompt":"可直接粘贴的提示词","tip":"使用建议"}]})"));

  // An empty ratio falls back to portrait 9:16. The length is rounded to the nearest second, so
  // 2.49 gives 2 where 1.5 above gave 2 as well.
  struct Case {
    std::string category, ratio;
    double seconds;
    std::string opening, ratioLine;
  } cases[] = {
      {"img-to-video", "", 5, "把下面这张图变成一段约 5 秒的视频。", "画幅：竖屏 9:16。\n"},
      {"img-to-video", "1:1", 12, "把下面这张图变成一段约 12 秒的视频。", "画幅：方形 1:1。\n"},
      {"prod-replace", "9:16", 2.49, "把一段约 2 秒的原视频里的产品", "画幅：竖屏 9:16。\n"},
  };
  for (const auto& c : cases) {
    // Target and idea stay unset, so their lines must be left out rather than printed empty.
    Request r{.category = c.category, .ratio = c.ratio, .seconds = c.seconds, .images = {"a"}, .labels = {"图"}};
    std::string text = buildPrompt(*KindFor(c.category), r);
    EXPECT_TRUE(contains(text, c.opening)) << c.category << " " << c.seconds;
    EXPECT_TRUE(contains(text, c.ratioLine)) << c.ratio;
    EXPECT_FALSE(contains(text, "替换目标")) << "no target given";
    EXPECT_FALSE(contains(text, "用户的想法")) << "no idea given";
  }
}

// Uses %q to put the texts in quotes as JSON strings. The title is a fixed dummy that must not
// show up in the parsed result.
std::string item(std::string_view type, std::string_view prompt, std::string_view tip = "") {
  return format(R"({"type":%q,"title":"模型标题","prompt":%q,"tip":%q})", type, prompt, tip);
}
// Puts a comma before each item but the first, as JSON allows none at the end.
std::string answer(const std::vector<std::string>& items) {
  std::string s = R"({"prompts":[)";
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
  return s + "]}";
}

// The minimum of six is counted after filtering: the third case sends nine items, of which a
// blank, a repeat and an unknown type drop out, leaving six. The order comes from the kind, so
// style is sent first in the second case but comes out last. A type is matched after trimming, as
// " subtle " shows.
TEST(StudioPromptAnswer, KeepsKnownTypesInKindOrderAndNeedsSix) {
  Kind img = *KindFor("img-to-video");
  Kind prod = *KindFor("prod-replace");
  struct Case {
    std::string name;
    const Kind* kind;
    std::string raw;
    std::string error;             // empty: parses
    std::vector<std::string> ids;  // the kept types, in order
  } cases[] = {
      {"five valid types", &img,
       answer({item("subtle", "a"), item("action", "b"), item("camera", "c"), item("emotion", "d"), item("twist", "e")}),
       "模型只给出了 5 种提示词，至少需要 6 种，请重试", {}},
      {"six of the product kind's seven", &prod,
       answer({item("style", "g"), item("faithful", "a"), item("hold", "b"), item("light", "c"), item("detail", "d"),
               item("scale", "e")}),
       "", {"faithful", "hold", "light", "detail", "scale", "style"}},
      {"first non-empty of a type wins, unknown and blank skipped", &img,
       answer({item("subtle", "   "), item(" subtle ", "first"), item("subtle", "second"), item("unknown", "x"),
               item("action", "b"), item("camera", "c"), item("emotion", "d"), item("atmosphere", "e"),
               item("hook", "f")}),
       "", {"subtle", "action", "camera", "emotion", "atmosphere", "hook"}},
      {"text after the value is ignored", &img,
       answer({item("subtle", "a"), item("action", "b"), item("camera", "c"), item("emotion", "d"), item("twist", "e"),
               item("hook", "f")}) + " 以上是结果 {",
       "", {"subtle", "action", "camera", "emotion", "twist", "hook"}},
      {"empty answer", &img, "", "模型结果为空或过长", {}},
      {"too long", &img, std::string(1048577, ' '), "模型结果为空或过长", {}},
      {"not json", &img, "好的，以下是提示词", "模型结果不符合约定格式，请重试", {}},
      {"prompts not a list", &img, R"({"prompts":{}})", "模型结果不符合约定格式，请重试", {}},
      {"a number for a text", &img, R"({"prompts":[{"type":1}]})", "模型结果不符合约定格式，请重试", {}},
  };
  for (const auto& c : cases) {
    auto r = parse(*c.kind, c.raw);
    // A case with an error text ends here, before the result is read as a list.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    std::vector<std::string> ids;
    for (const auto& p : *r) {
      ids.push_back(p.id);
      EXPECT_EQ(p.type, p.id);
      EXPECT_NE(p.title, "模型标题") << "the kind's titles are used";
    }
    EXPECT_EQ(ids, c.ids) << c.name;
  }
  // Takes the third case by its index to see which text won, so that row must keep its place in
  // the table.
  auto dup = parse(img, cases[2].raw);
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)[0].prompt, "first");
  EXPECT_EQ((*dup)[0].title, "轻微动态");
}

TEST(StudioPromptAnswer, CutsPromptsAndTipsByCharacters) {
  Kind img = *KindFor("img-to-video");
  // Each of these characters takes three bytes in UTF-8, so the prompt has 900 characters but 2700
  // bytes. A limit counted in bytes would give another length and could split a character.
  std::string longPrompt, longTip;
  for (int i = 0; i < 900; ++i) longPrompt += "字";
  for (int i = 0; i < 200; ++i) longTip += "提";
  std::vector<std::string> items = {item("subtle", longPrompt, longTip)};
  // Five more types bring the answer to the required six; with subtle alone, parse would refuse it
  // before the lengths could be checked.
  for (auto k : {"action", "camera", "emotion", "twist", "hook"}) items.push_back(item(k, "p"));
  auto r = parse(img, answer(items));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(utf8::count((*r)[0].prompt), 800u);
  EXPECT_EQ(utf8::count((*r)[0].tip), 160u);
  EXPECT_EQ((*r)[1].tip, "");
}

TEST(StudioPromptRun, RefusesUnknownKindsAndMissingImagesBeforeAnyCall) {
  int calls = 0;
  // Answers with parsed JSON instead of raw text and gives six distinct types, just enough for the
  // run to succeed.
  Generator gen = [&](const Context&, const std::string& task, const std::string&,
                      const std::optional<std::vector<std::string>>& images) -> Result<Json> {
    ++calls;
    EXPECT_EQ(task, "prompts");
    EXPECT_EQ(images->size(), 1u);
    Json items = Json::array();
    for (auto k : {"subtle", "action", "camera", "emotion", "twist", "hook"}) items.push_back({{"type", k}, {"prompt", "p"}});
    return Json{{"prompts", items}};
  };
  auto ctx = Context::background();
  struct Case {
    Request req;
    std::string error;
  } cases[] = {
      {{.category = "long-video", .images = {"a"}, .labels = {"x"}}, "不支持的项目类型"},
      {{.category = "img-to-video"}, "缺少参考图片"},
      {{.category = "img-to-video", .images = {"a"}, .labels = {}}, "缺少参考图片"},
  };
  for (const auto& c : cases) {
    // The third case has an image but no label for it, and is refused with the same message as a
    // request with no image.
    auto r = studioai::Run(ctx, gen, c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Has to come before the valid request below, which does reach the generator and raises the
  // count.
  EXPECT_EQ(calls, 0);
  auto ok = studioai::Run(ctx, gen, Request{.category = "img-to-video", .images = {"a"}, .labels = {"x"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 6u);
  // The idea is trimmed when the batch is made, so callers can pass the user's text as typed. The
  // trailing Z marks the creation time as UTC.
  auto batch = Batch("basis", "  想法  ", *ok);
  EXPECT_EQ(batch.idea, "想法");
  EXPECT_TRUE(batch.created_at.ends_with("Z"));
}

}  // namespace
}  // namespace tavio::studioai
