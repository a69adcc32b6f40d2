// The prompt organiser: settings phrases, the checks of an idea and its
// references, the model prompt's exact text, and the reading of the answer.
#include <gtest/gtest.h>

#include "core/json.h"
#include "creation/prompt.h"

namespace tavio::creation {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each row is ratio, style and duration, where "" and 0 mean unset, followed by the mode. The mode
// decides what is allowed: "realistic" is refused for video, and a duration of 5 is refused for an
// image with the same message as the unsupported 8.
TEST(CreationGuidance, PhrasesAndRefusals) {
  struct Row {
    Settings s;
    std::string mode, want, err;
  };
  const Row rows[] = {
      {{}, "image", "", ""},
      {{"16:9", "illustrated", 0}, "image", "画面比例 16:9，画面风格 动漫插画", ""},
      {{"9:16", "", 10}, "video", "画面比例 9:16，视频时长 10 秒", ""},
      {{"", "reference", 0}, "image", "画面风格 由参考图决定", ""},
      {{"4:3", "", 0}, "image", "", "请选择 16:9、9:16 或 1:1 画幅"},
      {{"", "realistic", 0}, "video", "", "请选择有效的画面风格"},
      {{"", "oil", 0}, "image", "", "请选择有效的画面风格"},
      {{"", "", 5}, "image", "", "视频时长可选 5 秒或 10 秒"},
      {{"", "", 8}, "video", "", "视频时长可选 5 秒或 10 秒"},
  };
  // err alone chooses the branch. An empty want is still a real expectation, since unset settings
  // must give an empty phrase and not an error.
  for (const auto& r : rows) {
    auto g = r.s.Guidance(r.mode);
    if (r.err.empty()) {
      ASSERT_TRUE(g) << r.want << ": " << g.error().message();
      EXPECT_EQ(*g, r.want);
    } else {
      ASSERT_FALSE(g) << r.err;
      EXPECT_EQ(g.error().message(), r.err);
    }
  }
}

TEST(CreationPromptInput, ChecksInOrder) {
  struct Row {
    const char* name;
    PromptInput in;
    std::string err;  // "" passes
  };
  auto in = [](std::string purpose, std::string desc, std::vector<std::string> refs, Settings s = {}) {
    PromptInput p;
    // PromptInput derives from Settings, so assigning through the base reference fills ratio,
    // style and duration in one step and leaves the other fields alone.
    static_cast<Settings&>(p) = s;
    p.purpose = std::move(purpose);
    p.description = std::move(desc);
    p.references = std::move(refs);
    return p;
  };
  // These roles are invalid as well as too many. Getting the count message proves that the number
  // of references is checked before their roles.
  const std::vector<std::string> seven(7, "nonsense");
  // 字 takes 3 bytes in UTF-8, so the accepted 4000 characters are 12000 bytes: the limit counts
  // characters. The blank row includes the full-width space U+3000, which has to be trimmed like
  // an ordinary one. A second first-frame is refused while a second scene passes, so uniqueness
  // belongs to the role.
  const Row rows[] = {
      {"unknown purpose", in("poster", "x", {}), "请选择创作用途"},
      {"4000 characters", in("design-image", repeat("字", 4000), {}), ""},
      {"4001 characters", in("design-image", repeat("字", 4001), {}), "请输入创作想法，最多 4000 字"},
      {"spaces only", in("design-image", " \u3000\n", {}), "请输入创作想法，最多 4000 字"},
      {"seven references before roles", in("design-image", "x", seven), "最多添加 6 张参考图"},
      {"role of another purpose", in("design-image", "x", {"subject", "product"}), "请为参考图 2 选择适合当前板块的用途"},
      {"edit without original", in("edit-image", "x", {"effect"}), "请添加待修改原图"},
      {"animate without first frame", in("animate-image", "x", {}), "请添加首帧"},
      {"two first frames", in("show-product", "x", {"first-frame", "first-frame"}), "首帧只能选择一张"},
      {"two scenes", in("show-product", "x", {"scene", "scene"}), ""},
      {"style with a video purpose", in("creative-shot", "x", {}, {"", "realistic", 0}), "请选择有效的画面风格"},
      {"duration with an image purpose", in("design-image", "x", {}, {"", "", 5}), "视频时长可选 5 秒或 10 秒"},
  };
  for (const auto& r : rows) {
    auto p = r.in.ModelPrompt();
    if (r.err.empty()) {
      EXPECT_TRUE(p) << r.name << ": " << p.error().message();
    } else {
      // Stops the test before error() is read from a result that was accepted.
      ASSERT_FALSE(p) << r.name;
      EXPECT_EQ(p.error().message(), r.err) << r.name;
    }
  }
}

TEST(CreationPromptInput, ModelPromptText) {
  PromptInput in;
  in.purpose = "edit-image";
  in.description = "  只把背景换成浅灰色  ";
  in.references = {"original", "style"};
  in.ratio = "1:1";
  in.style = "illustrated";
  auto p = in.ModelPrompt();
  ASSERT_TRUE(p) << p.error().message();
  // The whole text is compared, so wording, key order and the compact JSON are all fixed. The role
  // ids appear as labels numbered from 1: "original" becomes 参考图 1（待修改原图） and "style" becomes 参考图
  // 2（风格）. The description has lost its outer spaces.
  EXPECT_EQ(*p,
            "你是中文创作提示词编辑。当前用途为「图片修改」。"
            "指出待修改原图、具体修改区域或对象、目标效果和必须保留的内容。只描述用户要求的改动，避免对未指定的原图内容作出判断。"
            "把用户原话整理成一份可以直接使用的中文提示词，保留明确的创作要求。"
            "你只知道各参考图的编号和用途，没有看到图像。按编号指代参考图，禁止编造图像细节。"
            "对关键信息不足的地方使用中性描述。返回 JSON 对象，字段 prompt 为提示词正文。"
            "正文开头不重复创作用途，直接描述画面或动作，不写说明、标题或代码块。\n"
            "创作资料：\n"
            "{\"创作想法\":\"只把背景换成浅灰色\",\"参考图用途\":[\"参考图 1（待修改原图）\",\"参考图 2（风格）\"],"
            "\"画面设置\":\"画面比例 1:1，画面风格 动漫插画\"}");

  // Without settings the key is left out; without references the list is empty.
  PromptInput bare;
  bare.purpose = "design-image";
  bare.description = "春日市集海报";
  auto b = bare.ModelPrompt();
  ASSERT_TRUE(b);
  // Only the tail is compared, because the instructions before it are covered by the exact text
  // above.
  EXPECT_TRUE(b->ends_with("创作资料：\n{\"创作想法\":\"春日市集海报\",\"参考图用途\":[]}")) << *b;
}

TEST(CreationPromptResult, ReadsThePromptOnly) {
  struct Row {
    const char* raw;
    std::string want, err;
  };
  // Kept in named strings because the rows hold only char pointers from c_str(), which stay valid
  // just as long as these strings live. One is a character over the 8000 limit, the other exactly
  // on it.
  const std::string longPrompt = "{\"prompt\":\"" + repeat("好", 8001) + "\"}";
  const std::string maxPrompt = "{\"prompt\":\"" + repeat("好", 8000) + "\"}";
  // The blank prompt gets the same message as a missing one or one of the wrong type, since
  // nothing remains of it after trimming. Keys other than prompt are ignored, unlike in a reader
  // that refuses undeclared ones.
  const Row rows[] = {
      {R"({"prompt":"  雨夜车站，人物回头  ","note":"extra keys pass"})", "雨夜车站，人物回头", ""},
      {R"({"prompt":"  "})", "", "模型未返回可用提示词"},
      {R"({"prompt":5})", "", "模型未返回可用提示词"},
      {R"(["prompt"])", "", "模型未返回可用提示词"},
      {R"({})", "", "模型未返回可用提示词"},
      {longPrompt.c_str(), "", "模型返回的提示词超过 8000 字"},
      {maxPrompt.c_str(), repeat("好", 8000), ""},
  };
  for (const auto& r : rows) {
    auto raw = json::parse(r.raw);
    // Every row is valid JSON, even the list and the empty object, so a refusal below comes from
    // ParsePromptResult and not from the parser.
    ASSERT_TRUE(raw);
    auto got = ParsePromptResult(*raw);
    if (r.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.err);
    }
  }
}

TEST(CreationOptions, CopyOfTheTableWithoutInstructions) {
  Json j = toJson(PromptOptions());
  ASSERT_EQ(j["purposes"].size(), purposes().size());
  EXPECT_EQ(j["purposes"][0]["id"], "commerce-image");
  EXPECT_EQ(j["purposes"][2]["required_role"], "original");
  // Compares the complete role object, so a key added to or dropped from a role shows up here.
  EXPECT_EQ(j["purposes"][2]["roles"][0], Json({{"id", "original"}, {"label", "待修改原图"}, {"unique", true}}));
  // A purpose without a required role omits the key instead of sending an empty value.
  EXPECT_FALSE(j["purposes"][0].contains("required_role"));
  EXPECT_FALSE(j["purposes"][0].contains("instructions"));
  // The three limits are encoded as one list, so a single comparison covers them: 6 references,
  // 4000 description characters and 8000 prompt characters, the same bounds the tests above probe.
  EXPECT_EQ(json::encode(Json{j["max_references"], j["max_description"], j["max_prompt"]}), "[6,4000,8000]");
}

}  // namespace
}  // namespace tavio::creation
