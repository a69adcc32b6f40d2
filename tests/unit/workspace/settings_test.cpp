/*
 * Table-driven checks of how a project's settings JSON is decoded, filled with per-category
 * defaults, judged and written back as canonical text. DecodeProjectSettings yields a settings
 * object or an error; ValidateProjectSettings takes the same category and text plus a flag
 * choosing the basic or the full rules, and yields the canonical text or an error. Canonical texts
 * are compared as exact strings, so a change of key order, number format or default value fails
 * here. The tests share no state beyond one constant that holds the common fields.
 */
#include <gtest/gtest.h>

#include "workspace/settings.h"

using namespace tavio;
using namespace tavio::workspace;

namespace {

// Holds the common members without the outer braces, so a row can wrap it in "{" and append its
// own keys, which must then start with a comma. It fits only categories whose defaults are a 60
// second target and 5 second segments; hot-drama (90/5) and long-video (300/10) spell theirs out.
const std::string kCommon60 =
    R"("aspect_ratio":"9:16","target_duration_seconds":60,"segment_duration_seconds":5,"style":"写实","subtitles_enabled":true)";

}  // namespace

TEST(ProjectSettings, EmptyDocumentGivesEachCategoryItsCanonicalDefaults) {
  struct Row {
    const char* category;
    // An owning string, because most rows build it by concatenation; a const char* would point
    // into a temporary that is gone before the loop runs.
    std::string want;
  };
  const Row rows[] = {
      {"hot-drama",
       R"({"aspect_ratio":"9:16","target_duration_seconds":90,"segment_duration_seconds":5,"style":"写实","subtitles_enabled":true})"},
      {"viral-drama", "{" + kCommon60 + R"(,"slice_a_duration":5,"slice_b_start":5,"slice_b_duration":5})"},
      {"img-to-video", "{" + kCommon60 + R"(,"image_asset_id":"","motion_prompt":"","generation_duration_seconds":5})"},
      {"long-video",
       R"({"aspect_ratio":"9:16","target_duration_seconds":300,"segment_duration_seconds":10,"style":"写实","subtitles_enabled":true,"extract_tail_frames":true})"},
      {"video-clone", "{" + kCommon60 + R"(,"source_asset_id":"","scene_threshold":0.3})"},
      {"char-replace", "{" + kCommon60 + R"(,"character_asset_id":""})"},
      {"prod-replace", "{" + kCommon60 + R"(,"product_asset_id":""})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.category);
    // An empty object, no text, blanks only and a JSON null all mean "nothing set" and must give
    // the same defaults. The basic form is used because the full one refuses some defaults, such
    // as an img-to-video document with no image.
    for (const char* text : {"{}", "", "  \n", "null"}) {
      auto got = ValidateProjectSettings(r.category, text, false);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, r.want) << "text " << text;
    }
    // The canonical text reads back to itself.
    auto again = ValidateProjectSettings(r.category, r.want, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, r.want);
  }
}

TEST(ProjectSettings, CanonicalTextKeepsKeyOrderAndLeavesOutEmptyFields) {
  struct Row {
    const char* category;
    const char* text;
    std::string want;
  };
  // Whether an empty value is written depends on the field and the category: video-clone keeps
  // "source_asset_id":"" while viral-drama and char-replace drop it, and a replace_start_seconds
  // of 0 stays while a slice_a_start of 0 goes.
  const Row rows[] = {
      // Keys in any order and any letter case; numbers in their shortest form.
      {"img-to-video",
       R"({"VIDEO_PROFILE":"pro","Motion_Prompt":"走","image_asset_id":"a1","Style":"动漫","Aspect_Ratio":"16:9","target_duration_seconds":120.0,"generation_duration_seconds":8})",
       R"({"aspect_ratio":"16:9","target_duration_seconds":120,"segment_duration_seconds":5,"style":"动漫","subtitles_enabled":true,"image_asset_id":"a1","motion_prompt":"走","generation_duration_seconds":8,"video_profile":"pro"})"},
      // Range keys before the asset ids; a start of 0 is kept, an empty target left out.
      {"char-replace",
       R"({"character_asset_id":"c","source_asset_id":"s","replace_end_seconds":4.5,"replace_start_seconds":0})",
       "{" + kCommon60 +
           R"(,"replace_start_seconds":0,"replace_end_seconds":4.5,"source_asset_id":"s","character_asset_id":"c"})"},
      {"prod-replace", R"({"target_description":"新瓶子","product_asset_id":"p"})",
       "{" + kCommon60 + R"(,"target_description":"新瓶子","product_asset_id":"p"})"},
      // Slices at 0 are left out and so read back as their defaults.
      {"viral-drama", R"({"source_asset_id":"v","slice_a_start":1.25,"slice_a_duration":0,"slice_b_start":0})",
       "{" + kCommon60 + R"(,"source_asset_id":"v","slice_a_start":1.25,"slice_b_duration":5})"},
      {"video-clone", R"({"scene_threshold":1,"subtitles_enabled":false,"video_profile":""})",
       R"({"aspect_ratio":"9:16","target_duration_seconds":60,"segment_duration_seconds":5,"style":"写实","subtitles_enabled":false,"source_asset_id":"","scene_threshold":1})"},
      // A repeated key takes its last value; null keeps the default.
      {"long-video", R"({"extract_tail_frames":false,"extract_tail_frames":true,"style":null})",
       R"({"aspect_ratio":"9:16","target_duration_seconds":300,"segment_duration_seconds":10,"style":"写实","subtitles_enabled":true,"extract_tail_frames":true})"},
      // Keys differing only in letter case name one field: the last one wins.
      {"long-video", R"({"STYLE":"a","style":"b","Extract_Tail_Frames":false})",
       R"({"aspect_ratio":"9:16","target_duration_seconds":300,"segment_duration_seconds":10,"style":"b","subtitles_enabled":true,"extract_tail_frames":false})"},
      {"long-video", R"({"style":"b","STYLE":"a"})",
       R"({"aspect_ratio":"9:16","target_duration_seconds":300,"segment_duration_seconds":10,"style":"a","subtitles_enabled":true,"extract_tail_frames":true})"},
      // Blanks around the category are ignored.
      {"  video-clone ", "{}", "{" + kCommon60 + R"(,"source_asset_id":"","scene_threshold":0.3})"},
  };
  // The result is not fed back in as in the defaults test, since not all rows would survive it:
  // the viral-drama row drops its zero slice_a_duration and slice_b_start, and a second pass would
  // fill in 5 for both.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = ValidateProjectSettings(r.category, r.text, false);
    // ASSERT leaves the whole test, so a failure here also skips the remaining rows; it has to
    // come before the value is read.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, r.want);
  }
}

