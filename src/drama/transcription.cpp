/*
 * Runs local speech recognition over the episodes of a series on one detached worker thread.
 * StartLocalASR checks the request, registers a hold on the series and fills the shared slot; the
 * worker then takes the episodes in turn, stores their cues and states, and clears the slot at the
 * end. The slot's cancel function doubles as the running flag and is read and written under the
 * slot's mutex. PauseASR cancels that run and waits for the worker to finish. Episodes already
 * completed or found without audio are skipped, so a later start takes up only the rest.
 */
#include "drama/transcription.h"

#include <thread>

#include "core/format.h"
#include "drama/service.h"
#include "media/manager.h"
#include "workspace/service.h"
#include "workspace/writes.h"

namespace tavio::drama {

namespace {

constexpr const char* kStartEvent = "开始本地台词识别：Sherpa-ONNX / SenseVoice INT8；中文；语音分段与时间定位";
constexpr double kMaxEpisodeSeconds = 18000;

void event(const ASRDeps& d, const std::string& series, std::string_view level, const std::string& message) {
  (void)d.Repo->AddEvent(series, level, message);  // the log never fails a run
}

bool isFinal(std::string_view state) { return state == store::ASRCompleted || state == store::ASRNoAudio; }

}  // namespace

bool ASRRunning(const ASRSlot& slot) {
  std::lock_guard lock(*slot.mu);
  return static_cast<bool>(*slot.cancel);
}

Status StartLocalASR(const ASRSlot& slot, const ASRDeps& deps, const Context& ctx, const std::string& seriesID,
                     std::shared_ptr<aiclient::LocalSpeechRecognizer> recognizer) {
  std::lock_guard lock(*slot.mu);
  if (*slot.cancel) return fail(kASRAlreadyRunning);
  if (!recognizer) return fail(kASRNoRecognizer);
  if (slot.importing && slot.importing(seriesID)) return fail(kASRImporting);
  TRY_STATUS(deps.Repo->GetSeries(seriesID));
  TRY(auto episodes, deps.Repo->Episodes(seriesID));
  if (episodes.empty()) return fail(kASRNoEpisodes);
  // The series is not deleted, as a series or as a project, while it is recognised.
  TRY(workspace::Hold held, workspace::holdWrite(seriesID, MsgASRRunningDelete, MsgASRRunningMove));
  auto writing = std::make_shared<workspace::Hold>(std::move(held));
  TRY_STATUS(deps.Repo->PrepareASR(seriesID));

  Context run = ctx.child();
  auto finished = std::make_shared<std::promise<void>>();
  *slot.cancel = [run] { run.cancel(); };
  *slot.series = seriesID;
  *slot.done = finished->get_future().share();
  event(deps, seriesID, store::EventInfo, kStartEvent);

  // The thread is detached and outlives this call, so what it uses is captured by value; the
  // objects that the pointers in slot refer to have to live until the run ends.
  std::thread([slot, deps, run, seriesID, recognizer = std::move(recognizer), finished, writing] {
    runLocalASR(deps, run, seriesID, *recognizer);
    run.cancel();
    // The hold goes before the slot is cleared and done is set, so a caller woken in PauseASR
    // finds the series already free of this write.
    writing->release();
    std::lock_guard lock(*slot.mu);
    *slot.cancel = nullptr;
    slot.series->clear();
    finished->set_value();
  }).detach();
  return {};
}

Status PauseASR(const ASRSlot& slot, const std::string& seriesID) {
  std::function<void()> cancel;
  std::shared_future<void> done;
  {
    std::lock_guard lock(*slot.mu);
    if (!*slot.cancel) return {};
    if (!seriesID.empty() && seriesID != *slot.series) return fail(kASRNotThisSeries);
    // Copied so that the wait happens without the lock: the worker needs the same mutex to clear
    // the slot, and waiting while holding it would deadlock.
    cancel = *slot.cancel;
    done = *slot.done;
  }
  cancel();
  done.wait();
  return {};
}

void runLocalASR(const ASRDeps& deps, const Context& ctx, const std::string& seriesID,
                 aiclient::LocalSpeechRecognizer& recognizer) {
  auto episodes = deps.Repo->Episodes(seriesID);
  if (!episodes) {
    (void)deps.Repo->SetAnalysisState(seriesID, store::SeriesASRFailed);
    event(deps, seriesID, store::EventError, "无法读取识别任务");
    return;
  }
  bool failed = false;
  for (const auto& ep : *episodes) {
    if (ctx.done()) break;
    if (!ep.ASR) {
      failed = true;
      continue;
    }
    store::DramaASRTask row = *ep.ASR;
    if (isFinal(row.State)) continue;
    event(deps, seriesID, store::EventInfo, format("第 %d 集：开始本地识别", ep.Sequence));
    auto st = recognizeLocalEpisode(deps, ctx, seriesID, row, recognizer, ep);
    if (!st) {
      if (ctx.done()) {
        row.State = std::string(store::ASRPaused);
        row.LastError = kASRPausedEpisode;
      } else {
        row.State = std::string(store::ASRFailed);
        row.LastError = st.error().message();
      }
      (void)deps.Repo->SaveASRTask(row);
      event(deps, seriesID, store::EventError, format("第 %d 集：%s", ep.Sequence, row.LastError));
      failed = true;
      continue;
    }
    event(deps, seriesID, store::EventInfo,
          format("第 %d 集：%s", ep.Sequence, row.State == store::ASRNoAudio ? "未发现音轨，已跳过" : "台词识别完成"));
  }
  std::string_view status = store::SeriesASRCompleted;
  const char* text = "本地台词处理完成，可继续分析剧情并提取人物候选画面";
  // Asked before failed, since an episode interrupted by a pause sets failed too. Without a pause,
  // one failure among three episodes marks the series failed, and a new start retries only that
  // one.
  if (ctx.done()) {
    status = store::SeriesASRPaused;
    text = "识别已暂停；继续时重新处理未完成集数";
  } else if (failed) {
    status = store::SeriesASRFailed;
    text = "部分台词识别失败，可重试；已完成集数保留";
  }
  (void)deps.Repo->SetAnalysisState(seriesID, status);
  event(deps, seriesID, store::EventInfo, text);
}

Status recognizeLocalEpisode(const ASRDeps& deps, const Context& ctx, const std::string& seriesID,
                             store::DramaASRTask& row, aiclient::LocalSpeechRecognizer& recognizer,
                             const store::DramaEpisode& episode) {
  // The negated range also refuses NaN, for which both comparisons are false. The upper limit is
  // 18000 / 3600 = 5 hours.
  if (!(episode.DurationSeconds > 0 && episode.DurationSeconds <= kMaxEpisodeSeconds)) return fail(kASRBadDuration);
  auto asset = deps.Work->Workspace->GetAsset(seriesID, episode.AssetID);
  if (!asset || !*asset) return fail(kASRAssetMissing);
  TRY(auto path, deps.Work->ResolveMediaPath((*asset)->Path));
  TRY(auto probe, deps.Media->Probe(ctx, path.string()));
  bool audio = false;
  for (const auto& s : probe.Streams)
    if (s.is_object() && s.value("codec_type", std::string()) == "audio") audio = true;
  if (!audio) {
    // Counts as finished, with no cues, so a later run does not try it again.
    row.State = std::string(store::ASRNoAudio);
    return deps.Repo->CompleteASR(row, {}, episode.DurationSeconds);
  }
  row.State = std::string(store::ASRRecognizing);
  row.LastError.clear();
  TRY_STATUS(deps.Repo->SaveASRTask(row));

  // The time limit sits on a derived context. When it runs out ctx itself is not done, so
  // runLocalASR records a failure and not a pause.
  TRY(auto result, recognizer.Transcribe(ctx.withTimeout(deps.EpisodeLimit), path.string()));
  // A result that arrives after a pause is discarded, and the episode is recognised from the start
  // next time.
  if (ctx.done()) return fail(ctx.errOr());

  std::vector<store::DramaCue> cues;
  cues.reserve(result.Cues.size());
  for (const auto& c : result.Cues) cues.push_back(store::DramaCue{c.StartSeconds, c.EndSeconds, c.Text});
  row.State = std::string(store::ASRCompleted);
  TRY_STATUS(deps.Repo->CompleteASR(row, cues, episode.DurationSeconds));

  if (!result.Warning.empty()) event(deps, seriesID, store::EventWarning, result.Warning);
  if (cues.empty()) event(deps, seriesID, store::EventInfo, format("第 %d 集：音轨中未识别到语音", episode.Sequence));
  event(deps, seriesID, store::EventInfo,
        format("第 %d 集：运行设备 %s，识别到 %d 句台词", episode.Sequence, result.Device, cues.size()));
  return {};
}

}  // namespace tavio::drama
