/*
 * Feeds JSON text for local jobs to Decode and checks that each text is either accepted or refused
 * with an exact message. The small builders assemble payloads around one or two varying values,
 * and the large table pairs each payload with a job kind and the expected error. One loop runs the
 * table and picks its checks from the form of that error. The later tests pin down details the
 * table cannot hold: the key named in an error, repeated keys, the encoded text and its way back,
 * and the project id of an empty payload.
 */
#include <gtest/gtest.h>

#include "offline/payload.h"

using namespace tavio;
using namespace tavio::offline;

namespace {

// The closing colon and space matter: they send a row to the prefix comparison in the loop below,
// because the reader's own text follows. The other two messages have no such ending and are
// compared whole.
const std::string kInvalid = "本地任务参数无效: ";
const std::string kMissing = "本地任务缺少必填路径、项目 ID 或分镜 ID";
const std::string kTrailing = "本地任务参数包含尾随数据";

const char* kProbe = R"({"project_id":"p1","input_path":"projects/p1/a.mp4"})";
const char* kCut =
    R"({"project_id":"p1","storyboard_id":"s1","input_path":"projects/p1/a.mp4","output_path":"projects/p1/o.mp4","start_seconds":0,"duration_seconds":0.5})";

// Both sizes are spliced in as raw JSON, not as quoted strings, so a caller can pass forms such as
// 720.5 or 7.2e2 that an integer parameter could not express.
std::string normalize(const std::string& w, const std::string& h) {
  return R"({"project_id":"p1","storyboard_id":"s1","input_path":"i","output_path":"o","width":)" + w +
         R"(,"height":)" + h + "}";
}

// The inputs argument must be a complete JSON value, such as a list or null. The title lands
// between quotes without escaping, so a quote or backslash in it would have to be escaped by the
// caller.
std::string compose(const std::string& inputs, const std::string& title, const std::string& w, const std::string& h) {
  return R"({"project_id":"p1","input_paths":)" + inputs + R"(,"output_path":"o","title":")" + title +
         R"(","subtitles_enabled":true,"width":)" + w + R"(,"height":)" + h + "}";
}

// Raw JSON again: passing 0.3 with its own quotes yields a string where a number belongs, which
// the table uses for a type error.
std::string scene(const std::string& threshold) {
  return R"({"project_id":"p1","input_path":"i","output_dir":"d","threshold":)" + threshold + "}";
}

std::string cut(const std::string& start, const std::string& duration) {
  return R"({"project_id":"p1","storyboard_id":"s1","input_path":"i","output_path":"o","start_seconds":)" + start +
         R"(,"duration_seconds":)" + duration + "}";
}

struct Case {
  // Holds the source line of the row, so a failure inside the shared loop can be traced to its
  // entry.
  int line;
  std::string kind;
  std::string payload;
  std::string error;  // empty: decodes; ends with ": " to match a prefix
};

}  // namespace