TEST(ProjectSettings, DecodingRefusesWhatTheDocumentCannotHold) {
  struct Row {
    const char* category;
    const char* text;
    // An empty string marks a row that must decode.
    std::string want;  // the whole message, or its prefix when ending in ": "
  };
  // The accepted row has braces inside a string and blanks after the object, so the end of the
  // first value can't be found by counting braces. Only JSON blanks may follow it: the ideographic
  // space U+3000 counts as extra content. The 5.0 row shows that generation_duration_seconds takes
  // whole-number notation only, whereas target_duration_seconds accepts 120.0 in the table above.
  const Row rows[] = {
      {"drama", "{}", "不支持的项目类别"},
      {"img-to-video", R"({"aspect":"9:16"})", "项目设置无效: "},
      {"img-to-video", R"({"generation_duration_seconds":5.0})", "项目设置无效: "},
      {"img-to-video", R"({"style":5})", "项目设置无效: "},
      {"img-to-video", R"({"style":)", "项目设置无效: "},
      {"img-to-video", "[]", "项目设置无效: "},
      {"img-to-video", "{} {}", "项目设置只能包含一个 JSON 对象"},
      {"img-to-video", "{}abc", "项目设置只能包含一个 JSON 对象"},
      {"img-to-video", "{\"style\":\"}{\"} \n\t", ""},
      {"img-to-video", "null x", "项目设置只能包含一个 JSON 对象"},
      {"img-to-video", "{}\u3000", "项目设置只能包含一个 JSON 对象"},
      // The first value is judged before what follows it.
      {"img-to-video", R"({"aspect":"9:16"} {})", "项目设置无效: "},
      {"img-to-video", R"({"aspect":"9:16"}abc)", "项目设置无效: "},
      {"img-to-video", R"({"style":5}])", "项目设置无效: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = DecodeProjectSettings(r.category, r.text);
    if (r.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    const std::string& msg = got.error().message();
    if (r.want.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(r.want)) << msg;
      // The prefix alone would not tell the user what is wrong, so some detail has to follow it.
      EXPECT_GT(msg.size(), r.want.size()) << "the decoder's reason is wrapped in";
    } else {
      EXPECT_EQ(msg, r.want);
    }
  }
  // The message must name the offending key, also when a second value follows the object.
  for (const char* text : {R"({"aspect":"9:16"})", R"({"aspect":"9:16"} {"x":1})"}) {
    auto unknown = DecodeProjectSettings("img-to-video", text);
    EXPECT_NE(unknown.error().message().find("aspect"), std::string::npos) << text;
  }
}

TEST(ProjectSettings, DecodedDefaultsDependOnTheCategory) {
  auto lv = DecodeProjectSettings("long-video", "");
  ASSERT_TRUE(lv);
  // The decoder returns a base-class pointer, so the cast proves that the category chose the
  // concrete type. The object still belongs to lv, which must outlive l.
  auto* l = dynamic_cast<LongVideoSettings*>(lv->get());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->target_duration_seconds, 300);
  EXPECT_EQ(l->segment_duration_seconds, 10);
  EXPECT_TRUE(l->extract_tail_frames);
  auto hd = DecodeProjectSettings("hot-drama", "{}");
  ASSERT_TRUE(hd);
  // The common fields and category() are reachable through the base type, without a cast.
  EXPECT_EQ((*hd)->target_duration_seconds, 90);
  EXPECT_EQ((*hd)->segment_duration_seconds, 5);
  EXPECT_EQ((*hd)->category(), "hot-drama");
}

