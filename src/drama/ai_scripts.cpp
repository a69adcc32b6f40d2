// Clip scripts of a drama video (outline, storyboard, rewrite), the risk
// review of its shots and the application of chosen findings.
#include <map>
#include <set>

#include "core/id.h"
#include "core/utf8.h"
#include "drama/ai_prompts.h"
#include "drama/ai_result.h"
#include "drama/ai_steps.h"
#include "workspace/service.h"

namespace tavio::drama {

namespace {

constexpr const char* kStale = "内容已在其他操作中更新，请重新打开后再编辑";
// The limits named Bytes do not count characters: at three UTF-8 bytes per Chinese character,
// 10000 bytes hold about 3333.
constexpr size_t kMaxInstructionBytes = 10000;
constexpr size_t kMaxPayloadBytes = 180000;
constexpr size_t kMaxShotsPerSegment = 50;
constexpr size_t kMaxFindings = 300;
constexpr size_t kMaxAfterBytes = 10000;
constexpr double kSegmentSeconds = 15;

// The result points into v, so it holds only while the segment and shot lists are not resized or
// replaced. Null means that no shot has the id.
store::DramaShot* findShot(store::DramaVideo& v, const std::string& id) {
  for (auto& seg : v.Segments)
    for (auto& shot : seg.Shots)
      if (shot.ID == id) return &shot;
  return nullptr;
}

// Any name outside these three gives null, which callers must rule out before writing. mergeRisks
// narrows the choice further, to dialogue and prompt.
std::string* shotField(store::DramaShot& shot, const std::string& field) {
  if (field == "dialogue") return &shot.Dialogue;
  if (field == "prompt") return &shot.Prompt;
  if (field == "speaker") return &shot.Speaker;
  return nullptr;
}

// The shots of one returned segment with new ids, checked for covering the
// whole segment without gaps or overlaps.
Result<std::vector<store::DramaShot>> segmentShots(const SegmentsAnswer::Segment& s) {
  // The empty case must be refused before front() and back() are used below.
  if (s.shots.empty() || s.shots.size() > kMaxShotsPerSegment) return fail("模型返回的镜头数量无效");
  std::vector<store::DramaShot> shots;
  for (const auto& x : s.shots) {
    store::DramaShot shot;
    shot.ID = NewID("shot");
    shot.StartSeconds = x.start_seconds;
    shot.EndSeconds = x.end_seconds;
    shot.Speaker = x.speaker;
    shot.Dialogue = x.dialogue;
    shot.Prompt = x.prompt;
    shots.push_back(std::move(shot));
  }
  // Times are compared exactly, with no tolerance: 0 to 4, 4 to 9.5 and 9.5 to 15 passes, while a
  // shot starting at 4.1 after one ending at 4 is refused.
  if (shots.front().StartSeconds != 0 || shots.back().EndSeconds != kSegmentSeconds) return fail("分镜必须覆盖完整15秒");
  for (size_t i = 1; i < shots.size(); ++i)
    if (shots[i].StartSeconds != shots[i - 1].EndSeconds) return fail("分镜时间不连续");
  return shots;
}

// target is the index of the one segment to replace, or -1 to replace them in order. With four
// segments, a storyboard passes count 4 and target -1, and a rewrite of the third passes count 1
// and target 2. With target -1, count must equal v.Segments.size(), or the index into v would
// leave the list.
Status mergeSegments(store::DramaVideo& v, const Json& result, size_t count, int target) {
  SegmentsAnswer a;
  TRY_STATUS(decodeResult(rawResult(result), a));
  if (a.segments.size() != count) return fail("模型返回的片段数量与时长不符");
  // All segments are converted before any is stored, so a bad second segment does not leave the
  // first already replaced in v.
  std::vector<std::vector<store::DramaShot>> shots;
  for (const auto& s : a.segments) {
    TRY(auto one, segmentShots(s));
    shots.push_back(std::move(one));
  }
  for (size_t k = 0; k < a.segments.size(); ++k) {
    auto& seg = v.Segments[target >= 0 ? static_cast<size_t>(target) : k];
    seg.Summary = a.segments[k].summary;
    seg.Shots = std::move(shots[k]);
  }
  // The findings refer to shot ids and texts that may just have been replaced, so the old review
  // cannot stand.
  v.RiskReview.reset();
  return {};
}

Status mergeRisks(store::DramaVideo& v, const Json& result) {
  RiskAnswer a;
  TRY_STATUS(decodeResult(rawResult(result), a));
  // An empty list passes and gives a review without findings, which differs from having no review
  // at all.
  if (!a.findings || a.findings->size() > kMaxFindings) return fail("风险结果无效");
  store::DramaRiskReview review;
  // Ties the review to the video's present state; ApplyRisks computes the hash again and refuses
  // the review when the two differ.
  review.InputHash = store::riskHash(v);
  std::set<std::string> seen;
  for (const auto& f : *a.findings) {
    store::DramaShot* shot = findShot(v, f.shot_id);
    // One finding per shot and field: a second would carry the same Before text and could no
    // longer apply once the first had changed it.
    bool fresh = seen.insert(f.shot_id + "/" + f.field).second;
    if (!shot || !fresh || (f.field != "dialogue" && f.field != "prompt") || f.category.empty() || f.reason.empty() ||
        f.after.size() > kMaxAfterBytes)
      return fail("风险结果的镜头或建议无效");
    store::DramaRisk r;
    r.ID = NewID("risk");
    r.ShotID = f.shot_id;
    r.Field = f.field;
    r.Category = f.category;
    r.Reason = f.reason;
    // The field check above guarantees a non-null pointer here. The copy lets ApplyRisks detect
    // that the text has changed since the review.
    r.Before = *shotField(*shot, f.field);
    r.After = f.after;
    review.Findings.push_back(std::move(r));
  }
  v.RiskReview = std::move(review);
  return {};
}

// The payload object with its keys in lexicographic order.
Json sortedPayload(std::map<std::string, Json> fields) {
  Json out = Json::object();
  for (auto& [k, v] : fields) out[k] = std::move(v);
  return out;
}

}  // namespace

// Runs one model step on a video: loads its data, builds the payload, picks the lead text by kind,
// calls the model, merges the checked answer into the loaded copy and saves that. An error before
// the save returns without storing anything.
Result<store::DramaVideo> GenerateVideo(const StepDeps& d, const Context& ctx, const std::string& videoID,
                                        std::int64_t revision, const std::string& kind, const std::string& segmentID,
                                        const std::string& instruction, const aiclient::Generate& generate) {
  // The hold lives until the function returns, so it spans the model call and the save, and
  // another step meanwhile gets kModelBusy.
  TRY(ModelHold ai, holdModel(d, videoID, kind));

  TRY(auto video, d.Repo->GetVideo(videoID));
  TRY(auto series, d.Repo->GetSeries(video.SeriesID));
  TRY(auto characters, d.Work->Workspace->ListCharacters(video.SeriesID));
  // Checked before the model is called, so a stale page does not cost a generation.
  if (revision != video.Revision) return fail(kStale);
  if (instruction.size() > kMaxInstructionBytes) return fail("修改要求过长");

  auto [templateName, templateGuide] = d.Template(video.TemplateID);
  std::map<std::string, Json> payload;
  payload["template"] = templateName;
  payload["template_guide"] = templateGuide;
  payload["plot"] = series.Plot;
  payload["idea"] = video.Idea;
  payload["duration_seconds"] = video.DurationSeconds;
  payload["synopsis"] = video.Synopsis;
  payload["script"] = video.Script;
  payload["instruction"] = instruction;
  Json cast = Json::array();
  // The cast follows the order of the series' characters, not of CharacterIDs, and an id without a
  // character adds nothing.
  for (const auto& c : characters)
    for (const auto& id : video.CharacterIDs)
      if (id == c.ID) {
        Json one = Json::object();
        one["name"] = c.Name;
        one["description"] = c.Description;
        cast.push_back(std::move(one));
      }
  payload["characters"] = cast;

  std::string lead;
  int target = -1;
  size_t count = 0;
  if (kind == "outline") {
    if (utf8::trimSpace(series.Plot).empty()) return fail("请先填写或分析剧集剧情");
    lead = outlineInstruction(video.DurationSeconds);
  } else if (kind == "storyboard" || kind == "rewrite") {
    if (utf8::trimSpace(video.Script).empty()) return fail("请先填写或生成完整剧本");
    count = video.Segments.size();
    if (kind == "rewrite") {
      for (size_t i = 0; i < video.Segments.size(); ++i)
        if (video.Segments[i].ID == segmentID) target = static_cast<int>(i);
      if (target < 0) return fail("片段不存在");
      // A rewrite asks for one segment only; the current one goes into the payload as its source.
      count = 1;
      payload["current_segment"] = store::toJson(video.Segments[static_cast<size_t>(target)]);
    }
    lead = segmentsInstruction(static_cast<int>(count));
  } else if (kind == "risk") {
    Json segs = Json::array();
    for (const auto& s : video.Segments) segs.push_back(store::toJson(s));
    payload["segments"] = segs;
    lead = riskInstruction();
  } else {
    return fail("不支持的模型任务");
  }

  std::string payloadText = json::encode(sortedPayload(std::move(payload)));
  // Measures the encoded payload alone; the lead instruction is not counted.
  if (payloadText.size() > kMaxPayloadBytes) return fail("剧本资料过长，请缩短后重试");
  TRY(Json result, generate(ctx, kind, scriptPrompt(lead, payloadText), std::nullopt));

  if (kind == "outline") {
    OutlineAnswer a;
    TRY_STATUS(decodeResult(rawResult(result), a));
    if (utf8::trimSpace(a.synopsis).empty() || utf8::trimSpace(a.script).empty()) return fail("梗概或剧本为空");
    video.Synopsis = a.synopsis;
    video.Script = a.script;
  } else if (kind == "risk") {
    TRY_STATUS(mergeRisks(video, result));
  } else {
    TRY_STATUS(mergeSegments(video, result, count, target));
  }
  return d.SaveVideo(std::move(video));
}

// Edits are made on the loaded copy and written only by the final save, so a refused finding part
// way through leaves the stored video as it was.
Result<store::DramaVideo> ApplyRisks(const StepDeps& d, const std::string& videoID, std::int64_t revision,
                                     const std::vector<std::string>& findingIDs) {
  std::lock_guard lock(*d.mu);
  TRY(auto video, d.Repo->GetVideo(videoID));
  if (revision != video.Revision) return fail(kStale);
  if (!video.RiskReview || video.RiskReview->InputHash != store::riskHash(video)) return fail("分镜已改变，请重新检查风险");
  std::set<std::string> chosen(findingIDs.begin(), findingIDs.end());
  // The set drops repeats, so a smaller size shows that an id was sent twice.
  if (chosen.size() != findingIDs.size()) return fail("重复选择风险项");
  if (chosen.empty()) return fail("请先勾选修改建议");

  std::set<std::string> matched;
  for (auto& f : video.RiskReview->Findings) {
    if (!chosen.contains(f.ID)) continue;
    store::DramaShot* shot = findShot(video, f.ShotID);
    std::string* text = shot ? shotField(*shot, f.Field) : nullptr;
    // Refuses a finding whose shot is gone, that was applied before, or whose text no longer
    // equals the reviewed one, so a later edit is not overwritten.
    if (!text || f.Applied || *text != f.Before) return fail("风险建议已过期，请重新检查");
    *text = f.After;
    f.Applied = true;
    matched.insert(f.ID);
  }
  // Fewer matches than chosen ids means that at least one id is not in the review.
  if (matched.size() != chosen.size()) return fail("风险项不存在");
  // The applied texts are now the reviewed state. With the old hash kept, a changed hash would
  // make the next call refuse the remaining findings.
  video.RiskReview->InputHash = store::riskHash(video);
  TRY_STATUS(d.ValidateVideo(video));
  return d.Repo->SaveVideo(video);
}

}  // namespace tavio::drama
