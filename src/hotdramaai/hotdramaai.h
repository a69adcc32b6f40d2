// The text work of comic-drama writing: the prompts sent to the cloud text
// model and the readers of its answers (series with episode 1, storyboards,
// next episodes), and the grouping of shots into Doubao segments. Pure text:
// no I/O, no clock, no randomness beyond the identifier function passed in.
// Texts are measured and cut in characters (code points).
//
//   std::string prompt = hotdramaai::StoryboardPrompt(*doc.series, 0, episode);
//   TRY(Json answer, generate(ctx, "storyboard", prompt, std::nullopt));
//   TRY(auto board, hotdramaai::ParseStoryboard(json::encode(answer), newShotID, 0));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/hot_drama_repo.h"

namespace tavio::hotdramaai {

using NewID = std::function<std::string()>;

// The longest segment Doubao generates in one go, in seconds.
inline constexpr int SegmentMaxSeconds = 60;

// ---- prompts and parsers ----

// The text trimmed, then cut to its first n characters (not trimmed again).
std::string clip(std::string_view text, std::size_t n);
// The series bible as lines of text, each ending in a line break.
std::string bible(const store::HotDramaSeries& series);
// The Doubao prompt of a shot: its prompt, else the two older halves joined.
std::string ShotPrompt(const store::HotDramaShot& shot);
// The paragraph that tells the model how to combine shots into segments.
std::string segmentRequirement();

// Series and episode 1.
std::string Prompt(std::string_view request, const store::HotDramaTopic& topic);
struct SeriesAnswer {
  store::HotDramaSeries series;
  store::HotDramaEpisode episode;  // number 1, title and script only
};
Result<SeriesAnswer> Parse(std::string_view answer);

// One episode split into shots; wanted 0 lets the model choose.
std::string StoryboardPrompt(const store::HotDramaSeries& series, int wanted, const store::HotDramaEpisode& episode);
struct Storyboard {
  std::vector<store::HotDramaShot> shots;
  std::vector<store::HotDramaSegment> segments;
};
Result<Storyboard> ParseStoryboard(std::string_view answer, const NewID& newID, int wanted);

// The next episode; at least one episode must exist (the caller checks).
std::string EpisodePrompt(const store::HotDramaSeries& series, const std::vector<store::HotDramaEpisode>& episodes,
                          std::string_view request);
Result<store::HotDramaEpisode> ParseEpisode(std::string_view answer, int number);

// ---- segments ----

// A segment as the model answers it: 1-based shot numbers and its prompt.
struct RawSegment {
  std::vector<int> shots;
  std::string prompt;
};

// One Doubao prompt for the shots, at most 3500 characters.
std::string JoinPrompt(const std::vector<store::HotDramaShot>& shots);
// Greedy, in order: each segment takes shots while their sum stays within 60 s.
std::vector<store::HotDramaSegment> GroupShots(const std::vector<store::HotDramaShot>& shots, const NewID& newID);
// The model's segments when they cover the shots exactly in order, else regrouped.
std::vector<store::HotDramaSegment> buildSegments(const std::vector<RawSegment>& raw,
                                                  const std::vector<store::HotDramaShot>& shots, const NewID& newID);
// At least one segment, none empty, and their shot ids are the shots' ids in order.
bool SegmentsMatch(const std::vector<store::HotDramaSegment>& segments, const std::vector<store::HotDramaShot>& shots);
// Asks the model to group a finished storyboard.
std::string MergePrompt(const store::HotDramaSeries& series, const store::HotDramaEpisode& episode);
Result<std::vector<store::HotDramaSegment>> ParseMerge(std::string_view answer,
                                                       const std::vector<store::HotDramaShot>& shots,
                                                       const NewID& newID);

}  // namespace tavio::hotdramaai