TEST(LocalPayloadDecode, AcceptsOrRefusesEachCaseWithItsOwnMessage) {
  // Kinds are matched exactly, although keys ignore letter case. The bounds show up as pairs: a
  // threshold of 1 passes while 0 and 1.01 fail, and a width of 721 is refused when normalizing
  // but accepted when composing. A form feed counts as trailing data because JSON whitespace is
  // only space, tab, line feed and carriage return.
  const std::vector<Case> cases = {
      {__LINE__, "media_probe", kProbe, ""},
      {__LINE__, "Cut_Segment", kCut, "不支持的本地任务类型 \"Cut_Segment\""},
      {__LINE__, "render\n", "{}", "不支持的本地任务类型 \"render\\n\""},
      {__LINE__, "media_probe", R"({"project_id":"p1","input_path":"i","output_path":"o"})", kInvalid},
      {__LINE__, "media_probe", std::string(kProbe) + "\n", ""},
      {__LINE__, "media_probe", std::string(kProbe) + " \t\r\n ", ""},
      {__LINE__, "media_probe", std::string(kProbe) + "{}", kTrailing},
      {__LINE__, "media_probe", std::string(kProbe) + "x", kTrailing},
      {__LINE__, "media_probe", std::string(kProbe) + "\f", kTrailing},
      // Unknown keys are reported before trailing data is looked at.
      {__LINE__, "media_probe", R"({"project_id":"p1","extra":1} {})", kInvalid},
      {__LINE__, "media_probe", "null", kMissing},
      {__LINE__, "media_probe", "null {}", kTrailing},
      {__LINE__, "media_probe", "", kInvalid},
      {__LINE__, "media_probe", "   ", kInvalid},
      {__LINE__, "media_probe", R"({"project_id":"p1",)", kInvalid},
      {__LINE__, "media_probe", R"(["p1"])", kInvalid},
      {__LINE__, "media_probe", R"({"project_id":5,"input_path":"i"})", kInvalid},
      {__LINE__, "media_probe", R"({"project_id":"  ","input_path":"i"})", kMissing},
      {__LINE__, "media_probe", R"({"project_id":"p1","input_path":null})", kMissing},
      // Keys match without regard to letter case.
      {__LINE__, "media_probe", R"({"Project_ID":"p1","INPUT_PATH":"i"})", ""},
      {__LINE__, "cut_segment", kCut, ""},
      {__LINE__, "cut_segment", cut("0", "0"), "切片时间无效"},
      {__LINE__, "cut_segment", cut("-0.1", "1"), "切片时间无效"},
      {__LINE__, "cut_segment", cut("1.5", "-2"), "切片时间无效"},
      {__LINE__, "scene_frames", scene("1"), ""},
      {__LINE__, "scene_frames", scene("0.3"), ""},
      {__LINE__, "scene_frames", scene("0"), "场景阈值无效"},
      {__LINE__, "scene_frames", scene("1.01"), "场景阈值无效"},
      {__LINE__, "scene_frames", scene("\"0.3\""), kInvalid},
      {__LINE__, "normalize_segment", normalize("720", "1280"), ""},
      {__LINE__, "normalize_segment", normalize("721", "1280"), "统一尺寸无效"},
      {__LINE__, "normalize_segment", normalize("720", "0"), "统一尺寸无效"},
      {__LINE__, "normalize_segment", normalize("-2", "1280"), "统一尺寸无效"},
      {__LINE__, "normalize_segment", normalize("720.5", "1280"), kInvalid},
      {__LINE__, "normalize_segment", normalize("720.0", "1280"), kInvalid},
      {__LINE__, "normalize_segment", normalize("7.2e2", "1280"), kInvalid},
      {__LINE__, "compose_normalized", compose(R"(["a","b"])", "t", "721", "1281"), ""},
      {__LINE__, "compose_normalized", compose(R"(["a"])", " ", "720", "1280"), kMissing},
      {__LINE__, "compose_normalized", compose("[]", "t", "720", "1280"), "合成至少需要一个输入"},
      {__LINE__, "compose_normalized", compose("null", "t", "720", "1280"), "合成至少需要一个输入"},
      {__LINE__, "compose_normalized", compose(R"(["a"," "])", "t", "720", "1280"), kMissing},
      {__LINE__, "compose_normalized", compose(R"(["a",1])", "t", "720", "1280"), kInvalid},
      {__LINE__, "compose_normalized", compose(R"(["a"])", "t", "0", "1280"), "合成尺寸无效"},
      // A blank title is found before an empty input list.
      {__LINE__, "compose_normalized", compose("[]", "", "720", "1280"), kMissing},
      {__LINE__, "compose_normalized",
       R"({"project_id":"p1","input_paths":["a"],"output_path":"o","title":"t","subtitles_enabled":"yes","width":2,"height":2})",
       kInvalid},
      {__LINE__, "extract_audio", R"({"project_id":"p1","input_path":"i","output_path":"o"})", ""},
      {__LINE__, "extract_audio", R"({"project_id":"p1","input_path":"i"})", kMissing},
      {__LINE__, "extract_last_frame", R"({"project_id":"p1","storyboard_id":"","input_path":"i","output_path":"o"})",
       kMissing},
  };
  // An ASSERT failure returns from the whole test, so the rows after it are not run; an EXPECT
  // failure lets the loop continue.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    auto got = Decode(c.kind, c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // The kind is recovered from the decoded value, not from the input string, so this shows
      // that the right payload type was built. Accepted rows must use the project id p1 for the
      // next check to hold.
      EXPECT_EQ(KindOf(*got), c.kind);
      EXPECT_EQ(ProjectID(*got), "p1");
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      // A message equal to the bare prefix would pass the check above, so the length shows that
      // some detail was added.
      EXPECT_GT(got.error().message().size(), c.error.size()) << "the reader's error text follows the prefix";
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(LocalPayloadDecode, ReaderErrorNamesTheOffendingKey) {
  auto got = Decode("media_probe", R"({"project_id":"p1","input_path":"i","output_path":"o"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "本地任务参数无效: json: unknown field \"output_path\"");
  // Only the quoted key is searched for, which leaves the rest of the reader's wording free to
  // change.
  auto fraction = Decode("normalize_segment", normalize("720.5", "1280"));
  ASSERT_FALSE(fraction);
  EXPECT_NE(fraction.error().message().find("\"width\""), std::string::npos) << fraction.error().message();
}

TEST(LocalPayloadDecode, RepeatedKeyTakesItsLastValueInAnyLetterCase) {
  // The two spellings name one field, so the later value b replaces a; it is neither an error nor
  // a second field.
  auto got = Decode("media_probe", R"({"project_id":"a","input_path":"i","PROJECT_ID":"b"})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ProjectID(*got), "b");
}

TEST(LocalPayloadEncode, WritesEveryKeyInRecordOrderAndReadsBack) {
  // The subtitles flag is left unset on purpose of coverage: the expected text still carries it as
  // false, so a default value is written out and not skipped.
  ComposeNormalizedPayload c;
  c.project_id = "p1";
  c.input_paths = {"projects/p1/segments/normalized-001.mp4"};
  c.output_path = "projects/p1/exports/final.mp4";
  c.title = "标题";
  c.width = 720;
  c.height = 1280;
  std::string text = Encode(c);
  EXPECT_EQ(text,
            R"({"project_id":"p1","input_paths":["projects/p1/segments/normalized-001.mp4"],)"
            R"("output_path":"projects/p1/exports/final.mp4","title":"标题","subtitles_enabled":false,"width":720,"height":1280})");
  auto back = Decode("compose_normalized", text);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the second encoding with the first covers all fields at once, without a
  // field-by-field comparison of the payload.
  EXPECT_EQ(Encode(*back), text);

  // The initializers are positional and must follow the field order of the struct. The two times
  // show the number format: 1.5 keeps its fraction, while 60 is written without a decimal point.
  CutSegmentPayload s{"p1", "s1", "i", "o", 1.5, 60};
  EXPECT_EQ(Encode(s),
            R"({"project_id":"p1","storyboard_id":"s1","input_path":"i","output_path":"o","start_seconds":1.5,"duration_seconds":60})");
}

TEST(LocalPayloadProjectID, EmptyForAnythingButALocalPayload) {
  // A default-constructed payload has no project to report and gives an empty string, so callers
  // get no error to handle here.
  EXPECT_EQ(ProjectID(Payload{}), "");
  EXPECT_EQ(ProjectID(FramePayload{"p9", "s", "i", "o"}), "p9");
}
