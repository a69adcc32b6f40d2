// Per-episode plot analysis of a series and the proposed series plot.
#include <algorithm>

#include "core/format.h"
#include "core/utf8.h"
#include "drama/ai_prompts.h"
#include "drama/ai_result.h"
#include "drama/ai_steps.h"

namespace tavio::drama {

namespace {

constexpr const char* kNoLinesSummary = "未检测到台词，剧情需人工补充";
// The limits ending in Bytes are compared with size(), not with a character count. A Chinese
// character usually takes three bytes in UTF-8, so 30000 bytes hold about 10000 of them.
constexpr size_t kMaxSummaryBytes = 30000;
constexpr size_t kMaxAnswerItems = 100;
constexpr size_t kMaxEventTextBytes = 3000;
constexpr size_t kMaxPlotBytes = 300000;

// Analyze both hashes this array and sends it to the model, so a change in the cues changes the
// hash and the episode is analysed again.
Json cuesJson(const std::vector<store::DramaCue>& cues) {
  Json a = Json::array();
  for (const auto& c : cues) a.push_back(store::toJson(c));
  return a;
}

// The entry of this episode: the last one with its id.
template <class Doc>
auto findEntry(Doc& doc, const std::string& episodeID) -> decltype(&doc.Episodes.front()) {
  // The pointer leads into doc.Episodes and must not be used after an entry is appended.
  for (auto it = doc.Episodes.rbegin(); it != doc.Episodes.rend(); ++it)
    if (it->EpisodeID == episodeID) return &*it;
  return nullptr;
}

// The answer of one episode applied to its entry, or the reason it is refused.
Status readPlotAnswer(const Json& result, double duration, store::DramaEpisodeAnalysis& entry) {
  PlotAnswer a;
  TRY_STATUS(decodeResult(rawResult(result), a));
  // These faults refuse the whole answer before anything is written to the entry; a bad timeline
  // event further down costs only that event.
  if (utf8::trimSpace(a.summary).empty() || a.summary.size() > kMaxSummaryBytes ||
      a.characters.size() > kMaxAnswerItems || a.conflicts.size() > kMaxAnswerItems ||
      a.timeline.size() > kMaxAnswerItems)
    return fail("本集剧情结果无效");
  entry.Summary = a.summary;
  for (auto& c : a.characters) entry.Characters.push_back({c.name, c.description});
  entry.Conflicts = a.conflicts;
  for (const auto& ev : a.timeline) {
    if (!ev.start_seconds || !ev.end_seconds) continue;
    double start = *ev.start_seconds, end = *ev.end_seconds;
    std::string text = utf8::trim(ev.text);
    // The range test is negated as a whole so that NaN fails it too. With a duration of 60, an
    // event from 10 to 12 is kept, while 58 to 61 and 5 to 5 are dropped.
    if (!(start >= 0 && start < end && end <= duration) || text.empty() || text.size() > kMaxEventTextBytes) continue;
    entry.Timeline.push_back({start, end, std::move(text)});
  }
  // Events with the same start keep the order of the answer.
  std::stable_sort(entry.Timeline.begin(), entry.Timeline.end(),
                   [](const auto& x, const auto& y) { return x.StartSeconds < y.StartSeconds; });
  return {};
}

// Stores one entry into the stored document, re-read under the service mutex
// so that a rename made meanwhile is kept; the document's error becomes `error`.
Result<store::DramaAnalysis> saveEntry(const StepDeps& d, const std::string& seriesID,
                                       const store::DramaEpisodeAnalysis& entry, const std::string& error) {
  // The lock spans reading, changing and saving, so no other holder of the mutex can write in
  // between and be overwritten.
  std::lock_guard lock(*d.mu);
  TRY(auto doc, d.Repo->Analysis(seriesID));
  if (auto* found = findEntry(doc, entry.EpisodeID)) *found = entry;
  else doc.Episodes.push_back(entry);
  doc.Error = error;
  TRY_STATUS(d.Repo->SaveAnalysis(seriesID, doc));
  return doc;
}

}  // namespace

// Follows the order of the given episodes, not that of the stored entries; an entry whose episode
// is not in the list is left out.
std::string composePlot(const std::vector<store::DramaEpisode>& episodes, const store::DramaAnalysis& doc) {
  std::string out;
  for (const auto& ep : episodes) {
    for (const auto& e : doc.Episodes) {
      if (e.EpisodeID != ep.ID) continue;
      out += format("第 %d 集 · %s\n%s\n", ep.Sequence, ep.Title, e.Summary);
      for (const auto& t : e.Timeline) out += format("%.3f—%.3f 秒 %s\n", t.StartSeconds, t.EndSeconds, t.Text);
      for (const auto& c : e.Characters) out += format("人物：%s — %s\n", c.Name, c.Description);
      for (const auto& c : e.Conflicts) out += format("冲突：%s\n", c);
      out += "\n";
    }
  }
  return out;
}

// Works through the episodes one at a time and saves each result at once, so a run that stops can
// be resumed. If episode 2 of 3 fails, the next run skips episode 1, whose hash is unchanged,
// tries episode 2 again and then reaches episode 3.
Result<store::DramaAnalysis> Analyze(const StepDeps& d, const Context& ctx, const std::string& seriesID,
                                     const aiclient::Generate& generate) {
  TRY(ModelHold ai, holdModel(d, seriesID, "analyze"));

  TRY_STATUS(d.Repo->GetSeries(seriesID));
  TRY(auto episodes, d.Repo->Episodes(seriesID));
  TRY(auto snapshot, d.Repo->Analysis(seriesID));
  if (episodes.empty()) return fail("请先导入并识别台词");
  // Checked for the whole series before the first model call, so an unfinished last episode does
  // not cost calls for the earlier ones.
  for (const auto& ep : episodes)
    if (!ep.ASR || (ep.ASR->State != store::ASRCompleted && ep.ASR->State != store::ASRNoAudio))
      return fail("请先完成所有集数的台词识别");

  for (const auto& ep : episodes) {
    Json cues = cuesJson(ep.Transcript);
    std::string hash = store::hashJSON(cues);
    const auto* found = findEntry(snapshot, ep.ID);
    // An entry with an error is never reused, even when its cues are unchanged.
    if (found && found->InputHash == hash && found->Error.empty()) continue;

    store::DramaEpisodeAnalysis entry;
    entry.EpisodeID = ep.ID;
    entry.InputHash = hash;
    if (ep.Transcript.empty()) {
      entry.Summary = kNoLinesSummary;
    } else {
      (void)d.Repo->AddEvent(seriesID, store::EventInfo, format("正在分析第 %d 集剧情", ep.Sequence));
      auto result = generate(ctx, "plot", plotPrompt(ep.Sequence, ep.DurationSeconds, cues), std::nullopt);
      // A failed call and an unusable answer meet in one status and are handled alike below.
      Status read = result ? readPlotAnswer(*result, ep.DurationSeconds, entry) : Status(fail(result.error()));
      if (!read) {
        // Starting again from an empty entry leaves only the id, hash and error.
        entry = store::DramaEpisodeAnalysis{};
        entry.EpisodeID = ep.ID;
        entry.InputHash = hash;
        entry.Error = read.error().message();
      }
    }
    TRY_STATUS(saveEntry(d, seriesID, entry, ""));
    if (!entry.Error.empty()) {
      std::string failure = format("第 %d 集分析失败：%s", ep.Sequence, entry.Error);
      // The first save cleared the document's error; this one sets it to the message that names
      // the episode.
      TRY_STATUS(saveEntry(d, seriesID, entry, failure));
      (void)d.Repo->AddEvent(seriesID, store::EventError, failure);
      return fail(failure);
    }
  }

  store::DramaAnalysis doc;
  {
    std::lock_guard lock(*d.mu);
    TRY(auto fresh, d.Repo->Analysis(seriesID));
    std::string plot = composePlot(episodes, fresh);
    // Returning here leaves the stored plot as it was, while the episode entries saved above
    // remain.
    if (plot.size() > kMaxPlotBytes) return fail("剧情结果过长，请分批处理剧集");
    fresh.Plot = std::move(plot);
    fresh.Error.clear();
    TRY_STATUS(d.Repo->SaveAnalysis(seriesID, fresh));
    doc = std::move(fresh);
  }
  (void)d.Repo->AddEvent(seriesID, store::EventInfo, "逐集剧情分析已保存，请检查后应用到剧情梗概");
  return doc;
}

}  // namespace tavio::drama
