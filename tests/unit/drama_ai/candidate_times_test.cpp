// The instants at which an episode's candidate frames are cut.
#include <gtest/gtest.h>

#include "drama/ai_steps.h"

namespace tavio::drama {
namespace {

// Every cue gets the same text, since the rows differ only in duration and cue times.
store::DramaEpisode ep(double duration, std::vector<std::pair<double, double>> cues) {
  store::DramaEpisode e;
  e.DurationSeconds = duration;
  for (auto [a, b] : cues) e.Transcript.push_back({a, b, "台词"});
  return e;
}

TEST(CandidateTimes, Table) {
  struct Row {
    const char* name;
    store::DramaEpisode episode;
    std::vector<double> want;
  };
  std::vector<std::pair<double, double>> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({i * 8.0, i * 8.0 + 2});  // last cue ends at 74
  std::vector<std::pair<double, double>> tailCues = ten;                 // duration 77: a 3 s tail
  // Without cues 90 s is cut into nine equal parts, giving the eight inner marks 10 to 80. A cue
  // yields its midpoint, so 10 to 12 gives 11. The tail from 74 to 77 gives 75.5. The midpoint
  // 0.99 in a one-second episode is pulled back to 0.96, and 0.00075 rounds to 0.001.
  const Row rows[] = {
      {"no duration", ep(0, {}), {}},
      {"no cues, 90 s", ep(90, {}), {10, 20, 30, 40, 50, 60, 70, 80}},
      {"too short to tell instants apart", ep(0.02, {}), {0}},
      {"cue midpoints spread over the cues", ep(100, ten), {1, 9, 17, 25, 41, 49, 57, 73}},
      {"tail instant after the last cue", ep(77, tailCues), {1, 9, 25, 33, 49, 57, 73, 75.5}},
      {"one cue: one instant", ep(50, {{10, 12}}), {11}},
      {"clamped before the end", ep(1, {{0.98, 1.0}}), {0.96}},
      {"rounded to milliseconds", ep(10, {{0.0, 0.0015}}), {0.001}},
  };
  for (const auto& r : rows) {
    auto got = CandidateTimes(r.episode);
    // The sizes must match before the loop, which indexes want by the positions of got.
    ASSERT_EQ(got.size(), r.want.size()) << r.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], r.want[i]) << r.name << " #" << i;
  }
}

}  // namespace
}  // namespace tavio::drama
