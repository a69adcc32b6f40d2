/*
 * Turns scene cuts into a gapless edit list, and an edit list into storyboard records. Boundaries
 * stay whole milliseconds throughout, so adjacency can be tested by plain equality; seconds appear
 * only in the finished records. Validation walks the edits in order against the end of the
 * previous shot and matches ids with the existing storyboards. The caller receives the complete
 * list or the first error.
 */
#include "cloneai/timeline.h"

#include <cmath>
#include <map>
#include <set>

#include "core/format.h"
#include "core/id.h"
#include "core/utf8.h"

namespace tavio::cloneai {

Status fromJson(const Json& v, CloneShotEdit& out) {
  if (!v.is_object()) return fail(Error("json: a shot must be a JSON object", json::ErrType));
  json::Fields in(v, json::Mode::Lenient, false);
  TRY_STATUS(in.get("id", out.id));
  TRY_STATUS(in.get("start_ms", out.start_ms));
  TRY_STATUS(in.get("end_ms", out.end_ms));
  return in.get("prompt", out.prompt);
}

std::int64_t secondsToMs(double seconds) { return static_cast<std::int64_t>(std::round(seconds * 1000)); }

std::vector<CloneShotEdit> editsFromCuts(const std::vector<double>& cuts, std::int64_t lengthMs) {
  std::vector<CloneShotEdit> edits;
  std::int64_t boundary = 0;
  for (double c : cuts) {
    const std::int64_t m = secondsToMs(c);
    // Measuring against lengthMs leaves room for the closing shot added after the loop. With a
    // length of 5000, cuts at 0.05, 2.0, 2.06 and 4.95 keep only 2000, since the others leave 50,
    // 60 and 50 ms.
    if (m - boundary < kMinShotMs || lengthMs - m < kMinShotMs) continue;
    edits.push_back({"", boundary, m, ""});
    boundary = m;
  }
  edits.push_back({"", boundary, lengthMs, ""});
  return edits;
}

Result<std::vector<store::Storyboard>> buildCloneShots(std::string_view projectID, std::string_view sourceAssetID,
                                                       std::int64_t lengthMs,
                                                       const std::vector<store::Storyboard>& existing,
                                                       const std::vector<CloneShotEdit>& edits) {
  if (edits.empty() || edits.size() > static_cast<std::size_t>(kMaxShots))
    return fail("镜头数量须在 1 到 100 之间，可调高场景阈值后重试");
  std::map<std::string, const store::Storyboard*, std::less<>> byID;
  for (const auto& sb : existing) byID[sb.ID] = &sb;
  std::set<std::string, std::less<>> used;
  std::vector<store::Storyboard> shots;
  std::int64_t expected = 0;
  int n = 0;
  for (const auto& e : edits) {
    ++n;
    // Equality with expected refuses gaps and overlaps alike. After a shot ending at 2000, the
    // next must start at exactly 2000 and end at 2100 or later.
    if (e.start_ms != expected || e.end_ms < expected || e.end_ms > lengthMs || e.end_ms - e.start_ms < kMinShotMs)
      return fail(format("镜头 %d 的边界无效，镜头须连续且至少 0.1 秒", n));
    const std::string prompt = utf8::trim(e.prompt);
    if (prompt.size() > kMaxShotPromptBytes) return fail(format("镜头 %d 的提示词超过 6000 字节", n));
    const store::Storyboard* old = nullptr;
    std::string id = e.id;
    if (!id.empty()) {
      auto it = byID.find(id);
      // The used set stops two edits from claiming the same storyboard, which would put one id
      // into the list twice.
      if (it == byID.end() || it->second->SourceAssetID != sourceAssetID || used.contains(id))
        return fail("镜头重复或不属于当前原片");
      old = it->second;
      used.insert(id);
    } else {
      id = NewID("clone");
    }
    store::Storyboard s;
    s.ID = id;
    s.ProjectID = std::string(projectID);
    s.SequenceNum = n;
    s.DurationSeconds = static_cast<double>(e.end_ms - e.start_ms) / 1000;
    s.SourceDurationSeconds = s.DurationSeconds;
    s.SourceAssetID = std::string(sourceAssetID);
    s.SourceStartSeconds = static_cast<double>(e.start_ms) / 1000;
    s.Prompt = prompt;
    s.Status = "pending";
    // Exact comparison of doubles suits values made by the same division by 1000, as equal
    // milliseconds then give equal doubles. Moving a start by 1 ms drops the clip and leaves the
    // shot pending.
    if (old && old->SourceStartSeconds == s.SourceStartSeconds &&
        old->SourceDurationSeconds == s.SourceDurationSeconds && old->Prompt == s.Prompt) {
      s.VideoPath = old->VideoPath;
      s.Status = old->Status;
    }
    shots.push_back(std::move(s));
    expected = e.end_ms;
  }
  // The loop only bounds each end by lengthMs, so a list that stops short is caught here.
  if (expected != lengthMs) return fail("最后一个镜头必须结束在原片末尾");
  return shots;
}

}  // namespace tavio::cloneai
