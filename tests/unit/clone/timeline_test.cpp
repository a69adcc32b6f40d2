// Detected cuts to shots, and the checks of an edited shot list.
#include <gtest/gtest.h>

#include "cloneai/timeline.h"

namespace tavio::cloneai {
namespace {

// "<ok>" differs from the refusals expected here, so a table can mix accepted and refused lists.
std::string errText(const auto& r) { return r ? std::string("<ok>") : r.error().message(); }

// Leaves out ids and prompts, so only the cut points in milliseconds are compared.
std::vector<std::pair<std::int64_t, std::int64_t>> bounds(const std::vector<CloneShotEdit>& edits) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& e : edits) out.emplace_back(e.start_ms, e.end_ms);
  return out;
}

// Each cut is measured from the last boundary kept. 0.05 is 50 ms from the start, 3.05 is 50 ms
// from the cut at 3.0, and 9.95 is 50 ms from the end, so only 3.0 remains. A distance of exactly
// 100 ms is enough, as 0.1 and 9.9 show.
TEST(CloneTimelineRules, CutsCloserThan100msToABoundaryOrTheEndAreSkipped) {
  using B = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(bounds(editsFromCuts({0.05, 3.0, 3.05, 9.95}, 10000)), (B{{0, 3000}, {3000, 10000}}));
  EXPECT_EQ(bounds(editsFromCuts({}, 10000)), (B{{0, 10000}}));
  EXPECT_EQ(bounds(editsFromCuts({0.1, 9.9}, 10000)), (B{{0, 100}, {100, 9900}, {9900, 10000}}));
  // 3.05 has no exact binary form, yet the result must be the whole 3050.
  EXPECT_EQ(secondsToMs(3.05), 3050);
}

// An edit holds id, start, end and prompt. Each shot must start where the one before ended, last
// at least 100 ms and stay within the source. Running past the end is reported against the shot
// itself; stopping short has a message of its own.
TEST(CloneTimelineRules, EditedListsAreRefusedWithTheFirstFault) {
  const std::vector<store::Storyboard> none;
  struct Case {
    const char* name;
    std::vector<CloneShotEdit> edits;
    std::string want;
  };
  // Prompts are trimmed first and then measured in bytes. Blanks around 6000 letters therefore
  // pass, while 5999 letters and one Chinese character of three bytes make 6002 and are refused.
  const std::vector<Case> cases = {
      {"contiguous", {{"", 0, 3000, ""}, {"", 3000, 10000, ""}}, "<ok>"},
      {"gap", {{"", 0, 3000, ""}, {"", 3001, 10000, ""}}, "镜头 2 的边界无效，镜头须连续且至少 0.1 秒"},
      {"short of the end", {{"", 0, 3000, ""}, {"", 3000, 9999, ""}}, "最后一个镜头必须结束在原片末尾"},
      {"99 ms", {{"", 0, 99, ""}, {"", 99, 10000, ""}}, "镜头 1 的边界无效，镜头须连续且至少 0.1 秒"},
      {"past the end", {{"", 0, 10001, ""}}, "镜头 1 的边界无效，镜头须连续且至少 0.1 秒"},
      {"none", {}, "镜头数量须在 1 到 100 之间，可调高场景阈值后重试"},
      {"prompt 6000 bytes", {{"", 0, 10000, "  " + std::string(6000, 'a') + "\n"}}, "<ok>"},
      {"prompt over 6000 bytes", {{"", 0, 10000, std::string(5999, 'a') + "啊"}}, "镜头 1 的提示词超过 6000 字节"},
      {"unknown id", {{"ghost", 0, 10000, ""}}, "镜头重复或不属于当前原片"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(buildCloneShots("p1", "src", 10000, none, c.edits)), c.want) << c.name;

  // 101 shots of 100 ms fill 10,100 ms without a gap, so only their number is wrong.
  std::vector<CloneShotEdit> many;
  for (int i = 0; i < 101; ++i) many.push_back({"", i * 100, (i + 1) * 100, ""});
  EXPECT_EQ(errText(buildCloneShots("p1", "src", 10100, none, many)),
            "镜头数量须在 1 到 100 之间，可调高场景阈值后重试");
  // Without the last shot the list ends at 10,000 ms, so the next call passes that length as well.
  many.pop_back();
  EXPECT_EQ(errText(buildCloneShots("p1", "src", 10000, none, many)), "<ok>");
}

// A shot that already has its clip. Start and length are stored in seconds, while edits use
// milliseconds.
store::Storyboard generated(const std::string& id, const std::string& source, double start, double length,
                            const std::string& prompt) {
  store::Storyboard s;
  s.ID = id;
  s.SourceAssetID = source;
  s.SourceStartSeconds = start;
  s.SourceDurationSeconds = length;
  s.Prompt = prompt;
  s.VideoPath = "projects/p1/clone-shots/" + id + ".mp4";
  s.Status = "generated";
  return s;
}

TEST(CloneTimelineRules, AShotKeepsItsClipOnlyWhenBoundsAndTrimmedPromptAreUnchanged) {
  const std::vector<store::Storyboard> existing = {generated("A", "src", 0, 3, "走路"),
                                                   generated("B", "src", 3, 7, "跑步"),
                                                   generated("O", "old", 0, 10, "")};
  // The blanks around A's prompt are trimmed before comparing, so they do not cost the shot its
  // clip.
  auto kept = buildCloneShots("p1", "src", 10000, existing, {{"A", 0, 3000, "  走路\t"}, {"B", 3000, 10000, "跑步"}});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ((*kept)[0].Status, "generated");
  EXPECT_EQ((*kept)[0].VideoPath, "projects/p1/clone-shots/A.mp4");
  EXPECT_EQ((*kept)[0].Prompt, "走路");
  EXPECT_EQ((*kept)[1].SequenceNum, 2);
  EXPECT_DOUBLE_EQ((*kept)[1].SourceStartSeconds, 3);
  EXPECT_DOUBLE_EQ((*kept)[1].DurationSeconds, 7);

  // Moving the shared cut by 1 ms changes A's length and B's start and length, so both lose their
  // clips and go back to pending.
  auto moved = buildCloneShots("p1", "src", 10000, existing, {{"A", 0, 3001, "走路"}, {"B", 3001, 10000, "跑步"}});
  ASSERT_TRUE(moved);
  for (const auto& s : *moved) {
    EXPECT_EQ(s.Status, "pending") << s.ID;
    EXPECT_EQ(s.VideoPath, "") << s.ID;
  }

  auto fresh = buildCloneShots("p1", "src", 10000, existing, {{"", 0, 10000, ""}});
  ASSERT_TRUE(fresh);
  // A shot without an id gets a new one that begins with "clone".
  EXPECT_EQ((*fresh)[0].ID.rfind("clone", 0), 0u);

  EXPECT_EQ(errText(buildCloneShots("p1", "src", 10000, existing, {{"A", 0, 3000, ""}, {"A", 3000, 10000, ""}})),
            "镜头重复或不属于当前原片");
  // O does exist, but its source is "old", so it is refused like an unknown id.
  EXPECT_EQ(errText(buildCloneShots("p1", "src", 10000, existing, {{"O", 0, 10000, ""}})),
            "镜头重复或不属于当前原片");
}

}  // namespace
}  // namespace tavio::cloneai
