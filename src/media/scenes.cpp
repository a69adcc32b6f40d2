// Scene detection and scene frames.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/format.h"
#include "media/detail.h"
#include "media/filters.h"
#include "media/manager.h"

namespace tavio::media {

namespace fs = std::filesystem;

namespace {

const char* const kBadThreshold = "场景阈值必须大于 0 且不超过 1";

bool validThreshold(double t) { return t > 0 && t <= 1; }

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Collects the number after each "pts_time:" in the printed frame metadata and returns the times
// in ascending order; equal times are kept. A line with "pts_time:4.17" yields 4.17.
std::vector<double> parseSceneCutTimes(std::string_view listing) {
  static constexpr std::string_view kKey = "pts_time:";
  std::vector<double> times;
  for (std::size_t pos = listing.find(kKey); pos != std::string_view::npos; pos = listing.find(kKey, pos + 1)) {
    // A word character before the key means it is the tail of a longer name, so it is skipped.
    if (pos > 0 && wordChar(listing[pos - 1])) continue;
    std::size_t i = pos + kKey.size(), begin = i;
    while (i < listing.size() && digit(listing[i])) ++i;
    // No digit follows the key, as with a negative time or "nan".
    if (i == begin) continue;
    // The point belongs to the number only when a digit follows it: "12." is read as 12.
    if (i + 1 < listing.size() && listing[i] == '.' && digit(listing[i + 1])) {
      ++i;
      while (i < listing.size() && digit(listing[i])) ++i;
    }
    double t = std::strtod(std::string(listing.substr(begin, i - begin)).c_str(), nullptr);
    // A time of 0 is the start of the video, not a cut between scenes.
    if (t > 0) times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  return times;
}

Result<std::vector<double>> Manager::DetectSceneCuts(const Context& ctx, const std::string& input,
                                                     double threshold) const {
  if (!validThreshold(threshold)) return fail(kBadThreshold);
  TRY_STATUS(require());
  // Shifting timestamps to start at 0 makes the cuts relative to the first frame. The metadata
  // filter prints to standard output, and the null muxer discards the video itself.
  const std::string vf =
      format("setpts=PTS-STARTPTS,select='gt(scene,%.6f)',metadata=print:key=lavfi.scene_score:file=-", threshold);
  TRY(std::string listing, ffmpegOutput(ctx, {"-nostdin", "-v", "error", "-i", input, "-map", "0:v:0", "-an", "-vf",
                                              vf, "-f", "null", "-"}));
  return parseSceneCutTimes(listing);
}

Result<std::vector<std::string>> Manager::ExtractSceneFrames(const Context& ctx, const std::string& input,
                                                             const std::string& folder,
                                                             const SceneSelector& selector) const {
  const fs::path target = detail::absoluteClean(folder);

  if (const auto* times = std::get_if<std::vector<double>>(&selector)) {
    if (times->empty()) return fail("场景时间点不能为空");
    TRY_STATUS(detail::mkdirAll(target));
    std::vector<std::string> written;
    for (std::size_t i = 0; i < times->size(); ++i) {
      std::string path = (target / format("scene-%03d.jpg", i + 1)).string();
      // The first failure removes the images already written, so the caller gets all frames or
      // none; the folder itself stays. Numbers follow the order of the given times, starting with
      // scene-001.jpg.
      if (auto st = ExtractFrame(ctx, input, path, (*times)[i]); !st) {
        std::error_code ec;
        for (const auto& w : written) fs::remove(w, ec);
        return fail(st.error());
      }
      written.push_back(path);
    }
    return written;
  }

  const double threshold = std::get<double>(selector);
  if (!validThreshold(threshold)) return fail(kBadThreshold);
  // The work folder is made beside the target so that the later renames normally stay on one file
  // system, which rename requires.
  TRY_STATUS(detail::mkdirAll(target.parent_path()));
  TRY(fs::path work, detail::makeWorkDir(target.parent_path(), ".scene-frames-"));
  detail::RemoveOnExit removeWork(work);

  // The folder part of the image pattern is literal; only its own %03d counts.
  TRY_STATUS(ffmpegRun(ctx, {"-y", "-i", input, "-vf", format("select='gt(scene,%.6f)'", threshold), "-vsync", "vfr",
                             escapePercent(work.string()) + "/scene-%03d.jpg"}));

  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work, ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("scene-") && n.ends_with(".jpg")) names.push_back(n);
  }
  // A video without a detected change is an error here, whereas DetectSceneCuts returns an empty
  // list for it.
  if (ec || names.empty()) return fail("未检测到场景切换帧");
  // Directory iteration has no defined order, so the names are sorted before they are moved and
  // returned.
  std::sort(names.begin(), names.end());

  // Rename replaces an existing file silently, so a target that already holds anything is refused
  // before the first move.
  if (fs::exists(target, ec)) {
    fs::directory_iterator it(target, ec);
    if (ec) return fail(detail::fsError("open", target, ec));
    if (it != fs::directory_iterator()) return fail("场景帧目标目录必须为空");
  }
  TRY_STATUS(detail::mkdirAll(target));
  std::vector<std::string> moved;
  for (const auto& n : names) {
    fs::path to = target / n;
    fs::rename(work / n, to, ec);
    if (ec) {
      // The error is built before the clean-up, because the removals below overwrite ec.
      Error err = detail::fsError("rename", work / n, ec);
      for (const auto& m : moved) fs::remove(m, ec);
      return fail(err);
    }
    moved.push_back(to.string());
  }
  return moved;
}

}  // namespace tavio::media
