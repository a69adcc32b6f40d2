/*
 * Fixes how an episode's shots are gathered into video segments and how each segment gets its
 * prompt. GroupShots fills segments up to sixty seconds by itself, while buildSegments starts from
 * groups of one-based shot numbers proposed by a model and regroups where they do not fit.
 * ParseMerge reads such a proposal from JSON and answers with finished segments. The results are
 * held to the rule behind SegmentsMatch: the shot ids of the segments, read in order, are exactly
 * the ids of the shots.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "hotdramaai/hotdramaai.h"

namespace tavio::hotdramaai {
namespace {

using store::HotDramaSegment;
using store::HotDramaShot;

// Shots are numbered from one, so {5, 7} gives s1 and s2 with matching scene and prompt texts.
// Each prompt ends in the same format note, which JoinPrompt is expected to cut when it joins
// several shots.
std::vector<HotDramaShot> shotsOf(const std::vector<int>& seconds) {
  std::vector<HotDramaShot> out;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    HotDramaShot s;
    s.id = "s" + std::to_string(i + 1);
    s.duration_seconds = seconds[i];
    s.scene = "场景" + std::to_string(i + 1);
    s.prompt = "画面" + std::to_string(i + 1) + "，竖屏 9:16，约 5 秒，不要字幕和水印";
    out.push_back(s);
  }
  return out;
}

// The count lives behind a shared pointer, so copies of the returned function go on with one
// sequence g1, g2 and so on. A new call of counter starts again at g1.
NewID counter() {
  auto n = std::make_shared<int>(0);
  return [n] { return "g" + std::to_string(++*n); };
}

std::vector<int> durations(const std::vector<HotDramaSegment>& segs) {
  std::vector<int> out;
  for (const auto& s : segs) out.push_back(s.duration_seconds);
  return out;
}

TEST(GroupShots, FillsSegmentsGreedilyUpToSixtySeconds) {
  struct Case {
    std::vector<int> shots;
    // The limit includes sixty itself: five shots of 12 fill a segment, and the sixth would make
    // 72, so it opens the next. With {59, 2} the sum is 61, so the shots stay apart.
    std::vector<int> groups;
  } cases[] = {
      {{12, 12, 12, 12, 12, 12}, {60, 12}},
      {{30, 30, 1}, {60, 1}},
      {{59, 2}, {59, 2}},
      {{5}, {5}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto segs = GroupShots(shotsOf(c.shots), counter());
    EXPECT_EQ(durations(segs), c.groups) << ::testing::PrintToString(c.shots);
    std::vector<HotDramaShot> shots = shotsOf(c.shots);
    if (!shots.empty()) EXPECT_TRUE(SegmentsMatch(segs, shots));
  }
}

TEST(JoinPrompt, SingleShotIsItsOwnPromptAndSeveralGetTimedLines) {
  auto one = shotsOf({5});
  EXPECT_EQ(JoinPrompt(one), one[0].prompt);

  auto two = shotsOf({5, 7});
  // The format phrase in the middle of this prompt has to survive, since only a closing note is
  // cut. The full stop at the very end is dropped.
  two[1].prompt = "第一行竖屏 9:16 留在中间\n最后一行。";
  // Times add up from shot to shot: the first runs 0-5, the second starts at 5 and ends at 5 + 7 =
  // 12. The format note appears once, in the last line, with the total.
  EXPECT_EQ(JoinPrompt(two),
            "多镜头视频，共 12 秒，按顺序切换镜头，人物外形和画风前后一致。\n"
            "镜头1（0-5秒）：画面1\n"
            "镜头2（5-12秒）：第一行竖屏 9:16 留在中间\n最后一行\n"
            "竖屏 9:16，共 12 秒，多镜头切换，不要字幕和水印。");
}

TEST(ShotPrompt, FallsBackToTheOlderHalvesWithoutStrayFullStops) {
  // A prompt that is not blank wins and is trimmed. Otherwise the image and video halves are
  // joined by a full stop, with no joiner when one half is blank. The image half's own stop stays
  // in front of the joiner, hence the two in the third case.
  struct Case {
    std::string prompt, image, video, want;
  } cases[] = {
      {"  完整  ", "图", "动", "完整"},
      {" ", "", "  只有视频。 ", "只有视频"},
      {"", "图。", "动", "图。。动"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    HotDramaShot s;
    s.prompt = c.prompt;
    s.image_prompt = c.image;
    s.video_prompt = c.video;
    EXPECT_EQ(ShotPrompt(s), c.want) << c.prompt << "|" << c.image << "|" << c.video;
  }
}

TEST(BuildSegments, KeepsAnExactCoverAndRegroupsEverythingElse) {
  // A proposal that skips, misses or misnumbers a shot, or has an empty group, is dropped whole
  // and the shots are grouped afresh. A group that is only too long is split on its own: 25 + 25 +
  // 12 = 62 becomes 50 and 12, and the last 5 keeps its own segment and prompt. A single shot of
  // 70 cannot be split, so it stays.
  struct Case {
    const char* name;
    std::vector<int> shots;
    std::vector<RawSegment> raw;
    std::vector<int> groups;
    std::vector<std::string> prompts;  // empty entry: a joined prompt
  } cases[] = {
      {"exact cover kept", {5, 5, 5}, {{{1, 2}, "甲"}, {{3}, "乙"}}, {10, 5}, {"甲", "乙"}},
      {"gap", {5, 5, 5}, {{{1, 2}, "甲"}, {{4}, "乙"}}, {15}, {""}},
      {"short", {5, 5, 5, 5}, {{{1, 2}, "甲"}, {{3}, "乙"}}, {20}, {""}},
      {"empty list", {5, 5}, {{{}, "甲"}, {{1, 2}, "乙"}}, {10}, {""}},
      {"over sixty regrouped", {25, 25, 12, 5}, {{{1, 2, 3}, "甲"}, {{4}, "乙"}}, {50, 12, 5}, {"", "", "乙"}},
      {"blank prompt", {5, 6}, {{{1}, "  "}, {{2}, "乙"}}, {5, 6}, {"", "乙"}},
      {"single long shot keeps prompt", {70}, {{{1}, "甲"}}, {70}, {"甲"}},
  };
  for (const auto& c : cases) {
    auto shots = shotsOf(c.shots);
    auto segs = buildSegments(c.raw, shots, counter());
    EXPECT_EQ(durations(segs), c.groups) << c.name;
    ASSERT_EQ(segs.size(), c.prompts.size()) << c.name;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (c.prompts[i].empty()) {
        // Looks the shots up by the segment's ids, in the segment's order, so that JoinPrompt gets
        // the run the segment stands for.
        std::vector<HotDramaShot> run;
        for (const auto& id : segs[i].shot_ids)
          for (const auto& s : shots)
            if (s.id == id) run.push_back(s);
        EXPECT_EQ(segs[i].prompt, JoinPrompt(run)) << c.name << " #" << i;
      } else {
        EXPECT_EQ(segs[i].prompt, c.prompts[i]) << c.name << " #" << i;
      }
    }
    EXPECT_TRUE(SegmentsMatch(segs, shots)) << c.name;
  }
}

TEST(SegmentsMatch, RefusesAnyCoverThatIsNotTheShotsInOrder) {
  auto shots = shotsOf({5, 5, 5});
  // Only the shot ids are set; the first case matches although id, prompt and duration keep their
  // defaults.
  auto seg = [](std::vector<std::string> ids) {
    HotDramaSegment s;
    s.shot_ids = std::move(ids);
    return s;
  };
  // The empty segment is refused even though the ids read in order are right, so each segment must
  // hold at least one shot.
  struct Case {
    const char* name;
    std::vector<HotDramaSegment> segs;
    bool want;
  } cases[] = {
      {"in order", {seg({"s1", "s2"}), seg({"s3"})}, true},
      {"none", {}, false},
      {"other order", {seg({"s2", "s1"}), seg({"s3"})}, false},
      {"misses last", {seg({"s1", "s2"})}, false},
      {"empty segment", {seg({"s1", "s2", "s3"}), seg({})}, false},
      {"extra id", {seg({"s1", "s2", "s3", "s4"})}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SegmentsMatch(c.segs, shots), c.want) << c.name;
}

TEST(ParseMerge, ReadsTheModelsSegmentsOrRefusesAnUnreadableAnswer) {
  auto shots = shotsOf({5, 5, 5});
  auto ok = ParseMerge(R"({"segments":[{"shots":[1,2,3],"prompt":"合"}],"extra":1})", shots, counter());
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].prompt, "合");
  EXPECT_EQ((*ok)[0].id, "g1");
  // The refusals are a fractional number form, an object in place of the list, text after the
  // JSON, a shot number given as a string, and a list at the top level. They share one message for
  // the user.
  for (const char* bad : {R"({"segments":[{"shots":[1.0]}]})", R"({"segments":{}})", R"({"segments":[]} x)",
                          R"({"segments":[{"shots":["1"]}]})", "[]"}) {
    auto r = ParseMerge(bad, shots, counter());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "模型返回的片段无法识别，请重试") << bad;
  }
}

}  // namespace
}  // namespace tavio::hotdramaai
