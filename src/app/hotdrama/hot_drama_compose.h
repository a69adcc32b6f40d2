// The parts of a comic-drama episode as they are bound and composed: finding
// an episode and a clip target, the composed units with their subtitle lines,
// the composition key and the subtitle cues of one unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "media/srt.h"
#include "store/hot_drama_repo.h"

namespace tavio::app {

class App;

// A composition may take minutes; past this its media steps are cancelled.
inline constexpr std::chrono::milliseconds kEpisodeComposeTimeout{30 * 60 * 1000};

// The first episode of that number, else "第 %d 集不存在".
Result<store::HotDramaEpisode*> findEpisode(store::HotDramaDocument& doc, int number);

// A segment or shot that receives a clip: its two clip fields and its label
// ("片段 %d" or "镜头 %d", 1-based). Segments are searched first.
struct HotDramaTarget {
  store::HotDramaEpisode* episode = nullptr;
  std::string* clipAssetID = nullptr;
  std::string* clipSource = nullptr;
  std::string label;
};
Result<HotDramaTarget> findTarget(store::HotDramaDocument& doc, int number, std::string_view targetID);

// One composed unit: a segment (with segments) or a shot.
struct EpisodePart {
  std::string id;
  std::string asset;
  std::string label;
  std::vector<std::string> lines;  // the subtitle lines of its shots
  std::vector<int> seconds;        // their planned seconds, each at least 1
};
std::vector<EpisodePart> episodeParts(const store::HotDramaEpisode& ep);
// "true" or "false", then "|id=asset" for every part.
std::string episodeKey(const store::HotDramaEpisode& ep, bool subtitles);
// The part's real clip length shared among its lines by their planned seconds.
std::vector<media::SubtitleCue> partCues(std::int64_t offsetMs, std::int64_t lengthMs, const EpisodePart& part);

// A project asset's file, checked to lie in the project's folder as written
// and after links are resolved.
Result<std::filesystem::path> projectClipPath(App& app, std::string_view projectID, std::string_view assetID);

// Imports the file as a "storyboard-video" asset and binds it to the target;
// the target must exist before anything is imported.
Status installHotDramaClip(App& app, const std::string& projectID, int number, const std::string& targetID,
                           const std::string& path, const std::string& source);

}  // namespace tavio::app
