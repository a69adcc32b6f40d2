// The shot list of a video-clone project as the page edits it: contiguous
// shots covering the source from 0 to its end, each at least 100 ms, each
// with an optional generation prompt. Turning scene cuts into such a list and
// checking an edited list happen here, before anything is stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "store/workspace_repo.h"

namespace tavio::cloneai {

inline constexpr int kMaxShots = 100;
inline constexpr std::int64_t kMinShotMs = 100;
inline constexpr std::size_t kMaxShotPromptBytes = 6000;

// One edited shot as the page sends it; an empty id asks for a new shot.
struct CloneShotEdit {
  std::string id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string prompt;
};
// Keys "id", "start_ms", "end_ms", "prompt"; unknown keys ignored.
Status fromJson(const Json& v, CloneShotEdit& out);

// Seconds to whole milliseconds, halves away from zero.
std::int64_t secondsToMs(double seconds);

// The shots between detected cut times (seconds, ascending): a cut closer
// than 100 ms to the previous boundary or to the end is skipped. Every shot
// is new (empty id) and without a prompt.
std::vector<CloneShotEdit> editsFromCuts(const std::vector<double>& cuts, std::int64_t lengthMs);

// The storyboard records of an edited list for the source, or the first
// refusal. A shot that names an existing storyboard of this source keeps its
// clip and status when its bounds and trimmed prompt are exactly unchanged.
Result<std::vector<store::Storyboard>> buildCloneShots(std::string_view projectID, std::string_view sourceAssetID,
                                                       std::int64_t lengthMs,
                                                       const std::vector<store::Storyboard>& existing,
                                                       const std::vector<CloneShotEdit>& edits);

}  // namespace tavio::cloneai