TEST(ProjectSettings, BasicAndFullRules) {
  // The style limit counts characters, not bytes: s100 takes 300 bytes in UTF-8 and still passes,
  // while one more character fails. In widest, the 20 subtracted is the length of the JSON around
  // the prompt, 18 bytes before it and 2 after, so the document is exactly kMaxSettingsBytes long.
  std::string s100, s101;
  for (int i = 0; i < 100; ++i) s100 += "风";
  s101 = s100 + "格";
  // A document of the largest size written, and one byte more.
  const std::string widest = R"({"motion_prompt":")" + std::string(kMaxSettingsBytes - 20, 'm') + R"("})";
  struct Row {
    const char* category;
    std::string text;
    bool full;
    const char* want;  // "" for valid
  };
  // Upper limits are inclusive: 14400 passes and 14400.5 fails, and a segment may be as long as
  // its target. Rules run on the document after defaults are filled in, so a lone 90 second
  // segment fails against viral-drama's default target of 60. Required assets and the scene
  // threshold are judged only in the full form, where an id of blanks counts as missing. A
  // replacement range is judged in the basic form too: it needs both ends, a start of at least 0,
  // an end beyond the start (2 to 2 fails) and a source. A trailing blank is legal JSON but still
  // counts towards the size limit.
  const Row rows[] = {
      {"img-to-video", "{}", false, ""},
      {"img-to-video", "{}", true, "图生视频必须选择参考图"},
      {"img-to-video", R"({"image_asset_id":"  "})", true, "图生视频必须选择参考图"},
      {"img-to-video", R"({"image_asset_id":"a"})", true, ""},
      {"img-to-video", widest, false, ""},
      {"img-to-video", widest + " ", false, "项目设置不能超过 64 KiB"},
      {"long-video", R"({"aspect_ratio":"4:3"})", false, "画面比例必须是 9:16、16:9 或 1:1"},
      {"long-video", R"({"target_duration_seconds":0})", false, "目标时长必须大于 0 且不超过 14400 秒"},
      {"long-video", R"({"target_duration_seconds":14400.5})", false, "目标时长必须大于 0 且不超过 14400 秒"},
      {"long-video", R"({"target_duration_seconds":14400,"segment_duration_seconds":14400})", false, ""},
      {"viral-drama", R"({"segment_duration_seconds":90})", false, "分段时长必须大于 0 且不超过目标时长"},
      {"viral-drama", R"({"segment_duration_seconds":0})", false, "分段时长必须大于 0 且不超过目标时长"},
      {"viral-drama", R"({"style":" "})", false, "风格不能为空且不能超过 100 字"},
      {"viral-drama", R"({"style":")" + s100 + R"("})", false, ""},
      {"viral-drama", R"({"style":")" + s101 + R"("})", false, "风格不能为空且不能超过 100 字"},
      // Hot-drama documents pass the basic form whatever they hold; the full form applies the common rules.
      {"hot-drama", R"({"aspect_ratio":"4:3"})", false, ""},
      {"hot-drama", R"({"aspect_ratio":"4:3"})", true, "画面比例必须是 9:16、16:9 或 1:1"},
      {"video-clone", R"({"source_asset_id":"s","scene_threshold":1})", true, ""},
      {"video-clone", R"({"source_asset_id":"s","scene_threshold":0})", true, "场景阈值必须大于 0 且不超过 1"},
      {"video-clone", R"({"source_asset_id":"s","scene_threshold":1.01})", true, "场景阈值必须大于 0 且不超过 1"},
      {"video-clone", R"({"scene_threshold":0})", false, ""},
      {"video-clone", "{}", true, "视频复刻必须选择原片视频"},
      {"char-replace", R"({"replace_start_seconds":2})", false, "请同时填写替换起点和终点"},
      {"char-replace", R"({"source_asset_id":"s","replace_start_seconds":2,"replace_end_seconds":2})", false,
       "替换起点不能小于 0，终点必须大于起点"},
      {"char-replace", R"({"source_asset_id":"s","replace_start_seconds":-1,"replace_end_seconds":2})", false,
       "替换起点不能小于 0，终点必须大于起点"},
      {"char-replace", R"({"replace_start_seconds":1,"replace_end_seconds":5})", false, "请先选择原片再设置替换区间"},
      {"char-replace", R"({"source_asset_id":""})", false, ""},
      {"char-replace", "{}", true, "人物替换必须选择人物参考图"},
      {"prod-replace", R"({"source_asset_id":"s","replace_start_seconds":1,"replace_end_seconds":5})", true,
       "产品替换必须选择产品参考图"},
      {"prod-replace", R"({"product_asset_id":"p","target_description":")" + std::string(1001, 'x') + R"("})", false,
       "替换目标描述不能超过 1000 字"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.category) + " " + r.text + (r.full ? " full" : " basic"));
    auto got = ValidateProjectSettings(r.category, r.text, r.full);
    // want is a const char*, so it is turned into a string first; comparing it with "" directly
    // would compare addresses.
    if (std::string(r.want).empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), r.want);
    }
  }
}
