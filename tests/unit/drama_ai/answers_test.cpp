// The strict reading of model answers: size, undeclared keys at any depth,
// trailing content, types and nulls.
#include <gtest/gtest.h>

#include <string>

#include "drama/ai_result.h"

namespace tavio::drama {
namespace {

struct Case {
  const char* name;
  std::string raw;
  std::string error;  // "" = accepted
};

// total must be at least 14, the 12 bytes of head plus the 2 of tail. A smaller value would wrap
// around in the unsigned subtraction and make the string constructor throw.
std::string sized(size_t total) {
  // {"summary":"xxxx"} of exactly `total` bytes
  std::string head = "{\"summary\":\"", tail = "\"}";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(ModelAnswers, PlotAnswerIsReadStrictly) {
  // The size limit is inclusive: 1 MiB passes and one byte more does not. Text after a complete
  // object has its own error, but a list at the top is malformed even when more follows, so the
  // type of the first value takes precedence. The brace in "a}b" must not be taken for the end of
  // the object.
  const Case cases[] = {
      {"empty", "", kResultEmptyOrLong},
      {"one byte over 1 MiB", sized(kMaxModelResult + 1), kResultEmptyOrLong},
      {"exactly 1 MiB", sized(kMaxModelResult), ""},
      {"undeclared top key", R"({"summary":"a","title":"t"})", kResultMalformed},
      {"undeclared nested key", R"({"timeline":[{"start_seconds":0,"end_seconds":1,"text":"a","mood":"x"}]})",
       kResultMalformed},
      {"undeclared key in a character", R"({"characters":[{"name":"a","description":"b","age":3}]})",
       kResultMalformed},
      {"second value", R"({"summary":"a"} {"summary":"b"})", kResultTrailing},
      {"garbage after", R"({"summary":"a"} ok)", kResultTrailing},
      {"blanks after", "{\"summary\":\"a\"} \n\t ", ""},
      {"blanks before", "\n {\"summary\":\"a\"}", ""},
      {"cut short", R"({"summary":"a")", kResultMalformed},
      {"json inside a string", R"("{\"summary\":\"a\"}")", kResultMalformed},
      {"list at the top, then more", R"([1] {})", kResultMalformed},
      {"number for a text", R"({"summary":5})", kResultMalformed},
      {"text for a number", R"({"timeline":[{"start_seconds":"0","text":"a"}]})", kResultMalformed},
      {"text for a list", R"({"conflicts":"争吵"})", kResultMalformed},
      {"nulls leave fields empty", R"({"summary":null,"characters":null,"timeline":[{"start_seconds":null}]})", ""},
      {"brace inside a string", R"({"summary":"a}b"} )", ""},
  };
  for (const auto& c : cases) {
    // A new answer for each row, so fields read in one row cannot carry over into the next.
    PlotAnswer a;
    auto st = decodeResult(c.raw, a);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

// The first entry has no start time and must keep it unset, because 0 would be a real instant. The
// null entry is not dropped: it stays as an entry with empty text, which is why the size is 2.
TEST(ModelAnswers, PlotTimelineKeepsAbsentTimesApart) {
  PlotAnswer a;
  ASSERT_TRUE(decodeResult(R"({"summary":"s","timeline":[{"end_seconds":2.5,"text":"a"},null]})", a));
  ASSERT_EQ(a.timeline.size(), 2u);
  EXPECT_FALSE(a.timeline[0].start_seconds);
  EXPECT_EQ(a.timeline[0].end_seconds, 2.5);
  EXPECT_EQ(a.timeline[1].text, "");
}

TEST(ModelAnswers, FindingsAndPortraitsTellMissingFromEmpty) {
  struct Row {
    const char* raw;
    bool present;
  };
  // A missing key and a null both leave the optional unset, while an empty list sets it. That lets
  // a caller tell "no answer given" from "nothing found".
  for (auto [raw, present] : {Row{"{}", false}, Row{R"({"findings":null})", false}, Row{R"({"findings":[]})", true}}) {
    RiskAnswer a;
    ASSERT_TRUE(decodeResult(raw, a)) << raw;
    EXPECT_EQ(a.findings.has_value(), present) << raw;
  }
  for (auto [raw, present] :
       {Row{"{}", false}, Row{R"({"characters":null})", false}, Row{R"({"characters":[]})", true}}) {
    PortraitsAnswer a;
    ASSERT_TRUE(decodeResult(raw, a)) << raw;
    EXPECT_EQ(a.characters.has_value(), present) << raw;
  }
  PortraitsAnswer p;
  // The crop sits two levels below the top and its four usual keys are fine; the extra z alone
  // makes the whole answer malformed.
  auto st = decodeResult(R"({"characters":[{"frame_id":"f","crop":{"x":0,"y":0,"width":1,"height":1,"z":0}}]})", p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kResultMalformed) << "undeclared key inside the crop";
}

TEST(ModelAnswers, SegmentsRefuseAnUndeclaredShotKey) {
  SegmentsAnswer a;
  // The five shot keys used here are accepted, which leaves "id" as the key that causes the
  // refusal further down.
  auto ok = decodeResult(
      R"({"segments":[{"summary":"s","shots":[{"start_seconds":0,"end_seconds":15,"speaker":"a","dialogue":"b","prompt":"c"}]}]})",
      a);
  ASSERT_TRUE(ok) << ok.error().message();
  // ASSERT guards the plain indexing on the next line, which does no bounds check.
  ASSERT_EQ(a.segments.at(0).shots.size(), 1u);
  EXPECT_EQ(a.segments[0].shots[0].end_seconds, 15);
  auto bad = decodeResult(R"({"segments":[{"summary":"s","shots":[{"start_seconds":0,"id":"x"}]}]})", a);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kResultMalformed);
  EXPECT_EQ(a.segments.at(0).shots.size(), 1u) << "a refused answer leaves the target as it was";
}

}  // namespace
}  // namespace tavio::drama
